#!/usr/bin/env python3
"""jx-host following a database that opcua-sim writes at the same time.

Usage: live_writer_test.py --jx-host PATH --sim PATH --plugin PATH [TEST...] [-- EMULATOR...]
"""
import argparse
import os
import sqlite3
import sys
import time
import unittest

from jxtest import live_tools as lt

LIMIT = int(os.environ.get("JX_LIVE_LIMIT", "120"))  # seconds any one wait may take: generous, under an emulator too
SENDER = "live"


class Live(unittest.TestCase):
    def setUp(self):
        self.tmp = lt.work_dir("jx-live-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.use("opcua")

    def use(self, name):
        """The database, output and log of one case."""
        self.db = self.path(name + ".db")
        self.out = self.path(name + ".jsonl")
        self.log = self.path(name + ".log")

    def path(self, name):
        return os.path.join(self.dir, name)

    def follow(self, segments, interval=20):
        args = lt.jx_host_args(self.db, self.out, SENDER, segments, "--follow", "--interval", interval,
                               "--log-level", 1)
        proc = lt.start_jx_host(args, self.log)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def follow_first_record(self, journal, segments, interval=20):
        """jx-host following a database of one record, once that record is out: it is up before a writer starts."""
        lt.sim("--db", self.db, "--journal", journal, "--count", 1, "--time", 1600000000)
        proc = self.follow(segments, interval)
        self.wait_records(1, proc)
        return proc

    def all_out_once_in_order(self, proc):
        """Once the writer is done: every row comes out once and in order, and the progress is the newest id.
        The table."""
        table = lt.rows(self.db)
        self.wait_records(len(table), proc)
        self.stop(proc)
        self.assertEqual(self.output_ids(table), [r[0] for r in table])
        self.assertEqual(lt.last_sent(self.db, SENDER), table[-1][0])
        return table

    def wait_records(self, n, proc):
        def there():
            self.assertIsNone(proc.poll(), "jx-host ended: " + self.log_text())
            return lt.count_records(self.out) >= n
        lt.wait_for(there, LIMIT, f"{n} records in the output")

    def stop(self, proc):
        self.assertEqual(lt.stop(proc, LIMIT), 0, self.log_text())

    def log_text(self):
        with open(self.log, errors="replace") as f:
            return f.read()

    def output_ids(self, table):
        records, partial = lt.read_output(self.out)
        self.assertFalse(partial)
        return lt.Matcher(table).ids(records)


class FollowWhileWriting(Live):
    """The writer inserts at a steady rate while jx-host follows: every record
    comes out once, in order, with its own content."""

    def test_every_record_in_order(self):
        for journal in ["wal", "delete"]:
            with self.subTest(journal=journal):
                self.use(journal)
                self.run_writer(journal)

    def run_writer(self, journal):
        proc = self.follow_first_record(journal, segments=7)
        writer = lt.start_sim("--db", self.db, "--journal", journal, "--rate", 250, "--duration", 2,
                              "--time", 1700000000, "--size", "0-48", "--names", "t1,t2,flow", "--seed", 11)
        seen_while_writing = 1
        while writer.poll() is None:
            seen_while_writing = max(seen_while_writing, lt.count_records(self.out))
            time.sleep(0.05)
        _, err = writer.communicate()
        self.assertEqual(writer.returncode, 0, err)
        table = self.all_out_once_in_order(proc)
        self.assertGreater(len(table), 400)
        # The reading went on while the writer wrote, not only after it.
        self.assertGreater(seen_while_writing, 1)


class ShortBusyTimeout(Live):
    """A writer that commits each record on its own, as fast as it can, and waits at most 200 ms for a lock,
    beside jx-host polling with --interval 0: the reader holds no lock between its calls and its idle polls
    leave the writer room, so the writer writes every record."""

    def test_the_writer_is_never_locked_out(self):
        for journal in ["wal", "delete"]:
            with self.subTest(journal=journal):
                self.use(journal)
                proc = self.follow_first_record(journal, segments=50, interval=0)
                writer = lt.start_sim("--db", self.db, "--journal", journal, "--count", 10000, "--batch", 1,
                                      "--busy-timeout", 200, "--time", 1700000000)
                _, err = writer.communicate(timeout=LIMIT * 5)
                self.assertEqual(writer.returncode, 0, err)
                self.assertEqual(len(self.all_out_once_in_order(proc)), 10001)


class ReplacedDatabase(Live):
    """The writer's database is deleted and made anew, or another file is
    renamed over it, while jx-host follows: the new file's records come from
    that file's own sent_id_table, and the deleted file gets no progress."""

    def keep_old_file(self):
        # Hard links keep the old file (and its WAL) readable once it is gone.
        for suffix in ["", "-wal"]:
            if os.path.exists(self.db + suffix):
                os.link(self.db + suffix, self.path("old.db") + suffix)
        return self.path("old.db")

    def start_on_old_file(self, journal):
        lt.sim("--db", self.db, "--journal", journal, "--count", 5, "--time", 1000)
        old_rows = lt.rows(self.db)
        proc = self.follow(segments=3)
        self.wait_records(5, proc)
        lt.wait_for(lambda: lt.last_sent(self.db, SENDER) == 5, LIMIT, "progress 5 in the old file")
        return proc, old_rows, self.keep_old_file()

    def finish(self, proc, old, old_rows, new_rows, new_progress_from):
        self.wait_records(len(old_rows) + len(new_rows) - new_progress_from, proc)
        self.stop(proc)
        self.assertIn(f"<4> Database '{self.db}' has been replaced; opening it again", self.log_text())
        records, partial = lt.read_output(self.out)
        self.assertFalse(partial)
        self.assertEqual(lt.Matcher(old_rows).ids(records[:len(old_rows)]), [r[0] for r in old_rows])
        self.assertEqual(lt.Matcher(new_rows).ids(records[len(old_rows):]),
                         [r[0] for r in new_rows if r[0] > new_progress_from])
        self.assertEqual(lt.last_sent(self.db, SENDER), new_rows[-1][0])
        self.assertEqual(lt.last_sent(old, SENDER), 5)

    def test_recreated_file_is_read_from_its_start(self):
        proc, old_rows, old = self.start_on_old_file("wal")
        # Ids start at 1 again in the new file, below the old progress.
        lt.sim("--db", self.db, "--recreate", "--count", 4, "--time", 5000)
        self.wait_records(len(old_rows) + 4, proc)
        lt.sim("--db", self.db, "--count", 2, "--time", 6000)
        self.finish(proc, old, old_rows, lt.rows(self.db), 0)

    def test_file_renamed_over_it_goes_on_from_its_own_progress(self):
        proc, old_rows, old = self.start_on_old_file("delete")
        other = self.path("other.db")
        lt.sim("--db", other, "--journal", "delete", "--count", 9, "--time", 7000)
        with sqlite3.connect(other) as c:
            c.execute("CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id VARCHAR(64), "
                      "last_sent_id INT)")
            c.execute("INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES (?, 6)", (SENDER,))
        os.replace(other, self.db)
        self.finish(proc, old, old_rows, lt.rows(self.db), 6)


def main():
    argv, emulator = lt.parse_tool_args(sys.argv[1:])
    p = argparse.ArgumentParser()
    p.add_argument("--jx-host", required=True)
    p.add_argument("--sim", required=True)
    p.add_argument("--plugin", required=True)
    p.add_argument("tests", nargs="*")
    a = p.parse_args(argv)
    lt.set_tools(a.jx_host, a.sim, a.plugin, emulator)
    unittest.main(argv=[sys.argv[0], "-v"] + a.tests)


if __name__ == "__main__":
    main()
