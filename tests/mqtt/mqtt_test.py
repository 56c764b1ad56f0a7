#!/usr/bin/env python3
"""jx-host delivering to a real MQTT broker (mosquitto) on 127.0.0.1.

Usage: mqtt_test.py --jx-host PATH --sim PATH --plugin PATH [TEST...] [-- EMULATOR...]

Exits 77 with one line when mosquitto or its clients cannot be found, or
when jx-host was built without MQTT support.
"""
import json
import os
import re
import shutil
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
        self.brokers = []

    def path(self, name):
        return os.path.join(self.dir, name)

    def broker(self, extra=(), folder=None):
        """mosquitto with its files in folder (default: the test's)."""
        if folder:
            os.makedirs(folder, exist_ok=True)
        b = mt.Broker(folder or self.dir, extra, LIMIT).start()
        self.addCleanup(b.stop)
        self.brokers.append(b)
        return b

    def fake_broker(self, on_connect, upstream=None, answer=("puback", 0)):
        f = mt.FakeBroker(on_connect, upstream.port if upstream else None, answer)
        self.addCleanup(f.stop)
        return f

    def subscriber(self, broker, options=()):
        s = mt.Subscriber(broker, self.path("sub.txt"), options=options).start()
        self.addCleanup(s.stop)
        return s

    def url(self, broker, topic="jx/{sender}", scheme="mqtt", user="", query=""):
        return f"{scheme}://{user}127.0.0.1:{broker.port}/{topic}{query}"

    def args(self, url, sender, segments, *extra):
        return lt.jx_host_args(self.db, url, sender, segments, "--no-progress", *extra)

    def run_host(self, args, env=None):
        r = subprocess.run(lt.command("jx-host", *args), capture_output=True, text=True, errors="replace",
                           timeout=LIMIT * 5, env=env)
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

    def delivered_across(self, url, sender, event, *extra):
        """A follow run that delivers 3 records, then after event() 3 more,
        without a failed delivery between; they arrive, and so does every
        record."""
        sub = self.subscriber(self.brokers[0])
        self.write(3)
        proc = self.start_host(self.args(url, sender, 10, "--follow", "--interval", 10, *extra))
        lt.wait_for(lambda: self.progress(sender) == 3, LIMIT, "the first records delivered")
        event()
        table = self.write(3, start=1_600_003_000)
        lt.wait_for(lambda: self.progress(sender) == 6, LIMIT, "the new records delivered")
        self.assertEqual(lt.stop(proc), 0, self.host_log())
        self.assertNotIn("delivery failed", self.host_log())
        sub.mark()
        self.assert_arrived(sub, "jx/" + sender, table)

    def stored_senders(self):
        """How many senders have stored progress."""
        try:
            with sqlite3.connect(f"file:{self.db}?mode=ro", uri=True) as c:
                return c.execute("SELECT count(*) FROM sent_id_table").fetchone()[0]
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
        # The line says that it is this message, its size, the broker's
        # bound and what makes messages smaller.
        self.assertRegex(r.stderr, r"the broker does not take this message \(\d{4} bytes to topic 'jx/big'\): it takes "
                                   r"packets of at most 1000 bytes \(its maximum packet size\); a refusal of the "
                                   r"message, not a lost connection: .*; fewer records a message make it smaller "
                                   r"\(a lower opcua_segments\)")

    def test_a_refused_message_says_so_and_what_would_pass(self):
        # A broker of the test's own answers each PUBLISH as the case says.
        self.write(5)
        cases = [
            # answer, exit of a drain, expected text
            (("puback", 0x95), r"the broker refused this message \(\d+ bytes to topic 'jx/refused'\): Packet too "
                               r"large; a refusal of the message, not a lost connection: it comes again at each try "
                               r"and is refused until the broker's settings change; fewer records a message make "
                               r"it smaller \(a lower opcua_segments\)\n"),
            (("puback", 0x90), r"the broker refused this message \(\d+ bytes to topic 'jx/refused'\): Topic Name "
                               r"invalid; a refusal of the message, not a lost connection: [^;]*\n"),
            (("disconnect", 0x95), r"the broker closed the connection over this message \(\d+ bytes to topic "
                                   r"'jx/refused'\): Packet too large; a refusal of the message, .*opcua_segments"),
            (("disconnect", 0x8B), r"delivery failed: broker 127\.0\.0\.1:\d+: the broker closed the connection: "
                                   r"Server shutting down\n"),
        ]
        for answer, text in cases:
            with self.subTest(answer=answer):
                fake = self.fake_broker({mt.V5: "serve"}, answer=answer)
                url = f"mqtt://127.0.0.1:{fake.port}/jx/refused"
                r = self.run_host(self.args(url, "refused", 10, "--max-failures", 2, "--interval", 0))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, text)
                self.assertEqual(fake.publishes, 2)
                self.assertEqual(self.progress("refused"), 0)

    def test_a_follow_run_keeps_offering_a_refused_message(self):
        # The broker's settings may change: the message is offered at each
        # try, the line shows once.
        self.write(5)
        fake = self.fake_broker({mt.V5: "serve"}, answer=("puback", 0x87))
        proc = self.start_host(self.args(f"mqtt://127.0.0.1:{fake.port}/jx/acl", "acl", 10, "--follow",
                                         "--interval", 10))
        lt.wait_for(lambda: fake.publishes >= 3, LIMIT, "three offers of the message")
        self.assertEqual(lt.stop(proc), 1, self.host_log())
        log = self.host_log()
        self.assertEqual(log.count("delivery failed"), 1, log)
        self.assertRegex(log, r"the broker refused this message \(\d+ bytes to topic 'jx/acl'\): Not authorized; a "
                              r"refusal of the message, not a lost connection")
        # One connection: a refused message leaves nothing in flight.
        self.assertEqual(fake.connects, [mt.V5])
        self.assertEqual(self.progress("acl"), 0)


