#!/usr/bin/env python3
"""Crash and restart soak: opcua-sim writes all along while jx-host follows
the database into a file and is killed with SIGKILL at random moments, then
started again; a last run drains what is left.

Usage: soak.py --jx-host PATH --sim PATH --plugin PATH [--rounds K] [--seconds S]
               [--seed N] [--journal wal|delete] [...] [-- EMULATOR...]

Each run writes its own output file. Afterwards every record written must be
in some run's output (matched to its row by timestamp, with its content),
each run's output must ascend, and a restarted run may repeat at most one
blob (opcua_segments records) of what the runs before it delivered: the
blob whose delivery was made durable just before the kill, whose progress
was not yet stored. The kill moments come from --seed.

With --mqtt the runs deliver to a mosquitto broker of the soak's own on
127.0.0.1 instead, which is also stopped and started again during some runs;
a subscriber's messages are compared with the database the same way: nothing
lost, and besides the blob of each kill at most two blobs for each broker
restart come again (the one jx-host had in flight, the one the broker had
in flight to the subscriber).
"""
import os
import random
import re
import signal
import sys
import time

from jxtest import live_tools as lt
from jxtest import mqtt_tools as mt

SENDER = "soak"


class Soak:
    def __init__(self, a, work):
        self.a = a
        self.work = work
        self.db = os.path.join(work, "opcua.db")
        self.rng = random.Random(a.seed)
        self.outputs = []  # one file per run, the final drain last
        self.broker = self.subscriber = None
        self.broker_restarts = 0
        if a.mqtt:
            self.broker = mt.Broker(work).start()
            self.subscriber = mt.Subscriber(self.broker, self.path("subscriber.txt")).start()

    def close(self):
        if self.subscriber:
            self.subscriber.stop()
        if self.broker:
            self.broker.stop()

    def path(self, name):
        return os.path.join(self.work, name)

    def host_args(self, out, follow):
        extra = ["--follow", "--interval", self.a.interval] if follow else []
        if self.broker:
            out = f"mqtt://127.0.0.1:{self.broker.port}/jx/{SENDER}"
            extra += ["--max-failures", 0, "--mqtt-timeout", 2000]
        return lt.jx_host_args(self.db, out, SENDER, self.a.segments, "--log-level", 4, *extra)

    def run(self):
        a = self.a
        start = time.monotonic()
        lt.sim("--db", self.db, "--journal", a.journal, "--count", 0)
        writer = lt.start_sim("--db", self.db, "--journal", a.journal, "--rate", a.rate, "--time", 1_000_000,
                              "--size", "0-64", "--names", "temp,pressure,flow", "--seed", a.seed)
        rounds = 0
        try:
            while rounds < a.rounds and time.monotonic() - start < a.seconds:
                self.crash_round(rounds)
                rounds += 1
        finally:
            code = lt.stop(writer)
            written, err = writer.communicate()
        if code != 0:
            raise AssertionError(f"opcua-sim: exit {code}: {err}")
        m = re.search(r"wrote (\d+) records", written)
        inserted = int(m.group(1)) if m else 0

        out = self.path("final.jsonl")
        self.outputs.append(out)
        log = self.path("final.log")
        drain = lt.start_jx_host(self.host_args(out, follow=False), log)
        if drain.wait(timeout=a.seconds + 600) != 0:
            raise AssertionError("the final drain failed: " + open(log, errors="replace").read())
        return rounds, inserted, time.monotonic() - start

    def crash_round(self, n):
        out = self.path(f"run{n:04d}.jsonl")
        log = self.path(f"run{n:04d}.log")
        self.outputs.append(out)
        proc = lt.start_jx_host(self.host_args(out, follow=True), log)
        # A random moment: during start-up and set-up, between deliveries,
        # while writing or syncing a line, or while progress is stored.
        alive = self.rng.uniform(0, self.a.max_alive)
        if self.broker and self.rng.random() < 0.3:
            # The broker goes away and comes back while the run delivers.
            before = self.rng.uniform(0, alive)
            time.sleep(before)
            self.broker.stop()
            self.broker.start()
            self.broker_restarts += 1
            alive = max(alive - before, 0)
        time.sleep(alive)
        if proc.poll() is not None:
            raise AssertionError(f"run {n} ended by itself (exit {proc.returncode}): " +
                                 open(log, errors="replace").read())
        proc.send_signal(signal.SIGKILL)
        proc.wait()

    def check(self, rounds, inserted):
        a = self.a
        table = lt.rows(self.db)
        match = lt.Matcher(table)
        if len(table) != inserted:
            raise AssertionError(f"opcua-sim says {inserted} records, the table holds {len(table)}")
        if self.broker:
            return self.check_subscriber(table, match, rounds)
        seen = set()
        highest = 0  # the highest id delivered by the runs so far
        delivered = duplicates = worst_overlap = partial_lines = 0
        for path in self.outputs:
            records, partial = lt.read_output(path)
            partial_lines += partial
            ids = match.ids(records)
            if any(b <= x for x, b in zip(ids, ids[1:])):
                raise AssertionError(f"{os.path.basename(path)}: ids do not ascend")
            # What a run repeats of earlier runs is the one blob the kill
            # left unconfirmed.
            overlap = sum(1 for i in ids if i <= highest)
            if overlap > a.segments:
                raise AssertionError(f"{os.path.basename(path)} repeats {overlap} records, more than a blob")
            worst_overlap = max(worst_overlap, overlap)
            duplicates += sum(1 for i in ids if i in seen)
            seen.update(ids)
            delivered += len(ids)
            highest = max([highest] + ids)
        missing = [r[0] for r in table if r[0] not in seen]
        if missing:
            raise AssertionError(f"{len(missing)} records never delivered, the first ids {missing[:10]}")
        if duplicates > rounds * a.segments:
            raise AssertionError(f"{duplicates} duplicates, more than {rounds} x {a.segments}")
        if table and lt.last_sent(self.db, SENDER) != table[-1][0]:
            raise AssertionError("the stored progress is not the last record")
        return {"records": len(table), "delivered": delivered, "duplicates": duplicates,
                "worst_overlap": worst_overlap, "partial_lines": partial_lines,
                "runs_with_output": sum(1 for p in self.outputs[:-1] if lt.read_output(p)[0])}

    def check_subscriber(self, table, match, rounds):
        """The broker's side: every record reached the subscriber, first in
        id order, and the repeats stay within the bound."""
        a = self.a
        self.subscriber.mark()
        records, _ = self.subscriber.records(f"jx/{SENDER}")
        ids = match.ids(records)
        first = list(dict.fromkeys(ids))
        missing = sorted(set(r[0] for r in table) - set(first))
        if missing:
            raise AssertionError(f"{len(missing)} records never reached the subscriber, the first ids {missing[:10]}")
        if first != sorted(first):
            raise AssertionError("the subscriber received records out of order")
        duplicates = len(ids) - len(first)
        bound = (rounds + 2 * self.broker_restarts) * a.segments
        if duplicates > bound:
            raise AssertionError(f"{duplicates} duplicates, more than ({rounds} + 2 x {self.broker_restarts}) x "
                                 f"{a.segments}")
        if table and lt.last_sent(self.db, SENDER) != table[-1][0]:
            raise AssertionError("the stored progress is not the last record")
        return {"records": len(table), "delivered": len(ids), "duplicates": duplicates, "bound": bound}


