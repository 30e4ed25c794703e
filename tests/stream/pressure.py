#!/usr/bin/python3
"""Clients that press on the agent over TCP and TLS without cost to themselves: connections that
never read, and a flood of TLS handshakes, through the running agent. Figures, and timed: run
alone.

usage: pressure.py AGENT

In the real-client scene:
- never reading: 10 connections (5 TCP, 5 TLS) with a small receive buffer send Binding
  requests for 5 s (at most 4 MB each) and read nothing. Meanwhile a UDP and a TCP client get
  their answers. Per connection, the agent's RSS growth (a sanitizer build's quarantine kept
  small) plus the kernel memory of the agent's side of it (what `ss -tm` shows queued: receive
  r plus send w) stays within 0.5 MiB. Prints the figures.
- a handshake flood: a UDP client measures the p99 of Binding round trips on a quiet agent,
  then again while three processes make full TLS handshakes from 127.0.0.2 as fast as they can
  for 10 s: the p99 stays within twice the quiet one (or the quiet one plus 2 ms, whichever is
  more, since a machine of two cores shared with others is noisy); a TLS client from 127.0.0.3
  connects, allocates and is answered during the flood; the handshakes past the budget of
  their source are counted as handshake_budget.
Exits 77 when the scene cannot be built (not root).

pressure.py --flood HOST PORT SOURCE SECONDS is one flood process (started by the test).
"""

import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import Failed, expect, sc  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

MIB = 1024 * 1024
KIB = 1024

# Never reading.
NEVER_READING = {"tcp": 5, "tls": 5}
SEND_SECONDS = 5.0
SEND_MOST = 4 * 1000 * 1000  # bytes of requests each connection sends at most
CLIENT_RCVBUF = 4096
PER_CONNECTION_BOUND = 512 * KIB
SKMEM = re.compile(r"(\S+):(\d+)\s+(\S+):(\d+)\s+skmem:\(([^)]*)\)")

# The handshake flood.
FLOOD_PROCESSES = 3
FLOOD_SECONDS = 10.0
FLOOD_MOST = 20000  # handshakes one flood process tries at most
FLOOD_SOURCE = "127.0.0.2"
OTHER_SOURCE = "127.0.0.3"
QUIET_TRIPS = 1000
FLOOD_TRIPS = 1600
TRIP_PACE = 200  # round trips a second
TRIP_TIMEOUT = 1.0  # an unanswered round trip counts as this long
FLOOR = 0.002  # seconds the flood's p99 may exceed the quiet one by, however small that is


def stuffer_chunk():
    return b"".join(bytes(ss.binding_request()) for _ in range(500))


class Stuffer:
    """Sends Binding requests on `c` for SEND_SECONDS (at most SEND_MOST bytes) and reads
    nothing; counts the sends that found no room (the relay or the kernel holding it back)."""

    def __init__(self, c):
        self.c = c
        self.sent = 0
        self.held_back = 0
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        view = memoryview(stuffer_chunk())
        off = 0
        self.c.sock.settimeout(0.2)
        deadline = time.monotonic() + SEND_SECONDS
        try:
            while time.monotonic() < deadline and self.sent < SEND_MOST:
                try:
                    n = self.c.sock.send(view[off:])
                except (socket.timeout, ssl.SSLWantWriteError):
                    self.held_back += 1
                    continue
                self.sent += n
                off = (off + n) % len(view)
        except OSError as e:
            self.error = f"{type(e).__name__}: {e}"


def agent_side(port, client_ports):
    """skmem fields of the agent's side of each connection to `port` from `client_ports`."""
    out = subprocess.run(["ss", "-tmnH", "state", "established", f"( sport = :{port} )"],
                         capture_output=True, text=True, timeout=10, check=True).stdout
    found = {}
    for m in SKMEM.finditer(out):
        if int(m.group(4)) in client_ports:
            fields = dict(re.match(r"([a-z]+)(\d+)", f).groups() for f in m.group(5).split(","))
            found[int(m.group(4))] = {k: int(v) for k, v in fields.items()}
    return found


