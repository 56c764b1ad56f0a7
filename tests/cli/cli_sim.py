#!/usr/bin/env python3
"""opcua-sim, the writer stand-in: its arguments, schema, journal modes and the records it writes.

Usage: cli_sim.py ARGUMENTS, as cli_support.py names them.
"""
import os
import re
import sqlite3

from cli_support import Case, jx_host, last_sent, main, rows, run, sim


class Sim(Case):
    def test_schema_journal_and_summary(self):
        r = sim("--db", self.db, "--count", 4)
        self.assertEqual(r.stdout.strip(), f"opcua-sim: wrote 4 records to {self.db}, ids 1..4")
        with sqlite3.connect(self.db) as c:
            cols = [(name, ctype, pk) for _, name, ctype, _, _, pk in c.execute("PRAGMA table_info(opcua_data)")]
            self.assertEqual(cols, [("id", "INTEGER", 1), ("time", "INTEGER", 0), ("name", "TEXT", 0),
                                    ("size", "INTEGER", 0), ("data", "BLOB", 0)])
            self.assertEqual(c.execute("PRAGMA journal_mode").fetchone()[0], "wal")
        r = sim("--db", self.db, "--count", 2)
        self.assertIn("ids 5..6", r.stdout)
        # --recreate starts a new file: ids start at 1 again.
        r = sim("--db", self.db, "--count", 2, "--recreate", "--journal", "delete")
        self.assertIn("ids 1..2", r.stdout)
        with sqlite3.connect(self.db) as c:
            self.assertEqual(c.execute("PRAGMA journal_mode").fetchone()[0], "delete")

    def test_records_follow_names_sizes_and_seed(self):
        a, b, c = self.path("a.db"), self.path("b.db"), self.path("c.db")
        for db, seed in [(a, 5), (b, 5), (c, 6)]:
            sim("--db", db, "--count", 200, "--names", "x,y,z", "--size", "3-6", "--seed", seed, "--time", 1000,
                "--batch", 7)
        ra, rb, rc = rows(a), rows(b), rows(c)
        self.assertEqual(ra, rb)
        self.assertNotEqual(ra, rc)
        self.assertEqual([r[0] for r in ra], list(range(1, 201)))
        self.assertEqual([r[1] for r in ra], list(range(1000, 1200)))
        self.assertEqual({r[2] for r in ra}, {"x", "y", "z"})
        self.assertEqual({r[3] for r in ra}, {3, 4, 5, 6})
        self.assertTrue(all(len(r[4]) == r[3] for r in ra))

    def test_rate_mode_and_other_tables_untouched(self):
        sim("--db", self.db, "--count", 3)
        self.assertRun(jx_host("-o", f"opcua_db={self.db}"))
        r = sim("--db", self.db, "--rate", 500, "--duration", "0.2")
        m = re.search(r"wrote (\d+) records to .*, ids 4\.\.(\d+)", r.stdout)
        self.assertTrue(m, r.stdout)
        self.assertEqual(int(m.group(2)), 3 + int(m.group(1)))
        self.assertEqual(len(rows(self.db)), 3 + int(m.group(1)))
        self.assertEqual(last_sent(self.db, "jx-host"), 3)

    def test_bad_arguments(self):
        for args, message in [(["--size", "5-2"], "--size: '5-2' is not MIN or MIN-MAX"),
                              (["--count", 1, "--rate", 2], "excludes"),
                              (["--duration", 1], "requires --rate"),
                              (["--journal", "fast"], "--journal")]:
            with self.subTest(args=args):
                r = run("sim", "--db", self.db, *args)
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
        self.assertFalse(os.path.exists(self.db))


if __name__ == "__main__":
    main()
