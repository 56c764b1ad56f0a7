#!/usr/bin/env python3
"""jx-host run end to end: deliveries, restarts and retries, following a writer, the outputs, the
plugin's contract, failures, the lock, stopping and the progress line.

Usage: cli_run.py ARGUMENTS, as cli_support.py names them.
"""
import contextlib
import fcntl
import glob
import http.server
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import termios
import threading
import time

from cli_support import (TIMEOUT, TOOLS, Case, damage_middle_leaf, file_bytes, file_size_limit, fnv1a_64, Following,
                         has_table, jx_host, jx_host_cmd, last_sent, main, make_db, query_value, read_lines, records_of,
                         rows, run, Server, sim, stub)


class BadConfig(Case):
    """Every value is checked before anything is read; one line names the fault."""

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def test_table(self):
        sim("--db", self.db, "--count", 3)
        two = lambda second: json.dumps({"senders": [
            {"id": "a", "options": {"opcua_db": self.db}}, second]})
        cases = [
            # args, exit code, message (regex on stderr)
            (["-o", "opcua_nope=1"], 2, r"^jx-host: unknown option 'opcua_nope' \(options: opcua_db, opcua_filter, "
             r"opcua_filter_name, opcua_filter_invert, opcua_segments, opcua_object\)$"),
            (["-o", "opcua_segments=0"], 2,
             r"^jx-host: option 'opcua_segments': 0 is out of bounds; it accepts an integer from 1 to 512$"),
            (["-o", "opcua_segments=ten"], 2, r"'ten' is not an integer; it accepts an integer from 1 to 512$"),
            (["-o", "opcua_filter=names"], 2, r"'names' is not a choice; it accepts one of: all name$"),
            (["-o", "opcua_object=maybe"], 2, r"'maybe' is not a boolean; it accepts a boolean"),
            (["-o", "opcua_segments"], 2, r"^jx-host: -o 'opcua_segments': expected NAME=VALUE$"),
            (["--sender", ""], 2, r"--sender: give a non-empty id"),
            (["--output", "ftp://host/x"], 2, r"output 'ftp://host/x': unsupported URL scheme"),
            (["--interval", "-1"], 2, r"--interval"),
            (["--bogus"], 2, r"--bogus"),
            (["--config", self.path("none.json")], 2, r"none\.json: cannot be read: No such file or directory$"),
            (["--config", self.write("broken.json", '{"senders": [\n{"id": }]}')], 2,
             r"broken\.json: parse error at line 2, column \d+"),
            (["--config", self.write("key.json", two({"id": "b", "optoins": {}}))], 2,
             r"key\.json: senders\[1\] \('b'\): unknown key \"optoins\" \(keys: id, options, output\)$"),
            (["--config", self.write("noid.json", '{"senders": [{"options": {}}]}')], 2,
             r"noid\.json: senders\[0\]: \"id\" is missing$"),
            (["--config", self.write("twice.json", two({"id": "a"}))], 2, r"senders\[1\] \('a'\): the id is used twice"),
            (["--config", self.write("bound.json", two({"id": "b", "options": {"opcua_segments": 513}}))], 2,
             r"senders\[1\] \('b'\): option 'opcua_segments': 513 is out of bounds; it accepts an integer from 1 to 512$"),
            (["--config", self.write("float.json", two({"id": "b", "options": {"opcua_segments": 2.5}}))], 2,
             r"option 'opcua_segments': '2.5' is not an integer"),
            (["--config", self.write("elem.json", two({"id": "b", "options": {"opcua_filter_name": ["a", 1]}}))], 2,
             r"option 'opcua_filter_name': list elements must be strings, not 1$"),
            (["--config", self.write("list.json", two({"id": "b", "options": {"opcua_segments": ["1"]}}))], 2,
             r"option 'opcua_segments' is not a list"),
            (["--config", self.write("empty.json", '{"senders": []}'), ], 2, r"\"senders\" must be a non-empty array"),
            (["--config", self.write("ok.json", two({"id": "b"})), "--sender", "x"], 2, r"excludes"),
            # A flag is never taken as a value; a value that starts with '-' is written --flag=-x.
            (["--sender", "--check"], 2, r"^jx-host: --sender needs a value, and '--check' looks like a flag; "
             r"write --sender=--check if that is the value$"),
            (["--output", "--summary"], 2, r"^jx-host: --output needs a value, and '--summary' looks like a flag"),
            (["-o", "--follow"], 2, r"^jx-host: -o needs a value, and '--follow' looks like a flag"),
            (["--max-failures", "-1"], 2, r"--max-failures needs a value, and '-1' looks like a flag"),
            # Counts are whole numbers; levels 0..5 or their names. CLI11's errors are one line too.
            (["--max-failures=-1"], 2, r"^jx-host: --max-failures: '-1' is not a whole number from 0 to \d+ \(see --help\)$"),
            (["--max-records=-5"], 2, r"--max-records: '-5' is not a whole number"),
            (["--seed=-3", "--fail-probability", "0.5"], 2, r"--seed: '-3' is not a whole number"),
            (["--fail-every=2x"], 2, r"--fail-every: '2x' is not a whole number"),
            (["--max-calls", "99999999999999999999"], 2, r"--max-calls: '99999999999999999999' is not a whole number"),
            (["--log-level", "6"], 2, r"^jx-host: --log-level: '6' is not a level: 0 to 5, or progress, notice, error, "
             r"fatal \(see --help\)$"),
            (["--log-level", "warning"], 2, r"--log-level: 'warning' is not a level"),
            (["--bogus"], 2, r"^jx-host: run: unknown flag --bogus \(see --help\)$"),
            # Texts with a NUL would reach SQLite cut short: "a\0temps" and "a\0flows" would share a progress row.
            (["--config", self.write("nul.json", '{"senders": [{"id": "a\\u0000temps"}, {"id": "a\\u0000flows"}]}')], 2,
             r"nul\.json: senders\[0\]\.id: a text holds a NUL character \(\\u0000\)$"),
            (["--config", self.write("nulopt.json", two({"id": "b", "options": {"opcua_db": "x\u0000.db"}}))], 2,
             r"senders\[1\]\.options\.opcua_db: a text holds a NUL character"),
            (["--config", self.write("nulkey.json", two({"id": "b", "options": {"opcua_db\u0000": "x"}}))], 2,
             r"senders\[1\]\.options: a key holds a NUL character"),
            # A key given twice would silently drop the first value.
            (["--config", self.write("dup.json", '{"senders": [{"id": "a"}], "senders": [{"id": "b"}]}')], 2,
             r"dup\.json: the key \"senders\" is given twice$"),
            (["--config", self.write("dupopt.json", '{"senders": [{"id": "a", "options": {"opcua_db": "x", '
                                                    '"opcua_db": "y"}}]}')], 2,
             r"dupopt\.json: senders\[0\]\.options: the key \"opcua_db\" is given twice$"),
            # Depth is bounded before anything is built from it.
            (["--config", self.write("deep.json", '{"senders": [{"id": "a", "options": {"x": ' + "[" * 100000 +
                                     "]" * 100000 + "}}]}")], 2, r"nested deeper than 16 levels$"),
            (["--config", self.write("deepval.json", two({"id": "b", "options": {"opcua_db": [[["x"]]]}}))], 2,
             r"option 'opcua_db': list elements must be strings, not an array$"),
            # Texts in messages are bounded, whatever their size.
            (["--config", self.write("long.json", two({"id": "x" * 1000000, "options": {"opcua_nope": 1}}))], 2,
             r"senders\[1\] \('x{80}\.\.\. \(1000000 bytes\)'\): unknown option 'opcua_nope'"),
            (["-o", "opcua_segments=" + "9" * 100000], 2, r"'9{80}\.\.\. \(100000 bytes\)' is not an integer"),
            # Runtime, not configuration: the database cannot be opened.
            (["-o", f"opcua_db={self.dir}/missing/opcua.db"], 1,
             r"jx-host: sender 'jx-host': collection failed: Failed to open database '.*/missing/opcua\.db'"),
        ]
        for args, code, message in cases:
            with self.subTest(args=args):
                if not any(a == "--config" for a in args) and not any(a.startswith("opcua_db=") for a in args):
                    args = args + ["-o", f"opcua_db={self.db}"]
                r = jx_host(*args)
                self.assertRun(r, code)
                self.assertRegex(r.stderr, re.compile(message, re.M))
                self.assertEqual(r.stdout, "")
                if code == 2:
                    self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr[:2000])
                    self.assertLess(len(r.stderr), 600)
                self.assertFalse(has_table(self.db, "sent_id_table"), "the database was touched")

    def test_help_and_check(self):
        r = run("jx-host", "run", "--help")
        self.assertRun(r)
        for flag in ["--plugin", "--sender", "--option", "--config", "--output", "--follow", "--interval",
                     "--fail-every", "--log-level", "Exit codes: 0 done", "SQL LIKE", "case-insensitively for ASCII",
                     "stops after the delivery that reaches N"]:
            self.assertIn(flag, r.stdout)
        sim("--db", self.db, "--count", 1)
        r = jx_host("-o", f"opcua_db={self.db}", "--check")
        self.assertRun(r)
        self.assertFalse(has_table(self.db, "sent_id_table"))


