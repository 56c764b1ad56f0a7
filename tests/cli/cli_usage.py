#!/usr/bin/env python3
"""What jx-host and opcua-sim share: mistakes on the command line, help and version, log levels
and the journal, config files and the example one.

Usage: cli_usage.py ARGUMENTS, as cli_support.py names them.
"""
import json
import os
import re
import subprocess

from cli_support import (TIMEOUT, TOOLS, Case, bound_by_file_modes, jx_host, jx_host_cmd, last_sent, main, read_lines,
                         records_of, rows, run, sim)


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
            (["run", "--config", self.path("locked.json")], r"locked\.json: cannot be read: Permission denied$"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                # As root too, the file's mode refuses it.
                r = subprocess.run(bound_by_file_modes(TOOLS["emulator"] + [TOOLS["jx-host"], *args]),
                                   capture_output=True, text=True, timeout=TIMEOUT)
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
            (["help", "senders"], r"\n  --db FILE +the database.*\n(.*\n)*  --config FILE +in place of --db"),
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


if __name__ == "__main__":
    main()