class Protocol(MqttCase):
    """A broker that takes only MQTT 3.1.1: mosquitto behind a front that
    refuses MQTT 5 as such brokers do."""

    def test_a_broker_that_refuses_mqtt_5(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        table = self.write(30)
        cases = [
            # sender, how the front refuses MQTT 5, query, exit, CONNECTs the front sees, the line
            ("refusing", "refuse", "", 0, [mt.V5, mt.V311],
             r"<1> jx-host: sender 'refusing': broker 127\.0\.0\.1:\d+: the broker refused MQTT 5: Unsupported "
             r"Protocol Version; connected with MQTT 3\.1\.1 instead, for the rest of this run"),
            ("closing", "close", "", 0, [mt.V5, mt.V311],
             r"<1> jx-host: sender 'closing': broker 127\.0\.0\.1:\d+: the broker closed the connection before "
             r"answering the CONNECT; connected with MQTT 3\.1\.1 instead"),
            ("asked", "refuse", "?protocol=3.1.1", 0, [mt.V311], None),
            ("strict", "refuse", "?protocol=5", 1, [mt.V5],
             r"delivery failed: broker 127\.0\.0\.1:\d+: the broker refused MQTT 5: Unsupported Protocol Version; it "
             r"may take only MQTT 3\.1\.1: write \?protocol=3\.1\.1"),
        ]
        for sender, how, query, code, connects, text in cases:
            with self.subTest(sender=sender):
                front = self.fake_broker({mt.V5: how}, upstream=broker)
                url = f"mqtt://127.0.0.1:{front.port}/jx/{sender}{query}"
                r = self.run_host(self.args(url, sender, 10, "--max-failures", 1))
                self.assertEqual(r.returncode, code, r.stderr)
                # Three deliveries, the protocol chosen once.
                self.assertEqual(front.connects, connects)
                if text:
                    self.assertEqual(len(re.findall(text, r.stderr)), 1, r.stderr)
                self.assertEqual(self.progress(sender), table[-1][0] if code == 0 else 0)
                c = self.run_host(self.args(url, sender, 10, "--check", "--connect"))
                self.assertEqual(c.returncode, 0 if code == 0 else 2, c.stderr)
        sub.mark()
        for sender in ("refusing", "closing", "asked"):
            self.assert_arrived(sub, "jx/" + sender, table)

    def test_a_follow_run_keeps_3_1_1_after_the_connection_is_replaced(self):
        front = self.fake_broker({mt.V5: "refuse"}, upstream=self.broker())
        self.delivered_across(f"mqtt://127.0.0.1:{front.port}/jx/kept", "kept", front.drop)
        self.assertEqual(front.connects, [mt.V5, mt.V311, mt.V311])
        self.assertEqual(self.host_log().count("connected with MQTT 3.1.1"), 1, self.host_log())

    def test_a_message_refused_at_3_1_1_says_what_the_closed_connection_may_mean(self):
        # mosquitto closes the connection of a 3.1.1 client whose packet is
        # larger than it takes: 3.1.1 has no other way to say no.
        broker = self.broker(["max_packet_size 1000"])
        self.write(20, size="40-48")
        r = self.run_host(self.args(self.url(broker, query="?protocol=3.1.1"), "big", 20, "--max-failures", 2,
                                    "--interval", 0))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"the broker closed the connection before acknowledging the message \(\d{4} bytes "
                                   r"to topic 'jx/big'\); at MQTT 3\.1\.1 that is also how a broker refuses a "
                                   r"message \(too large, not authorized, a topic it does not take\), .*; a lower "
                                   r"opcua_segments makes messages smaller")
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

        def restart():
            broker.stop()
            broker.start()
        self.delivered_across(self.url(broker), "idle", restart)


