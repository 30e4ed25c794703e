"""What the TURN-over-TCP/TLS process tests share: the agent started with its stream listeners
and metrics, a TURN client on one connection (TCP, or TLS over it) with the stream's framing,
the agent's figures (metrics, RSS, descriptors) and peers in the scene's peer namespace.
"""

import hashlib
import os
import re
import resource
import secrets
import signal
import socket
import ssl
import struct
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import ControlPlane, Failed, expect, mint, parse_metrics  # noqa: E402

from aioice import stun  # noqa: E402

STEP_TIMEOUT = 5.0
PYTHON = "/usr/bin/python3"
REALCLIENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "realclients")
STREAM_CLOSED = "Closed TURN connection from "


class Closed(Failed):
    """The relay closed the connection (end of stream or reset)."""


def client_context(alpn=None, version=None):
    """A TLS client context that takes the test's self-signed certificate; `version` pins one
    TLS version, `alpn` offers those protocols."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if version is not None:
        ctx.minimum_version = version
        ctx.maximum_version = version
    if alpn:
        ctx.set_alpn_protocols(alpn)
    return ctx


DEFAULT_TLS = client_context()


def closed_key(transport, reason):
    return f'relay_stream_connections_closed_total{{transport="{transport}",reason="{reason}"}}'


def open_key(transport):
    return f'relay_stream_connections{{transport="{transport}"}}'


SEND_BUFFER_FULL = 'relay_dropped_datagrams_total{reason="send_buffer_full"}'


class Agent:
    """The agent in `scene` with a TCP listener, a TLS listener (a fresh self-signed pair in the
    scene's directory) or both, metrics on a port of the system's choosing, and a control plane
    that records what it posts."""

    def __init__(self, scene, path, tcp=True, tls=True, args=(), env=None, name="agent"):
        self.scene = scene
        self.key_hex = secrets.token_hex(32)
        self.cp = ControlPlane()
        self.port = sc.free_udp_port("127.0.0.1")
        self.tcp = ("127.0.0.1", sc.free_tcp_port("127.0.0.1")) if tcp else None
        self.tls = ("127.0.0.1", sc.free_tcp_port("127.0.0.1")) if tls else None
        argv = [path, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(self.port),
                "-api-base", self.cp.base]
        if tcp:
            argv += ["-tcp-listen", sc.host_port(*self.tcp)]
        if tls:
            self.cert, self.key = sc.make_certificate(scene.workdir, name=f"{name}.test")
            argv += ["-tls-listen", sc.host_port(*self.tls), "-tls-cert-file", self.cert,
                     "-tls-key-file", self.key]
        envs = {"VORN_TURN_HMAC_KEY": self.key_hex, "VORN_RELAY_TOKEN": "stream-token",
                "VORN_METRICS_LISTEN": "127.0.0.1:0"}
        envs.update(env or {})
        self.proc = scene.spawn(name, argv + list(args), env=sc.clean_env(envs))
        self.pid = self.proc.pid
        sc.wait_stun_ready(("127.0.0.1", self.port), self.proc)
        # The start lines follow the listeners' opening, so a connection made after them is
        # taken. A connection made only to see the port open would itself be counted.
        for name_, at in (("TCP", self.tcp), ("TLS", self.tls)):
            if at:
                line = f"relay-agent: TURN over {name_} on {sc.host_port(*at)}\n"
                expect(sc.wait_for_text(self.proc, line, 10), f"no start-up line {line!r}")
        expect(sc.wait_for_text(self.proc, "relay-agent: metrics on http://", 10),
               "no metrics line")
        m = re.search(r"relay-agent: metrics on (http://127\.0\.0\.1:\d+) ",
                      self.proc.output()[1])
        expect(m is not None, f"the metrics line: {self.proc.output()[1]}")
        self.metrics_base = m.group(1)

    def metrics(self):
        with urllib.request.urlopen(self.metrics_base + "/metrics", timeout=10) as r:
            return parse_metrics(r.read().decode())

    def wait_metrics(self, want, seconds=5.0):
        """Scrapes until every series in `want` has exactly its value, for at most `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            got = self.metrics()
            off = {k: (got.get(k), v) for k, v in want.items() if got.get(k) != v}
            if not off:
                return got
            if time.monotonic() > deadline:
                raise Failed(f"figures (got, want): {off}")
            time.sleep(0.25)

    def rss(self):
        """The agent's resident memory in bytes."""
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        raise Failed("no VmRSS")

    def descriptors(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def stream_lines(self):
        """The TURN log's lines about connections closed for what their client sent (not the
        rate limit's summaries of them)."""
        return [line for line in self.proc.output()[0].splitlines()
                if re.match(r"turn [A-Z]+: \S+ \S+ " + STREAM_CLOSED, line)]

    def client(self, transport, name="client", **kw):
        at = self.tcp if transport == "tcp" else self.tls
        return StreamClient(at, self.key_hex, name, tls=DEFAULT_TLS if transport == "tls"
                            else None, **kw)

    def stop(self):
        rc = self.proc.stop()
        self.cp.close()
        return rc


def small_quarantine():
    """The agent's environment for a memory figure: a sanitizer build keeps freed memory in a
    quarantine of up to 256 MiB, which would hide what the figure is about; this keeps 1 MiB.
    A build without the sanitizer ignores it."""
    kept = os.environ.get("ASAN_OPTIONS", "")
    return {"ASAN_OPTIONS": (kept + ":" if kept else "") + "quarantine_size_mb=1"}


def channel_data(number, payload, pad=True):
    frame = struct.pack("!HH", number, len(payload)) + payload
    return frame + b"\0" * ((4 - len(frame) % 4) % 4 if pad else 0)


def binding_request():
    return stun.Message(stun.Method.BINDING, stun.Class.REQUEST)


class StreamClient:
    """A TURN client on one connection to `addr`, TLS over it with `tls` (a client context),
    from `source`. Cuts what arrives into STUN messages and ChannelData by their lengths."""

    def __init__(self, addr, key_hex, name="client", tls=None, source="127.0.0.1",
                 timeout=STEP_TIMEOUT, rcvbuf=None, port=0, reuse=False):
        """`port` 0 lets the system pick the client's port; with `reuse` (SO_REUSEADDR) another
        connection may leave from the same address and port."""
        raw = socket.socket(socket.AF_INET6 if ":" in addr[0] else socket.AF_INET,
                            socket.SOCK_STREAM)
        raw.settimeout(timeout)
        if rcvbuf:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        if reuse:
            raw.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            raw.bind((source, port))
            raw.connect(addr)
            self.sock = tls.wrap_socket(raw) if tls is not None else raw
        except BaseException:
            raw.close()
            raise
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.username, password = mint(key_hex, 3600, name) if key_hex else ("", "")
        self.key = hashlib.md5(f"{self.username}:{sc.REALM}:{password}".encode()).digest()
        self.nonce = None
        self.relayed = None
        self.buf = b""
        self.inbox = []  # frames that answered no request: Data indications, ChannelData

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def send(self, data):
        self.sock.sendall(data)

    def read_frame(self):
        """The next whole frame (a STUN message, or ChannelData with its padding cut off)."""
        while True:
            if len(self.buf) >= 4:
                length = struct.unpack("!H", self.buf[2:4])[0]
                kind = self.buf[0] >> 6
                if kind == 0:
                    total, keep = 20 + length, 20 + length
                elif kind == 1:
                    keep = 4 + length
                    total = keep + (4 - keep % 4) % 4
                else:
                    raise Failed(f"the relay sent bytes that frame as nothing: {self.buf[:16]!r}")
                if len(self.buf) >= total:
                    frame, self.buf = self.buf[:keep], self.buf[total:]
                    return frame
            try:
                data = self.sock.recv(65536)
            except (ConnectionResetError, BrokenPipeError, ssl.SSLError) as e:
                raise Closed(str(e))
            if not data:
                raise Closed("end of stream")
            self.buf += data

    def wait_closed(self, seconds):
        """Reads until the relay closes the connection, for at most `seconds`; frames that come
        first go to the inbox. True when it closed."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                self.inbox.append(self.read_frame())
            except Closed:
                return True
            except socket.timeout:
                return False
        return False

    def transact(self, m):
        """Sends `m` and returns the response with its transaction ID; other frames wait in
        the inbox."""
        self.send(bytes(m))
        while True:
            frame = self.read_frame()
            if frame[0] >> 6 == 0 and frame[8:20] == m.transaction_id:
                return stun.parse_message(frame)
            self.inbox.append(frame)

    def binding(self):
        res = self.transact(binding_request())
        expect(res.message_class == stun.Class.RESPONSE and
               "XOR-MAPPED-ADDRESS" in res.attributes, f"Binding: {res}")
        return res.attributes["XOR-MAPPED-ADDRESS"]

    def request(self, method, attrs):
        if self.nonce is None:
            m = stun.Message(method, stun.Class.REQUEST)
            m.attributes["REQUESTED-TRANSPORT"] = 17 << 24
            res = self.transact(m)
            expect(res.attributes.get("ERROR-CODE", (0,))[0] == 401, f"no challenge: {res}")
            self.nonce = res.attributes["NONCE"]
        m = stun.Message(method, stun.Class.REQUEST)
        m.attributes.update(attrs)
        m.attributes["USERNAME"] = self.username
        m.attributes["REALM"] = sc.REALM
        m.attributes["NONCE"] = self.nonce
        m.add_message_integrity(self.key)
        return self.transact(m)

    def allocate(self):
        """0 on success, else the error code."""
        res = self.request(stun.Method.ALLOCATE, {"REQUESTED-TRANSPORT": 17 << 24})
        if res.message_class == stun.Class.RESPONSE:
            self.relayed = res.attributes["XOR-RELAYED-ADDRESS"]
            return 0
        return res.attributes["ERROR-CODE"][0]

    def ok(self, method, attrs, what):
        res = self.request(method, attrs)
        expect(res.message_class == stun.Class.RESPONSE, f"{what}: {res}")
        return res

    def permit(self, peer):
        self.ok(stun.Method.CREATE_PERMISSION, {"XOR-PEER-ADDRESS": peer}, f"permission {peer}")

    def bind_channel(self, number, peer):
        self.ok(stun.Method.CHANNEL_BIND, {"CHANNEL-NUMBER": number, "XOR-PEER-ADDRESS": peer},
                f"channel {number:#x} to {peer}")

    def refresh(self, lifetime):
        self.ok(stun.Method.REFRESH, {"LIFETIME": lifetime}, f"Refresh {lifetime}")

    def send_indication(self, peer, data):
        m = stun.Message(stun.Method.SEND, stun.Class.INDICATION)
        m.attributes["XOR-PEER-ADDRESS"] = peer
        m.attributes["DATA"] = data
        self.send(bytes(m))

    def next_data(self):
        """The payload of the next Data indication or ChannelData, from the inbox first."""
        frame = self.inbox.pop(0) if self.inbox else self.read_frame()
        if frame[0] >> 6 == 1:
            return frame[4:]
        m = stun.parse_message(frame)
        expect(m.message_method == stun.Method.DATA and m.message_class ==
               stun.Class.INDICATION, f"not data: {m}")
        return m.attributes["DATA"]


def echo_peer(scene, name="echo", seconds=600):
    """A UDP echo peer in the peer namespace; returns its (ip, port)."""
    p = scene.spawn(name, [PYTHON, os.path.join(REALCLIENTS, "udp_echo.py"),
                           sc.host_port(sc.PEER_IP, 0), "--max-seconds", str(seconds)],
                    peers=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out, _ = p.output()
        if out.strip():
            return sc.split_host_port(out.splitlines()[0])
        expect(p.alive(), "the echo peer ended")
        time.sleep(0.02)
    raise Failed("the echo peer did not start")


def peer_socket(scene):
    """A UDP socket in the peer namespace, on the peer's address."""
    with scene.in_peers():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sc.PEER_IP, 0))
    return s


def released(scene, relayed):
    """Whether the relayed port refuses datagrams now: a datagram to it draws an ICMP port
    unreachable, which a connected UDP socket reports as a refused connection."""
    with peer_socket(scene) as probe:
        probe.connect(tuple(relayed))
        probe.settimeout(1.0)
        for _ in range(3):
            try:
                probe.send(b"after close")
                probe.recv(2048)
            except ConnectionRefusedError:
                return True
            except socket.timeout:
                continue
    return False


def shell_like(nofile=None):
    """What the agent's child runs before exec: SIGPIPE at its default disposition and not
    blocked, as a shell starts a program. Python ignores SIGPIPE for itself and subprocess puts
    it back by default; this says so explicitly, so that no change of how children are started
    can hide a crash by SIGPIPE. With `nofile`, that open-file limit, soft and hard."""
    def pre():
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_UNBLOCK, [signal.SIGPIPE])
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return pre


def spawn_shell_like(scene, name, argv, env=None, nofile=None):
    """A child of `scene` in the relay's namespace, started as shell_like() says; the scene
    stops it (by its PID) at teardown."""
    p = sc.Proc(name, argv, scene.workdir, env=env, preexec_fn=shell_like(nofile))
    scene.procs.append(p)
    return p


class _ShellScene:
    """The scene as Agent sees it, whose spawn starts the agent as a shell would."""

    def __init__(self, scene, nofile):
        self._scene = scene
        self._nofile = nofile

    def __getattr__(self, name):
        return getattr(self._scene, name)

    def spawn(self, name, argv, env=None, peers=False):
        return spawn_shell_like(self._scene, name, argv, env=env, nofile=self._nofile)


class ShellAgent(Agent):
    """Agent started as a shell starts it (SIGPIPE at its default), with `nofile` as its
    open-file limit when given. With `listen` (a wildcard such as "0.0.0.0"), the TCP and TLS
    listeners are on that address instead of 127.0.0.1; the clients still reach them at
    127.0.0.1."""

    def __init__(self, scene, path, nofile=None, listen=None, tcp=True, tls=True, args=(),
                 env=None, name="agent"):
        shell = _ShellScene(scene, nofile)
        if listen is None:
            super().__init__(shell, path, tcp=tcp, tls=tls, args=args, env=env, name=name)
            self.scene = scene
            return
        extra = []
        ports = {}
        if tcp:
            ports["TCP"] = sc.free_tcp_port(listen)
            extra += ["-tcp-listen", sc.host_port(listen, ports["TCP"])]
        if tls:
            ports["TLS"] = sc.free_tcp_port(listen)
            cert, key = sc.make_certificate(scene.workdir, name=f"{name}.test")
            extra += ["-tls-listen", sc.host_port(listen, ports["TLS"]), "-tls-cert-file", cert,
                      "-tls-key-file", key]
        super().__init__(shell, path, tcp=False, tls=False, args=extra + list(args), env=env,
                         name=name)
        self.scene = scene
        if tls:
            self.cert, self.key = cert, key
        reach = "::1" if ":" in listen else "127.0.0.1"
        self.tcp = (reach, ports["TCP"]) if tcp else None
        self.tls = (reach, ports["TLS"]) if tls else None
        for kind, port in ports.items():
            line = f"relay-agent: TURN over {kind} on {sc.host_port(listen, port)}\n"
            expect(sc.wait_for_text(self.proc, line, 10), f"no start-up line {line!r}")


def exit_text(rc):
    """What a child's exit status `rc` (Popen's returncode) says, in words."""
    if rc is None:
        return "still running"
    if rc < 0:
        return f"killed by {signal.Signals(-rc).name}"
    return f"status {rc}"


def settled_rss(ag, rounds=20):
    """The agent's RSS once it has stopped moving for a moment (at most `rounds` quarter
    seconds)."""
    last = ag.rss()
    for _ in range(rounds):
        time.sleep(0.25)
        now = ag.rss()
        if abs(now - last) < 64 * 1024:
            break
        last = now
    return ag.rss()


def same_user(client, username, password):
    """Makes `client` (a StreamClient, or agent_support's UDP Client) sign as `username`."""
    client.username = username
    client.key = hashlib.md5(f"{username}:{sc.REALM}:{password}".encode()).digest()


def run_each(scene, checks):
    """Runs every (name, check) in `checks` on `scene`, each whatever the ones before it did,
    and fails with what each that failed said."""
    failed = []
    for name, check in checks:
        try:
            check(scene)
        except (Failed, socket.timeout, sc.SceneError, OSError) as e:
            print(f"FAIL ({name}): {type(e).__name__}: {e}")
            failed.append(f"{name}: {e}")
    expect(not failed, " | ".join(failed))
