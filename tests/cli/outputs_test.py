#!/usr/bin/env python3
"""jx-host run's outputs when they fail or move under a run, end to end.

Usage: outputs_test.py ARGUMENTS, as cli_support.py names them; these tests share its tools and helpers.
"""
import glob
import gzip
import os
import re
import select
import resource
import shutil
import signal
import socket
import subprocess
import time

import cli_support
from cli_support import (TIMEOUT, Case, Server, bound_by_file_modes, file_bytes, jx_host, jx_host_cmd, last_sent,
                         progress, read_lines, records_of, rows, run, sim, stub_cmd, wait_until)


def http_built():
    r = run("jx-host", "run", "--plugin", cli_support.TOOLS["stub"], "--check", "--output", "http://127.0.0.1:9/")
    return not (r.returncode == 2 and "built without HTTP support" in r.stderr)


def down_url():
    """A loopback URL with nobody listening."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/" % s.getsockname()[1]


class FailingFollow(Case):
    """A follow run whose output keeps failing: one line per reason, longer pauses, exit 1 if nothing got through."""

    def test_a_failing_output_is_shown_once_and_tried_less_often(self):
        out = self.path("out.jsonl")
        cases = [
            # output, extra flags, the output's reason
            (out, ["--fail-every", 1], "simulated failure (every 1)"),
            ("-", ["--fail-every", 1], "simulated failure (every 1)"),
        ]
        if http_built():
            cases.append((down_url(), [], None))
        for output, flags, why in cases:
            with self.subTest(output=output):
                start = time.monotonic()
                r = run("jx-host", "run", "--plugin", cli_support.TOOLS["stub"], "-o", "stub_records=3", "--follow",
                        "--interval", 40, "--max-calls", 5, "--summary", "--output", output, *flags)
                elapsed = time.monotonic() - start
                self.assertRun(r, 1)
                shown = "stdout" if output == "-" else output
                failed = re.findall(r"^<4> jx-host: sender 'jx-host': delivery failed: (.*)$", r.stderr, re.M)
                self.assertEqual(len(failed), 1, r.stderr)
                self.assertRegex(failed[0], "^" + (re.escape(why) if why else ".+") +
                                 re.escape(f" (output '{shown}'); trying again"))
                self.assertEqual(r.stderr.count(shown), 2, r.stderr)  # that line and the verdict
                self.assertIn(f"jx-host: sender 'jx-host': no delivery got through to '{shown}' in this run "
                              "(5 failed)", r.stderr)
                self.assertIn("0 records in 0 deliveries, 5 failed, 5 calls", r.stderr)
                # Between the five tries: 40, 80, 160 and 320 ms at least.
                self.assertGreaterEqual(elapsed, 0.6)
                self.assertEqual(r.stdout, "")

    def test_a_changed_reason_is_shown_and_so_is_the_recovery(self):
        if not http_built():
            # Not the words that mark a whole group skipped: the group's other tests ran.
            self.skipTest("no HTTP output in this build")
        server = Server([500, 500, 503, 200, 503])
        try:
            r = run("jx-host", "run", "--plugin", cli_support.TOOLS["stub"], "-o", "stub_records=4", "--follow",
                    "--interval", 1, "--max-records", 4, "--summary", "--output", server.url)
        finally:
            server.close()
        self.assertRun(r, 0)
        lines = [l for l in r.stderr.splitlines() if "deliver" in l and "records in" not in l]
        self.assertEqual(len(lines), 5, r.stderr)
        self.assertTrue(lines[0].startswith(f"<4> jx-host: sender 'jx-host': delivery failed: HTTP 500 "
                                            f"(output '{server.url}'); trying again"), lines[0])
        self.assertEqual(lines[1], "<4> jx-host: sender 'jx-host': delivery failed: HTTP 503")
        self.assertEqual(lines[2], f"<1> jx-host: sender 'jx-host': delivering again to '{server.url}' after 3 "
                                   "failed deliveries")
        # A failure after a delivery got through starts again with a line that names the output.
        self.assertIn(f"delivery failed: HTTP 503 (output '{server.url}')", lines[3])
        self.assertIn("after 1 failed delivery", lines[4])
        self.assertIn("4 records in 2 deliveries, 4 failed", r.stderr)

    def test_a_stop_ends_a_long_pause_at_once(self):
        cmd = stub_cmd("-o", "stub_records=3", "--follow", "--interval", 3600000, "--fail-every", 1,
                       "--output", self.path("out.jsonl"))
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.assertIn("delivery failed: simulated failure", proc.stderr.readline())
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 1, err)
        self.assertIn("no delivery got through", err)


class OutputFiles(Case):
    """One writer per output file; a file that moves under a follow run; a file that cannot grow."""

    def follow(self, out, *args):
        """A follow run of sender a into out, stopped at the end of the test."""
        cmd = jx_host_cmd("--follow", "--sender", "a", "-o", f"opcua_db={self.db}", "--output", out, *args)
        proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        self.err = b""
        return proc

    def stderr_until(self, proc, text, times=1):
        """Reads proc's stderr until it holds text, as many times as given."""
        deadline = time.monotonic() + TIMEOUT
        while self.err.count(text.encode()) < times:
            ready, _, _ = select.select([proc.stderr], [], [], max(0, deadline - time.monotonic()))
            self.assertTrue(ready, "not in time: " + text)
            chunk = os.read(proc.stderr.fileno(), 65536)
            self.assertTrue(chunk, "jx-host ended: " + self.err.decode(errors="replace"))
            self.err += chunk

    def stop(self, proc):
        """Stops proc; all it wrote to stderr."""
        proc.send_signal(signal.SIGTERM)
        _, err = proc.communicate(timeout=TIMEOUT)
        self.assertEqual(proc.returncode, 0, err)
        return (self.err + err).decode(errors="replace")

    def test_a_second_writer_is_refused_and_cuts_nothing(self):
        sim("--db", self.db, "--count", 3)
        out = self.path("out.jsonl")
        proc = self.follow(out, "--interval", 20)
        wait_until(lambda: progress(self.db, "a") == 3, "the first run delivers")
        # A line the first run is writing, not yet whole.
        with open(out, "a") as f:
            f.write('[{"timestamp":')
        before = file_bytes(out)
        os.mkdir(self.path("sub"))
        config = self.path("sub/b.json")
        with open(config, "w") as f:
            f.write('{"senders": [{"id": "b", "output": "../out.jsonl", "options": {"opcua_db": "../opcua.db"}}]}')
        refused = r"output (stdout \(')?.*out\.jsonl'\)?: another process writes to it; one writer per output file"
        cases = [
            # name, arguments, stdout
            ("--output", ["--sender", "b", "-o", f"opcua_db={self.db}", "--output", out], None),
            ("config", ["--config", config], None),
            (">> file", ["--sender", "b", "-o", f"opcua_db={self.db}"], "a"),
            ("1<> file", ["--sender", "b", "-o", f"opcua_db={self.db}"], "r+"),
        ]
        for name, args, mode in cases:
            with self.subTest(name):
                if not mode:
                    r = jx_host(*args, "--check")
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertRegex(r.stderr, re.compile("^jx-host: sender 'b': " + refused + "$", re.M))
                with open(out, mode or "rb") as f:
                    r = subprocess.run(jx_host_cmd(*args), stdout=f if mode else subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertRegex(r.stderr, "^jx-host: " + refused + "\n$")
                self.assertEqual(file_bytes(out), before)
                self.assertIsNone(last_sent(self.db, "b"))
        self.stop(proc)

    def fresh_db(self, count):
        for f in glob.glob(self.db + "*"):
            os.remove(f)
        sim("--db", self.db, "--count", count)

    def test_a_torn_line_is_cut_whatever_names_the_file(self):
        two = self.path("two.json")
        with open(two, "w") as f:
            f.write('{"senders": [{"id": "a", "output": "out.jsonl", "options": {"opcua_db": "opcua.db"}},'
                    ' {"id": "b", "output": "./out.jsonl", "options": {"opcua_db": "opcua.db"}}]}')
        out = self.path("out.jsonl")
        cases = [
            # name, arguments, open mode of stdout, records written
            ("--output", ["--sender", "a", "-o", f"opcua_db={self.db}", "--output", out], None, 4),
            (">> file", ["--sender", "a", "-o", f"opcua_db={self.db}"], "a", 4),
            # Two senders of one run on one file share it.
            ("two senders", ["--config", two], None, 8),
            ("two senders and >> file", ["--config", two, "--output", "-"], "a", 8),
        ]
        for name, args, mode, count in cases:
            with self.subTest(name):
                self.fresh_db(4)
                with open(out, "w") as f:
                    f.write('[{"n": 1}]\n[{"timestamp":')
                with open(out, mode or "rb") as f:
                    r = subprocess.run(jx_host_cmd(*args), stdout=f if mode else subprocess.DEVNULL,
                                       stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                self.assertEqual(r.returncode, 0, r.stderr)
                lines = read_lines(out)
                self.assertEqual(lines[0], '[{"n": 1}]')
                self.assertEqual(len(records_of(lines[1:])), count)

    def test_only_a_torn_line_of_jx_hosts_own_is_cut(self):
        # jx-host run >> may append to another program's file: its last line stays, and the run's first line
        # starts on a line of its own. Only a line that starts as jx-host's do and whose JSON breaks off is cut.
        out = self.path("app.log")
        kept = "its last line, {} bytes from offset {}, has no line end and is not one of jx-host's: kept, and a " \
               "line end written after it"
        cut = "cut its last line, {} bytes from offset {}: a line of jx-host's that a killed run left unfinished"
        cases = [
            # name, the file before the run, what is left of it, the line that says so
            ("another program's last line", b"x\nlast line", b"x\nlast line\n", kept.format(9, 2)),
            ("another program's line that starts as JSON", b"[INFO] up", b"[INFO] up\n", kept.format(9, 0)),
            ("a whole JSON text", b'x\n{"level":"info"}', b'x\n{"level":"info"}\n', kept.format(16, 2)),
            ("jx-host's torn line", b'[{"n": 1}]\n[{"timestamp":', b'[{"n": 1}]\n', cut.format(14, 11)),
            ("jx-host's line torn in a character", b'[{"name":"caf\xc3', b"", cut.format(14, 0)),
            ("an empty file", b"", b"", None),
            ("a file ending in a line end", b"x\nlast line\n", b"x\nlast line\n", None),
        ]
        for how in ("--output", ">> file"):
            for name, before, after, line in cases:
                with self.subTest(how=how, case=name):
                    with open(out, "wb") as f:
                        f.write(before)
                    if how == "--output":
                        r = subprocess.run(stub_cmd("-o", "stub_records=2", "--output", out), stdout=subprocess.DEVNULL,
                                           stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
                        output = f"output '{out}'"
                    else:
                        with open(out, "a") as f:
                            r = subprocess.run(stub_cmd("-o", "stub_records=2"), stdout=f, stderr=subprocess.PIPE,
                                               text=True, timeout=TIMEOUT)
                        output = f"output stdout ('{out}')"
                    self.assertEqual(r.returncode, 0, r.stderr)
                    self.assertEqual(file_bytes(out), after + b'[{"n":1},{"n":2}]\n')
                    said = [l for l in r.stderr.splitlines() if "last line" in l]
                    self.assertEqual(said, [f"<1> jx-host: sender 'jx-host': {output}: {line}"] if line else [])

    def test_a_file_on_stdout_that_cannot_be_read_is_written_and_named(self):
        # The repair needs to read the file's end; without it the run goes on and says so.
        out = self.path("out.jsonl")
        with open(out, "w") as f:
            f.write('[{"n": 1}]\n[{"n"')
        os.chmod(out, 0o200)
        with open(out, "a") as f:
            r = subprocess.run(bound_by_file_modes(stub_cmd("-o", "stub_records=2")), stdout=f,
                               stderr=subprocess.PIPE, text=True, timeout=TIMEOUT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(f"<1> jx-host: sender 'jx-host': output stdout ('{out}') cannot be read, so a torn last line "
                      "that a killed run left is not cut off; give the file with --output FILE\n", r.stderr)
        self.assertEqual(file_bytes(out), b'[{"n": 1}]\n[{"n"[{"n":1},{"n":2}]\n')

    def test_a_file_that_moves_under_a_follow_run(self):
        os.mkdir(self.path("logs"))
        out = self.path("logs/out.jsonl")
        moved = self.path("out.jsonl.1")
        cases = [
            # name, what moves, what it moves to, the line about it
            ("renamed", out, moved, "<1> jx-host: sender 'a': output '%s' was removed or renamed; writing goes on "
                                    "in the file now at that path" % out),
            ("removed", out, None, "<1> jx-host: sender 'a': output '%s' was removed or renamed" % out),
            ("its folder renamed", self.path("logs"), self.path("logs.1"),
             "<4> jx-host: sender 'a': delivery failed: output '%s' was removed or renamed, and the file at its "
             "path cannot be opened: No such file or directory (output '%s')" % (out, out)),
        ]
        for name, what, to, line in cases:
            with self.subTest(name):
                self.fresh_db(3)
                proc = self.follow(out, "--interval", 20)
                wait_until(lambda: len(read_lines(out)) > 0 and progress(self.db, "a") == 3, "the first records")
                first = file_bytes(out)
                if to:
                    os.rename(what, to)
                else:
                    os.remove(what)
                sim("--db", self.db, "--count", 2)
                if what == out:
                    wait_until(lambda: progress(self.db, "a") == 5, "the records after the move")
                else:
                    self.stderr_until(proc, line)
                    os.mkdir(self.path("logs"))
                    wait_until(lambda: progress(self.db, "a") == 5, "the records once the folder is back")
                err = self.stop(proc)
                self.assertIn(line, err)
                # Once, and for the folder once more when the file can be made again.
                self.assertEqual(err.count("was removed or renamed"), 1 if what == out else 2, err)
                # Nothing more went to the file that moved; the new file at the path holds the rest.
                if to:
                    self.assertEqual(file_bytes(moved if what == out else to + "/out.jsonl"), first)
                self.assertRecords(records_of(read_lines(out)), rows(self.db, "id > 3"))
                shutil.rmtree(self.path("logs.1"), ignore_errors=True)
                if os.path.exists(moved):
                    os.remove(moved)
                os.remove(out)

    def test_sighup_opens_a_moved_file_at_once(self):
        sim("--db", self.db, "--count", 3)
        out = self.path("out.jsonl")
        # No poll comes within the test: only the signal makes it look at the path.
        proc = self.follow(out, "--interval", 3600000)
        wait_until(lambda: progress(self.db, "a") == 3, "the first records")
        os.rename(out, out + ".1")
        proc.send_signal(signal.SIGHUP)
        self.stderr_until(proc, "was removed or renamed; writing goes on in the file now at that path")
        self.assertTrue(os.path.exists(out))
        self.stop(proc)
        self.assertEqual(len(records_of(read_lines(out + ".1"))), 3)

    def test_the_logrotate_example_on_a_follow_run(self):
        # The example's rules on this test's folder, its postrotate's signal sent to this run: each rotation
        # renames the file, SIGHUP makes the run write on in a new one, and no record is lost or written twice.
        with open(os.path.join(os.path.dirname(cli_support.TOOLS["example"]), "jx-host.logrotate")) as f:
            rules = f.read()
        os.mkdir(self.path("logs"))
        out = self.path("logs/out.jsonl")
        sim("--db", self.db, "--count", 5)
        proc = self.follow(out, "--interval", 20)
        signal_line = "systemctl kill --signal=HUP jx-host.service"
        self.assertIn(signal_line, rules)
        self.assertIn("/var/log/jx-host/*.jsonl {", rules)
        conf = self.path("logrotate.conf")
        with open(conf, "w") as f:
            f.write(rules.replace("/var/log/jx-host/", self.path("logs") + "/")
                    .replace(signal_line, f"kill -HUP {proc.pid}"))
        for rotation in range(1, 4):
            wait_until(lambda: progress(self.db, "a") == 5 * rotation, "the records before the rotation")
            r = subprocess.run(["logrotate", "-f", "-s", self.path("logrotate.state"), conf], capture_output=True,
                               text=True, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, r.stderr)
            self.stderr_until(proc, "was removed or renamed; writing goes on in the file now at that path", rotation)
            sim("--db", self.db, "--count", 5)
        wait_until(lambda: progress(self.db, "a") == 20, "the records after the last rotation")
        self.stop(proc)
        # Newest first: out.jsonl, out.jsonl.1, then the compressed ones.
        files = sorted(glob.glob(out + ".*"), key=lambda p: int(p[len(out) + 1:].split(".")[0]), reverse=True)
        self.assertEqual([p[len(out):] for p in files], [".3.gz", ".2.gz", ".1"])
        lines = []
        for path in files + [out]:
            with (gzip.open if path.endswith(".gz") else open)(path, "rt") as f:
                lines += [l for l in f.read().split("\n") if l]
        self.assertRecords(records_of(lines), rows(self.db))

    def test_a_file_at_its_size_limit_fails_deliveries(self):
        # ulimit -f: the process is not ended by the signal; a write past the limit fails as on a full disk.
        sim("--db", self.db, "--count", 20, "--size", 200, "--journal", "delete")
        out = self.path("out.jsonl")
        earlier = '[{"n": 1}]\n' * 6000
        with open(out, "w") as f:
            f.write(earlier)

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (len(earlier) + 4000,) * 2)
        r = run("jx-host", "run", "--plugin", cli_support.TOOLS["plugin"], "-o", f"opcua_db={self.db}",
                "-o", "opcua_segments=2", "--output", out, "--summary", "--interval", 0, preexec_fn=limit)
        self.assertRun(r, 1)
        self.assertIn("delivery failed: write: File too large", r.stderr)
        self.assertIn("giving up after 5 failed deliveries in a row", r.stderr)
        data = file_bytes(out).decode()
        self.assertTrue(data.startswith(earlier) and data.endswith("\n"))
        got = records_of(data[len(earlier):].splitlines())
        self.assertGreater(len(got), 0)
        self.assertRecords(got, rows(self.db, f"id <= {last_sent(self.db, 'jx-host')}"))

if __name__ == "__main__":
    cli_support.main()
