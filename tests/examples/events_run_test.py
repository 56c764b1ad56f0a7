#!/usr/bin/env python3
"""The example input plugin under jx-host run, as its author would try it.

Usage: events_run_test.py --jx-host PATH --plugin PATH --sql PATH [-- EMULATOR...]

jx-host is a target executable: in a cross build it runs under the emulator
given after "--". The event databases are written and read here with
Python's own sqlite3.
"""
import argparse
import json
import os
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest

from jxtest.live_tools import parse_tool_args

TOOLS = {}
SCHEMA = "CREATE TABLE events(id INTEGER PRIMARY KEY, time INTEGER, source TEXT, message TEXT)"


def jx_host(*args):
    cmd = TOOLS["emulator"] + [TOOLS["jx-host"], "run", "--plugin", TOOLS["plugin"]] + [str(a) for a in args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=300)


class EventsRun(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="jx-events-")
        self.db = os.path.join(self.tmp.name, "events.db")
        self.out = os.path.join(self.tmp.name, "out.jsonl")
        with sqlite3.connect(self.db) as c:
            c.execute(SCHEMA)

    def tearDown(self):
        self.tmp.cleanup()

    def add(self, *events):
        """(time, source, message) rows; returns the table, oldest first."""
        with sqlite3.connect(self.db) as c:
            c.executemany("INSERT INTO events(time, source, message) VALUES (?, ?, ?)", events)
            return c.execute("SELECT id, time, source, message FROM events ORDER BY id").fetchall()

    def progress(self):
        with sqlite3.connect(self.db) as c:
            return dict(c.execute("SELECT sender_id, last_sent_id FROM sent_id_table"))

    def delivered(self):
        """Each line of the output file: the events of one delivery."""
        with open(self.out) as f:
            return [json.loads(line) for line in f.read().splitlines()]

    @staticmethod
    def expected(rows):
        return [{"id": i, "time": t, "date_iso_8601": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t)),
                 "source": s, "message": m} for i, t, s, m in rows]

    def run_ok(self, *args):
        r = jx_host("-o", f"events_db={self.db}", "--output", self.out, "--summary", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return r

    def test_records_progress_and_restart(self):
        rows = self.add(*[(1700000000 + i, f"net{i % 2}", f"event {i} \"quoted\"") for i in range(7)])
        r = self.run_ok("--sender", "s", "-o", "events_batch=3")
        self.assertEqual(self.delivered(), [self.expected(rows[0:3]), self.expected(rows[3:6]),
                                            self.expected(rows[6:7])])
        self.assertIn("jx-host: sender 's': 7 records in 3 deliveries, 0 failed", r.stderr)
        self.assertEqual(self.progress(), {"s": 7})

        # A restart finds nothing new; then only what came since.
        r = self.run_ok("--sender", "s")
        self.assertIn("0 records in 0 deliveries", r.stderr)
        rows = self.add((1700000100, "disk", "late"), (1700000101, "disk", "later"))
        # Every other delivery fails: the same events come again, none lost.
        r = self.run_ok("--sender", "s", "-o", "events_batch=1", "--fail-every", 2)
        self.assertEqual([e for line in self.delivered() for e in line], self.expected(rows))
        self.assertIn("2 records in 2 deliveries, 1 failed", r.stderr)
        self.assertEqual(self.progress(), {"s": 9})

    def test_filter_per_sender(self):
        rows = self.add((1, "net0", "a"), (2, "disk", "b"), (3, "NET1", "c"), (4, "wifi", "d"))
        self.run_ok("--sender", "net", "-o", "events_source=net%")
        self.run_ok("--sender", "other", "-o", "events_source=disk,wifi")
        got = self.delivered()
        self.assertEqual(got, [self.expected([rows[0], rows[2]]), self.expected([rows[1], rows[3]])])
        self.assertEqual(self.progress(), {"net": 3, "other": 4})

    def test_the_shipped_sql_makes_what_the_docs_run_on(self):
        # The docs' commands: sqlite3 DB < events.sql, then a sender of net% and disk.
        os.remove(self.db)
        with open(TOOLS["sql"]) as f, sqlite3.connect(self.db) as c:
            c.executescript(f.read())
            rows = c.execute("SELECT id, time, source, message FROM events ORDER BY id").fetchall()
        r = jx_host("-o", f"events_db={self.db}", "-o", "events_source=net%,disk", "--sender", "s1", "--summary")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([json.loads(line) for line in r.stdout.splitlines()],
                         [self.expected([row for row in rows if row[2] != "wifi"])])
        self.assertIn("jx-host: sender 's1': 3 records in 1 delivery", r.stderr)

    def test_check_holds_the_plugin_to_what_it_can_read(self):
        # --check knows this plugin only by its database option: no check of another plugin's table or id widths.
        self.add((1, "net0", "a"))
        self.run_ok("--sender", "s")
        cases = [
            # stored progress, database, exit code, last line
            (1, self.db, 0, "jx-host: configuration is valid: 1 sender(s)"),
            (2147483647, self.db, 0, "jx-host: configuration is valid: 1 sender(s)"),
            (1, os.path.join(self.tmp.name, "nope.db"), 2, "jx-host: the check found 1 problem(s)"),
        ]
        for stored, db, code, line in cases:
            with self.subTest(stored=stored, db=db):
                with sqlite3.connect(self.db) as c:
                    c.execute("UPDATE sent_id_table SET last_sent_id = ?", (stored,))
                r = jx_host("-o", f"events_db={db}", "--sender", "s", "--check")
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertEqual(r.stderr.splitlines()[-1], line)
                self.assertEqual(self.progress(), {"s": stored})


def main():
    argv, emulator = parse_tool_args(sys.argv[1:])
    p = argparse.ArgumentParser()
    p.add_argument("--jx-host", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--sql", required=True, help="the example's events.sql")
    a = p.parse_args(argv)
    TOOLS.update({"jx-host": a.jx_host, "plugin": a.plugin, "sql": a.sql, "emulator": emulator})
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
