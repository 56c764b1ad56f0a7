#!/usr/bin/env python3
"""jx-host delivering to a real MQTT broker (mosquitto) on 127.0.0.1.

Usage: mqtt_test.py --jx-host PATH --sim PATH --plugin PATH [TEST...] [-- EMULATOR...]

Exits 77 with one line when mosquitto or its clients cannot be found, or
when jx-host was built without MQTT support.
"""
import json
import os
import re
import sqlite3
import subprocess
import sys
import unittest

from jxtest import live_tools as lt
from jxtest import mqtt_tools as mt

LIMIT = int(os.environ.get("JX_LIVE_LIMIT", "120"))  # seconds any one wait may take
SKIP_CODE = 77
SECRET = "s3cr3t-pw"


class MqttCase(unittest.TestCase):
    def setUp(self):
        self.tmp = lt.work_dir("jx-mqtt-")
        self.addCleanup(self.tmp.cleanup)
        self.dir = self.tmp.name
        self.db = self.path("opcua.db")
        self.log = self.path("jx-host.log")

    def path(self, name):
        return os.path.join(self.dir, name)

    def broker(self, extra=()):
        b = mt.Broker(self.dir, extra, LIMIT).start()
        self.addCleanup(b.stop)
        return b

    def subscriber(self, broker, options=()):
        s = mt.Subscriber(broker, self.path("sub.txt"), options=options).start()
        self.addCleanup(s.stop)
        return s

    def url(self, broker, topic="jx/{sender}", scheme="mqtt", user="", query=""):
        return f"{scheme}://{user}127.0.0.1:{broker.port}/{topic}{query}"

    def args(self, url, sender, segments, *extra):
        return lt.jx_host_args(self.db, url, sender, segments, "--no-progress", *extra)

    def run_host(self, args, env=None):
        r = subprocess.run(lt.command("jx-host", *args), capture_output=True, text=True, timeout=LIMIT * 5,
                           env=env)
        self.assertNotIn(SECRET, r.stdout + r.stderr)
        return r

    def start_host(self, args):
        proc = lt.start_jx_host(args, self.log)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def host_log(self):
        with open(self.log) as f:
            return f.read()

    def write(self, count, start=1_600_000_000, size="0-48"):
        """count records more, their timestamps from start on; the table."""
        lt.sim("--db", self.db, "--count", count, "--time", start, "--size", size)
        return lt.rows(self.db)

    def progress(self, sender):
        """The sender's stored progress; 0 when it has none yet."""
        try:
            return lt.last_sent(self.db, sender) or 0
        except sqlite3.OperationalError:  # no sent_id_table yet
            return 0

    def assert_arrived(self, sub, topic, table, repeated_records=0):
        """Every row of table arrived on topic, first in id order; at most
        repeated_records records came again."""
        records, _ = sub.records(topic)
        ids = lt.Matcher(table).ids(records)
        first = list(dict.fromkeys(ids))
        self.assertEqual(first, [r[0] for r in table], f"{topic}: records missing or out of order")
        self.assertLessEqual(len(ids) - len(first), repeated_records, f"{topic}: too many records came again")
        return len(ids) - len(first)


class Delivery(MqttCase):
    def test_every_record_once_per_sender_topic_in_order(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        table = self.write(300)
        for qos in ("", "?qos=0", "?qos=1", "?qos=2"):
            with self.subTest(qos=qos):
                config = {"senders": [{"id": f"a{qos[-1:]}", "options": {"opcua_db": self.db, "opcua_segments": 7}},
                                      {"id": f"b{qos[-1:]}", "options": {"opcua_db": self.db, "opcua_segments": 50}}]}
                with open(self.path("senders.json"), "w") as f:
                    json.dump(config, f)
                r = self.run_host(["run", "--plugin", lt.TOOLS["plugin"], "--config", self.path("senders.json"),
                                   "--output", self.url(broker, query=qos), "--no-progress", "--summary"])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(re.findall(r"300 records in (43|6) deliveries, 0 failed", r.stderr)), 2, r.stderr)
                sub.mark()
                for s in config["senders"]:
                    self.assertEqual(self.assert_arrived(sub, "jx/" + s["id"], table), 0)

    def test_a_message_the_broker_refuses_is_a_failed_delivery(self):
        # The broker takes no message larger than 1000 bytes: the batch is
        # refused, its records stay for the next run.
        broker = self.broker(["max_packet_size 1000"])
        self.write(20, size="40-48")
        r = self.run_host(self.args(self.url(broker), "big", 20, "--max-failures", 2, "--interval", 0))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"delivery failed: broker 127\.0\.0\.1:\d+: ")
        self.assertEqual(self.progress("big"), 0)