class Drain(Case):
    def fill(self):
        sim("--db", self.db, "--count", 7, "--time", 1700000000, "--size", "0-40", "--names", "temp,flow")
        with sqlite3.connect(self.db) as c:
            c.execute("INSERT INTO opcua_data(time, name, size, data) VALUES (?, NULL, 2, x'0102')", (1700000100,))
            c.execute("INSERT INTO opcua_data(time, name, size, data) VALUES (?, 'no data', 0, NULL)", (1700000101,))
            c.execute("INSERT INTO opcua_data(time, name, size, data) VALUES (?, 'w\"ird\\\\ \u00e9\n', 1, x'ff')",
                      (1700000102,))
        return rows(self.db)

    def test_array_mode_file_holds_exactly_the_records_in_order(self):
        expected = self.fill()
        out = self.path("out.jsonl")
        r = jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=3", "--output", out, "--summary")
        self.assertRun(r)
        lines = read_lines(out)
        self.assertEqual([len(json.loads(l)) for l in lines], [3, 3, 3, 1])
        self.assertRecords(records_of(lines), expected)
        self.assertIn("jx-host: sender 'jx-host': 10 records in 4 deliveries, 0 failed", r.stderr)
        self.assertEqual(last_sent(self.db, "jx-host"), expected[-1][0])
        # A second run finds nothing new.
        r = jx_host("-o", f"opcua_db={self.db}", "--output", out, "--summary")
        self.assertRun(r)
        self.assertEqual(read_lines(out), lines)
        self.assertIn("0 records in 0 deliveries", r.stderr)

    def test_table_mode_to_stdout_is_one_object_per_line(self):
        expected = self.fill()
        r = jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_object=true", "-o", "opcua_segments=4")
        self.assertRun(r)
        lines = r.stdout.splitlines()
        self.assertEqual(len(lines), len(expected))
        self.assertRecords(records_of(lines, table_mode=True), expected)

    def test_bounds(self):
        expected = self.fill()
        out = self.path("out.jsonl")
        # --max-records stops after the delivery that reaches it.
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=3", "--max-records", 4,
                               "--output", out))
        self.assertRecords(records_of(read_lines(out)), expected[:6])
        self.assertEqual(last_sent(self.db, "jx-host"), expected[5][0])


class Restart(Case):
    def test_a_restart_resumes_after_the_last_delivered_record(self):
        sim("--db", self.db, "--count", 10, "--time", 1600000000)
        expected = rows(self.db)
        out = self.path("out.jsonl")
        args = ["-o", f"opcua_db={self.db}", "-o", "opcua_segments=3", "--sender", "s1", "--output", out]
        self.assertRun(jx_host(*args, "--max-calls", 2))
        self.assertEqual(last_sent(self.db, "s1"), expected[5][0])
        self.assertRecords(records_of(read_lines(out)), expected[:6])
        # Records written while nobody reads come with the next run.
        sim("--db", self.db, "--count", 2, "--time", 1600000100)
        expected = rows(self.db)
        self.assertRun(jx_host(*args))
        self.assertRecords(records_of(read_lines(out)), expected)
        self.assertEqual(last_sent(self.db, "s1"), expected[-1][0])


    def test_a_line_cut_short_by_a_crash_is_dropped_before_appending(self):
        sim("--db", self.db, "--count", 4, "--time", 1600000000)
        expected = rows(self.db)
        out = self.path("out.jsonl")
        with open(out, "w") as f:
            f.write('[{"earlier":1}]\n[{"timestamp":16000')  # killed in the middle of a write
        self.assertRun(jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=3", "--output", out))
        lines = read_lines(out)
        self.assertEqual(json.loads(lines[0]), [{"earlier": 1}])
        self.assertRecords(records_of(lines[1:]), expected)


class Retry(Case):
    def test_a_failed_delivery_comes_again(self):
        sim("--db", self.db, "--count", 9, "--size", "1-8")
        expected = rows(self.db)
        cases = [
            ("every", ["--fail-every", 2], r"9 records in 5 deliveries, 4 failed, 10 calls"),
            ("random", ["--fail-probability", "0.5", "--seed", 7], r"9 records in \d+ deliveries, [1-9]\d* failed"),
        ]
        for name, flags, summary in cases:
            with self.subTest(name):
                out = self.path(name + ".jsonl")
                r = jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=2", "--sender", name, "--output", out,
                            "--interval", 1, "--summary", "--log-level", 0, *flags)
                self.assertRun(r)
                self.assertRegex(r.stderr, summary)
                self.assertIn("<4> jx-host: sender '%s': delivery failed: simulated failure" % name, r.stderr)
                self.assertIn("<0> Status got from output plugin 1 sent ID", r.stderr)
                self.assertRecords(records_of(read_lines(out)), expected)
                self.assertEqual(last_sent(self.db, name), expected[-1][0])

    def test_a_drain_gives_up_when_nothing_gets_through(self):
        sim("--db", self.db, "--count", 3)
        out = self.path("out.jsonl")
        r = jx_host("-o", f"opcua_db={self.db}", "--output", out, "--fail-every", 1, "--max-failures", 3,
                    "--interval", 1)
        self.assertRun(r, 1)
        self.assertIn("jx-host: sender 'jx-host': giving up after 3 failed deliveries in a row", r.stderr)
        self.assertEqual(read_lines(out), [])
        self.assertEqual(last_sent(self.db, "jx-host"), 0)


class TwoSenders(Case):
    def test_two_senders_with_different_filters_on_one_database(self):
        sim("--db", self.db, "--count", 30, "--names", "temp_in,temp_out,flow,pressure", "--seed", 3)
        config = {"senders": [
            {"id": "temps", "output": self.path("temps.jsonl"),
             "options": {"opcua_db": self.db, "opcua_filter": "name", "opcua_filter_name": ["temp%"],
                         "opcua_segments": 4}},
            {"id": "rest", "output": self.path("rest.jsonl"),
             "options": {"opcua_db": self.db, "opcua_filter": "name", "opcua_filter_name": "temp%",
                         "opcua_filter_invert": True, "opcua_segments": 3, "opcua_object": False}},
        ]}
        with open(self.path("senders.json"), "w") as f:
            json.dump(config, f)
        self.assertRun(jx_host("--config", self.path("senders.json")))
        temps = rows(self.db, "name LIKE 'temp%'")
        rest = rows(self.db, "name NOT LIKE 'temp%'")
        self.assertTrue(temps and rest)
        self.assertRecords(records_of(read_lines(self.path("temps.jsonl"))), temps)
        self.assertRecords(records_of(read_lines(self.path("rest.jsonl"))), rest)
        self.assertEqual(last_sent(self.db, "temps"), temps[-1][0])
        self.assertEqual(last_sent(self.db, "rest"), rest[-1][0])


