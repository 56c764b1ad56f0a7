"""A mosquitto broker of the tests' own on 127.0.0.1, and a subscriber.

The broker keeps its state in its folder (persistence on), so that what it
acknowledged and queued for the subscriber survives a stop and a start. The
subscriber is mosquitto_sub with a session the broker keeps (-c and a fixed
client id, QoS 1): messages the broker holds for it while it reconnects
reach it afterwards. It writes one line per message, "TOPIC PAYLOAD".

FakeBroker plays what mosquitto cannot: a broker that refuses MQTT 5, one
that refuses a message, a link that goes silent.
"""
import json
import os
import select
import shutil
import signal
import socket
import subprocess
import threading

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
        self.extra = list(extra)
        self.limit = limit
        self.proc = None
        self.conf = os.path.join(folder, "mosquitto.conf")
        self.log = os.path.join(folder, "mosquitto.log")
        self.runs = 0  # starts that got as far as listening
        self.write_conf(free_port())

    def write_conf(self, port):
        self.port = port
        folder, extra = self.folder, self.extra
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
        """Starts mosquitto and waits until it listens. At the first start a
        broker that exits at once (another process took the port since
        free_port()) gets another port; a restart keeps its port, which
        clients come back to."""
        for _ in range(5 if self.runs == 0 else 1):
            self.proc = subprocess.Popen([find_broker(), "-c", self.conf], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            wait_for(lambda: self.proc.poll() is not None or self.accepting(), self.limit,
                     f"mosquitto on port {self.port}")
            if self.proc.poll() is None:
                self.runs += 1
                return self
            self.write_conf(free_port())
        raise AssertionError(f"mosquitto exited with {self.proc.returncode}: {self.log_text()}")

    def accepting(self):
        """The port's listening socket is mosquitto's own: another process's
        listener on the port is no sign."""
        fds = f"/proc/{self.proc.pid}/fd"
        try:
            sockets = {os.readlink(f"{fds}/{fd}") for fd in os.listdir(fds)}
        except OSError:  # gone meanwhile
            return False
        return any(f"socket:[{fields[9]}]" in sockets for fields in self.tcp_rows("0A"))

    def tcp_rows(self, state):
        """The rows of /proc/net/tcp{,6} of the sockets on the broker's port
        in that state (0A listening, 01 established), as fields."""
        for table in ("/proc/net/tcp", "/proc/net/tcp6"):
            try:
                with open(table) as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                fields = row.split()
                if int(fields[1].rsplit(":", 1)[1], 16) == self.port and fields[3] == state:
                    yield fields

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
        return sum(int(fields[4].split(":")[1], 16) for fields in self.tcp_rows("01"))  # established

    def log_text(self, full=False):
        """The broker's log: its end, or all of it."""
        try:
            with open(self.log) as f:
                text = f.read()
                return text if full else text[-2000:]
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


def read_packet(sock):
    """(first byte, body) of the next MQTT packet; None at the end of the
    connection."""
    head = sock.recv(1)
    if not head:
        return None
    length, shift = 0, 0
    while True:
        b = sock.recv(1)
        if not b:
            return None
        length |= (b[0] & 0x7F) << shift
        shift += 7
        if not b[0] & 0x80:
            break
    body = b""
    while len(body) < length:
        chunk = sock.recv(length - len(body))
        if not chunk:
            return None
        body += chunk
    return head[0], body


def packet(first, body):
    out, n = bytearray([first]), len(body)
    while True:
        out.append((n & 0x7F) | (0x80 if n > 0x7F else 0))
        n >>= 7
        if not n:
            return bytes(out) + body


V311, V5 = 4, 5  # the protocol levels of a CONNECT


class FakeBroker:
    """An MQTT server of the tests' own on 127.0.0.1, one thread a connection.

    What it does with a CONNECT, by protocol level (on_connect: {V5: ..., V311:
    ...}, missing levels "forward"):
      "forward"  hands the connection on to upstream, the port of a real broker,
                 byte for byte (freeze() makes the links made so far silent);
      "refuse"   answers as a 3.1.1-only broker does: a CONNACK "unacceptable
                 protocol version", then closes;
      "close"    closes without an answer;
      "serve"    plays the broker itself: each PUBLISH at QoS 1 gets answer,
                 ("puback", REASON) or ("disconnect", REASON) (MQTT 5).
    connects: the levels of the CONNECTs seen; publishes: PUBLISHes served."""

    def __init__(self, on_connect, upstream=None, answer=("puback", 0)):
        self.on_connect = on_connect
        self.upstream = upstream
        self.answer = answer
        self.connects = []
        self.publishes = 0
        self.silent_ends = 0  # silent links that the client closed
        self.lock = threading.Lock()
        self.links = []  # [client socket, silent] of the forwarded connections
        self.server = socket.socket()
        self.server.bind(("127.0.0.1", 0))
        self.server.listen(16)
        self.port = self.server.getsockname()[1]
        self.stopping = False
        self.acceptor = threading.Thread(target=self.accept, daemon=True)
        self.acceptor.start()

    def stop(self):
        """Takes no more connections (a close alone would leave the socket
        listening under the accept that waits on it) and ends the links."""
        self.stopping = True
        self.server.shutdown(socket.SHUT_RDWR)
        self.acceptor.join()
        self.server.close()

    def freeze(self):
        """The links forwarded so far go silent both ways: what comes is
        dropped, as on a half-open link; their ends are counted."""
        with self.lock:
            for link in self.links:
                link[1] = True

    def drop(self):
        """Closes the links forwarded so far, as a broker that ends them."""
        with self.lock:
            for link in self.links:
                link[0].shutdown(socket.SHUT_RDWR)

    def accept(self):
        while not self.stopping:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self.handle, args=(conn,), daemon=True).start()

    def handle(self, conn):
        with conn:
            first = read_packet(conn)
            if not first or first[0] >> 4 != 1:
                return
            level = first[1][6]
            with self.lock:
                self.connects.append(level)
            what = self.on_connect.get(level, "forward")
            if what == "refuse":
                conn.sendall(packet(0x20, b"\x00\x01"))
            elif what == "forward":
                self.forward(conn, packet(*first))
            elif what == "serve":
                self.serve(conn, level)

    def forward(self, conn, connect):
        with socket.create_connection(("127.0.0.1", self.upstream)) as up:
            up.sendall(connect)
            link = [conn, False]
            with self.lock:
                self.links.append(link)
            while not self.stopping:
                ready, _, _ = select.select([conn, up], [], [], 0.2)
                for s in ready:
                    try:
                        data = s.recv(65536)
                    except OSError:  # dropped
                        return
                    if not data:
                        if s is conn and link[1]:
                            with self.lock:
                                self.silent_ends += 1
                        return
                    if not link[1]:
                        (up if s is conn else conn).sendall(data)

    def serve(self, conn, level):
        conn.sendall(packet(0x20, b"\x00\x00\x00" if level == V5 else b"\x00\x00"))
        while True:
            p = read_packet(conn)
            if not p or p[0] >> 4 == 14:  # gone, or DISCONNECT
                return
            if p[0] >> 4 == 12:  # PINGREQ
                conn.sendall(packet(0xD0, b""))
            elif p[0] >> 4 == 3:
                topic_len = int.from_bytes(p[1][:2], "big")
                mid = p[1][2 + topic_len:4 + topic_len]
                with self.lock:
                    self.publishes += 1
                kind, reason = self.answer
                if kind == "disconnect":
                    conn.sendall(packet(0xE0, bytes([reason])))
                    return
                conn.sendall(packet(0x40, mid + (bytes([reason]) if level == V5 else b"")))
