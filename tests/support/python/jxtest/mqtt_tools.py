"""A mosquitto broker of the tests' own on 127.0.0.1, and a subscriber.

The broker keeps its state in its folder (persistence on), so that what it
acknowledged and queued for the subscriber survives a stop and a start. The
subscriber is mosquitto_sub with a session the broker keeps (-c and a fixed
client id, QoS 1): messages the broker holds for it while it reconnects
reach it afterwards. It writes one line per message, "TOPIC PAYLOAD".
"""
import json
import os
import shutil
import signal
import socket
import subprocess

from jxtest.live_tools import wait_for

SUB_ID = "jx-test-sub"


def find_broker():
    """The mosquitto program, or None."""
    return shutil.which("mosquitto") or next(
        (p for p in ("/usr/sbin/mosquitto", "/usr/local/sbin/mosquitto") if os.access(p, os.X_OK)), None)


def missing_tools():
    """The programs the tests need that cannot be found."""
    missing = [] if find_broker() else ["mosquitto"]
    return missing + [t for t in ("mosquitto_sub", "mosquitto_pub", "mosquitto_passwd", "openssl")
                      if not shutil.which(t)]


def unavailable(jx_host_command, plugin):
    """Why the MQTT tests cannot run here (tools missing, or jx-host built
    without MQTT), or None. jx_host_command: the command that runs jx-host."""
    missing = missing_tools()
    if missing:
        return f"{', '.join(missing)} not found (Debian: mosquitto, mosquitto-clients, openssl)"
    probe = subprocess.run([*jx_host_command, "run", "--plugin", plugin, "--output", "mqtt://127.0.0.1/t", "--check"],
                           capture_output=True, text=True, timeout=300)
    if "built without MQTT support" in probe.stderr:
        return "jx-host was built without MQTT support (libmosquitto not found)"
    return None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Broker:
    """mosquitto with a configuration of its own: one listener on 127.0.0.1.
    extra: more lines of the listener's configuration (TLS files, password
    file)."""

    def __init__(self, folder, extra=(), limit=120):
        self.folder = folder
        self.port = free_port()
        self.limit = limit
        self.proc = None
        self.conf = os.path.join(folder, "mosquitto.conf")
        self.log = os.path.join(folder, "mosquitto.log")
        lines = [f"listener {self.port} 127.0.0.1", *extra,
                 "persistence true", f"persistence_location {folder}/",
                 # One message in flight to the subscriber: a restart repeats
                 # at most that one on its side.
                 "max_inflight_messages 1", "max_queued_messages 0",
                 f"log_dest file {self.log}", "log_type error", "log_type warning", "log_type notice"]
        if os.geteuid() == 0:
            # As root, mosquitto would switch to its own user, which cannot
            # write in the test's folder.
            lines.append("user root")
        if not any(line.startswith(("allow_anonymous", "password_file")) for line in extra):
            lines.append("allow_anonymous true")
        with open(self.conf, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self):
        self.proc = subprocess.Popen([find_broker(), "-c", self.conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        wait_for(self.accepting, self.limit, f"mosquitto on port {self.port}")
        return self

    def accepting(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"mosquitto exited with {self.proc.returncode}: {self.log_text()}")
        try:
            with socket.create_connection(("127.0.0.1", self.port), timeout=1):
                return True
        except OSError:
            return False

    def stop(self):
        """SIGTERM: the broker saves its state and exits."""
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.terminate()
            self.proc.wait(timeout=self.limit)

    def pause(self):
        self.proc.send_signal(signal.SIGSTOP)

    def resume(self):
        self.proc.send_signal(signal.SIGCONT)

    def unread_bytes(self):
        """What clients sent that the broker has not read yet: a paused
        broker's connections hold a client's packets here."""
        total = 0
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                local_port = int(fields[1].rsplit(":", 1)[1], 16)
                if local_port == self.port and fields[3] == "01":  # established
                    total += int(fields[4].split(":")[1], 16)
        return total

    def log_text(self):
        try:
            with open(self.log) as f:
                return f.read()[-2000:]
        except OSError:
            return ""


class Subscriber:
    """mosquitto_sub on TOPIC (default jx/#), its messages in a file."""

    def __init__(self, broker, path, topic="jx/#", options=()):
        self.broker = broker
        self.path = path
        self.topic = topic
        self.options = list(options)
        self.proc = None
        self.marks = 0

    def client_args(self):
        return ["-h", "127.0.0.1", "-p", str(self.broker.port), *self.options]

    def start(self):
        out = open(self.path, "ab")
        try:
            self.proc = subprocess.Popen(["mosquitto_sub", *self.client_args(), "-t", self.topic, "-v", "-q", "1",
                                          "-c", "-i", SUB_ID], stdout=out, stderr=subprocess.DEVNULL)
        finally:
            out.close()
        self.mark()  # subscribed once the first mark arrives
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=self.broker.limit)

    def lines(self):
        with open(self.path, "rb") as f:
            text = f.read().decode()
        return text.split("\n")[:-1]  # the last one may be half written

    def mark(self):
        """Publishes a mark and waits until it arrives. Everything the broker
        acknowledged before it on the subscribed topics has arrived then: it
        forwards in the order it received."""
        self.marks += 1
        text = f"mark-{self.marks}"
        topic = self.topic.replace("#", "jx-test-mark")

        def arrived():
            if text in [line.split(" ", 1)[-1] for line in self.lines()]:
                return True
            subprocess.run(["mosquitto_pub", *self.client_args(), "-t", topic, "-m", text, "-q", "1"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=self.broker.limit)
            return False

        wait_for(arrived, self.broker.limit, f"the subscriber to receive {text}", step=0.2)

    def messages(self):
        """(topic, records) of each message, marks left out."""
        out = []
        for line in self.lines():
            topic, _, payload = line.partition(" ")
            if payload.startswith("mark-"):
                continue
            out.append((topic, json.loads(payload)))
        return out

    def records(self, topic):
        """The records of the messages on topic, in order, and how many
        messages repeat an earlier one."""
        records, seen, repeats = [], set(), 0
        for t, recs in self.messages():
            if t != topic:
                continue
            key = json.dumps(recs, sort_keys=True)
            repeats += key in seen
            seen.add(key)
            records.extend(recs)
        return records, repeats