class CatchUp(Case, Following):
    """A filtered sender far behind: each call examines a window of rows; a drain goes on by itself, a follow
    run calls again after its interval, as the daemon does."""

    FILTER = ("-o", "opcua_filter=name", "-o", "opcua_filter_name=temp%", "-o", "opcua_segments=10")
    WINDOW = 64000  # kWindowRows
    BEHIND = 2 * WINDOW + 5000  # two windows with nothing for the sender, then its records

    def fill(self):
        make_db(self.db, "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, name TEXT,"
                         " size INTEGER, data BLOB)")
        with sqlite3.connect(self.db) as c:
            c.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)"
                      " INSERT INTO opcua_data(time, name, size, data) SELECT 1700000000 + i, 'flow', 0, NULL FROM n",
                      (self.BEHIND,))
            c.executemany("INSERT INTO opcua_data(time, name, size, data) VALUES (?, ?, 1, x'01')",
                          [(1800000000, "temp1"), (1800000001, "temp2")])
        return rows(self.db, "name LIKE 'temp%'")

    def test_a_drain_goes_on_until_the_records_are_delivered(self):
        expected = self.fill()
        out = self.path("out.jsonl")
        r = jx_host("-o", f"opcua_db={self.db}", *self.FILTER, "--output", out, "--summary")
        self.assertRun(r)
        self.assertRecords(records_of(read_lines(out)), expected)
        self.assertEqual(last_sent(self.db, "jx-host"), expected[-1][0])
        self.assertIn("2 records in 1 delivery, 0 failed", r.stderr)

    def test_a_follow_run_waits_its_interval_after_each_window(self):
        expected = self.fill()
        interval = 300
        started = time.monotonic()
        self.start(*self.FILTER, "--summary", interval=interval)
        self.read_until(2)
        waited = time.monotonic() - started
        err = self.stop()
        self.assertRecords(self.got, expected)
        self.assertEqual(last_sent(self.db, "jx-host"), expected[-1][0])
        # Two windows passed, each a call that answered 1 and a wait.
        self.assertEqual(err.count("hold no record for this sender"), 2, err)
        self.assertGreaterEqual(waited, 2 * interval / 1000)


class Follow(Case, Following):
    """--follow polls until SIGTERM; records written meanwhile come at the next poll."""

    def start(self):
        super().start("-o", "opcua_segments=2")

    def test_new_records_come_and_sigterm_stops_cleanly(self):
        sim("--db", self.db, "--count", 5)
        self.start()
        self.read_until(5)
        sim("--db", self.db, "--count", 3)
        self.read_until(8)
        self.stop()
        self.assertRecords(self.got, rows(self.db))
        self.assertEqual(last_sent(self.db, "jx-host"), 8)

    def test_a_database_that_appears_later_is_read(self):
        failed = "jx-host: sender 'jx-host': collection failed: Failed to open database"
        self.start()
        self.stderr_until(failed)
        # A failed collection is tried again at the next poll.
        sim("--db", self.db, "--count", 3)
        self.read_until(3)
        delivered = rows(self.db)
        # The same failure after a good collection is shown again.
        for f in glob.glob(self.db + "*"):
            os.remove(f)
        self.pump(lambda: self.err.decode().count(failed) == 2)
        err = self.stop()
        self.assertEqual(err.count(failed), 2, err)
        self.assertRecords(self.got, delivered)


    def test_interval_0_with_nothing_to_read_does_not_spin(self):
        sim("--db", self.db, "--count", 0)
        start = time.monotonic()
        r = jx_host("-o", f"opcua_db={self.db}", "--follow", "--interval", 0, "--max-calls", 40, "--summary")
        elapsed = time.monotonic() - start
        self.assertRun(r)
        self.assertIn("0 records in 0 deliveries, 0 failed, 40 calls, 0 failed collections", r.stderr)
        # Each poll that finds nothing waits the idle minimum of 10 ms.
        self.assertGreaterEqual(elapsed, 39 * 0.010)


class Http(Case):
    def setUp(self):
        super().setUp()
        sim("--db", self.db, "--count", 5)
        probe = jx_host("--check", "--output", "http://127.0.0.1:9/", "-o", f"opcua_db={self.db}")
        if probe.returncode == 2 and "built without HTTP support" in probe.stderr:
            self.skipTest("jx-host was built without HTTP support")
        self.assertRun(probe)
        self.expected = rows(self.db)

    def post(self, url, *flags):
        return jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=2", "--output", url, "--interval", 1,
                       "--http-timeout", 30000, *flags)

    def test_accepted_posts_are_delivered(self):
        server = Server()
        try:
            self.assertRun(self.post(server.url))
        finally:
            server.close()
        self.assertEqual({ctype for _, ctype, _ in server.posts}, {"application/json"})
        self.assertRecords(records_of(server.accepted()), self.expected)
        self.assertEqual(last_sent(self.db, "jx-host"), self.expected[-1][0])

    def test_a_rejected_post_comes_again(self):
        server = Server([500, 200, 503])
        try:
            self.assertRun(self.post(server.url))
        finally:
            server.close()
        self.assertEqual([code for code, _, _ in server.posts], [500, 200, 503, 200, 200])
        self.assertEqual(server.posts[0][2], server.posts[1][2])
        self.assertEqual(server.posts[2][2], server.posts[3][2])
        self.assertRecords(records_of(server.accepted()), self.expected)

    def test_rejecting_or_down_endpoint_moves_nothing(self):
        server = Server([500] * 10)
        with socket.socket() as s:  # a port with nobody listening
            s.bind(("127.0.0.1", 0))
            down = "http://127.0.0.1:%d/" % s.getsockname()[1]
        try:
            for url, why in [(server.url, "HTTP 500"), (down, "delivery failed: ")]:
                with self.subTest(url=url):
                    r = self.post(url, "--max-failures", 2)
                    self.assertRun(r, 1)
                    self.assertIn(why, r.stderr)
                    self.assertIn("giving up after 2 failed deliveries in a row", r.stderr)
                    self.assertEqual(last_sent(self.db, "jx-host"), 0)
        finally:
            server.close()
        self.assertEqual(len(server.posts), 2)


    def test_a_stop_ends_a_post_that_gets_no_answer(self):
        # A stop request ends a POST that gets no answer within about a second; it does not count.
        got, release = threading.Event(), threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                self.rfile.read(int(self.headers.get("Content-Length", 0)))
                got.set()
                release.wait(TIMEOUT)

            def log_message(self, *args):
                pass

        httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        httpd.daemon_threads = True
        threading.Thread(target=httpd.serve_forever, daemon=True).start()
        self.addCleanup(httpd.server_close)
        self.addCleanup(httpd.shutdown)
        self.addCleanup(release.set)
        url = "http://127.0.0.1:%d/" % httpd.server_address[1]
        for follow, sig, code in [(False, signal.SIGTERM, 143), (True, signal.SIGTERM, 0)]:
            with self.subTest(follow=follow):
                got.clear()
                cmd = jx_host_cmd("-o", f"opcua_db={self.db}", "--output", url, "--http-timeout", "3600000")
                proc = subprocess.Popen(cmd + (["--follow"] if follow else []), stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                self.assertTrue(got.wait(TIMEOUT))
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, code, err)
                self.assertIn("delivery abandoned: stopped before the server answered", err)
                self.assertEqual(last_sent(self.db, "jx-host"), 0)