def check_never_reading(agent, scene):
    ag = ss.ShellAgent(scene, agent, env=ss.small_quarantine(), name="never-reading")
    clients = []
    other = None
    try:
        other = ag.client("tcp", "other")
        other.binding()
        for t, n in NEVER_READING.items():
            for _ in range(n):
                c = ag.client(t, "stuffing", rcvbuf=CLIENT_RCVBUF)
                c.binding()
                clients.append((t, c))
        before = ag.metrics()
        rss0 = ss.settled_rss(ag, 12)
        stuffers = [Stuffer(c) for _, c in clients]
        served = 0
        checks = 0
        while any(s.thread.is_alive() for s in stuffers) or checks < 3:
            checks += 1
            udp_ok = sc.stun_binding(("127.0.0.1", ag.port), 2.0)
            try:
                other.binding()
                tcp_ok = True
            except (socket.timeout, Failed):
                tcp_ok = False
            served += udp_ok and tcp_ok
            time.sleep(0.5)
        for s in stuffers:
            s.thread.join(5)
        time.sleep(1.0)  # what is in flight lands
        rss1 = ss.settled_rss(ag, 12)
        after = ag.metrics()
        ports = {"tcp": ag.tcp[1], "tls": ag.tls[1]}
        kernel = {}
        for t in ports:
            mine = {c.sock.getsockname()[1] for tt, c in clients if tt == t}
            kernel.update({(t, p): f for p, f in agent_side(ports[t], mine).items()})
        per_rss = max(0, rss1 - rss0) / len(clients)
        print(f"never reading: {len(clients)} connections, agent RSS "
              f"{rss0 / MIB:.1f} MiB before, {rss1 / MIB:.1f} MiB after: "
              f"{per_rss / KIB:.0f} KiB per connection")
        worst = 0
        for (t, c), s in zip(clients, stuffers):
            port = c.sock.getsockname()[1]
            f = kernel.get((t, port))
            expect(f is not None, f"{t}: the agent's side of the connection from {port} is "
                   "not in ss's list")
            held = f["r"] + f["w"]
            worst = max(worst, held)
            print(f"  {t} :{port}: sent {s.sent / 1e6:.2f} MB, held back {s.held_back} times; "
                  f"agent side r {f['r'] / KIB:.0f} KiB (rb {f['rb'] / KIB:.0f}), "
                  f"w {f['w'] / KIB:.0f} KiB (tb {f['tb'] / KIB:.0f}), "
                  f"t {f['t'] / KIB:.0f} KiB: kernel {held / KIB:.0f} KiB + agent "
                  f"{per_rss / KIB:.0f} KiB = {(held + per_rss) / KIB:.0f} KiB")
            expect(s.error is None, f"{t} :{port}: {s.error}")
        drops = after[ss.SEND_BUFFER_FULL] - before[ss.SEND_BUFFER_FULL]
        print(f"answers dropped as send_buffer_full: {drops:.0f}; others served in "
              f"{served} of {checks} checks")
        # The figure means something only if each connection met the relay's bound: either
        # its sends were held back, or the relay had answers it could not queue.
        expect(all(s.held_back > 0 for s in stuffers) or drops > 0,
               "no connection was held back and nothing was dropped: no pressure was made")
        expect(served == checks, f"others went unanswered in {checks - served} of {checks} "
               "checks")
        expect(worst + per_rss <= PER_CONNECTION_BOUND,
               f"a connection that never reads holds {(worst + per_rss) / KIB:.0f} KiB of kernel "
               f"and agent memory, past {PER_CONNECTION_BOUND / KIB:.0f} KiB")
    finally:
        for _, c in clients:
            c.close()
        if other is not None:
            other.close()
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0}, seconds=10)
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def binding_trips(addr, count, stop=None):
    """Round-trip times of `count` Binding requests over UDP, TRIP_PACE a second (an
    unanswered one counts as TRIP_TIMEOUT); fewer when `stop` is set."""
    trips = []
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.connect(addr)
        start = time.monotonic()
        for i in range(count):
            if stop is not None and stop.is_set():
                break
            tid = secrets.token_bytes(12)
            req = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + tid
            t0 = time.perf_counter()
            s.send(req)
            s.settimeout(TRIP_TIMEOUT)
            took = TRIP_TIMEOUT
            try:
                while True:
                    data = s.recv(2048)
                    if data[8:20] == tid:
                        took = time.perf_counter() - t0
                        break
                    s.settimeout(max(0.001, TRIP_TIMEOUT - (time.perf_counter() - t0)))
            except socket.timeout:
                pass
            trips.append(took)
            ahead = (i + 1) / TRIP_PACE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
    return trips


