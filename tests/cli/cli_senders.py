#!/usr/bin/env python3
"""jx-host senders: the stored progress of each sender, listed, set and deleted, and the look at
the database that comes with it.

Usage: cli_senders.py ARGUMENTS, as cli_support.py names them.
"""
import contextlib
import json
import os
import re
import shutil
import sqlite3

from cli_support import (Case, damage_middle_leaf, file_bytes, jx_host, last_sent, main, make_db, read_lines,
                         records_of, rows, run, sim)


class Senders(Case):
    def test_listing(self):
        sim("--db", self.db, "--count", 10)
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "all", "--output", self.path("a.jsonl")))
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "some", "--max-records", 4,
                               "--output", self.path("b.jsonl")))
        sim("--db", self.db, "--count", 2)
        before = file_bytes(self.db)
        r = run("jx-host", "senders", "--db", self.db)
        self.assertRun(r)
        self.assertEqual([l.split() for l in r.stdout.splitlines()],
                         [["sender", "last_sent_id", "waiting"], ["all", "10", "2"], ["some", "4", "8"],
                          ("waiting: the newest id less last_sent_id, records of any name (with --config FILE: "
                           "what each sender's filter passes)").split(),
                          "newest id in opcua_data: 12; 2147483634 ids left before 2147483646".split()])
        r = run("jx-host", "senders", "--db", self.db, "--json")
        self.assertRun(r)
        self.assertEqual(json.loads(r.stdout), {"database": self.db, "table": "opcua_data", "newest_id": 12,
                                                "ids_left": 2147483634, "senders": [
            {"sender": "all", "last_sent_id": 10, "waiting": 2, "waiting_without_name": 0,
             "waiting_without_name_complete": True},
            {"sender": "some", "last_sent_id": 4, "waiting": 8, "waiting_without_name": 0,
             "waiting_without_name_complete": True}]})
        self.assertEqual(file_bytes(self.db), before)
        # Before any run there is no sent_id_table.
        fresh = self.path("fresh.db")
        sim("--db", fresh, "--count", 1)
        r = run("jx-host", "senders", "--db", fresh, "--json")
        self.assertRun(r)
        self.assertEqual(json.loads(r.stdout)["senders"], [])
        r = run("jx-host", "senders", "--db", self.path("nope.db"))
        self.assertRun(r, 1)
        self.assertIn("the file does not exist", r.stderr)

    def test_waiting_is_the_id_distance_and_reads_no_rows(self):
        # Counting the rows after a sender far behind reads the whole table;
        # the listing shows what the progress line shows instead. A damaged
        # page in the middle of the table proves that no row is read.
        sim("--db", self.db, "--count", 3000, "--size", "200-200", "--journal", "delete")
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "s", "--max-records", 10,
                               "--output", self.path("out.jsonl")))
        with contextlib.closing(sqlite3.connect(self.db)) as db:
            db.execute("DELETE FROM opcua_data WHERE id BETWEEN 21 AND 30")
            db.commit()
        damage_middle_leaf(self.db)
        for args, expected in [([], ["s", "10", "2990"]), (["--json"], None)]:
            with self.subTest(args=args):
                r = run("jx-host", "senders", "--db", self.db, *args)
                self.assertRun(r)
                if expected:
                    self.assertEqual(r.stdout.splitlines()[1].split(), expected)
                else:
                    self.assertEqual(json.loads(r.stdout)["senders"],
                                     [{"sender": "s", "last_sent_id": 10, "waiting": 2990}])

    def test_a_config_files_senders_with_what_each_filter_passes(self):
        # Temperatures delivered, then only flow records come: by ids the temperature sender has 4 waiting for
        # ever, by its filter none. A filtered sender far behind is counted among the next 100000 records.
        sim("--db", self.db, "--count", 10, "--names", "temp_in")
        big = self.path("big.db")
        sim("--db", big, "--count", 100010, "--names", "temp_in", "--size", 1)

        def config(name, senders):
            with open(self.path(name), "w") as f:
                json.dump({"senders": [{"id": i, "output": i + ".jsonl", "options": {"opcua_db": db, **o}}
                                       for i, db, o in senders]}, f)
            return self.path(name)
        temps = {"opcua_filter": "name", "opcua_filter_name": ["temp%"]}
        caught_up = config("caught-up.json", [("temps", "opcua.db", temps),
                                              ("rest", "opcua.db", {**temps, "opcua_filter_invert": True}),
                                              ("all", "opcua.db", {})])
        self.assertRun(jx_host("--config", caught_up))
        sim("--db", self.db, "--count", 4, "--names", "flow")
        behind = config("behind.json", [("temps", "big.db", temps)])
        by_ids = run("jx-host", "senders", "--db", self.db)
        self.assertRun(by_ids)
        self.assertIn(["temps", "10", "4"], [l.split() for l in by_ids.stdout.splitlines()])
        cases = [
            # config file, rows of the listing, their JSON
            (caught_up, [["temps", self.db, "10", "0", "records its filter passes"],
                         ["rest", self.db, "0", "4", "records its filter passes"],
                         ["all", self.db, "10", "4", "newest id less last_sent_id"]],
             [("temps", 10, 0, "filter", True), ("rest", 0, 4, "filter", True), ("all", 10, 4, "ids", True)]),
            (behind, [["temps", big, "none", "100000+", "records its filter passes among the next 100000"]],
             [("temps", None, 100000, "filter", False)]),
        ]
        for path, listing, as_json in cases:
            with self.subTest(config=os.path.basename(path)):
                r = run("jx-host", "senders", "--config", path)
                self.assertRun(r)
                lines = r.stdout.splitlines()
                self.assertEqual(lines[0].split(), ["sender", "database", "last_sent_id", "waiting", "counted", "as"])
                self.assertEqual([l.split(None, 4) for l in lines[1:]], listing)
                r = run("jx-host", "senders", "--config", path, "--json")
                self.assertRun(r)
                self.assertEqual([(s["sender"], s["last_sent_id"], s["waiting"], s["waiting_counts"],
                                   s["waiting_complete"]) for s in json.loads(r.stdout)["senders"]], as_json)
        # In place of --db, never beside it.
        for args in (["--config", caught_up, "--db", self.db], ["--config", caught_up, "--set", "temps=0"], []):
            with self.subTest(args=args):
                r = run("jx-host", "senders", *args)
                self.assertRun(r, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)

    def test_its_connection_leaves_the_wal_to_the_writer(self):
        # jx-host's own connections never checkpoint on close: a file truncated or replaced under a run would get
        # the old database's pages. The WAL frames stay for the writer (or the plugin) to checkpoint.
        sim("--db", self.db, "--count", 3)
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "s", "--output", self.path("out.jsonl")))
        self.assertRun(run("jx-host", "senders", "--db", self.db, "--set", "s=1"))
        self.assertGreater(os.path.getsize(self.db + "-wal"), 0)
        self.assertEqual(last_sent(self.db, "s"), 1)

    def test_quick_check_reads_every_page(self):
        sim("--db", self.db, "--count", 3000, "--size", "200-200", "--journal", "delete")
        damaged = self.path("damaged.db")
        shutil.copyfile(self.db, damaged)
        damage_middle_leaf(damaged)
        cases = [
            # database, extra flags, exit code, what stdout or stderr holds
            (self.db, [], 0, rf"^jx-host: '{re.escape(self.db)}': quick_check: ok$"),
            (damaged, [], 1, rf"^jx-host: '{re.escape(damaged)}': quick_check: .*[Pp]age \d+"),
            (self.db, ["--json"], 2, r"^jx-host: --json excludes --quick-check"),
            (self.db, ["--set", "s=1"], 2, r"^jx-host: --set excludes --quick-check"),
        ]
        for db, flags, code, pattern in cases:
            with self.subTest(db=db, flags=flags):
                before = file_bytes(db)
                r = run("jx-host", "senders", "--db", db, "--quick-check", *flags)
                self.assertRun(r, code)
                self.assertRegex(r.stdout + r.stderr, re.compile(pattern, re.M))
                self.assertEqual(file_bytes(db), before)

    def test_setting_a_senders_progress(self):
        sim("--db", self.db, "--count", 10)
        out = self.path("out.jsonl")
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "s", "--output", out))
        cases = [
            (["s=11"], 2, r"^jx-host: sender 's': 11 is past the newest record \(10\)$"),
            (["s"], 2, r"^jx-host: --set 's': expected SENDER=ID, ID a whole number or newest$"),
            (["s=-1"], 2, r"expected SENDER=ID"),
            (["=3"], 2, r"expected SENDER=ID"),
            (["s=3", "t=99"], 2, r"sender 't': 99 is past the newest record"),
        ]
        for sets, code, message in cases:
            with self.subTest(sets=sets):
                r = run("jx-host", "senders", "--db", self.db, *[a for v in sets for a in ("--set", v)])
                self.assertRun(r, code)
                self.assertRegex(r.stderr, re.compile(message, re.M))
                self.assertEqual(last_sent(self.db, "s"), 10, "a refused --set changes nothing")
        r = run("jx-host", "senders", "--db", self.db, "--set", "s=7", "--set", "new=10")
        self.assertRun(r)
        self.assertEqual(r.stdout, "jx-host: sender 's': last_sent_id 10 -> 7\n"
                                   "jx-host: sender 'new': last_sent_id none -> 10\n")
        self.assertEqual((last_sent(self.db, "s"), last_sent(self.db, "new")), (7, 10))
        # The next run delivers from the record after the one set.
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "--sender", "s", "--output", out))
        self.assertRecords(records_of(read_lines(out)), rows(self.db) + rows(self.db, "id > 7"))
        # A sender set twice in one command: the second setting sees the first, and a new sender gets one row.
        r = run("jx-host", "senders", "--db", self.db, "--set", "s=5", "--set", "s=6", "--set", "two=3", "--set", "two=4")
        self.assertRun(r)
        self.assertEqual(r.stdout, "jx-host: sender 's': last_sent_id 10 -> 5\n"
                                   "jx-host: sender 's': last_sent_id 5 -> 6\n"
                                   "jx-host: sender 'two': last_sent_id none -> 3\n"
                                   "jx-host: sender 'two': last_sent_id 3 -> 4\n")
        with contextlib.closing(sqlite3.connect(self.db)) as c:
            self.assertEqual(c.execute("SELECT count(*), max(last_sent_id) FROM sent_id_table WHERE sender_id = 'two'")
                             .fetchone(), (1, 4))
        fresh = self.path("fresh.db")
        sim("--db", fresh, "--count", 1)
        # Without sent_id_table: the setting makes it, as the plugin would.
        r = run("jx-host", "senders", "--db", fresh, "--set", "s=1")
        self.assertRun(r)
        self.assertEqual(r.stdout, f"jx-host: '{fresh}': sent_id_table created\n"
                                   "jx-host: sender 's': last_sent_id none -> 1\n")
        self.assertEqual(last_sent(fresh, "s"), 1)

    def test_any_database_with_sent_id_table(self):
        events = make_db(self.path("events.db"), "CREATE TABLE events(id INTEGER PRIMARY KEY, body TEXT)",
                         "INSERT INTO events(body) VALUES ('a'), ('b'), ('c'), ('d')")
        long_id = "a-sender-whose-id-is-longer-than-any-column-of-the-listing-" + "x" * 40
        cases = [
            # arguments, exit code, stdout (JSON parsed when it starts with {), stderr regex
            (["--set", "new=newest"], 2, "", r"^jx-host: sender 'new': newest needs the records' table; give it with "
                                             r"--table$"),
            (["--table", "nope", "--set", "new=1"], 2, "", r"'.*events\.db': it has no table 'nope' \(--table\)$"),
            (["--table", "events", "--set", "new=newest", "--set", "old=1", "--json"], 0,
             {"database": events, "created_table": True, "changes": [
                 {"sender": "new", "before": None, "after": 4, "removed": False},
                 {"sender": "old", "before": None, "after": 1, "removed": False}]}, None),
            (["--set", f"{long_id}=9"], 0, f"jx-host: sender '{long_id}': last_sent_id none -> 9\n", None),
            ([], 0, f"{'sender':24} {'last_sent_id':>14} {'waiting':>10}\n"
                    f"{'new':24} {'4':>14} {'?':>10}\n{'old':24} {'1':>14} {'?':>10}\n{long_id:24} {'9':>14} {'?':>10}\n"
                    "waiting: not known (no table opcua_data; give the records' table with --table)\n", None),
            (["--table", "events", "--json"], 0, {"database": events, "table": "events", "newest_id": 4, "senders": [
                {"sender": "new", "last_sent_id": 4, "waiting": 0}, {"sender": "old", "last_sent_id": 1, "waiting": 3},
                {"sender": long_id, "last_sent_id": 9, "waiting": 0}]}, None),
            (["--delete", "old", "--delete", long_id, "--json"], 0, {"database": events, "created_table": False,
                                                                    "changes": [
                {"sender": "old", "before": 1, "after": None, "removed": True},
                {"sender": long_id, "before": 9, "after": None, "removed": True}]}, None),
            (["--delete", "old"], 2, "", r"^jx-host: sender 'old' has no row in sent_id_table$"),
            (["--json"], 0, {"database": events, "table": None, "newest_id": None, "senders": [
                {"sender": "new", "last_sent_id": 4, "waiting": None}]}, None),
        ]
        for args, code, out, err in cases:
            with self.subTest(args=args):
                r = run("jx-host", "senders", "--db", events, *args)
                self.assertRun(r, code)
                self.assertEqual(json.loads(r.stdout) if isinstance(out, dict) else r.stdout, out)
                if err:
                    self.assertRegex(r.stderr, err)
                    self.assertEqual(len(r.stderr.splitlines()), 1)
        with contextlib.closing(sqlite3.connect(events)) as c:
            self.assertEqual(c.execute("SELECT sender_id, last_sent_id FROM sent_id_table").fetchall(), [("new", 4)])


if __name__ == "__main__":
    main()
