#!/usr/bin/env python3
"""jx-host run --summary-json: how a run ended and each sender's counts, for monitoring scripts, end to end.

Usage: summary_test.py ARGUMENTS, as cli_support.py names them; these tests share its tools and helpers.
"""
import json
import re
import signal
import subprocess

import cli_support
from cli_support import (TIMEOUT, Case, damage_middle_leaf, jx_host, jx_host_cmd, make_db, progress, sim, stub,
                         stub_cmd, wait_until)

COUNTS = ["records", "deliveries", "failed_deliveries", "calls", "failed_collections", "failed_progress_saves"]
EVENTS = ["table_resets", "replaced_databases", "interrupted_reads"]


class SummaryJson(Case):
    """The JSON file says what the --summary lines say, and how the run ended."""

    def summary(self):
        with open(self.path("summary.json")) as f:
            return json.load(f)

    def assertAgrees(self, summary, stderr):
        """Each sender's counts are the numbers of its --summary line, in its order."""
        for s in summary["senders"]:
            line = re.search(r"^jx-host: sender '%s': (\d+ records? in .*)$" % re.escape(s["sender"]), stderr, re.M)
            self.assertTrue(line, stderr)
            numbers = [int(n) for n in re.findall(r"\d+", line.group(1))]
            events = [s[k] for k in EVENTS]
            expected = [s[k] for k in COUNTS] + ([] if events == [None] * 3 else events)
            self.assertEqual(numbers, expected, line.group(0))

    def test_drains_that_end_well_or_fail(self):
        out = self.path("out.jsonl")
        damaged = self.path("damaged.db")
        sim("--db", damaged, "--count", 3000, "--size", "200-200", "--journal", "delete")
        damage_middle_leaf(damaged)
        reset = self.path("reset.db")
        sim("--db", reset, "--count", 10)
        self.assertEqual(jx_host("-o", f"opcua_db={reset}", "--output", out).returncode, 0)
        make_db(reset, "DROP TABLE opcua_data")
        sim("--db", reset, "--count", 3)
        sim("--db", self.db, "--count", 10)
        cases = [
            # name, command, exit code, exit_reason, counts that must be there
            ("drained", jx_host_cmd("-o", f"opcua_db={self.db}", "-o", "opcua_segments=4"), 0, "done",
             {"records": 10, "deliveries": 3, "calls": 4, "table_resets": 0}),
            ("a bound", jx_host_cmd("-o", f"opcua_db={self.db}", "--sender", "b", "-o", "opcua_segments=4",
                                    "--max-records", 5), 0, "done", {"records": 8, "deliveries": 2}),
            ("a table reset", jx_host_cmd("-o", f"opcua_db={reset}"), 0, "done", {"records": 3, "table_resets": 1}),
            ("an interrupted read", jx_host_cmd("-o", f"opcua_db={damaged}", "-o", "opcua_segments=512"), 1,
             "failed", {"interrupted_reads": 1, "failed_collections": 1}),
            # A plugin whose lines jx-host does not know: no event counts.
            ("failed deliveries", stub_cmd("-o", "stub_records=10", "--fail-every", 2, "--interval", 0), 0, "done",
             {"records": 10, "failed_deliveries": 4, "table_resets": None}),
            ("a failed collection", stub_cmd("-o", "stub_failed_calls=1"), 1, "failed", {"failed_collections": 1}),
            ("failing saves", stub_cmd("-o", "stub_records=10", "-o", "stub_failed_saves=5"), 1, "failed",
             {"failed_progress_saves": 5}),
        ]
        for name, cmd, code, reason, counts in cases:
            with self.subTest(name):
                r = subprocess.run(cmd + ["--output", out, "--summary", "--summary-json", self.path("summary.json")],
                                   capture_output=True, text=True, timeout=TIMEOUT)
                self.assertRun(r, code)
                summary = self.summary()
                self.assertEqual({k: summary[k] for k in ("exit_code", "exit_reason", "signal", "follow")},
                                 {"exit_code": code, "exit_reason": reason, "signal": None, "follow": False})
                self.assertEqual(len(summary["senders"]), 1)
                sender = summary["senders"][0]
                self.assertEqual(sender["output"], out)
                self.assertEqual({k: sender[k] for k in counts}, counts)
                self.assertAgrees(summary, r.stderr)

    def test_runs_stopped_by_a_signal(self):
        sim("--db", self.db, "--count", 3)
        cases = [
            # name, command, what shows it runs, signal, exit code, exit_reason
            ("a follow run", jx_host_cmd("--follow", "--interval", 20, "-o", f"opcua_db={self.db}"), None,
             signal.SIGTERM, 0, "stopped"),
            ("a drain in its pause after a failure",
             stub_cmd("-o", "stub_records=3", "--fail-every", 1, "--interval", 3600000), "delivery failed",
             signal.SIGINT, 130, "interrupted"),
        ]
        for name, cmd, shown, signo, code, reason in cases:
            with self.subTest(name):
                proc = subprocess.Popen(cmd + ["--output", self.path(name + ".jsonl"), "--summary",
                                               "--summary-json", self.path("summary.json")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                if shown:
                    self.assertIn(shown, proc.stderr.readline())
                else:
                    wait_until(lambda: progress(self.db, "jx-host") == 3, "the records delivered")
                proc.send_signal(signo)
                _, err = proc.communicate(timeout=TIMEOUT)
                self.assertEqual(proc.returncode, code, err)
                summary = self.summary()
                self.assertEqual((summary["exit_code"], summary["exit_reason"], summary["signal"]),
                                 (code, reason, signo.name))
                self.assertAgrees(summary, err)

    def test_two_senders_of_a_config_file(self):
        sim("--db", self.db, "--count", 4)
        r = jx_host("--config", self.two_senders(), "--summary", "--summary-json", "-")
        self.assertRun(r)
        summary = json.loads(r.stdout)
        self.assertEqual([(s["sender"], s["output"], s["records"]) for s in summary["senders"]],
                         [("a", self.path("a.jsonl"), 4), ("b", self.path("b.jsonl"), 4)])
        self.assertAgrees(summary, r.stderr)

    def test_where_it_cannot_go(self):
        cases = [
            # arguments, the one line
            (["--summary-json", "-"], "jx-host: --summary-json -: stdout carries the deliveries of sender 'jx-host'; "
                                      "give a file"),
            (["--summary-json", self.path("none/s.json"), "--output", self.path("o.jsonl")],
             f"jx-host: --summary-json '{self.path('none/s.json')}': its folder does not exist"),
            (["--summary-json", self.dir, "--output", self.path("o.jsonl")],
             f"jx-host: --summary-json '{self.dir}': it is a folder, not a file"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                r = stub("-o", "stub_records=1", *args)
                self.assertRun(r, 2)
                self.assertEqual(r.stderr, line + "\n")
                self.assertEqual(r.stdout, "")


if __name__ == "__main__":
    cli_support.main()