def p99(trips):
    ranked = sorted(trips)
    return ranked[max(0, -(-99 * len(ranked) // 100) - 1)]


def figures(trips):
    ranked = sorted(trips)
    lost = sum(1 for t in trips if t >= TRIP_TIMEOUT)
    return (f"{len(trips)} round trips: median {ranked[len(ranked) // 2] * 1e3:.2f} ms, "
            f"p99 {p99(trips) * 1e3:.2f} ms, max {ranked[-1] * 1e3:.1f} ms, {lost} unanswered")


def flood_worker(host, port, source, seconds):
    """One flood process: full TLS handshakes from `source`, one after another, then a close;
    prints how many were made and how many were refused or failed."""
    # Below the agent and the measuring client in priority, so that what the flood costs the
    # machine's two cores for its own side does not slow them; what it costs the agent is the
    # agent's own work, which is what is measured.
    os.nice(10)
    # And on one core where there are several, so that the flood's clients leave the others to
    # the agent and the measuring client.
    cores = sorted(os.sched_getaffinity(0))
    if len(cores) > 1:
        os.sched_setaffinity(0, {cores[-1]})
    ctx = ss.client_context()
    made = refused = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and made + refused < FLOOD_MOST:
        raw = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        raw.settimeout(3.0)
        try:
            raw.bind((source, 0))
            raw.connect((host, port))
            s = ctx.wrap_socket(raw)
            made += 1
            # The close takes what the agent sent after the handshake and says close_notify,
            # so that the agent has nothing more to do for it than a polite client causes.
            try:
                s.unwrap()
            except (OSError, ssl.SSLError):
                pass
        except (OSError, ssl.SSLError):
            refused += 1
        finally:
            raw.close()
    print(f"{made} {refused}", flush=True)
    return 0


class Other:
    """A TLS client from OTHER_SOURCE that connects, allocates and makes a Binding, timed."""

    def __init__(self, ag):
        self.ag = ag
        self.took = None
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        start = time.monotonic()
        c = None
        try:
            c = ss.StreamClient(self.ag.tls, self.ag.key_hex, "other", tls=ss.DEFAULT_TLS,
                                source=OTHER_SOURCE)
            code = c.allocate()
            expect(code == 0, f"Allocate got {code}")
            c.binding()
            self.took = time.monotonic() - start
        except Exception as e:  # reported by the main thread
            self.error = f"{type(e).__name__}: {e}"
        finally:
            if c is not None:
                c.close()


def cpu_seconds(pid):
    """User and system CPU time the process `pid` has used, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def check_handshake_flood(agent, scene):
    ag = ss.ShellAgent(scene, agent, tcp=False, name="flood")
    udp = ("127.0.0.1", ag.port)
    binding_trips(udp, 100)  # warm-up
    quiet = binding_trips(udp, QUIET_TRIPS)
    print(f"quiet: {figures(quiet)}")
    me = os.path.abspath(__file__)
    host, port = ag.tls
    cpu0, began = cpu_seconds(ag.pid), time.monotonic()
    floods = [scene.spawn(f"flood-{i}", [ss.PYTHON, me, "--flood", host, str(port),
                                         FLOOD_SOURCE, str(FLOOD_SECONDS)],
                          env=sc.clean_env())
              for i in range(FLOOD_PROCESSES)]
    time.sleep(0.3)
    stop = threading.Event()
    timer = threading.Timer(FLOOD_SECONDS - 0.5, stop.set)
    timer.start()
    other = None
    try:
        # The other source's client starts two seconds into the flood.
        first = binding_trips(udp, 2 * TRIP_PACE, stop)
        other = Other(ag)
        trips = first + binding_trips(udp, FLOOD_TRIPS - len(first), stop)
    finally:
        timer.cancel()
    made = refused = 0
    for p in floods:
        try:
            p.popen.wait(timeout=FLOOD_SECONDS + 10)
        except subprocess.TimeoutExpired:
            raise Failed(f"{p.name} did not end")
        out = p.output()[0].split()
        expect(len(out) == 2, f"{p.name}: {p.output()}")
        made += int(out[0])
        refused += int(out[1])
    cpu = cpu_seconds(ag.pid) - cpu0
    took = time.monotonic() - began
    other.thread.join(10)
    print(f"flood from {FLOOD_SOURCE}: {made} handshakes made, {refused} refused or failed, "
          f"in {FLOOD_SECONDS:.0f} s by {FLOOD_PROCESSES} processes; the agent used "
          f"{cpu:.2f} s of CPU in {took:.1f} s ({cpu / max(1, made + refused) * 1e6:.0f} us "
          f"per connection)")
    print(f"during the flood: {figures(trips)}")
    print("  p99 by second of the flood (ms): " + " ".join(
        f"{p99(trips[i:i + TRIP_PACE]) * 1e3:.1f}" for i in range(0, len(trips), TRIP_PACE)))
    rc = ag.proc.popen.poll()
    expect(rc is None, f"the agent ended during the flood: {rc}")
    got = ag.metrics()
    budget = got.get(ss.closed_key("tls", "handshake_budget"))
    print(f"closed as handshake_budget: {budget}; as tls_handshake: "
          f"{got.get(ss.closed_key('tls', 'tls_handshake'))}")
    if other.error is None:
        print(f"a TLS client from {OTHER_SOURCE} connected, allocated and was answered in "
              f"{other.took:.2f} s during the flood")
    else:
        print(f"a TLS client from {OTHER_SOURCE} during the flood: {other.error}")
    bound = max(2 * p99(quiet), p99(quiet) + FLOOR)
    problems = []
    if p99(trips) > bound:
        problems.append(f"p99 {p99(trips) * 1e3:.2f} ms during the flood, past "
                        f"{bound * 1e3:.2f} ms (quiet {p99(quiet) * 1e3:.2f} ms)")
    if other.error is not None:
        problems.append(f"the client from {OTHER_SOURCE}: {other.error}")
    if not budget:
        problems.append(f"handshakes closed as handshake_budget: {budget}")
    expect(not problems, "; ".join(problems))
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) == 6 and sys.argv[1] == "--flood":
        return flood_worker(sys.argv[2], int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent = sys.argv[1]
    return run_in_scene("relay-stream-pressure-", lambda scene: ss.run_each(scene, [
        ("never reading", lambda s: check_never_reading(agent, s)),
        ("a handshake flood", lambda s: check_handshake_flood(agent, s))]))


if __name__ == "__main__":
    sys.exit(main())
