"""jx-host and opcua-sim as processes beside each other, and their results.

The tools are target executables: in a cross build each one runs under the
emulator. Records carry no id of their own; opcua-sim's --time gives each
record of one run its own timestamp (the first one's plus its index), so a
record in jx-host's output is found in the database by its timestamp.
"""
import argparse
import base64
import json
import os
import re
import signal
import sqlite3
import subprocess
import tempfile
import time

TOOLS = {"emulator": []}


def set_tools(jx_host, sim, plugin, emulator):
    TOOLS.update({"jx-host": jx_host, "sim": sim, "plugin": plugin, "emulator": list(emulator)})


def work_dir(prefix):
    """A temporary folder, in memory when the machine has one: jx-host syncs
    its output file at every delivery."""
    base = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    return tempfile.TemporaryDirectory(prefix=prefix, dir=base)


def command(tool, *args):
    return TOOLS["emulator"] + [TOOLS[tool]] + [str(a) for a in args]


def sim(*args, timeout=300):
    """Runs opcua-sim to its end; its stdout."""
    r = subprocess.run(command("sim", *args), capture_output=True, text=True, timeout=timeout)
    if r.returncode != 0:
        raise AssertionError(f"opcua-sim {args}: exit {r.returncode}: {r.stderr}")
    return r.stdout


def start_sim(*args):
    return subprocess.Popen(command("sim", *args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def jx_host_args(db, out, sender, segments, *extra):
    return ["run", "--plugin", TOOLS["plugin"], "--sender", sender, "-o", f"opcua_db={db}",
            "-o", f"opcua_segments={segments}", "--output", out, *extra]


def start_jx_host(args, log_path):
    """jx-host run in the background, its stdout and stderr going to a file
    (a pipe nobody reads could stall it)."""
    log = open(log_path, "ab")
    try:
        return subprocess.Popen(command("jx-host", *args), stdout=log, stderr=log)
    finally:
        log.close()


def stop(proc, timeout=60):
    """SIGTERM, then the exit code."""
    proc.send_signal(signal.SIGTERM)
    return proc.wait(timeout=timeout)


def help_flags(help_out):
    """The long flags of a CLI11 help text's Options section, --help and --version included."""
    return set(re.findall(r"^\s+(?:-\w,)?(--[a-z][a-z0-9-]*)", help_out, re.M))


def wait_for(condition, limit, what, step=0.02):
    """Polls condition until it holds; fails after limit seconds."""
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {limit} s waiting for {what}")
        time.sleep(step)


def rows(db):
    """opcua_data in id order: (id, time, name, size, data)."""
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        return c.execute("SELECT id, time, name, size, data FROM opcua_data ORDER BY id").fetchall()


def last_sent(db, sender):
    with sqlite3.connect(f"file:{db}?mode=ro", uri=True) as c:
        r = c.execute("SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?", (sender,)).fetchone()
        return r[0] if r else None


def read_output(path):
    """The records of a jx-host output file (one JSON array a line), and
    whether it ends in a part of a line (a run killed while writing)."""
    if not os.path.exists(path):
        return [], False
    with open(path, "rb") as f:
        text = f.read()
    *lines, rest = text.split(b"\n")
    records = []
    for line in lines:
        records.extend(json.loads(line))
    return records, rest != b""


def count_records(path):
    try:
        return len(read_output(path)[0])
    except ValueError:  # a line being written just now
        return -1


class Matcher:
    """Output records matched to the rows of opcua_data by timestamp."""

    def __init__(self, table):
        self.by_time = {}
        for row in table:
            if row[1] in self.by_time:
                raise AssertionError(f"two rows with time {row[1]}: the writer's --time keeps them apart")
            self.by_time[row[1]] = row

    def id_of(self, record):
        """The id of the row the record was made from; the record must carry
        that row's name, data and size."""
        row = self.by_time.get(record.get("timestamp"))
        if row is None:
            raise AssertionError(f"a record no row stands for: {record}")
        row_id, _, name, size, data = row
        want_data = base64.b64encode(data[:size]).decode() if data else None
        if record.get("name") != name or record.get("data") != want_data or record.get("size") != size:
            raise AssertionError(f"record {record} does not match row {row_id}")
        return row_id

    def ids(self, records):
        return [self.id_of(r) for r in records]


def parse_tool_args(argv):
    """Splits "OPTIONS -- EMULATOR..." at the first "--"."""
    if "--" in argv:
        i = argv.index("--")
        return argv[:i], argv[i + 1:]
    return argv, []


def tools_parser(argv, description=None):
    """A parser that takes the tools' paths (--jx-host, --sim, --plugin), the
    arguments before "--" and the emulator after it."""
    argv, emulator = parse_tool_args(argv)
    p = argparse.ArgumentParser(description=description)
    for flag in ("--jx-host", "--sim", "--plugin"):
        p.add_argument(flag, required=True)
    return p, argv, emulator
