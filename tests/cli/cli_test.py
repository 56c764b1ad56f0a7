#!/usr/bin/env python3
"""jx-host run and opcua-sim, end to end, as a user runs them.

Usage: cli_test.py --jx-host PATH --sim PATH --plugin PATH --stub PATH --example PATH [--group NAME]
                   [-- EMULATOR...]

The tools are target executables: in a cross build they run under the
emulator given after "--". The databases are read back here with Python's
own sqlite3.
"""
import argparse
import base64
import contextlib
import fcntl
import glob
import http.server
import json
import os
import pty
import re
import resource
import select
import selectors
import shutil
import signal
import socket
import sqlite3
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from jxtest.live_tools import parse_tool_args

TOOLS = {}
TIMEOUT = 300  # generous: under qemu every run is slow


def run(tool, *args, timeout=TIMEOUT, preexec_fn=None):
    cmd = TOOLS["emulator"] + [TOOLS[tool]] + [str(a) for a in args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


def file_size_limit(limit):
    """For preexec_fn: no file the process writes grows past limit bytes. A write past it fails (EFBIG)
    instead of ending the process, as a write to a full disk fails."""
    def apply():
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


def jx_host_cmd(*args, plugin=True):
    """The command line of jx-host run (through the emulator of a cross build)."""
    extra = ["--plugin", TOOLS["plugin"]] if plugin else []
    return TOOLS["emulator"] + [TOOLS["jx-host"], "run", *extra] + [str(a) for a in args]


def jx_host(*args, plugin=True):
    return subprocess.run(jx_host_cmd(*args, plugin=plugin), capture_output=True, text=True, timeout=TIMEOUT)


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


def query_value(db, sql):
    with contextlib.closing(sqlite3.connect(db)) as c:
        return c.execute(sql).fetchone()[0]


def has_table(db, name):
    with sqlite3.connect(db) as c:
        return c.execute("SELECT 1 FROM sqlite_master WHERE name = ?", (name,)).fetchone() is not None


def damage_middle_leaf(db):
    """Overwrites the start of a leaf page in the middle of opcua_data (a rollback-journal file): SQLite, which
    keeps no page checksums, finds it malformed only when a read reaches that page."""
    with contextlib.closing(sqlite3.connect(db)) as c:
        page_size = c.execute("PRAGMA page_size").fetchone()[0]
        pages = [p for (p,) in c.execute(
            "SELECT pageno FROM dbstat WHERE name = 'opcua_data' AND pagetype = 'leaf' ORDER BY pageno")]
    with open(db, "r+b") as f:
        f.seek((pages[len(pages) // 2] - 1) * page_size)
        f.write(b"\xff" * 64)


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

    def two_senders(self):
        """A config file of senders a and b on opcua.db, with outputs a.jsonl and b.jsonl."""
        path = self.path("senders.json")
        with open(path, "w") as f:
            json.dump({"senders": [{"id": s, "output": s + ".jsonl", "options": {"opcua_db": "opcua.db"}}
                                   for s in ("a", "b")]}, f)
        return path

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


class Usage(Case):
    """Every mistake on the command line is one line and exit 2, naming the word and what was meant."""

    def test_mistakes(self):
        sim("--db", self.db, "--count", 1)
        os.mkdir(self.path("folder"))
        os.mkfifo(self.path("fifo"))
        open(self.path("empty.json"), "w").close()
        with open(self.path("blank.json"), "w") as f:
            f.write(" \n")
        with open(self.path("locked.json"), "w") as f:
            f.write('{"senders": [{"id": "a"}]}')
        os.chmod(self.path("locked.json"), 0)
        cases = [
            # command line, message (regex on the one line of stderr)
            (["run", "--config", self.path("folder")], r"folder: cannot be read: it is a folder, not a file$"),
            (["run", "--config", self.path("fifo")], r"fifo: cannot be read: it is a FIFO, not a file$"),
            (["run", "--config", "/dev/null"], r"/dev/null: cannot be read: it is a device, not a file$"),
            (["run", "--config", self.path("empty.json")], r"empty\.json: is empty; it must hold an object"),
            (["run", "--config", self.path("blank.json")], r"blank\.json: is empty"),
            (["run", "-o", f"opcua_db={self.path('fifo')}"], r"database '.*fifo': it is a FIFO, not a file$"),
            (["run", "-o", f"opcua_db={self.path('folder')}"], r"database '.*folder': it is a folder, not a file$"),
            (["senders", "--db", self.path("fifo")], r"fifo': it is a FIFO, not a file$"),
            (["rnu"], r"^jx-host: unknown command 'rnu' \(commands: describe, run, senders, help\); did you mean run\?"),
            (["sendrs", "--db", self.db], r"unknown command 'sendrs' .*; did you mean senders\?"),
            (["frobnicate"], r"unknown command 'frobnicate' \(commands: describe, run, senders, help\) \(see"),
            ([], r"^jx-host: give a command: describe, run, senders or help"),
            (["run", "--folow"], r"^jx-host: run: unknown flag --folow; did you mean --follow\?"),
            (["run", "--max-record=3"], r"unknown flag --max-record; did you mean --max-records\?"),
            (["senders", "--db", self.db, "--jsno"], r"senders: unknown flag --jsno; did you mean --json\?"),
            (["run", "--zzzzzzzz"], r"run: unknown flag --zzzzzzzz \(see"),
            (["run", "extra"], r"^jx-host: run: unexpected argument 'extra'"),
            (["run", "--sender"], r"^jx-host: --sender needs a value \(ID\)$"),
            (["help", "nope"], r"^jx-host: help: unknown command 'nope'"),
        ]
        if os.geteuid() != 0:  # root reads any file
            cases.append((["run", "--config", self.path("locked.json")], r"locked\.json: cannot be read: Permission denied$"))
        for args, message in cases:
            with self.subTest(args=args):
                r = run("jx-host", *args)
                self.assertRun(r, 2)
                self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
                self.assertRegex(r.stderr, re.compile(message, re.M))
                self.assertEqual(r.stdout, "")

    def test_help_and_version_as_operators_ask(self):
        version = run("jx-host", "--version")
        self.assertRun(version)
        cases = [
            # command line, what stdout holds
            (["help"], r"Subcommands:\n  describe .*\n  run .*\n  senders .*\n  help "),
            (["help", "run"], r"\n  --sender ID +sender id: names the sender's progress in sent_id_table "
                              r"\(default: jx-host\)\n"),
            (["help", "senders"], r"\n  --db FILE \(required\) +the database"),
            (["-V"], "^" + re.escape(version.stdout) + "$"),
        ]
        for args, out in cases:
            with self.subTest(args=args):
                r = run("jx-host", *args)
                self.assertRun(r)
                self.assertRegex(r.stdout, out)
        for args in (["--help"], ["run", "--help"], ["senders", "--help"], ["describe", "--help"]):
            with self.subTest(args=args):
                r = run("jx-host", *args)
                self.assertRun(r)
                options = r.stdout.split("Options:", 1)[1].split("\n\n", 1)[0]
                self.assertNotRegex(options, r"\b(TEXT|UINT|INT|FLOAT|Excludes|Needs|REQUIRED)\b| in \[")
                # No "=default" beside a flag: defaults are said in words.
                flags = "".join(line[:30] for line in options.splitlines())
                self.assertNotIn("=", flags.replace("NAME=VALUE", "").replace("SENDER=ID", ""))
                for line in options.strip("\n").splitlines():
                    self.assertRegex(line, r"^  -\S+( [A-Z=]+)?( \(required\))? {2,}\S")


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


def process_stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def sqlite_lock_held(db):
    """Whether a process holds one of SQLite's locks on db (its pending, reserved and shared bytes)."""
    query = struct.pack("hhqqi", fcntl.F_WRLCK, os.SEEK_SET, 0x40000000, 512, 0)
    with open(db, "rb+") as f:
        got = fcntl.fcntl(f.fileno(), fcntl.F_GETLK, query)
    return struct.unpack("hhqqi", got)[0] != fcntl.F_UNLCK


class Following:
    """A mixin of Case: jx-host run --follow on self.db in the background, both outputs read as they come."""

    def start(self, *args, interval=20):
        cmd = jx_host_cmd("--follow", "--interval", str(interval), "-o", f"opcua_db={self.db}", *args)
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
            self.assertTrue(ready, "no output in time; jx-host's stderr so far:\n" + self.err.decode(errors="replace"))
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

    def stderr_until(self, text):
        """What jx-host wrote to stderr so far, once it holds text."""
        self.pump(lambda: text.encode() in self.err)
        return self.err.decode(errors="replace")

    def while_between_calls(self, action):
        """Runs action while jx-host is stopped and holds no lock on self.db: no call of the plugin is halfway
        through the file then, so a file written over in place is seen whole, not in the middle of its write."""
        while True:
            self.proc.send_signal(signal.SIGSTOP)
            while not process_stopped(self.proc.pid):
                time.sleep(0.001)
            if not sqlite_lock_held(self.db):
                break
            self.proc.send_signal(signal.SIGCONT)
            time.sleep(0.005)  # lets the call in progress go on; the loop waits for its end, not for a time
        try:
            action()
        finally:
            self.proc.send_signal(signal.SIGCONT)

    def stop(self, code=0):
        self.sel.close()
        self.proc.send_signal(signal.SIGTERM)
        rest, err = self.proc.communicate(timeout=TIMEOUT)
        self.assertEqual(self.proc.returncode, code, err)
        self.assertEqual(self.pending + rest, b"")
        return (self.err + err).decode(errors="replace")


class CatchUp(Case, Following):
    """A filtered sender far behind: each call examines a window of rows, and the run goes on by itself."""

    FILTER = ("-o", "opcua_filter=name", "-o", "opcua_filter_name=temp%", "-o", "opcua_segments=10")

    def fill(self):
        make_db(self.db, "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, name TEXT,"
                         " size INTEGER, data BLOB)")
        with sqlite3.connect(self.db) as c:
            c.executemany("INSERT INTO opcua_data(time, name, size, data) VALUES (?, ?, 0, NULL)",
                          [(1700000000 + i, "flow") for i in range(25000)])
            c.executemany("INSERT INTO opcua_data(time, name, size, data) VALUES (?, ?, 1, x'01')",
                          [(1700030000, "temp1"), (1700030001, "temp2")])
        return rows(self.db, "name LIKE 'temp%'")

    def test_a_drain_goes_on_until_the_records_are_delivered(self):
        expected = self.fill()
        out = self.path("out.jsonl")
        r = jx_host("-o", f"opcua_db={self.db}", *self.FILTER, "--output", out, "--summary")
        self.assertRun(r)
        self.assertRecords(records_of(read_lines(out)), expected)
        self.assertEqual(last_sent(self.db, "jx-host"), expected[-1][0])
        self.assertIn("2 records in 1 delivery, 0 failed", r.stderr)

    def test_a_follow_run_goes_on_without_waiting_for_its_next_poll(self):
        expected = self.fill()
        # A poll an hour away: the records can only come by going on at once.
        self.start(*self.FILTER, interval=3600000)
        self.read_until(2)
        self.stop()
        self.assertRecords(self.got, expected)
        self.assertEqual(last_sent(self.db, "jx-host"), expected[-1][0])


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



def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def fnv1a_64(text):
    """The hash that names a sender's lock file."""
    h = 14695981039346656037
    for byte in text.encode():
        h = ((h ^ byte) * 1099511628211) & 0xFFFFFFFFFFFFFFFF
    return h


def stub(*args):
    """jx-host run with the test plugin that fails on request."""
    return run("jx-host", "run", "--plugin", TOOLS["stub"], *args)


def make_db(path, *sql):
    with sqlite3.connect(path) as c:
        for statement in sql:
            c.execute(statement)
    return path


class Conventions(Case):
    def test_version_of_both_tools(self):
        for tool in ["jx-host", "sim"]:
            with self.subTest(tool):
                r = run(tool, "--version")
                self.assertRun(r)
                self.assertRegex(r.stdout, r"^(jx-host|opcua-sim) \d+\.\d+\.\d+\n$")

    def test_log_level_names_and_numbers(self):
        sim("--db", self.db, "--count", 2)
        cases = [  # level, lines that show, lines that do not
            ("progress", ["<0> Status got from output plugin 0"], []),
            ("0", ["<0> Status got from output plugin 0"], []),
            ("notice", [], ["<0> "]),
            ("error", [], ["<0> ", "<1> "]),
            ("fatal", [], ["<0> ", "<1> "]),
        ]
        for level, shown, hidden in cases:
            with self.subTest(level):
                r = jx_host("-o", f"opcua_db={self.db}", "--sender", "s" + level, "--log-level", level)
                self.assertRun(r)
                for line in shown:
                    self.assertIn(line, r.stderr)
                for line in hidden:
                    self.assertNotIn(line, r.stderr)

    def test_journal_gets_syslog_priorities(self):
        missing = ["-o", f"opcua_db={self.path('missing.db')}"]
        cases = [
            # journal, flags, lines (at a line's start)
            (True, missing + ["--log-level", 0], ["<3>Failed to open database",
                                                  "<3>jx-host: sender 'jx-host': collection failed"]),
            (True, ["--bogus"], ["<3>jx-host: run: unknown flag --bogus"]),
            (False, missing, ["<4> Failed to open database", "jx-host: sender 'jx-host': collection failed"]),
            # JOURNAL_STREAM naming another file is not the journal.
            ("1:1", missing, ["<4> Failed to open database"]),
        ]
        for journal, flags, lines in cases:
            with self.subTest(journal=journal, flags=flags), open(self.path("stderr"), "w+") as f:
                env = dict(os.environ)
                env.pop("JOURNAL_STREAM", None)
                if journal:
                    st = os.fstat(f.fileno())
                    env["JOURNAL_STREAM"] = journal if journal is not True else f"{st.st_dev}:{st.st_ino}"
                cmd = jx_host_cmd(*flags)
                subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=f, env=env, timeout=TIMEOUT)
                f.seek(0)
                text = f.read()
                for line in lines:
                    self.assertRegex(text, re.compile("^" + re.escape(line), re.M))

    def test_log_lines_name_their_sender_when_several_run(self):
        sim("--db", self.db, "--count", 2)
        r = jx_host("--config", self.two_senders(), "--log-level", 0)
        self.assertRun(r)
        self.assertIn("<0> [a] Status got from output plugin 0", r.stderr)
        self.assertIn("<0> [b] Status got from output plugin 0", r.stderr)
        self.assertNotRegex(r.stderr, re.compile(r"^<0> Status", re.M))
        # One sender: the lines as the plugin wrote them.
        r = jx_host("-o", f"opcua_db={self.db}", "--sender", "c", "--log-level", 0)
        self.assertRegex(r.stderr, re.compile(r"^<0> Status got from output plugin 0", re.M))

    def test_relative_paths_in_a_config_file_are_taken_from_its_folder(self):
        conf = self.path("conf")
        os.mkdir(conf)
        db = os.path.join(conf, "opcua.db")
        sim("--db", db, "--count", 3)
        with open(os.path.join(conf, "senders.json"), "w") as f:
            json.dump({"senders": [{"id": "a", "output": "out.jsonl", "options": {"opcua_db": "opcua.db"}}]}, f)
        r = subprocess.run(jx_host_cmd("--config", "conf/senders.json"),
                           cwd=self.dir, capture_output=True, text=True, timeout=TIMEOUT)
        self.assertRun(r)
        self.assertRecords(records_of(read_lines(os.path.join(conf, "out.jsonl"))), rows(db))
        self.assertFalse(os.path.exists(self.path("out.jsonl")))
        self.assertFalse(os.path.exists(self.path("opcua.db")))

    def test_the_example_config_file_runs_as_documented(self):
        with open(TOOLS["example"]) as f:
            text = f.read()
        example = self.path("senders.json")
        with open(example, "w") as f:
            f.write(text)
        db = self.path("opcua.db")
        sim("--db", db, "--count", 40, "--names", "temp_in,temp_out,flow,pressure", "--seed", 2)
        r = jx_host("--config", example, "--check")
        self.assertRun(r)
        r = jx_host("--config", example, "--summary")
        self.assertRun(r)
        senders = json.loads(text)["senders"]
        temps = rows(db, "name LIKE 'temp%'")
        rest = rows(db, "name NOT LIKE 'temp%'")
        self.assertTrue(temps and rest)
        for sender, expected in zip(senders, [temps, rest]):
            self.assertRecords(records_of(read_lines(self.path(sender["output"]))), expected)
            self.assertEqual(last_sent(db, sender["id"]), expected[-1][0])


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
            # options, the plugin's line, jx-host's line after it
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
                self.assertIn("<4> " + plugin_line, r.stderr)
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
                          "waiting: the newest id less last_sent_id, records of any name".split(),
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


def main():
    argv, emulator = parse_tool_args(sys.argv[1:])
    p = argparse.ArgumentParser()
    p.add_argument("--jx-host", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("--stub", required=True, help="the test plugin that fails on request")
    p.add_argument("--example", required=True, help="the example config file of the repository")
    p.add_argument("--group", help="one test class, e.g. Drain")
    p.add_argument("rest", nargs="*")
    a = p.parse_args(argv)
    TOOLS.update({"jx-host": a.jx_host, "sim": a.sim, "plugin": a.plugin, "stub": a.stub, "example": a.example,
                  "emulator": emulator})
    names = ([a.group] if a.group else []) + a.rest
    unittest.main(argv=[sys.argv[0], "-v"] + names)


if __name__ == "__main__":
    main()
