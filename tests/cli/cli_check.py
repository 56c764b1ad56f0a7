#!/usr/bin/env python3
"""jx-host run --check: every database opened read-only, each problem found, nothing written.

Usage: cli_check.py ARGUMENTS, as cli_support.py names them.
"""
import json
import os
import re
import subprocess

from cli_support import (TIMEOUT, Case, file_bytes, has_table, jx_host, jx_host_cmd, last_sent, main, make_db,
                         read_lines, records_of, rows, run, sim)


class Check(Case):
    """--check opens every database read-only and writes nothing anywhere."""

    def test_each_problem_is_found_and_nothing_is_written(self):
        good = self.path("good.db")
        sim("--db", good, "--count", 3)
        text = self.path("text.db")
        with open(text, "w") as f:
            f.write("not a database\n")
        other = make_db(self.path("other.db"), "CREATE TABLE readings(id INTEGER PRIMARY KEY)")
        narrow = make_db(self.path("narrow.db"), "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time, name, size)")
        moved = make_db(self.path("moved.db"),
                        "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, name TEXT, time INT, data BLOB, size INT)")
        many = ",".join(f"p{i}%" for i in range(999))
        # Progress past the newest record: a table made again, with nothing for a sender of temp% yet.
        reset = self.path("reset.db")
        sim("--db", reset, "--count", 3, "--names", "flow", "--journal", "delete")
        make_db(reset, "CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id VARCHAR(64), "
                       "last_sent_id INT)", "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES ('jx-host', 10)")
        out = self.path("out.jsonl")
        cases = [
            # args, exit code, message (regex on stderr)
            ([f"opcua_db={good}"], [], 0, r"^jx-host: configuration is valid: 1 sender\(s\)$"),
            ([f"opcua_db={self.path('nope.db')}"], [], 2, r"database '.*nope\.db': the file does not exist$"),
            ([f"opcua_db={self.path('no/such/dir/x.db')}"], [], 2, r"its folder '.*no/such/dir' does not exist$"),
            ([f"opcua_db={text}"], [], 2, r"database '.*text\.db': it is not an SQLite database$"),
            ([f"opcua_db={other}"], [], 2, r"database '.*other\.db': it has no table 'opcua_data'$"),
            ([f"opcua_db={narrow}"], [], 2, r"'opcua_data' has 4 columns; the plugin reads 5$"),
            ([f"opcua_db={moved}"], [], 2, r"column 2 of 'opcua_data' is 'time'; the plugin reads it as 'name'$"),
            ([f"opcua_db={good}", "opcua_filter=name", "opcua_filter_name=" + many], [], 2,
             r"the plugin's set-up fails: Error preparing statement: Expression tree is too large"),
            ([], [], 2, r"database '/var/run/opcua_client/opcua\.db': .*; opcua_db was left at its default path, "
                        r"set it with -o opcua_db=FILE$"),
            ([f"opcua_db={good}"], ["--output", "/nonexistent/dir/x.jsonl"], 2,
             r"output '/nonexistent/dir/x\.jsonl': its folder '/nonexistent/dir': No such file or directory$"),
            ([f"opcua_db={good}"], ["--output", self.dir], 2, r"output '.*': is a folder$"),
            ([f"opcua_db={good}"], ["--output", "http://"], 2, r"output 'http://': (not a URL|jx-host was built without)"),
            ([f"opcua_db={good}"], ["--output", out], 0, r"configuration is valid"),
            # An event the plugin reports is a warning, not a problem.
            ([f"opcua_db={reset}", "opcua_filter=name", "opcua_filter_name=temp%"], [], 0,
             r"^jx-host: sender 'jx-host': warning: the plugin says: Table 'opcua_data' has been reset: its newest id 3 "
             r"is below the last delivered id 10; it is delivered from its start$"),
        ]
        before = {db: file_bytes(db) for db in [good, text, other, narrow, moved, reset]}
        for options, flags, code, message in cases:
            with self.subTest(options=[o[:60] for o in options], flags=flags):
                args = [a for o in options for a in ("-o", o)]
                r = jx_host(*args, *flags, "--check")
                self.assertRun(r, code)
                self.assertRegex(r.stderr, re.compile(message, re.M))
                if code and "http://" not in flags:  # a URL that does not parse is refused before any check
                    self.assertRegex(r.stderr, re.compile(r"^jx-host: the check found 1 problem\(s\)$", re.M))
                self.assertEqual(r.stdout, "")
        self.assertEqual({db: file_bytes(db) for db in before}, before)
        self.assertFalse(os.path.exists(out))
        self.assertFalse(has_table(good, "sent_id_table"))

    def test_the_ids_left_before_the_last_one_the_plugin_reads(self):
        for count, left in [(3, 2147483643), (0, 2147483646)]:
            with self.subTest(count=count):
                db = self.path(f"ids{count}.db")
                sim("--db", db, "--count", count)
                r = jx_host("-o", f"opcua_db={db}", "--check")
                self.assertRun(r)
                self.assertRegex(r.stderr, rf"database '.*ids{count}\.db': newest id {count or 'none'}, stored progress "
                                           rf"none yet, {left} ids left before 2147483646\n")

    def test_a_path_is_shown_as_written_from_the_command_line_and_from_a_config_file(self):
        # A config file's relative paths are taken from its folder; in the working folder that is the path itself.
        sim("--db", self.path("plant.db"), "--count", 2)
        os.mkdir(self.path("etc"))
        for name, folder in [("here.json", ""), ("etc/up.json", "../")]:
            with open(self.path(name), "w") as f:
                json.dump({"senders": [{"id": "jx-host", "options": {"opcua_db": folder + "plant.db"}}]}, f)
        cases = [
            # arguments, the database as shown
            (["-o", "opcua_db=plant.db"], "plant.db"),
            (["--config", "here.json"], "plant.db"),
            (["--config", "etc/up.json"], "etc/../plant.db"),
        ]
        for args, shown in cases:
            with self.subTest(args=args):
                r = subprocess.run(jx_host_cmd(*args, "--check"), capture_output=True, text=True, cwd=self.dir,
                                   timeout=TIMEOUT)
                self.assertRun(r)
                self.assertIn(f"jx-host: sender 'jx-host': database '{shown}': newest id 2,", r.stderr)

    def test_a_plugin_that_cannot_be_loaded_is_a_configuration_error(self):
        for path, hint in [("/nonexistent.so", False), ("nonexistent.so", True)]:
            with self.subTest(path):
                r = run("jx-host", "run", "--plugin", path, "--check")
                self.assertRun(r, 2)
                self.assertRegex(r.stderr, r"^jx-host: cannot load plugin: ")
                self.assertEqual("write ./nonexistent.so" in r.stderr, hint, r.stderr)
                self.assertEqual(len(r.stderr.splitlines()), 1)

    def test_filters_that_cannot_work_are_warned_about(self):
        sim("--db", self.db, "--count", 4, "--names", "temp,flow")
        every = rows(self.db)
        cases = [
            (["opcua_filter_name=temp%"], "opcua_filter_name has no effect without opcua_filter=name: "
                                          "every record is delivered"),
            (["opcua_filter=name"], "opcua_filter=name without patterns in opcua_filter_name delivers every record"),
            (["opcua_filter=name", "opcua_filter_name=temp%"], None),
        ]
        for n, (options, warning) in enumerate(cases):
            with self.subTest(options):
                args = [a for o in options + [f"opcua_db={self.db}"] for a in ("-o", o)]
                for extra in (["--check"], ["--sender", f"s{n}", "--output", self.path(f"s{n}.jsonl")]):
                    r = jx_host(*args, *extra)
                    self.assertRun(r)
                    lines = [l for l in r.stderr.splitlines() if "warning:" in l]
                    self.assertEqual(lines, [f"jx-host: sender '{'jx-host' if extra[0] == '--check' else f's{n}'}': "
                                             f"warning: {warning}"] if warning else [])
                if warning:  # the warning changes nothing: the run delivers every record
                    self.assertRecords(records_of(read_lines(self.path(f"s{n}.jsonl"))), every)

    def test_records_without_a_name_are_named_where_a_filter_passes_over_them(self):
        # NOT LIKE on NULL is not true: neither a plain nor an inverted filter delivers them.
        sim("--db", self.db, "--count", 6, "--names", "temp,flow")
        make_db(self.db, "UPDATE opcua_data SET name = NULL WHERE id IN (2, 5)")
        note = "2 records after id 0 have no name (NULL): a name filter, plain or inverted, delivers none of them"
        cases = [
            # sender, filter options, the records delivered, the --check warning
            ("plain", ["opcua_filter=name", "opcua_filter_name=temp"], "name LIKE 'temp'", note),
            ("inverted", ["opcua_filter=name", "opcua_filter_name=temp", "opcua_filter_invert=true"],
             "name NOT LIKE 'temp'", note),
            ("none", [], "1", None),
        ]
        for sender, options, where, warning in cases:
            with self.subTest(sender):
                args = [a for o in options + [f"opcua_db={self.db}"] for a in ("-o", o)] + ["--sender", sender]
                r = jx_host(*args, "--check")
                self.assertRun(r)
                lines = [l for l in r.stderr.splitlines() if "warning:" in l]
                self.assertEqual(lines, [f"jx-host: sender '{sender}': warning: {warning}, and this sender's "
                                         "filter passes over them"] if warning else [])
                out = self.path(sender + ".jsonl")
                self.assertRun(jx_host(*args, "--output", out))
                self.assertRecords(records_of(read_lines(out)), rows(self.db, where))
        # What waits after each sender's progress, without a name.
        waiting = {}
        for sender, *_ in cases:
            after = last_sent(self.db, sender)
            waiting[sender] = (after, len(rows(self.db, f"id > {after} AND name IS NULL")))
        self.assertNotEqual(sorted(n for _, n in waiting.values()), [0, 0, 0])
        r = run("jx-host", "senders", "--db", self.db)
        self.assertRun(r)
        notes = [l for l in r.stdout.splitlines() if l.startswith("sender '")]
        self.assertEqual(notes, [f"sender '{s}': {n} record{'s' if n > 1 else ''} after id {after} "
                                 f"{'have' if n > 1 else 'has'} no name (NULL): a name filter, plain or inverted, "
                                 "delivers none of them" for s, (after, n) in waiting.items() if n])
        r = run("jx-host", "senders", "--db", self.db, "--json")
        self.assertRun(r)
        got = {s["sender"]: (s["last_sent_id"], s["waiting_without_name"], s["waiting_without_name_complete"])
               for s in json.loads(r.stdout)["senders"]}
        self.assertEqual(got, {s: (after, n, True) for s, (after, n) in waiting.items()})


if __name__ == "__main__":
    main()
