#!/usr/bin/python3
"""Connection churn over TURN over TCP and TLS: many short connections that each allocate, relay
a few echoes and leave abruptly, against one agent, with its memory, descriptors, connections
and closes sampled throughout and a verdict at the end.

usage (as root; it builds network namespaces of its own):

    bench/stream_churn.py --agent build/release/cmd/relay-agent/relay-agent
    bench/stream_churn.py --agent AGENT --connections 2000 --concurrency 100
    bench/stream_churn.py --agent AGENT --agent-arg=-max-stream-connections=5000

The scene is the real-client tests' (tests/realclients/scene.py): the agent in a namespace of
its own with its TCP and TLS listeners on 127.0.0.1 and its public IP 198.18.0.1, and in a
second namespace, on 198.18.0.2, the tests' UDP echo peer and one more socket of this script's
(the "pusher") that sends datagrams to relayed addresses. The agent is started as a shell
starts it (SIGPIPE at its default), through tests/stream/stream_support.py, with its TURN
diagnostics at their default level (error), no cap on connections per source or per user and
no TLS handshake budget, where the build knows those flags.

Connection i (TCP and TLS in turn; --transports takes one alone) comes from one of --sources
loopback addresses, allocates with a username minted as the control plane mints them, binds a
channel to the echo peer or installs a permission for it (alternating), sends --echoes
datagrams one after the other (ChannelData or Send indications), with pauses between them so
that it stays about --hold-seconds, checks each echo byte for byte, and then leaves in one of
four ways, in turn (--ways takes some of them):
  reset         SO_LINGER 0, then close: the relay sees a reset;
  close         a plain close of the socket, over TLS with no close_notify;
  stop-reading  the connection has a small receive buffer; the pusher sends a burst toward its
                relayed address, which the relay writes to a client that reads nothing; then
                either the client closes at once (unread data: the kernel resets) and the pusher
                sends a few more, or the connection is abandoned, the pusher goes on sending to
                it every 50 ms, and it is closed --abandon-seconds later;
  half-close    shutdown(SHUT_WR), then up to --half-close-wait seconds for the relay to close
                its side, then close.

Every --sample-seconds: the agent's RSS (/proc/PID/status VmRSS), its descriptors
(/proc/PID/fd), the connections it counts open and its closes by reason (/metrics), its CPU and
this script's. At the end a table of samples, the closes by reason, what the clients saw, and a
verdict; the exit status is 1 when any part of it fails:
  alive        the agent ran to the end, answers a Binding over UDP, TCP and TLS, and stops with
               status 0 on SIGTERM;
  memory       the largest RSS sampled once half the connections were done exceeds the RSS
               sampled when --reference-at connections were done (5,000; a quarter of the run
               when that is smaller) by no more than --rss-tolerance-pct of it (10 %) or
               --rss-tolerance-mib (8 MiB), whichever is more;
  descriptors  over that last half, the agent's descriptors never exceed what it held before
               the first connection plus two for each connection that can be open at the
               sample (its socket and its relayed socket: --concurrency under way, and the
               abandoned ones) plus 128; and with every connection gone (the agent counts none
               open), they come back to what it held before the first connection, within
               --fd-slack (0);
  log          no line at error level ("turn ERROR: ...") in the agent's output (its TURN
               diagnostics go to standard output) and no sanitizer report on standard error;
  echoes       every connection set up, and every echo came back, byte for byte.
Everything the run wrote (the agent's output, samples.csv, report.txt) is in --out.
"""

import argparse
import datetime
import hashlib
import itertools
import os
import re
import resource
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, os.pardir)
sys.path.insert(0, os.path.join(ROOT, "tests", "stream"))
import stream_support as ss  # noqa: E402
from stream_support import Failed, sc  # noqa: E402
from soak import group_lines  # noqa: E402  (bench/soak.py: log lines grouped by their text)

TRANSPORTS = ("tcp", "tls")
WAYS = ("reset", "close", "stop-reading", "half-close")
ROUTES = ("channel", "send")
CHANNEL = 0x4000
USERS = 64  # usernames shared by the connections, so that per-user accounting churns too
NOFILE = 65536
PUSH_SIZE = 1200
# Frames from another sender than the echo peer (see Churn.echo_from_peer) skipped at most per
# echo.
STRAYS_MOST = 200
# Descriptors the agent may hold beyond its connections while the load runs: a metrics scrape,
# a heartbeat, a connection accepted before its client's close is seen.
FD_MARGIN = 128
MIB = 1024 * 1024
# Asked of the agent when its build has the flag: nothing may refuse a connection for its
# source, its username or the rate of handshakes; the churn is about what a close leaves.
UNCAPPED = [("max-allocations-per-user", "0"), ("max-stream-connections-per-source", "0"),
            ("tls-handshake-rate", "0"), ("tls-handshake-rate-per-source", "0")]