class BrokerRestart(MqttCase):
    def test_broker_stopped_in_a_drain(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        # One record a message, many messages: the drain lasts long enough
        # to be cut twice.
        table = self.write(20000)
        proc = self.start_host(self.args(self.url(broker), "drain", 1, "--max-failures", 0, "--interval", 20))
        stops = 0
        for _ in range(2):
            seen = len(sub.lines())
            lt.wait_for(lambda: len(sub.lines()) > seen or proc.poll() is not None, LIMIT, "deliveries")
            if proc.poll() is not None:
                break
            failed = self.host_log().count("delivery failed")
            broker.stop()
            stops += 1
            lt.wait_for(lambda: self.host_log().count("delivery failed") > failed, LIMIT, "a failed delivery")
            broker.start()
        self.assertEqual(proc.wait(timeout=LIMIT * 5), 0, self.host_log())
        self.assertGreater(stops, 0, "the drain ended before the broker was stopped")
        sub.mark()
        # Per stop: the message jx-host had in flight, and the one the broker
        # had in flight to the subscriber.
        self.assert_arrived(sub, "jx/drain", table, repeated_records=stops * 2)

    def test_broker_restarted_under_a_follow_run_with_a_live_writer(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        self.write(1)
        proc = self.start_host(self.args(self.url(broker), "follow", 8, "--follow", "--interval", 10))
        writer = lt.start_sim("--db", self.db, "--rate", 300, "--duration", 0, "--time", 1_700_000_000,
                              "--size", "0-48")
        self.addCleanup(lambda: writer.poll() is None and writer.kill())
        for _ in range(2):
            seen = len(sub.lines())
            lt.wait_for(lambda: len(sub.lines()) > seen + 10, LIMIT, "deliveries")
            # Counted before the stop: a follow run shows a failure once.
            failed = self.host_log().count("delivery failed")
            broker.stop()
            lt.wait_for(lambda: self.host_log().count("delivery failed") > failed, LIMIT, "a failed delivery")
            broker.start()
        self.assertEqual(lt.stop(writer), 0)
        table = lt.rows(self.db)
        lt.wait_for(lambda: lt.last_sent(self.db, "follow") == table[-1][0], LIMIT, "the last record delivered")
        self.assertEqual(lt.stop(proc), 0, self.host_log())
        sub.mark()
        self.assert_arrived(sub, "jx/follow", table, repeated_records=2 * 2 * 8)


    def test_an_idle_connection_the_broker_closed_is_replaced_without_a_failure(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        self.write(3)
        proc = self.start_host(self.args(self.url(broker), "idle", 10, "--follow", "--interval", 10))
        lt.wait_for(lambda: self.progress("idle") == 3, LIMIT, "the first records delivered")
        broker.stop()
        broker.start()
        table = self.write(3, start=1_600_003_000)
        lt.wait_for(lambda: self.progress("idle") == 6, LIMIT, "the new records delivered")
        self.assertEqual(lt.stop(proc), 0, self.host_log())
        self.assertNotIn("delivery failed", self.host_log())
        sub.mark()
        self.assert_arrived(sub, "jx/idle", table)


class Password(MqttCase):
    def test_right_wrong_and_missing_password(self):
        passwords = self.path("passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "jx", SECRET], check=True, timeout=LIMIT)
        broker = self.broker([f"password_file {passwords}", "allow_anonymous false"])
        with open(self.path("right"), "w") as f:
            f.write(SECRET + "\n")
        with open(self.path("wrong"), "w") as f:
            f.write("not-it\n")
        table = self.write(30)
        url = self.url(broker, user="jx@")
        env_right = dict(os.environ, JX_MQTT_PASSWORD=SECRET)
        env_wrong = dict(os.environ, JX_MQTT_PASSWORD="not-it")
        env_none = {k: v for k, v in os.environ.items() if k != "JX_MQTT_PASSWORD"}
        cases = [
            # sender, URL, extra flags, environment, exit, expected text
            ("env", url, [], env_right, 0, None),
            ("file", url, ["--mqtt-password-file", self.path("right")], env_wrong, 0, None),
            ("wrong-env", url, [], env_wrong, 1, r"refused the connection: (Bad user name or password|Not authori)"),
            ("wrong-file", url, ["--mqtt-password-file", self.path("wrong")], env_none, 1, r"refused the connection"),
            ("missing", url, [], env_none, 2, r"^jx-host: output '[^']+': user 'jx' without a password: set "
                                              r"JX_MQTT_PASSWORD or name a file with --mqtt-password-file\n$"),
            ("no-file", url, ["--mqtt-password-file", self.path("nope")], env_none, 2, r"No such file"),
            ("folder", url, ["--mqtt-password-file", self.dir], env_none, 2, r"--mqtt-password-file '[^']+': is a folder"),
            ("anonymous", self.url(broker), [], env_none, 1, r"refused the connection: Not authori"),
            ("in-url", self.url(broker, user=f"jx:{SECRET}@"), [], env_none, 2,
             r"^jx-host: output 'mqtt://jx:\*\*\*@[^']+': a password does not belong in the URL"),
        ]
        for sender, u, extra, env, code, text in cases:
            with self.subTest(sender=sender):
                r = self.run_host(self.args(u, sender, 10, "--max-failures", 1, *extra), env=env)
                self.assertEqual(r.returncode, code, r.stderr)
                if text:
                    self.assertRegex(r.stderr, re.compile(text, re.M))
                self.assertEqual(self.progress(sender), table[-1][0] if code == 0 else 0)
                c = self.run_host(self.args(u, sender, 10, "--check", "--connect", *extra), env=env)
                self.assertEqual(c.returncode, 0 if code == 0 else 2, c.stderr)


    def test_a_follow_run_that_never_gets_through_shows_it_once_and_exits_1(self):
        passwords = self.path("passwd")
        subprocess.run(["mosquitto_passwd", "-c", "-b", passwords, "jx", SECRET], check=True, timeout=LIMIT)
        broker = self.broker([f"password_file {passwords}", "allow_anonymous false"])
        self.write(5)
        with open(self.path("wrong"), "w") as f:
            f.write("not-it\n")
        proc = self.start_host(self.args(self.url(broker, user="jx@"), "refused", 10, "--follow", "--interval", 10,
                                         "--mqtt-password-file", self.path("wrong")))
        # The broker logs each refused attempt: several, before the stop.
        lt.wait_for(lambda: broker.log_text().count("not authorised") >= 3, LIMIT, "three refused connections")
        self.assertEqual(lt.stop(proc), 1, self.host_log())
        log = self.host_log()
        self.assertEqual(log.count("delivery failed"), 1, log)
        self.assertIn("refused the connection: Not authorized (output 'mqtt://jx@127.0.0.1:", log)
        self.assertRegex(log, r"no delivery got through to 'mqtt://jx@127\.0\.0\.1:\d+/jx/refused' in this run "
                              r"\(\d+ failed\)")
        self.assertEqual(self.progress("refused"), 0)


class Tls(MqttCase):
    def make_ca(self, name):
        key, cert = self.path(name + ".key"), self.path(name + ".pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                        f"/CN={name}", "-keyout", key, "-out", cert], check=True, capture_output=True, timeout=LIMIT)
        return key, cert

    def test_certificate_of_the_test_and_a_wrong_ca(self):
        ca_key, ca = self.make_ca("ca")
        _, other_ca = self.make_ca("other-ca")
        key, csr, cert = self.path("server.key"), self.path("server.csr"), self.path("server.pem")
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", key,
                        "-out", csr], check=True, capture_output=True, timeout=LIMIT)
        with open(self.path("san.ext"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-days", "2", "-extfile", self.path("san.ext"), "-out", cert],
                       check=True, capture_output=True, timeout=LIMIT)
        broker = self.broker([f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"])
        sub = self.subscriber(broker, options=["--cafile", ca])
        table = self.write(40)
        url = self.url(broker, scheme="mqtts")
        cases = [
            # sender, flags, exit, expected text
            ("right-ca", ["--mqtt-ca", ca], 0, None),
            ("wrong-ca", ["--mqtt-ca", other_ca], 1, r"delivery failed: broker 127\.0\.0\.1:\d+: .*certificate verify failed"),
            ("system-ca", [], 1, r"delivery failed: broker 127\.0\.0\.1:\d+: "),
            ("no-ca-file", ["--mqtt-ca", self.path("nope.pem")], 2, r"CA file '[^']*nope\.pem': No such file"),
            ("cert-no-key", ["--mqtt-ca", ca, "--mqtt-cert", cert], 2, r"--mqtt-cert without --mqtt-key"),
        ]
        for sender, extra, code, text in cases:
            with self.subTest(sender=sender):
                r = self.run_host(self.args(url, sender, 10, "--max-failures", 1, *extra))
                self.assertEqual(r.returncode, code, r.stderr)
                if text:
                    self.assertRegex(r.stderr, text)
                self.assertEqual(self.progress(sender), table[-1][0] if code == 0 else 0)
                c = self.run_host(self.args(url, sender, 10, "--check", "--connect", *extra))
                self.assertEqual(c.returncode, 0 if code == 0 else 2, c.stderr)
        sub.mark()
        self.assert_arrived(sub, "jx/right-ca", table)
        self.assertEqual(sub.records("jx/wrong-ca")[0], [])


class Paused(MqttCase):
    def test_a_broker_that_never_acknowledges_times_out_and_loses_nothing(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        self.write(10)
        proc = self.start_host(self.args(self.url(broker), "paused", 4, "--follow", "--interval", 10,
                                         "--mqtt-timeout", 300))
        lt.wait_for(lambda: self.progress("paused") == 10, LIMIT, "the first records delivered")
        broker.pause()
        table = self.write(10, start=1_600_001_000)
        lt.wait_for(lambda: "no acknowledgement from the broker within 300 ms" in self.host_log(), LIMIT,
                    "the acknowledgement to time out")
        lt.wait_for(lambda: "no answer to connecting within 300 ms" in self.host_log(), LIMIT,
                    "a connection attempt to time out")
        self.assertEqual(self.progress("paused"), 10)
        broker.resume()
        lt.wait_for(lambda: self.progress("paused") == 20, LIMIT, "the rest delivered")
        self.assertEqual(lt.stop(proc), 0, self.host_log())
        sub.mark()
        # The message whose acknowledgement timed out reaches the broker
        # once it runs again, and comes again from jx-host.
        self.assert_arrived(sub, "jx/paused", table, repeated_records=2 * 4)

    def test_a_stop_while_the_broker_is_paused_ends_within_the_grace(self):
        broker = self.broker()
        self.write(10)
        cases = [
            # mode, what jx-host waits for when the stop comes, exit, the line then
            ("drain", "connecting", 143, "stopped while connecting"),
            ("follow", "the acknowledgement", 0, "stopped before the broker acknowledged the message"),
        ]
        for mode, waiting, code, line in cases:
            with self.subTest(mode=mode):
                try:
                    self.stop_while_paused(broker, mode, waiting, code, line)
                finally:
                    broker.resume()

    def stop_while_paused(self, broker, mode, waiting, code, line):
        sender = "stopped-" + mode
        extra = ["--follow", "--interval", 10] if mode == "follow" else []
        if mode == "drain":
            broker.pause()
        proc = self.start_host(self.args(self.url(broker), sender, 4, "--mqtt-timeout", 600000, *extra))
        before = 0
        if mode == "follow":
            lt.wait_for(lambda: self.progress(sender) == 10, LIMIT, "the first records delivered")
            before = 10
            broker.pause()
            self.write(5, start=1_600_002_000)
        lt.wait_for(lambda: broker.unread_bytes() > 0, LIMIT, f"jx-host waiting for {waiting}")
        self.assertEqual(lt.stop(proc, timeout=LIMIT), code, self.host_log())
        self.assertEqual(self.progress(sender), before)
        self.assertRegex(self.host_log(), rf"delivery abandoned: broker 127\.0\.0\.1:\d+: {line}; it does not "
                                          r"count, its records come again")


class Check(MqttCase):
    def test_check_names_what_is_missing(self):
        broker = self.broker()
        self.write(3)
        closed = mt.free_port()
        env_none = {k: v for k, v in os.environ.items() if k != "JX_MQTT_PASSWORD"}
        cases = [
            # URL, flags, exit, expected text on stderr or stdout
            (self.url(broker), ["--connect"], 0, r"configuration is valid"),
            (self.url(broker), [], 0, r"configuration is valid"),
            (f"mqtt://127.0.0.1:{closed}/jx/t", [], 0, r"configuration is valid"),
            (f"mqtt://127.0.0.1:{closed}/jx/t", ["--connect"], 2,
             rf"output 'mqtt://127\.0\.0\.1:{closed}/jx/t': broker 127\.0\.0\.1:{closed}: .*Connection refused"),
            (f"mqtts://127.0.0.1:{closed}/jx/t", ["--mqtt-ca", self.path("none.pem")], 2,
             r"CA file '[^']*none\.pem': No such file"),
            (f"mqtt://jx@127.0.0.1:{closed}/jx/t", [], 2, r"user 'jx' without a password"),
            (f"mqtt://127.0.0.1:{closed}/jx/t", ["--mqtt-password-file", self.path("x")], 0,
             r"configuration is valid"),
            (f"mqtt://127.0.0.1:{closed}", [], 2, r"no topic"),
            (f"mqtt://127.0.0.1:{closed}/jx/#", [], 2, r"holds a wildcard"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?qos=5", [], 2, r"it accepts qos=0, qos=1 or qos=2"),
            (f"mqtt://127.0.0.1:99999/jx/t", [], 2, r"the port must be a number from 1 to 65535"),
        ]
        for url, extra, code, text in cases:
            with self.subTest(url=url, extra=extra):
                r = self.run_host(self.args(url, "check", 10, "--check", *extra), env=env_none)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertRegex(r.stdout + r.stderr, text)
                self.assertEqual(len([line for line in r.stderr.splitlines() if "output" in line]),
                                 0 if code == 0 else 1, r.stderr)
        r = self.run_host(self.args(self.url(broker), "check", 10, "--connect"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr, r"--connect requires --check")

    def test_sender_in_the_topic(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        table = self.write(5)
        for sender, topic in (("plain", "jx/plain"), ("a/b", "jx/a/b"), ("50%?x", "jx/50%?x")):
            with self.subTest(sender=sender):
                r = self.run_host(self.args(self.url(broker, topic="jx/{sender}"), sender, 10))
                self.assertEqual(r.returncode, 0, r.stderr)
                sub.mark()
                self.assert_arrived(sub, topic, table)
        r = self.run_host(self.args(self.url(broker), "a+b", 10))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn("holds a wildcard", r.stderr)


def main():
    p, argv, emulator = lt.tools_parser(sys.argv[1:], __doc__.split("\n\n")[0])
    a, rest = p.parse_known_args(argv)
    lt.set_tools(a.jx_host, a.sim, a.plugin, emulator)
    why = mt.unavailable(lt.command("jx-host"), a.plugin)
    if why:
        print("skipped: " + why)
        return SKIP_CODE
    prog = unittest.main(argv=[sys.argv[0], *rest], exit=False, verbosity=2)
    return 0 if prog.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
