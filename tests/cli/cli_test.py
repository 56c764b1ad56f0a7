#!/usr/bin/env python3
"""jx-host run and opcua-sim, end to end, as a user runs them.

Usage: cli_test.py --jx-host PATH --sim PATH --plugin PATH [--group NAME] [-- EMULATOR...]

The tools are target executables: in a cross build they run under the
emulator given after "--". The databases are read back here with Python's
own sqlite3.
"""
import argparse
import base64
import http.server
import json
import os
import re
import selectors
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOLS = {}
TIMEOUT = 300  # generous: under qemu every run is slow


def run(tool, *args, timeout=TIMEOUT):
    cmd = TOOLS["emulator"] + [TOOLS[tool]] + [str(a) for a in args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)


def jx_host(*args, plugin=True):
    extra = ["--plugin", TOOLS["plugin"]] if plugin else []
    return run("jx-host", "run", *extra, *args)


def sim(*args):
    r = run("sim", *args)
    assert r.returncode == 0, r.stderr
    return r


def rows(db, where="1"):
    with sqlite3.connect(db) as c:
        return c.execute(f"SELECT id, time, name, size, data FROM opcua_data WHERE {where} ORDER BY id").fetchall()


def last_sent(db, sender):
    with sqlite3.connect(db) as c:
        r = c.execute("SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?", (sender,)).fetchone()
        return r[0] if r else None


def has_table(db, name):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (name,)).fetchone() is not None


def b64(data):
    return base64.b64encode(data).decode()


def expected_record(row):
    """A row of opcua_data as jx-host writes it, attributes in order."""
    _id, t, name, size, data = row
    rec = {
        "timestamp": t,
        "date": time.strftime("%d/%m/%Y %H:%M:%S", time.gmtime(t)),
        "bdate": b64(struct.pack(">I", t & 0xFFFFFFFF)),
        "date_iso_8601": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(t)),
    }
    if name is not None:
        rec["name"] = name
    if data:  # a NULL or empty blob has no data attribute
        rec["data"] = b64(data[:size])
    rec["size"] = size
    return rec


def records_of(lines, table_mode=False):
    """The records of JSON lines: each line an array of records, or one record."""
    out = []
    for line in lines:
        v = json.loads(line)
        if table_mode:
            assert isinstance(v, dict), line
            out.append(v)
        else:
            assert isinstance(v, list), line
            out.extend(v)
    return out


def read_lines(path):
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [l for l in f.read().split("\n") if l]


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="jx-cli-")
        self.dir = self.tmp.name
        self.db = os.path.join(self.dir, "opcua.db")

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def assertRecords(self, got, expected_rows):
        # Whole records in order, with their attribute order.
        self.assertEqual([list(r.items()) for r in got],
                         [list(expected_record(r).items()) for r in expected_rows])

    def assertRun(self, r, code=0):
        self.assertEqual(r.returncode, code, f"stdout: {r.stdout[-2000:]}\nstderr: {r.stderr[-2000:]}")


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
            (["--config", self.path("none.json")], 2, r"none\.json: cannot be read$"),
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
                self.assertFalse(has_table(self.db, "sent_id_table"), "the database was touched")

    def test_help_and_check(self):
        r = run("jx-host", "run", "--help")
        self.assertRun(r)
        for flag in ["--plugin", "--sender", "--option", "--config", "--output", "--follow", "--interval",
                     "--fail-every", "--log-level", "Exit codes: 0 done, 1 runtime failure"]:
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


class Follow(Case):
    """--follow polls until SIGTERM; records written meanwhile come at the next poll."""

    def start(self):
        cmd = TOOLS["emulator"] + [TOOLS["jx-host"], "run", "--plugin", TOOLS["plugin"], "--follow",
                                   "--interval", "20", "-o", f"opcua_db={self.db}", "-o", "opcua_segments=2"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(self.kill)
        self.got, self.pending, self.err = [], b"", b""
        self.sel = selectors.DefaultSelector()
        self.sel.register(self.proc.stdout, selectors.EVENT_READ)
        self.sel.register(self.proc.stderr, selectors.EVENT_READ)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.communicate()

    def pump(self, done):
        """Reads both outputs as they come until done() holds."""
        deadline = time.monotonic() + TIMEOUT
        while not done():
            ready = self.sel.select(deadline - time.monotonic())
            self.assertTrue(ready, "no output in time")
            for key, _ in ready:
                chunk = os.read(key.fd, 65536)
                if key.fileobj is self.proc.stderr:
                    self.err += chunk
                    continue
                if not chunk:
                    self.fail("jx-host ended: " + self.err.decode())
                *lines, self.pending = (self.pending + chunk).split(b"\n")
                for line in lines:
                    self.got.extend(json.loads(line))

    def read_until(self, n):
        self.pump(lambda: len(self.got) >= n)

    def stop(self):
        self.sel.close()
        self.proc.send_signal(signal.SIGTERM)
        rest, err = self.proc.communicate(timeout=TIMEOUT)
        self.assertEqual(self.proc.returncode, 0, err)
        self.assertEqual(self.pending + rest, b"")
        return (self.err + err).decode()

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
        self.start()
        self.pump(lambda: b"Failed to open database" in self.err)
        # A failed collection is tried again at the next poll.
        sim("--db", self.db, "--count", 3)
        self.read_until(3)
        self.stop()
        self.assertRecords(self.got, rows(self.db))


class Server:
    """A loopback HTTP endpoint that answers POSTs with the given codes in turn (then 200)."""

    def __init__(self, codes=()):
        self.codes = list(codes)
        self.posts = []  # (answer, content type, body)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                code = outer.codes.pop(0) if outer.codes else 200
                outer.posts.append((code, self.headers.get("Content-Type"), body.decode()))
                self.send_response(code)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/ingest" % self.httpd.server_address[1]
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()

    def accepted(self):
        return [body for code, _, body in self.posts if 200 <= code < 300]


class Http(Case):
    def setUp(self):
        super().setUp()
        probe = jx_host("--check", "--output", "http://127.0.0.1:9/", "-o", "opcua_db=x.db")
        if probe.returncode == 2 and "built without HTTP support" in probe.stderr:
            self.skipTest("jx-host was built without HTTP support")
        self.assertRun(probe)
        sim("--db", self.db, "--count", 5)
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


def main():
    argv = sys.argv[1:]
    emulator = []
    if "--" in argv:
        i = argv.index("--")
        argv, emulator = argv[:i], argv[i + 1:]
    p = argparse.ArgumentParser()
    p.add_argument("--jx-host", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--group", help="one test class, e.g. Drain")
    p.add_argument("rest", nargs="*")
    a = p.parse_args(argv)
    TOOLS.update({"jx-host": a.jx_host, "sim": a.sim, "plugin": a.plugin, "emulator": emulator})
    names = ([a.group] if a.group else []) + a.rest
    unittest.main(argv=[sys.argv[0], "-v"] + names)


if __name__ == "__main__":
    main()