SANITIZER = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
             "runtime error:")


class Report:
    """Prints and keeps every line in report.txt."""

    def __init__(self, path):
        self.f = open(path, "w")

    def __call__(self, text=""):
        print(text, flush=True)
        self.f.write(text + "\n")
        self.f.flush()


def known_flags(agent):
    """The flags the build's usage text lists."""
    r = subprocess.run([agent, "-help"], capture_output=True, text=True, timeout=20,
                       env=sc.clean_env())
    return set(re.findall(r"^\s+-([a-z0-9-]+)", r.stdout + r.stderr, re.M))


def payload(i, seq):
    """Echo `seq` of connection i: its name, then bytes that depend on both, 40 to 1,000 long."""
    head = f"churn {i} {seq} ".encode()
    length = 40 + (i * 131 + seq * 977) % 961
    block = hashlib.sha256(head).digest()
    body = (block * (length // len(block) + 1))[:length]
    return head + body


def proc_status_rss(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return None


def cpu_seconds(pid):
    """User + system CPU of process `pid`, all its threads, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Churn:
    def __init__(self, args, ag, echo_addr, pusher, rep):
        self.args = args
        self.ag = ag
        self.echo = echo_addr
        self.strays = 0
        self.pusher = pusher
        self.rep = rep
        self.lock = threading.Lock()
        self.counts = Counter()  # (transport, way, what) -> n
        self.phases = Counter()  # (transport, phase) -> seconds, over the connections set up
        self.errors = []  # the first failures, as text
        self.next_index = itertools.count()
        self.done = 0
        self.stop = threading.Event()
        self.t0 = time.monotonic()
        self.deadline = self.t0 + args.max_minutes * 60
        self.abandoned = []  # (close at, client, transport)
        self.transports = args.transports
        self.ways = args.ways
        self.died = None  # (seconds in, connections done, connections set up) when first seen
        self.sources = [f"127.0.0.{10 + k}" for k in range(args.sources)]

    def count(self, transport, way, what, n=1):
        with self.lock:
            self.counts[(transport, way, what)] += n

    def fail(self, transport, way, what, text):
        with self.lock:
            self.counts[(transport, way, what)] += 1
            if len(self.errors) < 20:
                self.errors.append(f"{transport} {way}: {what}: {text}")
        self.check_agent()

    def check_agent(self):
        """Notes when the agent is first seen gone, and stops the churn: every later failure
        would only repeat it."""
        if self.died is None and not self.ag.proc.alive():
            with self.lock:
                set_up = sum(v for (_, _, w), v in self.counts.items() if w == "set up")
                self.died = (time.monotonic() - self.t0, self.done, set_up)
            self.stop.set()

    def push(self, relayed, n):
        """Sends `n` datagrams from the peer namespace to `relayed`; returns how many went."""
        sent = 0
        for _ in range(n):
            try:
                self.pusher.sendto(b"\xa5" * PUSH_SIZE, relayed)
                sent += 1
            except OSError:
                pass
        return sent

    def echo_from_peer(self, c):
        """The payload of the next frame from the echo peer. A relayed port that an earlier
        connection's allocation held may still get the pusher's datagrams, and they come
        through, since a permission is for the peer's address, not its port (the pusher and the
        echo peer share one): those are counted as strays and skipped, up to a bound."""
        for _ in range(STRAYS_MOST):
            frame = c.inbox.pop(0) if c.inbox else c.read_frame()
            if frame[0] >> 6 == 1:
                if struct.unpack("!H", frame[:2])[0] == CHANNEL:
                    return frame[4:]
            else:
                m = ss.stun.parse_message(frame)
                peer = m.attributes.get("XOR-PEER-ADDRESS")
                if peer is not None and tuple(peer) == tuple(self.echo):
                    return m.attributes.get("DATA", b"")
            with self.lock:
                self.strays += 1
        raise Failed(f"{STRAYS_MOST} frames in a row from no echo")

    # The workers.

    def worker(self):
        while not self.stop.is_set():
            i = next(self.next_index)
            if i >= self.args.connections or time.monotonic() > self.deadline:
                return
            if self.args.rate > 0:
                wait = self.t0 + i / self.args.rate - time.monotonic()
                if wait > 0:
                    time.sleep(wait)
            try:
                self.one(i)
            except Exception as e:  # one connection's surprise must not end the worker
                transport, way, _, _ = self.kind(i)
                self.fail(transport, way, "unexpected", f"{type(e).__name__}: {e}")
            with self.lock:
                self.done += 1

    def kind(self, i):
        """Connection i's transport, way of leaving, route (channel or Send) and, for one that
        stops reading, whether it is abandoned: each in turn, so that every combination comes
        as often as every other."""
        nt, nw = len(self.transports), len(self.ways)
        return (self.transports[i % nt], self.ways[(i // nt) % nw],
                ROUTES[(i // (nt * nw)) % 2], (i // (nt * nw * 2)) % 2 == 1)

    def one(self, i):
        transport, way, route, abandon = self.kind(i)
        a = self.args
        self.count(transport, way, "started")
        step = "connect" if transport == "tcp" else "connect and handshake"
        c = None
        began = time.monotonic()
        try:
            c = self.ag.client(transport, f"churn{i % USERS}",
                               source=self.sources[i % len(self.sources)], timeout=a.timeout,
                               rcvbuf=4096 if way == "stop-reading" else None)
            connected = time.monotonic()
            self.count(transport, way, "connected")
            step = "allocate"
            code = c.allocate()
            if code:
                raise Failed(f"error {code}")
            if route == "channel":
                step = "channel bind"
                c.bind_channel(CHANNEL, self.echo)
            else:
                step = "permission"
                c.permit(self.echo)
        except (OSError, ssl.SSLError, Failed) as e:
            self.fail(transport, way, f"set-up failed ({step})", f"{type(e).__name__}: {e}")
            if c is not None:
                c.close()
            return
        self.count(transport, way, "set up")
        set_up = time.monotonic()

        # The connection stays about --hold-seconds (0 to twice that, by i), its echoes spread
        # over the time, so that the agent holds about --concurrency connections at once.
        pause = a.hold_seconds * ((i * 7919) % 1000) / 500 / max(1, a.echoes)
        for seq in range(a.echoes):
            if seq and pause:
                time.sleep(pause)
            data = payload(i, seq)
            try:
                if route == "channel":
                    c.send(ss.channel_data(CHANNEL, data))
                else:
                    c.send_indication(self.echo, data)
                got = self.echo_from_peer(c)
            except (OSError, ssl.SSLError, Failed) as e:
                self.fail(transport, way, "echo missing", f"{type(e).__name__}: {e}")
                self.count(transport, way, "echo missing", a.echoes - seq - 1)
                break
            if got == data:
                self.count(transport, way, "echo ok")
            else:
                at = next((k for k, (x, y) in enumerate(zip(got, data)) if x != y),
                          min(len(got), len(data)))
                self.fail(transport, way, "echo wrong",
                          f"connection {i} echo {seq}: {len(got)} bytes back for {len(data)}, "
                          f"first difference at byte {at}")

        if pause:
            time.sleep(pause)
        echoed = time.monotonic()
        self.leave(c, transport, way, abandon)
        with self.lock:
            for phase, seconds in (("connect", connected - began), ("set-up", set_up - connected),
                                   ("echoes", echoed - set_up),
                                   ("leave", time.monotonic() - echoed)):
                self.phases[(transport, phase)] += seconds
            self.phases[(transport, "n")] += 1

    def leave(self, c, transport, way, abandon):
        try:
            if way == "reset":
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                c.close()
            elif way == "close":
                c.close()  # an SSLSocket's close sends no close_notify
            elif way == "half-close":
                c.sock.shutdown(socket.SHUT_WR)  # over TLS: no close_notify, the raw socket's FIN
                if self.wait_relay_close(c.sock, self.args.half_close_wait):
                    self.count(transport, way, "relay closed after half-close")
                c.close()
            else:
                relayed = tuple(c.relayed)
                self.count(transport, way, "pushed", self.push(relayed, self.args.push_burst))
                if abandon:
                    with self.lock:
                        self.abandoned.append(
                            (time.monotonic() + self.args.abandon_seconds, c, transport))
                    self.count(transport, way, "abandoned")
                else:
                    c.close()
                    self.count(transport, way, "pushed", self.push(relayed, 4))
        except (OSError, ssl.SSLError) as e:
            self.fail(transport, way, "leaving", f"{type(e).__name__}: {e}")
            c.close()
        self.count(transport, way, "left")

    @staticmethod
    def wait_relay_close(sock, seconds):
        """Reads (and drops) what comes until end of stream or reset, for at most `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            sock.settimeout(left)
            try:
                if not sock.recv(65536):
                    return True
            except socket.timeout:
                return False
            except (ConnectionResetError, ssl.SSLError, OSError):
                return True

    def janitor(self, finished):
        """Keeps sending to abandoned connections every 50 ms and closes each when its time is
        up; after `finished` is set, closes what is left at once."""
        while True:
            now = time.monotonic()
            with self.lock:
                due = [e for e in self.abandoned if e[0] <= now or finished.is_set()]
                self.abandoned = [e for e in self.abandoned if e not in due]
                live = list(self.abandoned)
            for _, c, transport in due:
                relayed = tuple(c.relayed)
                c.close()
                self.count(transport, "stop-reading", "pushed", self.push(relayed, 4))
            for _, c, transport in live:
                self.count(transport, "stop-reading", "pushed", self.push(tuple(c.relayed), 1))
            if finished.is_set() and not live:
                return
            time.sleep(0.05)


class Sampler:
    """The agent's figures every few seconds."""

    def __init__(self, churn, ag, echo_pid, base_fds, samples_path):
        self.churn = churn
        self.base_fds = base_fds
        self.ag = ag
        self.echo_pid = echo_pid
        self.rows = []
        self.csv = open(samples_path, "w")
        self.csv.write("seconds,done,open_tcp,open_tls,rss_bytes,descriptors,abandoned,"
                       "closed_tcp,closed_tls,agent_cpu_pct,soak_cpu_pct,echo_cpu_pct,note,"
                       "closed_by_reason\n")
        self.last = None

    def take(self, note=""):
        now = time.monotonic()
        ag = self.ag
        if not ag.proc.alive():
            self.churn.check_agent()
            return None
        try:
            m = ag.metrics()
        except OSError:
            m = {}
        try:
            fds = len(os.listdir(f"/proc/{ag.pid}/fd"))
            rss = proc_status_rss(ag.pid)
            agent_cpu = cpu_seconds(ag.pid)
            echo_cpu = cpu_seconds(self.echo_pid)
        except OSError:
            return None
        at = time.monotonic()
        ru = resource.getrusage(resource.RUSAGE_SELF)
        soak_cpu = ru.ru_utime + ru.ru_stime
        closed = {t: {} for t in TRANSPORTS}
        pattern = re.compile(r'relay_stream_connections_closed_total\{transport="(\w+)",'
                             r'reason="(\w+)"\}')
        for k, v in m.items():
            hit = pattern.fullmatch(k)
            if hit and hit.group(1) in closed:
                closed[hit.group(1)][hit.group(2)] = int(v)
        # The agent publishes its figures once a second, so the open connections may lag the
        # descriptors by that much.
        row = {"t": now - self.churn.t0, "full": m.get(ss.SEND_BUFFER_FULL), "done": self.churn.done, "rss": rss, "fds": fds,
               "abandoned": len(self.churn.abandoned),
               "open": {t: m.get(ss.open_key(t)) for t in TRANSPORTS}, "closed": closed,
               "cpu": (at, agent_cpu, soak_cpu, echo_cpu), "note": note}
        pct = [None, None, None]
        if self.last is None or at - self.last[0] >= 1.0:
            if self.last is not None:
                dt = at - self.last[0]
                pct = [100 * (row["cpu"][k] - self.last[k]) / dt for k in (1, 2, 3)]
            self.last = row["cpu"]
        row["pct"] = pct
        self.rows.append(row)
        fmt = lambda x: "" if x is None else f"{x:.0f}"  # noqa: E731
        self.csv.write(",".join(str(x) for x in (
            f"{row['t']:.1f}", row["done"], fmt(row["open"]["tcp"]), fmt(row["open"]["tls"]),
            rss, fds, row["abandoned"], sum(closed["tcp"].values()),
            sum(closed["tls"].values()), *(fmt(p) for p in pct), note,
            " ".join(f"{t}:{r}={n}" for t in TRANSPORTS for r, n in sorted(closed[t].items())
                     if n))) + "\n")
        self.csv.flush()
        return row

    def run(self, every, stop):
        while not stop.wait(every):
            row = self.take()
            if row is None and self.churn.died is not None:
                return  # nothing left to churn against
            if row is not None:
                self.churn.rep(line(row))


def mib(x):
    return "-" if x is None else f"{x / MIB:.1f}"


def line(row):
    o = row["open"]
    p = row["pct"]
    pc = lambda x: "-" if x is None else f"{x:.0f}"  # noqa: E731
    op = lambda x: "-" if x is None else f"{x:.0f}"  # noqa: E731
    return (f"{row['t']:7.1f} s  {row['done']:7d} done  open tcp {op(o['tcp']):>4} "
            f"tls {op(o['tls']):>4}  RSS {mib(row['rss']):>7} MiB  fds {row['fds']:5d}  "
            f"closed tcp {sum(row['closed']['tcp'].values()):7d} "
            f"tls {sum(row['closed']['tls'].values()):7d}  CPU agent {pc(p[0]):>3} % "
            f"soak {pc(p[1]):>3} % echo {pc(p[2]):>3} %  {row['note']}")


def wait_drained(ag, seconds):
    """Waits until the agent counts no connection open, for at most `seconds`; returns the
    last figures."""
    deadline = time.monotonic() + seconds
    while True:
        m = ag.metrics()
        if all(m.get(ss.open_key(t)) == 0 for t in TRANSPORTS) or time.monotonic() > deadline:
            return m
        time.sleep(0.5)


def wait_descriptors(ag, want, seconds):
    deadline = time.monotonic() + seconds
    while True:
        n = len(os.listdir(f"/proc/{ag.pid}/fd"))
        if n <= want or time.monotonic() > deadline:
            return n
        time.sleep(0.5)


def answers(ag):
    """Which of UDP, TCP and TLS answer a Binding now."""
    got = {"udp": sc.stun_binding(("127.0.0.1", ag.port), 2.0)}
    for t in TRANSPORTS:
        try:
            c = ag.client(t, "after")
            try:
                c.binding()
                got[t] = True
            finally:
                c.close()
        except (OSError, ssl.SSLError, Failed):
            got[t] = False
    return got


def run(args, scene, rep):
    flags = known_flags(args.agent)
    extra = []
    for name, value in UNCAPPED:
        if name in flags:
            extra += [f"-{name}", value]
        else:
            rep(f"note: this build has no -{name}; run without it")
    extra += args.agent_arg
    shell_agent = getattr(ss, "ShellAgent", None)
    if shell_agent is not None:
        nofile = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        ag = shell_agent(scene, args.agent, nofile=nofile, args=extra, name="agent")
    else:  # subprocess restores SIGPIPE to its default in the child, as a shell leaves it
        ag = ss.Agent(scene, args.agent, args=extra, name="agent")
    echo_addr = ss.echo_peer(scene, seconds=args.max_minutes * 60 + 600)
    echo_proc = scene.procs[-1]
    pusher = ss.peer_socket(scene)
    pusher.settimeout(1.0)
    rep(f"agent {args.agent} pid {ag.pid}: {' '.join(extra)}")
    rep(f"TCP {sc.host_port(*ag.tcp)}, TLS {sc.host_port(*ag.tls)}, echo peer "
        f"{sc.host_port(*echo_addr)}; {args.connections} connections, {args.concurrency} at a "
        f"time from {args.sources} sources, {args.echoes} echoes each; "
        f"{'/'.join(args.transports)} by turns, leaving by {', '.join(args.ways)}; load average "
        f"{os.getloadavg()[0]:.1f}")

    time.sleep(1.0)
    base_rss = proc_status_rss(ag.pid)
    base_fds = len(os.listdir(f"/proc/{ag.pid}/fd"))
    rep(f"before the first connection: RSS {mib(base_rss)} MiB, {base_fds} descriptors")

    churn = Churn(args, ag, echo_addr, pusher, rep)
    sampler = Sampler(churn, ag, echo_proc.pid, base_fds, os.path.join(args.out, "samples.csv"))
    sampler.take("start")
    stop_sampling = threading.Event()
    finished = threading.Event()
    threading.stack_size(512 * 1024)
    sampling = threading.Thread(target=sampler.run, args=(args.sample_seconds, stop_sampling),
                                daemon=True)
    janitor = threading.Thread(target=churn.janitor, args=(finished,), daemon=True)
    workers = [threading.Thread(target=churn.worker, daemon=True)
               for _ in range(args.concurrency)]
    churn.t0 = time.monotonic()
    churn.deadline = churn.t0 + args.max_minutes * 60
    sampling.start()
    janitor.start()
    for w in workers:
        w.start()
    # Each connection's steps time out after --timeout, so a worker ends within a few of them
    # after the deadline.
    hard_end = (churn.deadline + 10 * args.timeout + 2 * args.hold_seconds +
                args.half_close_wait + 30)
    for w in workers:
        w.join(max(0.0, hard_end - time.monotonic()))
    stuck = sum(w.is_alive() for w in workers)
    load_seconds = time.monotonic() - churn.t0
    stop_sampling.set()
    sampling.join(args.sample_seconds + 15)
    sampler.take("end of load")
    finished.set()
    janitor.join(30)

    rep(f"load over after {load_seconds:.1f} s: {churn.done} connections done"
        + (f", {stuck} workers still stuck" if stuck else ""))

    alive_problems = []
    drained = None
    end_fds = None
    if ag.proc.alive():
        try:
            m = wait_drained(ag, 30)
            drained = {t: m.get(ss.open_key(t)) for t in TRANSPORTS}
        except OSError as e:
            alive_problems.append(f"metrics after the load: {e}")
        end_fds = wait_descriptors(ag, base_fds + args.fd_slack, 30)
        sampler.take("drained")
    churn.check_agent()

    # Alive: still running, answering, and a clean stop.
    died_rc = ag.proc.popen.poll()
    if died_rc is not None:
        when = churn.died
        alive_problems.append(f"the agent ended: {ss.exit_text(died_rc)}" + (
            f", seen gone {when[0]:.1f} s in, when {when[1]} connections were done and "
            f"{when[2]} had been set up" if when else ""))
        stop_rc = died_rc
        answered = {}
    else:
        answered = answers(ag)
        for k, ok in answered.items():
            if not ok:
                alive_problems.append(f"no answer to a Binding over {k.upper()} at the end")
        sampler.take("final")
        stop_rc = ag.stop()
        if stop_rc != 0:
            alive_problems.append(f"the stop (SIGTERM): {ss.exit_text(stop_rc)}")
    pusher.close()

    # The tables.
    rows = sampler.rows
    rep()
    rep("Samples (all in samples.csv):")
    show = rows if len(rows) <= 40 else [
        r for k, r in enumerate(rows) if k % max(1, len(rows) // 36) == 0 or r["note"]]
    for r in show:
        rep(line(r))

    last = rows[-1] if rows else None
    rep()
    rep("Closes counted by the agent, by reason (relay_stream_connections_closed_total):")
    if last is not None:
        reasons = sorted({k for t in TRANSPORTS for k in last["closed"][t]})
        rep(f"  {'reason':24s} {'tcp':>9s} {'tls':>9s}")
        for reason in reasons:
            vals = [last["closed"][t].get(reason, 0) for t in TRANSPORTS]
            if any(vals):
                rep(f"  {reason:24s} {vals[0]:9d} {vals[1]:9d}")
        rep(f"  {'all':24s} {sum(last['closed']['tcp'].values()):9d} "
            f"{sum(last['closed']['tls'].values()):9d}")
        opened = [sum(v for (t, _, w), v in churn.counts.items() if t == tr and w == "connected")
                  for tr in TRANSPORTS]
        rep(f"  {'(opened by the clients)':24s} {opened[0]:9d} {opened[1]:9d}")
        if last.get("full") is not None:
            rep(f"  datagrams to clients dropped on a full connection queue (send_buffer_full): "
                f"{last['full']:.0f}")

    rep()
    rep("What the clients saw:")
    whats = ["started", "set up", "echo ok", "echo wrong", "echo missing", "left", "pushed",
             "abandoned", "relay closed after half-close", "leaving", "unexpected"]
    failed_steps = sorted({w for (_, _, w) in churn.counts if w.startswith("set-up failed")})
    whats[2:2] = failed_steps
    combos = [(t, w) for t in args.transports for w in args.ways]
    rep(f"  {'':38s}" + "".join(f"{t + ' ' + w:>18s}" for t, w in combos))
    for what in whats:
        vals = [churn.counts.get((t, w, what), 0) for t, w in combos]
        if any(vals) or what in ("started", "echo wrong", "echo missing"):
            rep(f"  {what:38s}" + "".join(f"{v:18d}" for v in vals))
    for t in args.transports:
        n = churn.phases.get((t, "n"), 0)
        if n:
            rep(f"  {t}: mean ms per connection set up: " + ", ".join(
                f"{phase} {1000 * churn.phases[(t, phase)] / n:.1f}"
                for phase in ("connect", "set-up", "echoes", "leave")) +
                " (the echoes with the pauses between them)")
    if churn.errors:
        rep("First failures:")
        for e in churn.errors:
            rep(f"  {e}")

    rep()
    rep("The agent's output, lines grouped by their text (numbers and addresses blanked):")
    for what, path in (("standard error (its log)", ag.proc.err_path),
                       ("standard output (TURN diagnostics)", ag.proc.out_path)):
        kinds = group_lines(path)
        rep(f"  {what}: {sum(n for _, n in kinds)} lines")
        for kind, n in kinds[:15]:
            rep(f"    {n:8d}  {kind[:150]}")

    # The verdict.
    verdicts = []
    verdicts.append(("alive", not alive_problems,
                     "; ".join(alive_problems) or
                     "ran to the end, answered a Binding over UDP, TCP and TLS, stopped with "
                     "status 0"))

    ref_at = min(args.reference_at, args.connections // 4)
    half = args.connections // 2
    load_rows = [r for r in rows if r["note"] not in ("drained", "final")]
    ref = next((r for r in load_rows if r["done"] >= ref_at), None)
    late = [r for r in load_rows if r["done"] >= half and r is not ref]
    if ref is None or not late:
        verdicts.append(("memory", False, f"no sample at {ref_at} connections and after "
                         f"{half} to compare (a run too short, or the agent died)"))
    else:
        allowed = max(ref["rss"] * args.rss_tolerance_pct / 100, args.rss_tolerance_mib * MIB)
        top = max(late, key=lambda r: r["rss"])
        verdicts.append(("memory", top["rss"] <= ref["rss"] + allowed,
                         f"RSS {mib(ref['rss'])} MiB at {ref['done']} connections; largest "
                         f"after {half}: {mib(top['rss'])} MiB at {top['done']} "
                         f"({(top['rss'] - ref['rss']) / MIB:+.1f} MiB; allowed "
                         f"+{allowed / MIB:.1f} MiB)"))

    fd_problems = []
    # Each connection holds its socket and its relayed socket in the agent; at most
    # --concurrency are under way and the abandoned ones wait besides.
    over = [r for r in late if r["fds"] > base_fds + 2 * (args.concurrency + r["abandoned"])
            + FD_MARGIN]
    if not late:
        fd_problems.append("no samples after half the connections (a run too short, or the "
                           "agent died)")
    elif over:
        r = over[0]
        fd_problems.append(f"{r['fds']} descriptors at {r['done']} connections, over "
                           f"{base_fds} + 2 x ({args.concurrency} under way + {r['abandoned']} "
                           f"abandoned) + {FD_MARGIN}")
    if end_fds is None:
        fd_problems.append("no count after the load (the agent was gone)")
    elif end_fds > base_fds + args.fd_slack:
        fd_problems.append(f"{end_fds} descriptors with every connection gone, against "
                           f"{base_fds} before the first")
    if drained is not None and any(v != 0 for v in drained.values()):
        fd_problems.append(f"connections still counted open 30 s after the load: {drained}")
    late_fds = max((r["fds"] for r in late), default=None)
    verdicts.append(("descriptors", not fd_problems, "; ".join(fd_problems) or
                     f"{base_fds} before the first connection, at most {late_fds} after "
                     f"{half} connections, {end_fds} with every connection gone"))

    out, err = ag.proc.output()
    errors = [x for x in out.splitlines() + err.splitlines() if x.startswith("turn ERROR")]
    reports = [x for x in err.splitlines() if any(s in x for s in SANITIZER)]
    log_problems = []
    if errors:
        log_problems.append(f"{len(errors)} error lines, the first: {errors[0][:200]}")
    if reports:
        log_problems.append(f"sanitizer report: {reports[0][:200]}")
    verdicts.append(("log", not log_problems,
                     "; ".join(log_problems) or "no error line, no sanitizer report"))

    c = churn.counts
    started = sum(v for (_, _, w), v in c.items() if w == "started")
    set_up = sum(v for (_, _, w), v in c.items() if w == "set up")
    ok = sum(v for (_, _, w), v in c.items() if w == "echo ok")
    wrong = sum(v for (_, _, w), v in c.items() if w == "echo wrong")
    missing = sum(v for (_, _, w), v in c.items() if w == "echo missing")
    unexpected = sum(v for (_, _, w), v in c.items() if w == "unexpected")
    echo_problems = []
    if started < args.connections:
        echo_problems.append(f"only {started} of {args.connections} connections started "
                             f"(time limit or the agent gone)")
    if set_up < started:
        echo_problems.append(f"{started - set_up} connections not set up")
    if wrong or missing:
        echo_problems.append(f"{wrong} echoes wrong, {missing} missing")
    if unexpected:
        echo_problems.append(f"{unexpected} connections ended by a surprise in this script")
    if ok != set_up * args.echoes:
        echo_problems.append(f"{ok} echoes right, {set_up * args.echoes} expected")
    verdicts.append(("echoes", not echo_problems, "; ".join(echo_problems) or
                     f"{set_up} connections set up, {ok} echoes, each byte for byte"
                     f" ({churn.strays} frames from the pusher to reused relayed ports "
                     f"skipped)"))

    rep()
    rep(f"Verdict (rules: over the last half, RSS within max({args.rss_tolerance_pct:g} %, "
        f"{args.rss_tolerance_mib:g} MiB) of its value at {ref_at} connections, and "
        f"descriptors at most the baseline + 2 per connection under way or abandoned + "
        f"{FD_MARGIN}; with the connections gone, descriptors back to the baseline within "
        f"{args.fd_slack}):")
    for name, good, text in verdicts:
        rep(f"  {'PASS' if good else 'FAIL'}  {name:12s} {text}")
    return 0 if all(good for _, good, _ in verdicts) else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__,
                                 formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--agent", default=os.path.join(ROOT, "build", "release", "cmd",
                                                    "relay-agent", "relay-agent"),
                    help="the relay-agent binary (build/release's)")
    ap.add_argument("--connections", type=int, default=100000, help="in all (100,000)")
    ap.add_argument("--concurrency", type=int, default=300, help="under way at once (300)")
    ap.add_argument("--sources", type=int, default=16,
                    help="client source addresses, 127.0.0.10 and up (16)")
    ap.add_argument("--rate", type=float, default=0,
                    help="connections started per second at most (0: as fast as they finish)")
    ap.add_argument("--transports", default="tcp,tls",
                    help="which, comma-separated, taken in turn (tcp,tls)")
    ap.add_argument("--ways", default=",".join(WAYS),
                    help="ways of leaving, comma-separated, taken in turn "
                         f"({','.join(WAYS)})")
    ap.add_argument("--echoes", type=int, default=3, help="per connection (3)")
    ap.add_argument("--hold-seconds", type=float, default=1.0,
                    help="a connection's mean time from its first echo to its leaving (1)")
    ap.add_argument("--push-burst", type=int, default=32,
                    help="datagrams sent toward a connection that stops reading (32)")
    ap.add_argument("--abandon-seconds", type=float, default=2.0)
    ap.add_argument("--half-close-wait", type=float, default=5.0)
    ap.add_argument("--timeout", type=float, default=10.0, help="per step of a connection")
    ap.add_argument("--sample-seconds", type=float, default=5.0)
    ap.add_argument("--reference-at", type=int, default=5000,
                    help="connections done at the memory reference (5,000)")
    ap.add_argument("--rss-tolerance-pct", type=float, default=10.0)
    ap.add_argument("--rss-tolerance-mib", type=float, default=8.0)
    ap.add_argument("--fd-slack", type=int, default=0,
                    help="descriptors over the baseline allowed once every connection is gone")
    ap.add_argument("--max-minutes", type=float, default=90,
                    help="no connection starts after this (90)")
    ap.add_argument("--agent-arg", action="append", default=[],
                    help="one more flag for the agent (repeat; write --agent-arg=-flag=value)")
    ap.add_argument("--out", default=None, help="folder for everything the run writes")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("stream_churn: run as root (it creates network namespaces)")
    if not (0 < args.connections <= 10_000_000 and 0 < args.concurrency <= 5000 and
            0 < args.max_minutes <= 24 * 60 and args.sources in range(1, 241)):
        sys.exit("stream_churn: --connections, --concurrency, --max-minutes or --sources out "
                 "of range")
    args.transports = [t for t in args.transports.split(",") if t]
    args.ways = [w for w in args.ways.split(",") if w]
    if (not args.transports or not set(args.transports) <= set(TRANSPORTS) or
            not args.ways or not set(args.ways) <= set(WAYS)):
        sys.exit(f"stream_churn: --transports from {TRANSPORTS}, --ways from {WAYS}")
    if not os.access(args.agent, os.X_OK):
        sys.exit(f"stream_churn: no agent at {args.agent} (--agent)")
    args.agent = os.path.abspath(args.agent)
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M%S")
    args.out = os.path.abspath(args.out or os.path.join(ROOT, "build", "stream-churn-results",
                                                        stamp))
    os.makedirs(args.out, exist_ok=True)
    os.environ.pop("RELAY_TURN_LOG", None)  # the TURN diagnostics at their default: errors
    # This process and the agent hold a socket per connection and more: as many descriptors as
    # allowed, up to NOFILE (a container may cap the hard limit lower).
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, NOFILE))
    except (ValueError, OSError):
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    rep = Report(os.path.join(args.out, "report.txt"))
    rep(f"stream churn {stamp}; everything in {args.out}")

    def on_term(signum, frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, on_term)
    scene = sc.Scene(args.out)
    status = 1
    try:
        scene.up()
        status = run(args, scene, rep)
    except sc.Skip as e:
        rep(f"stream_churn: cannot build the scene: {e}")
    except (Failed, sc.SceneError, OSError) as e:
        rep(f"stream_churn: {type(e).__name__}: {e}")
        for p in scene.procs:
            rep(p.tail(10))
    except KeyboardInterrupt:
        rep("stream_churn: interrupted")
        status = 130
    finally:
        scene.down()
    return status


if __name__ == "__main__":
    sys.exit(main())
