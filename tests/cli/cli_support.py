"""The tools end to end, as a user runs them: the fixture and helpers that the
cli_*.py files (one per command of the tools) and outputs_test.py share.

Usage: cli_COMMAND.py --jx-host PATH --sim PATH --plugin PATH --stub PATH --example PATH [--group NAME]
                      [-- EMULATOR...]

The tools are target executables: in a cross build they run under the
emulator given after "--". The databases are read back here with Python's
own sqlite3.
"""
import argparse
import base64
import contextlib
import fcntl
import http.server
import json
import os
import resource
import selectors
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from jxtest.live_tools import parse_tool_args, wait_for

TOOLS = {}
TIMEOUT = 300  # generous: under qemu every run is slow


def run(tool, *args, timeout=TIMEOUT, preexec_fn=None):
    cmd = TOOLS["emulator"] + [TOOLS[tool]] + [str(a) for a in args]
    return subprocess.run(cmd, capture_output=True, text=True, timeout=timeout, preexec_fn=preexec_fn)


# The capabilities that let root pass over file modes.
FILE_MODE_CAPS = "-dac_override,-dac_read_search"


def bound_by_file_modes(cmd):
    """cmd so that file modes bind it: as root, run by setpriv without the capabilities that pass over them
    (still uid 0, so it reaches what only root may enter, such as a clone in /root); as another user, as it is."""
    if os.geteuid() != 0:
        return cmd
    return ["setpriv", f"--inh-caps={FILE_MODE_CAPS}", f"--bounding-set={FILE_MODE_CAPS}", "--"] + cmd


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


def stub_cmd(*args):
    """The command line of jx-host run with the test plugin that fails on request."""
    return TOOLS["emulator"] + [TOOLS["jx-host"], "run", "--plugin", TOOLS["stub"]] + [str(a) for a in args]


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


def progress(db, sender):
    """The sender's stored progress; None before the plugin made its table."""
    try:
        return last_sent(db, sender)
    except sqlite3.OperationalError:
        return None


def wait_until(done, what):
    """Polls done() until it holds, within the tests' time limit."""
    wait_for(done, TIMEOUT, what)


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