class Contract(Case):
    """What a plugin hands over against what the host interface asks of it."""

    def test_each_mistake_is_named_once_per_sender(self):
        cases = [
            # stub_shape, what the warning says (None: no warning), what is delivered
            ("records", None, ['[{"n":1},{"n":2}]', '[{"n":3},{"n":4}]', '[{"n":5},{"n":6}]']),
            ("untyped-root", r"a blob with a root of type 0 was handed over, 1 of its 1 members without a name",
             ["{}"] * 3),
            ("table-of-tables", r"a blob with a root of type 2 was handed over, 2 of its 2 members without a name",
             ["{}"] * 3),
            ("array-of-numbers", r"a blob with an array root was handed over, 2 of its 2 elements not a table",
             ["[1,2]", "[3,4]", "[5,6]"]),
            ("empty", r"an empty blob was handed over: it delivers nothing, yet counts as delivered", ["[]"] * 3),
            ("more-with-nothing", r"routine returned 2 \(more records waiting\) but handed nothing over", []),
            ("nothing-after-data", r"routine returned 1 \(nothing handed over\) after handing a blob over",
             ['[{"n":1},{"n":2}]', '[{"n":3},{"n":4}]', '[{"n":5},{"n":6}]']),
        ]
        for shape, warning, delivered in cases:
            with self.subTest(shape=shape):
                out = self.path(shape + ".jsonl")
                r = stub("-o", "stub_records=6", "-o", f"stub_shape={shape}", "--output", out)
                self.assertRun(r)
                self.assertEqual(read_lines(out), delivered)
                warnings = [l for l in r.stderr.splitlines() if ": warning: " in l]
                if warning is None:
                    self.assertEqual(warnings, [])
                    continue
                self.assertEqual(len(warnings), 1, r.stderr)
                self.assertRegex(warnings[0], r"^jx-host: sender 'jx-host': warning: " + warning)

    def test_the_shipped_plugin_meets_it_in_both_modes(self):
        sim("--db", self.db, "--count", 5)
        for sender, flags in [("array", ["-o", "opcua_segments=2"]), ("object", ["-o", "opcua_object=true"])]:
            with self.subTest(sender=sender):
                r = jx_host("-o", f"opcua_db={self.db}", "--sender", sender, *flags, "--output", self.path("o.jsonl"))
                self.assertRun(r)
                self.assertNotIn("warning", r.stderr)

    def test_debug_blobs_shows_every_blob_handed_over_once(self):
        sim("--db", self.db, "--count", 5)
        cases = [
            # the run, the blobs it hands over; the stub never calls jx_debug_blob, the OPC UA plugin
            # calls it with each blob it hands over
            ("stub", lambda *a: stub("-o", "stub_records=5", *a), 3),
            ("opcua", lambda *a: jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=2", *a), 3),
        ]
        for name, run_it, blobs in cases:
            with self.subTest(plugin=name):
                r = run_it("--debug-blobs")
                self.assertRun(r)
                shown = [l for l in r.stderr.splitlines() if l.startswith("debug ")]
                self.assertEqual(shown, [f"debug handed over by sender 'jx-host' {line}"
                                         for line in r.stdout.splitlines()])
                self.assertEqual(len(shown), blobs)


class Filters(Case):
    """A name filter that would pass records over says so, in a run and in --check."""

    def test_patterns_as_written_on_the_command_line(self):
        sim("--db", self.db, "--count", 12, "--names", "temp1,temp2,flow")
        star = "warning: opcua_filter_name pattern '{}' holds '{}', which LIKE matches only as itself: " \
               "write % for any text and _ for one character"
        blank = "warning: opcua_filter_name pattern '{}' {} with a blank, so it matches only names that do too"
        nothing = "warning: opcua_filter_name pattern '{}' matches no name in 'opcua_data' " \
                  "(names there include 'flow', 'temp1', 'temp2')"
        cases = [
            # value of opcua_filter_name, names delivered, warnings of a run, further warnings of --check
            ("temp%, flow", {"temp1", "temp2", "flow"}, [], []),
            ("temp% ,\tflow ,temp2", {"temp1", "temp2", "flow"}, [], []),
            (" flow", set(), [blank.format(" flow", "starts")], [nothing.format(" flow")]),
            ("flow,temp1 ", {"flow"}, [blank.format("temp1 ", "ends")], [nothing.format("temp1 ")]),
            ("temp*", set(), [star.format("temp*", "*")], [nothing.format("temp*")]),
            ("flo?,temp_", {"temp1", "temp2"}, [star.format("flo?", "?")], [nothing.format("flo?")]),
            ("TEMP1", {"temp1"}, [], []),
        ]
        for n, (value, names, warnings, check_warnings) in enumerate(cases):
            with self.subTest(value=value):
                args = ["-o", f"opcua_db={self.db}", "-o", "opcua_filter=name", "-o", f"opcua_filter_name={value}"]
                out = self.path(f"s{n}.jsonl")
                r = jx_host(*args, "--sender", f"s{n}", "--output", out)
                self.assertRun(r)
                self.assertEqual([l.split(": ", 2)[2] for l in r.stderr.splitlines() if "warning:" in l], warnings)
                self.assertRecords(records_of(read_lines(out)), [row for row in rows(self.db) if row[2] in names])
                r = jx_host(*args, "--check")
                self.assertRun(r)
                self.assertEqual([l.split(": ", 2)[2] for l in r.stderr.splitlines() if "warning:" in l],
                                 warnings + check_warnings)

    def test_check_looks_at_the_names_that_are_there(self):
        db = make_db(self.path("names.db"),
                     "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INT, name TEXT, size INT, data BLOB)",
                     "INSERT INTO opcua_data(time, name, size, data) VALUES (1, NULL, 0, NULL), (1, 'b', 0, NULL), "
                     "(1, 'a', 0, NULL), (1, 'f', 0, NULL), (1, 'e', 0, NULL), (1, 'd', 0, NULL), (1, 'c', 0, NULL)")
        empty = make_db(self.path("empty.db"),
                        "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INT, name TEXT, size INT, data BLOB)")
        cases = [
            # database, patterns, invert, the unmatched patterns' warning ends
            (db, "a,z%", "false", ["'z%' matches no name in 'opcua_data' (names there include 'a', 'b', 'c', 'd', "
                                   "'e')"]),
            (db, "_,%", "false", []),
            (db, "x,y", "true", ["'x' matches no name", "'y' matches no name"]),
            (empty, "a", "false", ["'a' matches no name in 'opcua_data' (it holds no names)"]),
        ]
        before = {d: file_bytes(d) for d in (db, empty)}
        for database, patterns, invert, ends in cases:
            with self.subTest(patterns=patterns, invert=invert):
                r = jx_host("-o", f"opcua_db={database}", "-o", "opcua_filter=name", "-o",
                            f"opcua_filter_name={patterns}", "-o", f"opcua_filter_invert={invert}", "--check")
                self.assertRun(r)
                got = [l.split("pattern ", 1)[1] for l in r.stderr.splitlines() if "warning: opcua_filter_name pattern" in l]
                self.assertEqual(len(got), len(ends), r.stderr)
                for line, end in zip(got, ends):
                    self.assertTrue(line.startswith(end), line)
        self.assertEqual({d: file_bytes(d) for d in before}, before)


class Failures(Case, Following):
    """What an operator sees when a collection or a progress save fails, and when the plugin reports an event."""

    def test_a_failed_collection_names_its_cause(self):
        text = self.path("text.db")
        with open(text, "w") as f:
            f.write("not a database\n")
        nodata = make_db(self.path("nodata.db"), "CREATE TABLE readings(id INTEGER PRIMARY KEY)")
        cases = [
            # options, the plugin's line (shown once, though the helper and the routine both log it), jx-host's
            # line after it
            ([f"opcua_db={self.path('nope.db')}"], "Failed to open database",
             r"collection failed: Failed to open database '.*nope\.db' \('.*nope\.db': the file does not exist\)$"),
            ([], "Failed to open database",
             r"collection failed: .*; opcua_db was left at its default path, set it with -o opcua_db=FILE$"),
            ([f"opcua_db={text}"], "Failed to find/create sent_id_table",
             r"collection failed: Failed to find/create sent_id_table .* \('.*text\.db': it is not an SQLite database\)$"),
            ([f"opcua_db={nodata}"], "Error preparing statement: no such table: opcua_data",
             r"collection failed: .* \('.*nodata\.db': it has no table 'opcua_data'\)$"),
        ]
        for options, plugin_line, line in cases:
            with self.subTest(options=options):
                r = jx_host(*[a for o in options for a in ("-o", o)], "--summary")
                self.assertRun(r, 1)
                self.assertEqual(r.stderr.count("<4> " + plugin_line), 1, r.stderr)
                self.assertRegex(r.stderr, re.compile(r"^jx-host: sender 'jx-host': " + line, re.M))
                self.assertIn("0 records in 0 deliveries, 0 failed, 1 call, 1 failed collection", r.stderr)

    def test_a_locked_database_is_named_as_locked(self):
        sim("--db", self.db, "--count", 2, "--journal", "delete")
        holder = sqlite3.connect(self.db, isolation_level=None)
        self.addCleanup(holder.close)
        holder.execute("BEGIN EXCLUSIVE")
        r = jx_host("-o", f"opcua_db={self.db}")
        holder.execute("ROLLBACK")
        self.assertRun(r, 1)
        self.assertRegex(r.stderr, r"collection failed: Failed to find/create sent_id_table .*: it is locked by "
                                   r"another process\)")

    def test_counts_and_exit_codes(self):
        cases = [
            # flags, exit code, summary, jx-host line
            (["-o", "stub_records=5"], 0, "5 records in 3 deliveries, 0 failed, 4 calls, 0 failed collections, "
                                          "0 failed progress saves", None),
            # An error logged with a delivery is no failed collection.
            (["-o", "stub_records=3", "-o", "stub_warning=true"], 0,
             "3 records in 2 deliveries, 0 failed, 3 calls, 0 failed collections", None),
            (["-o", "stub_failed_calls=1"], 1, "0 records in 0 deliveries, 0 failed, 1 call, 1 failed collection",
             "collection failed: stub: call 1 fails"),
            # Failed saves: the first one reported, then at a bounded rate (stub: every third); a notice
            # after a save ends the run of failures. A run that ends while saving fails exits 1.
            (["-o", "stub_records=10", "-o", "stub_failed_saves=2"], 0,
             "10 records in 5 deliveries, 0 failed, 6 calls, 0 failed collections, 2 failed progress saves", None),
            (["-o", "stub_records=10", "-o", "stub_failed_saves=5"], 1,
             "10 records in 5 deliveries, 0 failed, 6 calls, 0 failed collections, 5 failed progress saves",
             "saving progress still fails (5 failed saves): the stored progress lags behind the deliveries"),
            (["-o", "stub_records=10", "-o", "stub_failed_saves=5", "--fail-every", 2], 1,
             "10 records in 5 deliveries, 4 failed, 10 calls, 0 failed collections, 5 failed progress saves", None),
            # A follow run ends by a signal: 0 if a collection succeeded, 1 if none did.
            (["--follow", "--max-calls", 3, "-o", "stub_failed_calls=2"], 0,
             "2 records in 1 delivery, 0 failed, 3 calls, 2 failed collections", None),
            (["--follow", "--max-calls", 3, "-o", "stub_failed_calls=3"], 1,
             "0 records in 0 deliveries, 0 failed, 3 calls, 3 failed collections", "no collection succeeded in this run"),
        ]
        for flags, code, summary, line in cases:
            with self.subTest(flags=flags):
                r = stub(*flags, "--interval", 0, "--summary", "--output", self.path("out.jsonl"))
                self.assertRun(r, code)
                self.assertIn("jx-host: sender 'jx-host': " + summary, r.stderr)
                if line:
                    self.assertIn("jx-host: sender 'jx-host': " + line, r.stderr)

    def test_outputs_and_lock_files_that_fail(self):
        sim("--db", self.db, "--count", 5)
        lock = f"{os.path.realpath(self.db)}.jx-host-{fnv1a_64('jx-host'):016x}.lock"
        cases = [
            # name, flags, exit code, lines
            ("closed", [], 1, [r"^<4> jx-host: sender 'jx-host': delivery failed: write: Broken pipe$",
                               r"^jx-host: sender 'jx-host': the output is closed$",
                               r"0 records in 0 deliveries, 1 failed, 1 call"]),
            ("no folder", ["--output", "/nonexistent/dir/x.jsonl"], 1,
             [r"^jx-host: output '/nonexistent/dir/x\.jsonl': No such file or directory$"]),
            # A folder where the lock file would be: the run goes on without the guard.
            ("no lock", [], 0, [r"^jx-host: sender 'jx-host': warning: cannot make the lock file '" + re.escape(lock) +
                                r"': Is a directory; running without the one-run-per-sender guard$",
                                r"5 records in \d+ deliveries, 0 failed"]),
        ]
        for name, flags, code, lines in cases:
            with self.subTest(name):
                out = subprocess.DEVNULL
                if name == "closed":
                    r_fd, out = os.pipe()
                    os.close(r_fd)  # the reader is gone before anything is written
                    self.addCleanup(os.close, out)
                if name == "no lock":
                    os.mkdir(lock)
                cmd = jx_host_cmd("-o", f"opcua_db={self.db}", "--summary", *flags)
                r = subprocess.run(cmd, stdout=out, stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, code, r.stderr)
                for line in lines:
                    self.assertRegex(r.stderr, re.compile(line, re.M))

    def test_a_follow_run_where_every_collection_fails_exits_1(self):
        cmd = jx_host_cmd("--follow", "--interval", "20", "--summary", "-o", f"opcua_db={self.path('nope.db')}")
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        line = proc.stderr.readline()
        self.assertIn("Failed to open database", line)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("jx-host: sender 'jx-host': no collection succeeded in this run", err)
        self.assertRegex(err, r"0 records in 0 deliveries, 0 failed, (1 call, 1 failed collection|\d+ calls, \d+ failed collections)")
        # The cause is shown once, not at every poll.
        self.assertLessEqual(err.count("trying again at the next poll"), 1)

    def test_failed_progress_saves_through_the_plugin(self):
        # Saving refused by the database (a trigger), or a file that cannot grow (a file size limit stands in
        # for a full disk): delivery goes on, the plugin says why, the run exits 1, and the next run delivers
        # again what the stored progress lags behind.
        cases = [
            # name, file size limit, SQLite's reason
            ("refused", None, "saving refused"),
            ("full", 64 * 1024, "disk I/O error"),
        ]
        for name, limit, why in cases:
            with self.subTest(name):
                db = self.path(name + ".db")
                sim("--db", db, "--count", 200, "--size", 100)
                args = ["--plugin", TOOLS["plugin"], "-o", f"opcua_db={db}", "-o", "opcua_segments=5", "--summary"]
                self.assertRun(run("jx-host", "run", *args, "--max-records", 5))
                if not limit:
                    make_db(db, "CREATE TRIGGER refuse BEFORE UPDATE ON sent_id_table "
                                "BEGIN SELECT RAISE(ABORT, 'saving refused'); END")
                r = run("jx-host", "run", *args, preexec_fn=limit and file_size_limit(limit))
                self.assertRun(r, 1)
                self.assertRegex(r.stderr, re.compile(r"^<4> Failed to store last sent id \d+: " + why +
                                                      "; a restart sends again the records after the last stored id$",
                                                      re.M))
                self.assertRegex(r.stderr, r"jx-host: sender 'jx-host': saving progress still fails \(\d+ failed saves\)")
                failed = int(re.search(r"195 records in 39 deliveries, 0 failed, 40 calls, 0 failed collections, "
                                       r"(\d+) failed progress saves", r.stderr).group(1))
                stored = last_sent(db, "jx-host")
                self.assertRecords(records_of(r.stdout.splitlines()), rows(db, "id > 5"))
                self.assertEqual(failed, 39 if not limit else (200 - stored) // 5)
                self.assertLess(stored, 200)
                if not limit:
                    make_db(db, "DROP TRIGGER refuse")
                r = run("jx-host", "run", *args)
                self.assertRun(r)
                self.assertRecords(records_of(r.stdout.splitlines()), rows(db, f"id > {stored}"))
                self.assertEqual(last_sent(db, "jx-host"), 200)

    def test_saving_that_works_again_is_seen(self):
        sim("--db", self.db, "--count", 0)
        self.assertRun(jx_host("-o", f"opcua_db={self.db}"))  # the sender's row, at 0
        make_db(self.db, "CREATE TRIGGER refuse BEFORE UPDATE ON sent_id_table "
                         "BEGIN SELECT RAISE(ABORT, 'saving refused'); END")
        sim("--db", self.db, "--count", 5)
        self.start("-o", "opcua_segments=5", "--summary")
        self.read_until(5)
        # The line comes once the save after the delivery is over.
        self.stderr_until("<4> Failed to store last sent id 5: saving refused; a restart sends again")
        make_db(self.db, "DROP TRIGGER refuse")
        sim("--db", self.db, "--count", 5)
        self.read_until(10)
        self.stderr_until("<1> Stored last sent id 10 again after 1 failures")
        err = self.stop(0)
        self.assertRegex(err, r"10 records in 2 deliveries, 0 failed, \d+ calls, 0 failed collections, "
                              r"1 failed progress save")
        self.assertNotIn("saving progress still fails", err)
        self.assertRecords(self.got, rows(self.db))
        self.assertEqual(last_sent(self.db, "jx-host"), 10)

    def test_a_table_reset_is_an_event_not_a_failure(self):
        # opcua_data made again below the last delivered id: the plugin says so and delivers the new table from
        # its start. When nothing in it is for the sender yet, the call hands over nothing: no failure either.
        reset = ("<4> Table 'opcua_data' has been reset: its newest id 3 is below the last delivered id 10; "
                 "it is delivered from its start")
        cases = [
            # sender, its filter options, the rows it delivers
            ("every", [], "1"),
            ("temps", ["opcua_filter=name", "opcua_filter_name=temp%"], "name LIKE 'temp%'"),
        ]
        for sender, options, mine in cases:
            with self.subTest(sender):
                db = self.path(sender + ".db")
                args = ["-o", f"opcua_db={db}", *[a for o in options for a in ("-o", o)], "--summary"]
                sim("--db", db, "--count", 10, "--names", "temp")
                self.assertRun(jx_host(*args))
                make_db(db, "DROP TABLE opcua_data")
                sim("--db", db, "--count", 3, "--names", "flow")
                r = jx_host(*args)
                self.assertRun(r)
                self.assertIn(reset, r.stderr)
                self.assertNotIn("collection failed", r.stderr)
                self.assertIn("0 failed collections, 0 failed progress saves, 1 table reset, 0 replaced databases",
                              r.stderr)
                self.assertRecords(records_of(r.stdout.splitlines()), rows(db, mine))
                self.assertEqual(last_sent(db, "jx-host"), 3 if mine == "1" else 0)
                # From then on the new table is read on.
                sim("--db", db, "--count", 2, "--names", "temp")
                r = jx_host(*args)
                self.assertRun(r)
                self.assertIn("0 table resets", r.stderr)
                self.assertRecords(records_of(r.stdout.splitlines()), rows(db, "id > 3"))

    def test_a_file_overwritten_in_place_without_progress_table_is_set_up_again(self):
        # In rollback-journal mode the open connection reads the new content: a table reset. Saving then fails
        # (the new content has no sent_id_table) in the call that saw the reset; the plugin sets up again, makes
        # the table, and delivers the new content from what it stores: nothing, so from its start.
        sim("--db", self.db, "--count", 10, "--journal", "delete")
        other = self.path("other.db")
        sim("--db", other, "--count", 3, "--journal", "delete")
        self.start("-o", "opcua_segments=10", "--log-level", 0, "--summary")
        self.read_until(10)
        # Not while the plugin writes: the status line comes once the save is over.
        self.stderr_until("<0> Status got from output plugin 0 sent ID 0")
        self.while_between_calls(lambda: shutil.copyfile(other, self.db))
        self.read_until(16)
        self.stderr_until("<1> Stored last sent id 3 again after 1 failures")
        err = self.stop(0)
        self.assertIn("<4> Table 'opcua_data' has been reset: its newest id 3 is below the last delivered id 10", err)
        self.assertIn("<4> Failed to store last sent id 0: no such table: sent_id_table; the next call sets up "
                      "again and reads the progress stored there", err)
        # Two saves missed: the reset's own, and the delivery's before the set-up ran again.
        self.assertRegex(err, r"16 records in \d+ deliveries, 0 failed, \d+ calls, 0 failed collections, "
                              r"2 failed progress saves, 1 table reset, 0 replaced databases")
        self.assertRecords(self.got[10:13], rows(self.db))
        self.assertRecords(self.got[13:], rows(self.db))
        self.assertEqual(last_sent(self.db, "jx-host"), 3)

    def test_an_emptied_file_is_not_written_into(self):
        # A file written over in place is empty first. A table made in it then would land between the writer's
        # pages and cost the writer its first page: the plugin waits until the file holds a database again.
        sim("--db", self.db, "--count", 10, "--journal", "delete")
        other = self.path("other.db")
        sim("--db", other, "--count", 3, "--journal", "delete")
        self.start("-o", "opcua_segments=10", "--summary", "--log-level", 0)
        self.read_until(10)
        self.stderr_until("<0> Status got from output plugin 0 sent ID 0")
        # Not in the middle of a save, whose commit would write the header back.
        self.while_between_calls(lambda: os.truncate(self.db, 0))
        self.stderr_until(f"<4> Database '{self.db}' is empty; it is set up once its writer has made its tables")
        self.assertEqual(os.path.getsize(self.db), 0)

        def write_back():
            with open(self.db, "r+b") as f:
                f.write(file_bytes(other))
        self.while_between_calls(write_back)
        self.read_until(13)
        err = self.stop(0)
        self.assertRegex(err, r"13 records in \d+ deliveries, 0 failed, \d+ calls, \d+ failed collections?, "
                              r"0 failed progress saves, 0 table resets, 1 replaced database,")
        self.assertRecords(self.got[10:], rows(self.db))
        self.assertEqual(query_value(self.db, "PRAGMA quick_check"), "ok")
        self.assertEqual(last_sent(self.db, "jx-host"), 3)

    def test_a_read_stopped_by_a_damaged_page_is_counted(self):
        # The records before the damage go out and count; the read that stopped is an interrupted read, and the
        # next call, which meets the damage first, a failed collection.
        sim("--db", self.db, "--count", 3000, "--size", "200-200", "--journal", "delete")
        written = rows(self.db)
        damage_middle_leaf(self.db)
        out = self.path("out.jsonl")
        r = jx_host("-o", f"opcua_db={self.db}", "-o", "opcua_segments=512", "--summary", "--output", out)
        self.assertRun(r, 1)
        self.assertEqual(r.stderr.count("<4> Failed to read records: database disk image is malformed"), 1, r.stderr)
        got = records_of(read_lines(out))
        self.assertGreater(len(got), 512)
        self.assertLess(len(got), 3000)
        self.assertRecords(got, written[:len(got)])
        self.assertEqual(last_sent(self.db, "jx-host"), len(got))
        self.assertRegex(r.stderr, rf"{len(got)} records in \d+ deliveries, 0 failed, \d+ calls, 1 failed collection, "
                                   r"0 failed progress saves, 0 table resets, 0 replaced databases, 1 interrupted read")

    def test_a_wal_database_truncated_under_a_run_is_a_replaced_database(self):
        # The run neither checkpoints the old pages into the empty file nor keeps the writer out: once it writes
        # its table again, its records are delivered from the start.
        sim("--db", self.db, "--count", 3)
        self.start("--summary")
        self.read_until(3)
        os.truncate(self.db, 0)
        self.stderr_until(f"<4> Database '{self.db}' has been truncated or its header changed; opening it again")
        sim("--db", self.db, "--count", 2)
        self.read_until(5)
        err = self.stop(0)
        self.assertRegex(err, r"5 records in \d+ deliveries, 0 failed, \d+ calls, (1 failed collection|\d+ failed "
                              r"collections), 0 failed progress saves, 0 table resets, 1 replaced database,")
        self.assertRecords(self.got[3:], rows(self.db))
        self.assertEqual(query_value(self.db, "PRAGMA quick_check"), "ok")

    def test_a_replaced_database_is_an_event_and_what_fails_after_it_a_failure(self):
        # Rollback-journal files: SQLite would read a WAL file left beside the path as part of the new file.
        sim("--db", self.db, "--count", 3, "--journal", "delete")
        self.start("--summary")
        self.read_until(3)
        replaced = f"<4> Database '{self.db}' has been replaced; opening it again"
        # A new file with nothing yet: the call hands over nothing, and that is no failure.
        new = self.path("new.db")
        sim("--db", new, "--count", 0, "--journal", "delete")
        os.replace(new, self.db)
        self.stderr_until(replaced)
        sim("--db", self.db, "--count", 2)
        self.read_until(5)
        # A new file that is no database: the failure after the event is what jx-host names.
        with open(new, "w") as f:
            f.write("not a database\n")
        os.replace(new, self.db)
        err = self.stderr_until("jx-host: sender 'jx-host': collection failed: ")
        self.assertEqual(err.count(replaced), 2)
        self.assertRegex(err, r"collection failed: Failed to find/create sent_id_table .*: it is not an SQLite "
                              r"database\); trying again at the next poll")
        sim("--db", new, "--count", 1, "--journal", "delete")
        os.replace(new, self.db)
        self.read_until(6)
        err = self.stop(0)
        self.assertRegex(err, r"6 records in (1 delivery|\d+ deliveries), 0 failed, \d+ calls, (1 failed collection|\d+ failed collections), "
                              r"0 failed progress saves, 0 table resets, 2 replaced databases")
        # The one line jx-host shows for failed collections is the one about the file that is no database.
        self.assertEqual(err.count("jx-host: sender 'jx-host': collection failed: "), 1)
        self.assertEqual(len(self.got), 6)


class Lock(Case):
    def test_one_run_per_sender_and_database(self):
        sim("--db", self.db, "--count", 3)
        out = self.path("a.jsonl")
        cmd = jx_host_cmd("--follow", "--interval", "20", "--sender", "a", "-o", f"opcua_db={self.db}", "--output", out)
        proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        deadline = time.monotonic() + TIMEOUT
        while len(read_lines(out)) < 3:
            self.assertIsNone(proc.poll())
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.02)
        sim("--db", self.db, "--count", 2)
        # The same sender through another path to the same file: refused, nothing delivered.
        other = self.path("b.jsonl")
        r = jx_host("--sender", "a", "-o", f"opcua_db={self.dir}/./opcua.db", "--output", other)
        self.assertRun(r, 2)
        self.assertRegex(r.stderr, r"^jx-host: sender 'a': already running on '.*opcua\.db' in process \d+ "
                                   r"\(lock file '.*opcua\.db\.jx-host-[0-9a-f]{16}\.lock'\); one run per sender and database\n$")
        self.assertFalse(os.path.exists(other))
        for change in (["--set", "a=0"], ["--delete", "a"]):
            r = run("jx-host", "senders", "--db", self.db, *change)
            self.assertRun(r, 2)
            self.assertIn("already running", r.stderr)
        # Another sender on the same database runs.
        self.assertRun(jx_host("--sender", "b", "-o", f"opcua_db={self.db}", "--output", other))
        self.assertEqual(len(records_of(read_lines(other))), 5)
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual([f for f in os.listdir(self.dir) if f.endswith(".lock")], [])
        self.assertRun(jx_host("--sender", "a", "-o", f"opcua_db={self.db}", "--output", out))
        self.assertRecords(records_of(read_lines(out)), rows(self.db))


class Stopping(Case):
    """A stop request ends a write that hangs within about a second; what it cut short does not count.
    (The same for an HTTP POST is in Http.)"""

    def test_a_stalled_stdout_pipe(self):
        # One line (512 records) is larger than the pipe holds: with nobody reading, it can never be written whole.
        sim("--db", self.db, "--count", 600, "--size", 100)
        for sig, code, name in [(signal.SIGINT, 130, "SIGINT"), (signal.SIGTERM, 143, "SIGTERM")]:
            with self.subTest(name):
                r_fd, w_fd = os.pipe()
                cmd = jx_host_cmd("-o", f"opcua_db={self.db}", "-o", "opcua_segments=512", "--sender", name)
                proc = subprocess.Popen(cmd, stdout=w_fd, stderr=subprocess.PIPE, text=True)
                os.close(w_fd)
                self.addCleanup(lambda: proc.poll() is None and proc.kill())
                self.assertTrue(select.select([r_fd], [], [], TIMEOUT)[0], "jx-host wrote nothing")
                proc.send_signal(sig)
                _, err = proc.communicate(timeout=TIMEOUT)
                data = b""
                while chunk := os.read(r_fd, 65536):
                    data += chunk
                os.close(r_fd)
                self.assertEqual(proc.returncode, code, err)
                self.assertIn(f"jx-host: stopped by {name} before the drain was complete", err)
                self.assertIn("delivery abandoned: stopped while the output was not taking the line", err)
                self.assertNotIn(b"\n", data)
                self.assertTrue(data.startswith(b'[{"timestamp":'))
                self.assertEqual(last_sent(self.db, name), 0)


class Progress(Case):
    """The progress line on a terminal: per sender, and never inside a record."""

    def on_terminal(self, *args, term="xterm", columns=0, code=0, interrupt_after=None):
        """What jx-host writes to a terminal of that TERM and width (0: as the pty starts). interrupt_after: once
        that text has come, type Ctrl-C on the terminal, whose line discipline then echoes ^C and sends SIGINT."""
        main, sub = pty.openpty()
        if columns:
            fcntl.ioctl(sub, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
        env = {k: v for k, v in os.environ.items() if k != "TERM"}
        if term is not None:
            env["TERM"] = term

        def controlling_terminal():
            os.setsid()
            fcntl.ioctl(0, termios.TIOCSCTTY, 0)
        proc = subprocess.Popen(jx_host_cmd(*args), stdin=sub, stdout=sub, stderr=sub, env=env,
                                preexec_fn=controlling_terminal)
        os.close(sub)
        data = b""
        while True:
            if not select.select([main], [], [], TIMEOUT)[0]:
                proc.kill()
                self.fail(f"nothing more on the terminal; so far: {data[-2000:]}")
            try:
                chunk = os.read(main, 65536)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            data += chunk
            if interrupt_after is not None and interrupt_after.encode() in data:
                os.write(main, b"\x03")
                interrupt_after = None
        os.close(main)
        self.assertEqual(proc.wait(timeout=TIMEOUT), code, data[-2000:])
        return data.decode(errors="replace").replace("\r\n", "\n")

    @staticmethod
    def screen(text, columns):
        """The rows a terminal of that width shows after text: printing wraps at the last column, CR returns,
        ESC [ K erases to the row's end; other controls are dropped."""
        rows, row, col = [[]], 0, 0
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\x1b":
                m = re.match(r"\x1b\[[0-9;]*([A-Za-z])", text[i:])
                if m and m.group(1) == "K":
                    del rows[row][col:]
                i += len(m.group(0)) if m else 1
                continue
            if c == "\r":
                col = 0
            elif c == "\n":
                row, col = row + 1, 0
            elif c >= " ":
                if col == columns:
                    row, col = row + 1, 0
                while len(rows) <= row:
                    rows.append([])
                line = rows[row]
                line.extend(" " * (col + 1 - len(line)))
                line[col] = c
                col += 1
            while len(rows) <= row:
                rows.append([])
            i += 1
        return ["".join(r) for r in rows]

    def progress_lines(self, text):
        """Each progress line as drawn: what follows the erase that starts it."""
        return [p.split("\n")[0].split("\r")[0] for p in text.split("\r\x1b[K")[1:] if p.startswith("jx-host: ")]

    def test_records_and_progress_on_one_terminal(self):
        sim("--db", self.db, "--count", 50)
        text = self.on_terminal("-o", f"opcua_db={self.db}", "-o", "opcua_segments=5")
        self.assertRegex(text, r"\r\x1b\[Kjx-host: \d+ delivered, \d+ waiting")
        lines = []
        for piece in text.split("\n"):
            # The progress line is cleared before a record is written: a record starts at the line's start.
            visible = piece.split("\r\x1b[K")[-1]
            if "timestamp" in visible:
                self.assertTrue(visible.startswith("[{"), repr(piece[:200]))
                lines.append(visible)
        self.assertRecords(records_of(lines), rows(self.db))

    def test_a_terminal_without_cursor_control_gets_no_progress_line(self):
        sim("--db", self.db, "--count", 20)
        for term in (None, "", "dumb"):
            with self.subTest(term=term):
                out = self.path(f"out{term}.jsonl")
                text = self.on_terminal("-o", f"opcua_db={self.db}", "-o", "opcua_segments=2", "--output", out,
                                        "--sender", f"s{term}", term=term)
                self.assertNotIn("\x1b", text)
                self.assertNotIn("\r", text)
                self.assertEqual(len(records_of(read_lines(out))), 20)

    def test_ctrl_c_leaves_nothing_of_a_full_width_line(self):
        sim("--db", self.db, "--count", 5)
        path = self.path("long.json")
        with open(path, "w") as f:
            json.dump({"senders": [{"id": "sender-with-a-long-name-" + s, "output": s + ".jsonl",
                                    "options": {"opcua_db": "opcua.db"}} for s in "abc"]}, f)
        for columns in (80, 60):
            with self.subTest(columns=columns):
                text = self.on_terminal("--config", path, "--follow", "--interval", 20, columns=columns,
                                        interrupt_after="\r\x1b[Kjx-host: ")
                self.assertIn("^C", text)
                shown = [row for row in self.screen(text, columns) if row.strip()]
                self.assertFalse([row for row in shown if "jx-host: " in row], shown)

    def test_several_senders_all_in_sight_in_80_columns(self):
        sim("--db", self.db, "--count", 30)
        ids = ["temperatures", "pressures", "flows", "levels"]
        path = self.path("four.json")
        with open(path, "w") as f:
            json.dump({"senders": [{"id": s, "output": s + ".jsonl", "options": {"opcua_db": "opcua.db"}}
                                   for s in ids]}, f)
        text = self.on_terminal("--config", path, "--fail-every", 3, columns=80)
        lines = self.progress_lines(text)
        self.assertTrue(lines, text[-2000:])
        for line in lines:
            # Room for the ^C a terminal echoes; each sender by the start of its name and its figures.
            self.assertLessEqual(len(line), 77, line)
            self.assertEqual([s for s in ids if not re.search(rf"\b{s[:3]}\S*:? \d+( delivered, |/)\d+", line)], [],
                             line)

    def test_counts_of_one_are_singular(self):
        sim("--db", self.db, "--count", 1)
        text = self.on_terminal("-o", f"opcua_db={self.db}", "--fail-every", 1, "--max-failures", 1, code=1)
        self.assertIn("1 failed delivery", self.progress_lines(text)[-1])
        r = jx_host("-o", f"opcua_db={self.db}", "--fail-every", 1, "--max-failures", 1, "--output",
                    self.path("none.jsonl"))
        self.assertRun(r, 1)
        self.assertIn("jx-host: sender 'jx-host': giving up after 1 failed delivery in a row\n", r.stderr)
        r = jx_host("-o", f"opcua_db={self.db}", "--summary", "--max-calls", 1)
        self.assertRun(r)
        self.assertRegex(r.stderr, r"'jx-host': 1 record in 1 delivery, 0 failed, 1 call, 0 failed collections, "
                                   r"0 failed progress saves, 0 table resets, 0 replaced databases, 0 interrupted reads$")

    def test_ids_left_and_the_time_left_at_the_rate_they_come(self):
        sim("--db", self.db, "--count", 1)
        with contextlib.closing(sqlite3.connect(self.db)) as c:
            c.execute("UPDATE opcua_data SET id = 2147000000")
            c.commit()
        writer = subprocess.Popen(TOOLS["emulator"] + [TOOLS["sim"], "--db", self.db, "--rate", "200", "--duration",
                                                       "0"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        text = self.on_terminal("-o", f"opcua_db={self.db}", "--follow", "--interval", 50, "--output",
                                self.path("out.jsonl"), interrupt_after="at this rate")
        left = [int(n) for n in re.findall(r"(\d+) ids left, \S+ at this rate", text)]
        self.assertTrue(left, text[-2000:])
        self.assertTrue(all(0 < n < 2147483646 - 2147000000 for n in left), left)

    def test_a_filtered_sender_waits_for_what_its_filter_passes(self):
        sim("--db", self.db, "--count", 60, "--names", "temp,flow")
        temps = len(rows(self.db, "name = 'temp'"))
        text = self.on_terminal("-o", f"opcua_db={self.db}", "-o", "opcua_filter=name", "-o", "opcua_filter_name=temp",
                                "-o", "opcua_segments=5")
        parts = re.findall(r"jx-host: (\d+) delivered, (\d+) waiting", text)
        self.assertTrue(parts, text[-2000:])
        for delivered, waiting in parts:
            self.assertEqual(int(delivered) + int(waiting), temps, text[-2000:])
        # Past what one look counts, the figure is a bound and says so.
        big = self.path("big.db")
        sim("--db", big, "--count", 30000, "--names", "temp,flow", "--size", 1)
        text = self.on_terminal("-o", f"opcua_db={big}", "-o", "opcua_filter=name", "-o", "opcua_filter_name=temp",
                                "--max-records", 1, "--output", self.path("one.jsonl"))
        self.assertEqual(len(records_of(read_lines(self.path("one.jsonl")))), 1)
        last = last_sent(big, "jx-host")
        self.assertRegex(text, rf"jx-host: 1 delivered, up to {30000 - last} waiting")

    def test_several_senders_each_with_their_own_part(self):
        sim("--db", self.db, "--count", 6)
        text = self.on_terminal("--config", self.two_senders())
        self.assertRegex(text, r"jx-host: a: \d+ delivered, \d+ waiting.* \| b: \d+ delivered, \d+ waiting")


if __name__ == "__main__":
    main()
