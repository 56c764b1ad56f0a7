#!/usr/bin/env python3
"""The pages a reader follows: the README's tour runs as written, every flag
of the tools' help is on the operators' page, links lead somewhere, build and
test commands give their jobs, and the failure table stays readable.

Usage: docs_test.py --jx-host PATH --sim PATH --source DIR [--group NAME] [-- EMULATOR...]

The tour's blocks are the README's fences marked "sh tour"; one marked
"sh tour &" runs in the background while the next block runs, and one marked
"sh tour terminal-2" in a shell of its own. They run in bash with -e, from a
folder laid out like the top of a clone whose build/default/ holds wrappers
that start the tools under test (under the emulator of a cross build), with
HOME a temporary folder.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from jxtest.live_tools import help_flags, parse_tool_args

TOOLS = {}
TIMEOUT = 300  # a guard only: under qemu the tour is slow
FENCE = re.compile(r"^```(\S*)(?:[ \t]+(.*))?$")


def read(rel):
    with open(os.path.join(TOOLS["source"], rel), encoding="utf-8") as f:
        return f.read()


def tour_blocks(text):
    """[(code, mark)] of the fences marked for the tour, in order: mark "" for a
    step in the first terminal, "&" for one that runs there while the next step
    runs, "terminal-2" for a step in a second terminal."""
    blocks, current, mark = [], None, ""
    for line in text.splitlines():
        if current is None:
            m = FENCE.match(line)
            if m and m.group(1):
                words = (m.group(2) or "").split()
                if m.group(1) == "sh" and words[:1] == ["tour"]:
                    current, mark = [], " ".join(words[1:])
                else:
                    current, mark = None, ""
        elif line.startswith("```"):
            blocks.append(("\n".join(current), mark))
            current = None
        else:
            current.append(line)
    return blocks


def tour_script(blocks, folder):
    """One bash script of the first terminal's steps. A second terminal's step
    is a shell of its own, started at the top of the clone with the PATH the
    first one started with. A step left in the background runs beside the next
    one, is waited for after it, and is ended with its process group if the
    script stops early."""
    parts = ["set -euo pipefail -m", 'tour_top=$PWD tour_path=$PATH',
             "trap '[ -z \"${tour_bg:-}\" ] || kill -- -$tour_bg 2>/dev/null || true' EXIT"]
    waiting = False
    for i, (code, mark) in enumerate(blocks):
        if mark == "terminal-2":
            step = os.path.join(folder, f"step{i}.sh")
            with open(step, "w", encoding="utf-8") as f:
                f.write(code + "\n")
            parts.append(f'(cd "$tour_top" && PATH=$tour_path bash -euo pipefail \'{step}\')')
        elif mark == "&":
            parts.append("(\n" + code + "\n) &\ntour_bg=$!")
        else:
            parts.append(code)
        if waiting:
            parts.append("wait $tour_bg")
        waiting = mark == "&"
    if waiting:
        parts.append("wait $tour_bg")
    return "\n".join(parts) + "\n"


def wrapper(path, real):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    emulator = " ".join(f"'{e}'" for e in TOOLS["emulator"])
    with open(path, "w", encoding="utf-8") as f:
        f.write(f"#!/bin/sh\nexec {emulator} '{real}' \"$@\"\n")
    os.chmod(path, 0o755)


def records(path):
    """The records of a JSON-lines output, each line an array of them."""
    with open(path, encoding="utf-8") as f:
        return [r for line in f for r in json.loads(line)]


def help_text(*args):
    cmd = TOOLS["emulator"] + [TOOLS["jx-host"] if args[0] != "sim" else TOOLS["sim"]]
    cmd += [a for a in args if a != "sim"] + ["--help"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    assert r.returncode == 0, r.stderr
    return r.stdout


def flags_of(help_out):
    """The long flags of a CLI11 help text's Options section but --help and --version."""
    return help_flags(help_out) - {"--help", "--version"}


def slug(heading):
    s = heading.strip().lower()
    s = re.sub(r"[^\w\- ]", "", s)
    return s.replace(" ", "-")