def main():
    p, argv, emulator = lt.tools_parser(sys.argv[1:], __doc__.split("\n\n")[0])
    p.add_argument("--rounds", type=int, default=12, help="kills and restarts (default 12)")
    p.add_argument("--seconds", type=float, default=15, help="no new round after this many seconds (default 15)")
    p.add_argument("--seed", type=int, default=1, help="kill moments and the writer's records (default 1)")
    p.add_argument("--journal", default="wal", choices=["wal", "delete"])
    p.add_argument("--rate", type=int, default=400, help="records the writer inserts a second (default 400)")
    p.add_argument("--segments", type=int, default=16, help="opcua_segments (default 16)")
    p.add_argument("--interval", type=int, default=10, help="jx-host poll interval in ms (default 10)")
    p.add_argument("--max-alive", type=float, default=0.6, help="a run is killed within this many seconds (default 0.6)")
    p.add_argument("--keep", metavar="DIR", help="work in DIR and keep it, instead of a temporary folder")
    p.add_argument("--mqtt", action="store_true", help="deliver to a mosquitto broker, restarted now and then")
    a = p.parse_args(argv)
    lt.set_tools(a.jx_host, a.sim, a.plugin, emulator)
    why = mt.unavailable(lt.command("jx-host"), a.plugin) if a.mqtt else None
    if why:
        print("soak: MQTT round skipped: " + why)
        return 0

    tmp = None
    if a.keep:
        os.makedirs(a.keep, exist_ok=True)
        work = a.keep
    else:
        tmp = lt.work_dir("jx-soak-")
        work = tmp.name
    soak = None
    try:
        soak = Soak(a, work)
        rounds, inserted, seconds = soak.run()
        figures = soak.check(rounds, inserted)
    except AssertionError as e:
        print(f"soak: FAILED (seed {a.seed}, journal {a.journal}): {e}", file=sys.stderr)
        if tmp:
            print("soak: run again with --keep DIR to look at the files", file=sys.stderr)
        return 1
    finally:
        if soak:
            soak.close()
        if tmp:
            tmp.cleanup()
    if a.mqtt:
        print(f"soak: seed {a.seed}, journal {a.journal}, MQTT: {rounds} kill -9 rounds and "
              f"{soak.broker_restarts} broker restarts survived in {seconds:.1f} s; {figures['records']} records "
              f"written, all reached the subscriber; {figures['delivered']} received in all, "
              f"{figures['duplicates']} duplicates (bound {figures['bound']}); 0 lost")
        return 0
    print(f"soak: seed {a.seed}, journal {a.journal}: {rounds} kill -9 rounds survived in {seconds:.1f} s "
          f"({figures['runs_with_output']} of them had delivered); {figures['records']} records written, "
          f"all delivered; {figures['delivered']} delivered in all, {figures['duplicates']} duplicates "
          f"(bound {rounds} x {a.segments} = {rounds * a.segments}, at most {figures['worst_overlap']} "
          f"after one restart); {figures['partial_lines']} part-written lines; 0 lost")
    return 0


if __name__ == "__main__":
    sys.exit(main())
