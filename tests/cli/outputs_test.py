#!/usr/bin/env python3
"""jx-host run's outputs when they fail or move under a run, end to end.

Usage: as cli_test.py, whose tools and helpers these tests share.
"""
import os
import re
import signal
import socket
import subprocess
import time

import cli_test
from cli_test import TIMEOUT, Case, Server, jx_host_cmd, run


def stub_cmd(*args):
    """The command line of jx-host run with the test plugin that fails on request."""
    return cli_test.TOOLS["emulator"] + [cli_test.TOOLS["jx-host"], "run", "--plugin", cli_test.TOOLS["stub"]] + \
        [str(a) for a in args]


def http_built():
    r = run("jx-host", "run", "--plugin", cli_test.TOOLS["stub"], "--check", "--output", "http://127.0.0.1:9/")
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
                r = run("jx-host", "run", "--plugin", cli_test.TOOLS["stub"], "-o", "stub_records=3", "--follow",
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
            self.skipTest("jx-host was built without HTTP support")
        server = Server([500, 500, 503, 200, 503])
        try:
            r = run("jx-host", "run", "--plugin", cli_test.TOOLS["stub"], "-o", "stub_records=4", "--follow",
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


if __name__ == "__main__":
    cli_test.main()