class KeepAlive(MqttCase):
    def test_an_idle_connection_is_kept_alive_and_not_rebuilt(self):
        broker = self.broker(["log_type debug"])
        # Two pings: the connection stays idle for two keep-alive periods.
        self.delivered_across(self.url(broker, query="?keepalive=5&client_id=jx-{sender}"), "idle", lambda: lt.wait_for(
            lambda: broker.log_text(full=True).count("Received PINGREQ from jx-idle") >= 2, LIMIT, "two pings"))
        log = broker.log_text(full=True)
        self.assertEqual(len(re.findall(r"New client connected from \S+ as jx-idle \(p5, c1, k5\)", log)), 1, log)

    def test_a_dead_link_is_seen_before_the_next_delivery(self):
        # A link that goes silent both ways (a half-open connection): the
        # unanswered ping shows it while jx-host waits, and the next delivery
        # goes on a new connection instead of waiting for an acknowledgement
        # that cannot come.
        front = self.fake_broker({}, upstream=self.broker())

        def silence():
            front.freeze()
            lt.wait_for(lambda: front.silent_ends == 1, LIMIT, "jx-host to close the silent link")
        self.delivered_across(f"mqtt://127.0.0.1:{front.port}/jx/dead?keepalive=5", "dead", silence,
                              "--mqtt-timeout", 3600000)

    def test_a_client_id_that_the_broker_ties_its_acl_to(self):
        acl = self.path("acl")
        with open(acl, "w") as f:
            # Each client writes only below its own client id; the
            # subscriber reads everything and marks.
            f.write("topic read jx/#\ntopic write jx/jx-test-mark\npattern write jx/%c\n")
        broker = self.broker([f"acl_file {acl}"])
        sub = self.subscriber(broker)
        table = self.write(20)
        cases = [
            # sender, query, exit, the client id the broker names, expected text
            ("site1", "?client_id={sender}", 0, "site1", None),
            ("site2", "?qos=2&client_id=%73ite2", 0, "site2", None),
            ("site3", "", 1, "auto-", r"the broker refused this message \(\d+ bytes to topic 'jx/site3'\): Not "
                                     r"authorized; a refusal of the message, not a lost connection"),
        ]
        for sender, query, code, client, text in cases:
            with self.subTest(sender=sender):
                seen = len(broker.log_text(full=True))
                r = self.run_host(self.args(self.url(broker, query=query), sender, 10, "--max-failures", 1))
                self.assertEqual(r.returncode, code, r.stderr)
                if text:
                    self.assertRegex(r.stderr, text)
                self.assertEqual(self.progress(sender), table[-1][0] if code == 0 else 0)
                self.assertRegex(broker.log_text(full=True)[seen:], rf"New client connected from \S+ as {client}")
        sub.mark()
        self.assert_arrived(sub, "jx/site1", table)
        self.assert_arrived(sub, "jx/site2", table)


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


    def test_no_line_shows_what_could_be_a_password(self):
        # Passwords holding what ends a URL's parts elsewhere: whatever the
        # URL's shape, it is refused as one that holds a password, and no
        # line shows it (run_host checks that SECRET never shows).
        broker = self.broker()
        self.write(3)
        host = f"127.0.0.1:{broker.port}"
        for password in (f"Url/{SECRET}", f"{SECRET}?x", f"a#{SECRET}", f"{SECRET}@x", f"a:{SECRET}",
                         f"{SECRET}%40x"):
            for url, shown in ((f"mqtt://jx:{password}@{host}/jx/t", f"'mqtt://jx:***@{host}/jx/t'"),
                               (f"mqtts://jx:{password}@[::1]/jx/t?qos=2", "'mqtts://jx:***@[::1]/jx/t?qos=2'"),
                               (f"mqtt://:{password}@{host}", f"'mqtt://:***@{host}'")):
                for extra in ([], ["--check"]):
                    with self.subTest(url=url, extra=extra):
                        r = self.run_host(self.args(url, "pw", 10, *extra))
                        self.assertEqual(r.returncode, 2, r.stderr)
                        self.assertEqual(r.stderr, f"jx-host: output {shown}: a password does not belong in the URL, "
                                                   "where logs and process lists show it; give it in JX_MQTT_PASSWORD "
                                                   "or in a file named by --mqtt-password-file (an '@' of the topic "
                                                   "or the client id is written %40)\n")
        self.assertEqual(self.progress("pw"), 0)

    def test_a_password_without_a_user_to_send_it_with_is_named_once(self):
        broker = self.broker()
        with open(self.path("pw"), "w") as f:
            f.write(SECRET + "\n")
        table = self.write(30)
        env_set = dict(os.environ, JX_MQTT_PASSWORD=SECRET)
        env_none = {k: v for k, v in os.environ.items() if k != "JX_MQTT_PASSWORD"}
        warning = r"jx-host: warning: {}, but no MQTT output's URL names a user, so no password is sent; write the " \
                  r"user in the URL: mqtt://USER@HOST/TOPIC\n"
        cases = [
            # sender, user in the URL, flags, environment, the warning's start (None: no warning)
            ("env", "", [], env_set, "JX_MQTT_PASSWORD is set"),
            ("file", "", ["--mqtt-password-file", self.path("pw")], env_none, "--mqtt-password-file is given"),
            ("user", "jx@", [], env_set, None),
            ("none", "", [], env_none, None),
        ]
        for sender, user, extra, env, source in cases:
            for check in ([], ["--check"]):
                with self.subTest(sender=sender, check=check):
                    r = self.run_host(self.args(self.url(broker, user=user), sender, 10, *extra, *check), env=env)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    found = re.findall(warning.format(re.escape(source or "")), r.stderr)
                    self.assertEqual(len(found), 1 if source else 0, r.stderr)
                    self.assertNotIn("warning", r.stderr if not source else r.stderr.replace(found[0], ""))
            self.assertEqual(self.progress(sender), table[-1][0])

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

    def make_server_cert(self, name, ca_key, ca, cn, san, days):
        """A broker certificate signed by the CA: its key and certificate."""
        key, csr, cert = self.path(name + ".key"), self.path(name + ".csr"), self.path(name + ".pem")
        subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={cn}", "-keyout", key,
                        "-out", csr], check=True, capture_output=True, timeout=LIMIT)
        with open(self.path(name + ".ext"), "w") as f:
            f.write(f"subjectAltName={san}\n")
        subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
                        "-days", str(days), "-extfile", self.path(name + ".ext"), "-out", cert],
                       check=True, capture_output=True, timeout=LIMIT)
        return key, cert

    def test_certificate_of_the_test_and_a_wrong_ca(self):
        ca_key, ca = self.make_ca("ca")
        _, other_ca = self.make_ca("other-ca")
        key, cert = self.make_server_cert("server", ca_key, ca, "127.0.0.1", "IP:127.0.0.1", 2)
        broker = self.broker([f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"])
        sub = self.subscriber(broker, options=["--cafile", ca])
        table = self.write(40)
        url = self.url(broker, scheme="mqtts")
        cases = [
            # sender, flags, exit, expected text
            ("right-ca", ["--mqtt-ca", ca], 0, None),
            ("wrong-ca", ["--mqtt-ca", other_ca], 1,
             r"delivery failed: broker 127\.0\.0\.1:\d+: cannot connect: TLS: .* is not accepted: self-signed "
             r"certificate in certificate chain: it does not chain to a CA in --mqtt-ca '[^']*other-ca\.pem'\n"),
            ("system-ca", [], 1,
             r"delivery failed: broker 127\.0\.0\.1:\d+: cannot connect: TLS: .* is not accepted: .*: it does not "
             r"chain to a CA of the system's \(name the broker's CA with --mqtt-ca\)\n"),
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
        # mqtt:// to the TLS port: neither MQTT 5 nor 3.1.1 gets an answer.
        r = self.run_host(self.args(self.url(broker), "plain", 10, "--max-failures", 1))
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertRegex(r.stderr, r"the broker closed the connection before answering the CONNECT; with MQTT 3\.1\.1: "
                                   r"the broker closed the connection before answering the CONNECT \(a broker that "
                                   r"answers neither is often a TLS port, for mqtts://\)\n")
        sub.mark()
        self.assert_arrived(sub, "jx/right-ca", table)
        self.assertEqual(sub.records("jx/wrong-ca")[0], [])

    @staticmethod
    def expired(ca, cert):
        r = subprocess.run(["openssl", "verify", "-CAfile", ca, cert], capture_output=True, text=True, timeout=LIMIT)
        return "certificate has expired" in r.stdout + r.stderr

    def test_the_line_names_why_the_certificate_is_not_accepted(self):
        ca_key, ca = self.make_ca("ca")
        self.write(5)
        cases = [
            # sender, the certificate's name and alternative name, days valid, the URL's host, the cause
            ("other-name", "other.example", "DNS:other.example", 2, "127.0.0.1",
             r"TLS: the broker's certificate \(CN=other\.example\) is not accepted: IP address mismatch: it does not "
             r"name '127\.0\.0\.1', the URL's host\n"),
            ("dns-name", "127.0.0.1", "IP:127.0.0.1", 2, "localhost",
             r"TLS: the broker's certificate \(CN=127\.0\.0\.1\) is not accepted: hostname mismatch: it does not "
             r"name 'localhost', the URL's host\n"),
            ("expired", "127.0.0.1", "IP:127.0.0.1", 0, "127.0.0.1",
             r"TLS: the broker's certificate \(CN=127\.0\.0\.1\) is not accepted: certificate has expired, on "
             r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n"),
        ]
        for sender, cn, san, days, host, text in cases:
            with self.subTest(sender=sender):
                key, cert = self.make_server_cert(sender, ca_key, ca, cn, san, days)
                if not days:
                    # -days 0 ends the certificate's validity when it begins.
                    lt.wait_for(lambda: self.expired(ca, cert), LIMIT, "the certificate to expire", step=0.2)
                broker = self.broker([f"cafile {ca}", f"certfile {cert}", f"keyfile {key}"], self.path(sender))
                url = f"mqtts://{host}:{broker.port}/jx/{sender}"
                r = self.run_host(self.args(url, sender, 10, "--max-failures", 1, "--mqtt-ca", ca))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertRegex(r.stderr, rf"delivery failed: broker {re.escape(host)}:\d+: cannot connect: " + text)
                c = self.run_host(self.args(url, sender, 10, "--check", "--connect", "--mqtt-ca", ca))
                self.assertEqual(c.returncode, 2, c.stderr)
                self.assertRegex(c.stderr, rf"output '[^']+': broker {re.escape(host)}:\d+: cannot connect: " + text)
                self.assertEqual(self.progress(sender), 0)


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
             rf"output 'mqtt://127\.0\.0\.1:{closed}/jx/t': broker 127\.0\.0\.1:{closed}: .*Connection refused: "
             rf"nothing listens at 127\.0\.0\.1:{closed}; is a broker running there\?"),
            (f"mqtts://127.0.0.1:{closed}/jx/t", ["--mqtt-ca", self.path("none.pem")], 2,
             r"CA file '[^']*none\.pem': No such file"),
            (f"mqtt://jx@127.0.0.1:{closed}/jx/t", [], 2, r"user 'jx' without a password"),
            (f"mqtt://127.0.0.1:{closed}/jx/t", ["--mqtt-password-file", self.path("x")], 0,
             r"warning: --mqtt-password-file is given, but no MQTT output's URL names a user(.|\n)*configuration is "
             r"valid"),
            (f"mqtt://127.0.0.1:{closed}", [], 2, r"no topic"),
            (f"mqtt://127.0.0.1:{closed}/jx/#", [], 2, r"holds a wildcard"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?qos=5", [], 2, r"it accepts qos=0, qos=1 or qos=2"),
            (f"mqtt://127.0.0.1:99999/jx/t", [], 2, r"the port must be a number from 1 to 65535"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?keepalive=3", [], 2, r"keepalive takes the seconds between pings, 5 "
                                                                  r"to 65535, or 0 for none"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?protocol=4", [], 2, r"it accepts protocol=5 or protocol=3\.1\.1"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?client_id=", [], 2, r"client_id takes 1 to 65535 bytes"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?qos=1&qos=2", [], 2, r"the parameter 'qos' is given twice"),
            (f"mqtt://127.0.0.1:{closed}/jx/t?qos=1&keepalive=0&protocol=3.1.1&client_id=a", [], 0,
             r"configuration is valid"),
        ]
        for url, extra, code, text in cases:
            with self.subTest(url=url, extra=extra):
                r = self.run_host(self.args(url, "check", 10, "--check", *extra), env=env_none)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertRegex(r.stdout + r.stderr, text)
                self.assertEqual(len([line for line in r.stderr.splitlines() if "output '" in line]),
                                 0 if code == 0 else 1, r.stderr)
        r = self.run_host(self.args(self.url(broker), "check", 10, "--connect"))
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertRegex(r.stderr, r"--connect requires --check")

    def test_nothing_listens_at_the_port(self):
        closed = mt.free_port()
        self.write(3)
        r = self.run_host(self.args(f"mqtt://127.0.0.1:{closed}/jx/t", "nobody", 10, "--interval", 0))
        self.assertEqual(r.returncode, 1, r.stderr)
        lines = re.findall(rf"delivery failed: broker 127\.0\.0\.1:{closed}: cannot connect: Connection refused: "
                           rf"nothing listens at 127\.0\.0\.1:{closed}; is a broker running there\?\n", r.stderr)
        self.assertEqual(len(lines), 5, r.stderr)

    def test_the_operators_example_starts_what_a_user_finds(self):
        # The broker of the example, run as written by a user whose PATH has
        # no sbin folders (Debian installs mosquitto in /usr/sbin).
        docs = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs", "operators.md")
        with open(docs, encoding="utf-8") as f:
            section = f.read().split("\n### MQTT\n", 1)[1].split("\n## ", 1)[0]
        block = section.split("```sh\n", 1)[1].split("```", 1)[0]
        user_path = "/usr/local/bin:/usr/bin:/bin"
        programs = set()
        for line in block.splitlines():
            if line.strip() and not line.startswith((" ", "#")):
                words = line.split()
                while "=" in words[0]:  # VAR=value before the program
                    words.pop(0)
                programs.add(words[0])
        programs -= {"jx-host", "opcua-sim"}
        self.assertIn("mosquitto_sub", programs)
        for program in sorted(programs):
            with self.subTest(program=program):
                self.assertTrue(shutil.which(program, path=user_path) or os.access(program, os.X_OK),
                                f"{program} is not on {user_path}")

    def test_a_text_that_mqtt_does_not_take_is_refused_at_the_start(self):
        broker = self.broker()
        sub = self.subscriber(broker)
        self.write(3)
        cases = [
            # sender, URL, what the line names
            (os.fsdecode(b"bad\xff"), self.url(broker), r"the topic 'jx/bad%FF'"),
            ("tab\tid", self.url(broker), r"the topic 'jx/tab%09id'"),
            ("overlong", self.url(broker, topic="jx/%C0%80"), r"the topic 'jx/%C0%80'"),
            ("client", self.url(broker, query="?client_id={sender}%FF"), r"the client id 'client%FF'"),
            ("user", self.url(broker, user="%FF@"), r"the user '%FF'"),
        ]
        for sender, url, what in cases:
            for check in ([], ["--check"]):
                with self.subTest(sender=sender, check=check):
                    r = self.run_host(self.args(url, sender, 10, *check))
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertRegex(r.stderr, rf"^jx-host: output '[^\n]+': {what} \(written with %-escapes\) is "
                                               r"not text that MQTT takes: UTF-8 without control characters\n$")
        sub.mark()
        self.assertEqual(sub.messages(), [])
        self.assertEqual(self.stored_senders(), 0)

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