class Tour(unittest.TestCase):
    def test_the_readme_tour_runs_as_written(self):
        blocks = tour_blocks(read("README.md"))
        marks = [mark for _, mark in blocks]
        self.assertIn("terminal-2", marks, "the tour has no second-terminal step")
        self.assertLessEqual(set(marks), {"", "&", "terminal-2"})
        with tempfile.TemporaryDirectory(prefix="jx-tour-") as tmp:
            clone, home = os.path.join(tmp, "clone"), os.path.join(tmp, "home")
            os.makedirs(os.path.join(clone, "tools/jx-host"))
            os.makedirs(home)
            wrapper(os.path.join(clone, "build/default/host/jx-host"), TOOLS["jx-host"])
            wrapper(os.path.join(clone, "build/default/sim/opcua-sim"), TOOLS["sim"])
            with open(os.path.join(clone, "tools/jx-host/senders.example.json"), "w", encoding="utf-8") as f:
                f.write(read("tools/jx-host/senders.example.json"))
            env = dict(os.environ, HOME=home)
            r = subprocess.run(["bash", "-c", tour_script(blocks, tmp)], cwd=clone, env=env,
                               capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(r.returncode, 0, f"stdout:\n{r.stdout}\nstderr:\n{r.stderr}")
            out = os.path.join(home, "jx-tour")
            # What the tour's text says each step leaves behind.
            self.assertEqual(len(records(os.path.join(out, "out.jsonl"))), 1000)
            self.assertEqual(len(records(os.path.join(out, "live.jsonl"))), 1100)
            split = [records(os.path.join(out, n)) for n in ("temperatures.jsonl", "everything-else.jsonl")]
            self.assertEqual(sum(map(len, split)), 1200, "the config's two senders share every record")
            self.assertTrue(all(r["name"].startswith("temp") for r in split[0]))
            self.assertFalse(any(r["name"].startswith("temp") for r in split[1]))
            self.assertIn("configuration is valid", r.stderr)


class Flags(unittest.TestCase):
    def test_every_flag_of_the_help_is_on_the_operators_page(self):
        page = read("docs/operators.md")
        for cmd in (("run",), ("senders",), ("describe",), ("sim",)):
            with self.subTest(command=" ".join(cmd)):
                flags = flags_of(help_text(*cmd))
                self.assertTrue(flags)
                missing = sorted(f for f in flags if not re.search(r"`" + re.escape(f) + r"[ =`]", page))
                self.assertEqual(missing, [], "flags missing from docs/operators.md")


class Pages(unittest.TestCase):
    PAGES = ["README.md", "docs/operators.md", "docs/failures.md", "docs/integrators.md",
             "docs/plugin-authors.md", "docs/performance.md"]

    def test_links_lead_to_a_page_and_a_heading(self):
        link = re.compile(r"\]\(([^)\s]+)\)")
        for page in self.PAGES:
            text = read(page)
            for target in link.findall(text):
                if re.match(r"[a-z]+:", target):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    rel = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    self.assertTrue(os.path.exists(os.path.join(TOOLS["source"], rel)), rel)
                    if anchor:
                        heads = [slug(h) for h in re.findall(r"^#+ (.*)$", read(rel), re.M)]
                        self.assertIn(anchor, heads)

    def test_the_source_tree_table_matches_the_tree(self):
        # Each folder of the tree has a row; a folder inside one is named in
        # the table, by its path or by its name in its parent's row; every
        # path the table names is there.
        r = subprocess.run(["git", "-C", TOOLS["source"], "ls-files"], capture_output=True, text=True)
        if r.returncode != 0:
            self.skipTest("the source is not a git checkout")
        folders = {os.path.dirname(f) for f in r.stdout.splitlines()}
        folders = {"/".join(f.split("/")[:depth]) for f in folders if f for depth in (1, 2)}
        text = read("docs/integrators.md").partition("\n## The source tree\n")[2]
        rows = {}
        for line in text.strip().split("\n\n", 1)[0].splitlines()[2:]:
            first, rest = line.strip("|").split(" | ", 1)
            for path in re.findall(r"`([^`]+)`", first):
                rows.setdefault(path, []).extend(re.findall(r"`([^`]+)`", rest))
        named = {n for names in rows.values() for n in names}
        for folder in sorted(folders):
            parent, _, name = folder.rpartition("/")
            found = any(p.startswith(folder + "/") for p in rows)
            if parent:
                found = found or any(n.startswith(folder + "/") for n in named) or any(
                    n.rstrip("/") == name or n.startswith(name + "/") for n in rows.get(parent + "/", []))
            with self.subTest(folder=folder):
                self.assertTrue(found, f"{folder}/ is not in the source tree table")
        for path in (p for p in rows if "/" in p):
            with self.subTest(path=path):
                self.assertTrue(glob.glob(os.path.join(TOOLS["source"], path)), path)

    def test_build_and_test_commands_say_how_many_jobs(self):
        # ctest runs one test at a time unless told; a reader copies the command as it is.
        command = re.compile(r"(cmake --build|ctest)\b[^&|;#\n]*")
        for page in self.PAGES:
            for block in re.findall(r"^```sh[^\n]*\n(.*?)^```$", read(page), re.M | re.S):
                for found in command.finditer(block):
                    with self.subTest(page=page, command=found.group(0)):
                        self.assertRegex(found.group(0), r" -j ")

    def test_failure_table_cells_stay_short(self):
        # A person scans the table: a long story belongs in a section below it.
        for line in read("docs/failures.md").splitlines():
            if line.startswith("|"):
                for cell in line.strip("|").split(" | "):
                    with self.subTest(cell=cell[:60]):
                        self.assertLessEqual(len(cell), 320)


def main():
    own, emulator = parse_tool_args(sys.argv[1:])
    ap = argparse.ArgumentParser()
    for name in ("--jx-host", "--sim", "--source"):
        ap.add_argument(name, required=True)
    ap.add_argument("--group")
    args, rest = ap.parse_known_args(own)
    TOOLS.update({"jx-host": args.jx_host, "sim": args.sim, "source": args.source, "emulator": emulator})
    argv = [sys.argv[0]] + rest + ([args.group] if args.group else [])
    unittest.main(argv=argv, verbosity=2)


if __name__ == "__main__":
    main()
