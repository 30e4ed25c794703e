"""The relay data-path benchmark: one command, three targets, several rounds.

Builds a scene of its own, then for every round, scenario and target starts a fresh server,
runs the load generator (relay-load) against it, and stops it again. The targets take turns
within each round (their order rotates from round to round), so that a slow moment of this
shared machine falls on all of them alike. At the end it prints, per scenario, the median of
every figure over the rounds and the per-round ratios against the bare forwarder.

The scene:

    host namespace   127.0.0.1      the target's listening socket; relay-load's clients
                     198.18.0.1     rbh<pid>, host end of a veth pair: the relay's public IP,
                                    relayed sockets are reached on it
    relaybench-<pid> 198.18.0.2     rbp<pid>, the other end: bench-echo, the UDP echo peer

198.18.0.0/15 is set aside for test networks; 198.18.0.2 exists only inside the namespace the
run creates, so no datagram leaves this machine. Teardown stops only the processes this run
started, by PID, and deletes the namespace (which removes the veth pair).

Run it as root through bench/run.sh; `--help` lists the options.
"""

import argparse
import datetime
import hashlib
import hmac
import json
import os
import resource
import secrets
import shlex
import signal
import socket
import statistics
import struct
import subprocess
import sys
import time

# The child-process wrapper and the child environment are the real-client tests' own.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "tests",
                                "realclients"))
import scene as sc  # noqa: E402

PUBLIC_IP = "198.18.0.1"
PEER_IP = "198.18.0.2"
REALM = "vorn.relay"
PACED_RATE = 20000
# Paced over TCP and TLS: a rate both the agent and coturn carry on this machine with one relay
# thread, so that the p99s compare two servers that keep up rather than two queues.
PACED_STREAM_RATE = 5000
FILE_LIMIT = 65536

# name: (clients, payload bytes, in flight per client, paced rate, route, transport)
SCENARIOS = {
    "a": (1, 100, 64, 0, "channel", "udp"),
    "b": (100, 1200, 4, 0, "channel", "udp"),
    "c": (1000, 1200, 1, 0, "channel", "udp"),
    "ap": (1, 100, 64, PACED_RATE, "channel", "udp"),
    "bp": (100, 1200, 4, PACED_RATE, "channel", "udp"),
    "cp": (1000, 1200, 1, PACED_RATE, "channel", "udp"),
    "d": (10000, 1200, 1, PACED_RATE, "channel", "udp"),
    "f": (10000, 100, 1, 0, "channel", "udp"),
    "e": (100, 1200, 4, 0, "send", "udp"),
    "bt": (100, 1200, 4, 0, "channel", "tcp"),
    "btls": (100, 1200, 4, 0, "channel", "tls"),
    "ct": (1000, 1200, 1, 0, "channel", "tcp"),
    "ctls": (1000, 1200, 1, 0, "channel", "tls"),
    "bpt": (100, 1200, 4, PACED_STREAM_RATE, "channel", "tcp"),
    "bptls": (100, 1200, 4, PACED_STREAM_RATE, "channel", "tls"),
    "cpt": (1000, 1200, 1, PACED_STREAM_RATE, "channel", "tcp"),
    "cptls": (1000, 1200, 1, PACED_STREAM_RATE, "channel", "tls"),
}
DESCRIPTIONS = {
    "a": "1 client, 100 B, 64 in flight (closed loop)",
    "b": "100 clients, 1200 B, 4 in flight each (closed loop)",
    "c": "1000 allocations, 1200 B, 1 in flight each (closed loop)",
    "ap": "as (a), paced at 20,000 round trips/s",
    "bp": "as (b), paced at 20,000 round trips/s",
    "cp": "as (c), paced at 20,000 round trips/s",
    "d": "10,000 allocations with a channel each, paced at 20,000 round trips/s",
    "e": "as (b) over Send and Data indications",
    "f": "10,000 allocations, 100 B, 1 in flight each (closed loop)",
    "bt": "as (b) over TCP, a connection per client",
    "btls": "as (b) over TLS, a connection per client",
    "ct": "as (c) over TCP, a connection per client",
    "ctls": "as (c) over TLS, a connection per client",
    "bpt": f"as (bt), paced at {PACED_STREAM_RATE:,} round trips/s",
    "bptls": f"as (btls), paced at {PACED_STREAM_RATE:,} round trips/s",
    "cpt": f"as (ct), paced at {PACED_STREAM_RATE:,} round trips/s",
    "cptls": f"as (ctls), paced at {PACED_STREAM_RATE:,} round trips/s",
}
# The targets that serve TURN over TCP and TLS; the bare forwarder speaks UDP only.
STREAM_TARGETS = ("agent", "baseline", "coturn")
TARGETS = ["agent", "coturn", "forwarder", "baseline"]
# "baseline" is the agent built from another revision (--baseline), run exactly as "agent" is,
# so that a change to the data path shows as the ratio agent/baseline of one run.


class BenchError(Exception):
    pass


def log(msg):
    print(msg, flush=True)


def run_cmd(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise BenchError(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def raise_file_limit():
    """For the children this run starts: 10,000 allocations need more than 10,000 sockets in
    the relay and in the generator."""
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))
    except (ValueError, OSError):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def clean_env():
    env = sc.clean_env()
    env.pop("RELAY_TURN_LOG", None)  # every target's diagnostics at their default level
    return env


def free_udp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def free_tcp_port():
    """A loopback port free for TCP and for UDP alike (coturn serves both on one port)."""
    for _ in range(100):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                try:
                    u.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    raise BenchError("no loopback port free for both TCP and UDP")


def closed_tcp_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stun_binding_answered(port, timeout):
    """True once a Binding request to 127.0.0.1:port is answered, trying until `timeout`."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.1)
        sent = set()  # a slow start answers an earlier request: any of them will do
        while time.monotonic() < deadline:
            tid = secrets.token_bytes(12)
            sent.add(tid)
            s.sendto(struct.pack("!HHI", 0x0001, 0, 0x2112A442) + tid, ("127.0.0.1", port))
            try:
                data, _ = s.recvfrom(2048)
                if len(data) >= 20 and data[8:20] in sent:
                    return True
            except (socket.timeout, ConnectionRefusedError):
                time.sleep(0.05)
    return False


class Proc(sc.Proc):
    """A child of this run, with its output in files of the run's folder: the real-client
    scene's child (own session, stopped by PID), started with the raised file limit."""

    def __init__(self, name, argv, workdir, env=None):
        super().__init__(name, argv, workdir, env=env or clean_env(),
                         preexec_fn=raise_file_limit)

    def first_line(self, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with open(self.out_path) as f:
                line = f.readline()
            if line.endswith("\n"):
                return line.strip()
            if not self.alive():
                break
            time.sleep(0.02)
        return None

    def tail(self, lines=15):
        out = []
        for path in (self.out_path, self.err_path):
            try:
                with open(path, errors="replace") as f:
                    out += f.read().splitlines()[-lines:]
            except OSError:
                pass
        return "\n".join(out)


class Scene:
    def __init__(self, workdir):
        pid = os.getpid()
        self.workdir = workdir
        self.ns = f"relaybench-{pid}"
        self.host_if = f"rbh{pid}"
        self.peer_if = f"rbp{pid}"
        self.created = False
        self.procs = []

    def up(self):
        run_cmd(["ip", "netns", "add", self.ns])
        self.created = True
        run_cmd(["ip", "link", "add", self.host_if, "type", "veth", "peer", "name", self.peer_if])
        run_cmd(["ip", "link", "set", self.peer_if, "netns", self.ns])
        run_cmd(["ip", "addr", "add", PUBLIC_IP + "/32", "dev", self.host_if])
        run_cmd(["ip", "link", "set", self.host_if, "up"])
        # Only the peer's address routes over the veth, so nothing else of the host's traffic
        # can take this path.
        run_cmd(["ip", "route", "add", PEER_IP + "/32", "dev", self.host_if, "src", PUBLIC_IP])
        ns = ["ip", "-n", self.ns]
        run_cmd(ns + ["link", "set", "lo", "up"])
        run_cmd(ns + ["addr", "add", PEER_IP + "/32", "dev", self.peer_if])
        run_cmd(ns + ["link", "set", self.peer_if, "up"])
        run_cmd(ns + ["route", "add", PUBLIC_IP + "/32", "dev", self.peer_if, "src", PEER_IP])

    def spawn(self, name, argv, env=None, in_ns=False):
        if in_ns:
            argv = ["ip", "netns", "exec", self.ns] + argv
        p = Proc(name, argv, self.workdir, env)
        self.procs.append(p)
        return p

    def stop(self, proc):
        proc.stop()
        if proc in self.procs:
            self.procs.remove(proc)

    def down(self):
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception as e:  # teardown goes on whatever one child did
                log(f"teardown: {p.name}: {e}")
        self.procs = []
        if self.created:
            subprocess.run(["ip", "netns", "del", self.ns], capture_output=True, timeout=30)
            # The veth pair goes with the namespace; this is for a half-built scene.
            subprocess.run(["ip", "link", "del", self.host_if], capture_output=True, timeout=30)
            self.created = False


class Targets:
    """Starts each target fresh for one run and stops it afterwards."""

    def __init__(self, scene, build, creds, key_hex, profile=None, baseline=None,
                 agent_args=(), agent=None, tls_pair=None):
        self.scene = scene
        self.build = build
        self.agent = agent  # the relay-agent binary of the "agent" target, when not the tree's
        self.baseline = baseline  # another relay-agent binary, run as the "baseline" target
        self.agent_args = list(agent_args)  # further flags for the "agent" target only
        self.username, self.password = creds
        self.key_hex = key_hex
        self.profile = profile  # None, "perf" or "callgrind": how to profile the agent
        self.tls_pair = tls_pair  # (certificate, key) files for the TLS listeners

    def start(self, target, tag, transport="udp"):
        """Starts `target` and waits until it serves. Returns (process, the port the load
        goes to): its UDP port, or its TCP or TLS listener's."""
        stream_port = free_tcp_port() if transport != "udp" else None
        proc, port = self.start_udp(target, tag, transport, stream_port)
        if stream_port is None:
            return proc, port
        try:
            sc.wait_tcp_ready(("127.0.0.1", stream_port), proc, 30 if self.profile ==
                              "callgrind" else 10)
        except sc.SceneError as e:
            tail = proc.tail()
            self.scene.stop(proc)
            raise BenchError(f"{target}: {e}\n{tail}")
        return proc, stream_port

    def start_udp(self, target, tag, transport, stream_port):
        port = free_udp_port()
        if target in ("agent", "baseline"):
            binary = (self.baseline if target == "baseline" else
                      self.agent or os.path.join(self.build, "cmd/relay-agent/relay-agent"))
            argv = [binary,
                    "-token", "bench-token", "-turn-hmac-key", self.key_hex,
                    "-public-ip", PUBLIC_IP, "-udp-port", str(port),
                    "-api-base", f"http://127.0.0.1:{closed_tcp_port()}"]
            if transport == "tcp":
                argv += ["-tcp-listen", f"127.0.0.1:{stream_port}"]
            elif transport == "tls":
                argv += ["-tls-listen", f"127.0.0.1:{stream_port}",
                         "-tls-cert-file", self.tls_pair[0], "-tls-key-file", self.tls_pair[1]]
            if target == "agent":
                # Every load client allocates under the one bench username.
                argv += ["-max-allocations-per-user", "0"] + self.agent_args
            if self.profile == "callgrind":
                out = os.path.join(self.scene.workdir, f"{tag}-{target}.callgrind")
                argv = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
                        "--dump-instr=no"] + argv
            # The same for a baseline build that knows the limit; older ones ignore the variable.
            # Every load client connects from 127.0.0.1: no cap on connections per source, and
            # no TLS handshake rate (a thousand clients connect at once).
            proc = self.scene.spawn(f"{tag}-{target}", argv,
                                    env=dict(os.environ, VORN_MAX_ALLOCATIONS_PER_USER="0",
                                             VORN_MAX_STREAM_CONNECTIONS_PER_SOURCE="0",
                                             VORN_TLS_HANDSHAKE_RATE="0",
                                             VORN_TLS_HANDSHAKE_RATE_PER_SOURCE="0"))
        elif target == "coturn":
            workdir = self.scene.workdir
            # TCP is served on the listening port itself; TLS on a port of its own.
            listeners = {"udp": ["--no-tcp", "--no-tls"],
                         "tcp": ["--no-tls"],
                         "tls": [f"--tls-listening-port={stream_port}", "--no-tcp",
                                 f"--cert={self.tls_pair[0]}", f"--pkey={self.tls_pair[1]}"],
                         }[transport]
            if transport == "tcp":
                port = stream_port  # free for UDP too: that answers the readiness probe
            argv = ["turnserver", "-n", "--listening-ip=127.0.0.1", f"--listening-port={port}",
                    f"--relay-ip={PUBLIC_IP}", "--lt-cred-mech", f"--realm={REALM}",
                    f"--user={self.username}:{self.password}"] + listeners + [
                    "--no-dtls", "--no-tcp-relay", "--no-cli",
                    "--no-software-attribute", "--no-rfc5780", "--relay-threads=1",
                    f"--pidfile={os.path.join(workdir, tag + '-turnserver.pid')}",
                    f"--log-file={os.path.join(workdir, tag + '-turnserver.log')}",
                    "--simple-log", "--no-stdout-log"]
            proc = self.scene.spawn(f"{tag}-coturn", argv)
        else:
            argv = [os.path.join(self.build, "bench/bench-forwarder"),
                    "--listen", f"127.0.0.1:{port}", "--advertise", PUBLIC_IP,
                    "--username", self.username, "--password", self.password,
                    "--max-seconds", "600"]
            proc = self.scene.spawn(f"{tag}-forwarder", argv)
        if not stun_binding_answered(port, 30 if self.profile == "callgrind" else 10):
            tail = proc.tail()
            self.scene.stop(proc)
            raise BenchError(f"{target} did not answer on 127.0.0.1:{port}\n{tail}")
        return proc, port


def mint_credentials(key):
    """A relay username valid for three hours and its password (HMAC-SHA256 under the key)."""
    username = f"v1|{int(time.time()) + 3 * 3600}|bench"
    password = hmac.new(key, username.encode(), hashlib.sha256).hexdigest()
    return username, password


def load_args(build, scenario, port, echo_port, creds, proc, echo, timing):
    clients, payload, window, rate, route, transport = SCENARIOS[scenario]
    argv = [os.path.join(build, "bench/relay-load"),
            "--server", f"127.0.0.1:{port}", "--peer", f"{PEER_IP}:{echo_port}",
            "--username", creds[0], "--password", creds[1],
            "--clients", str(clients), "--payload", str(payload), "--route", route,
            "--warmup", str(timing["warmup"]), "--duration", str(timing["duration"]),
            "--server-pid", str(proc.pid), "--ns-pid", str(echo.pid),
            "--transport", transport]
    argv += ["--rate", str(rate)] if rate else ["--window", str(window)]
    return argv


def one_run(scene, targets, build, scenario, target, echo, echo_port, creds, timing, tag):
    proc, port = targets.start(target, tag, SCENARIOS[scenario][5])
    perfs = []
    stat_path = os.path.join(scene.workdir, f"{tag}-{target}.perfstat")
    if targets.profile == "perf":
        # Every target: its system calls and context switches over the whole run.
        perfs.append(scene.spawn(f"{tag}-{target}-perfstat", [
            "perf", "stat", "-x", ",", "-o", stat_path, "-e",
            "raw_syscalls:sys_enter,context-switches,cpu-clock", "-p", str(proc.pid)]))
        if target in ("agent", "baseline"):
            perfs.append(scene.spawn(f"{tag}-perf", [
                "perf", "record", "-e", "cpu-clock", "-F", "4000", "-g", "-p", str(proc.pid),
                "-o", os.path.join(scene.workdir, f"{tag}-{target}.perf")]))
    try:
        argv = load_args(build, scenario, port, echo_port, creds, proc, echo, timing)
        # relay-load bounds each set-up phase (connections, allocations, channels) to 30 s
        # and the data phase to its window.
        limit = 120 + timing["warmup"] + timing["duration"]
        r = subprocess.run(argv, capture_output=True, text=True, timeout=limit,
                           env=clean_env(), preexec_fn=raise_file_limit)
        if not r.stdout.strip():
            raise BenchError(f"relay-load against {target} printed nothing "
                             f"(status {r.returncode}): {r.stderr.strip()[-500:]}")
        result = json.loads(r.stdout.strip().splitlines()[-1])
        if not proc.alive():
            result["server_died"] = True
        return result
    finally:
        for perf in perfs:
            os.kill(perf.pid, signal.SIGINT)  # perf writes its file on SIGINT
            try:
                perf.popen.wait(timeout=30)
            except subprocess.TimeoutExpired:
                pass
            scene.stop(perf)
        scene.stop(proc)
        if perfs:
            result_counts = read_perf_stat(stat_path)
            if result_counts and "result" in locals():
                result["perf"] = result_counts


def read_perf_stat(path):
    """perf stat's CSV: value,unit,event,... per line; comments start with '#'."""
    counts = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.strip().split(",")
                if len(parts) >= 3 and not line.startswith("#"):
                    try:
                        counts[parts[2]] = float(parts[0])
                    except ValueError:
                        pass
    except OSError:
        pass
    return counts


# Figures of a run: (key in the summary, label, how to read it from relay-load's JSON, format)
def g(path):
    def read(r):
        v = r
        for k in path.split("."):
            if v is None:
                return None
            v = v.get(k)
        return v
    return read


def many(read):
    return lambda r: read(r) if r["clients"] >= 100 else None


def streams(read):
    return lambda r: read(r) if r["clients"] >= 100 and r.get("transport", "udp") != "udp" \
        else None


FIGURES = [
    ("rt_per_sec", "round trips/s", g("rt_per_sec"), "{:,.0f}"),
    ("mbit", "Mbit/s (payload, both ways)", g("mbit_per_sec"), "{:,.1f}"),
    ("loss", "loss", g("loss"), "{:.4%}"),
    ("bad", "corrupt+misrouted+dup", lambda r: r["corrupt"] + r["misrouted"] + r["duplicates"],
     "{:.0f}"),
    ("p50", "RTT p50 µs", g("rtt_us.p50"), "{:,.0f}"),
    ("p90", "RTT p90 µs", g("rtt_us.p90"), "{:,.0f}"),
    ("p99", "RTT p99 µs", g("rtt_us.p99"), "{:,.0f}"),
    ("p999", "RTT p99.9 µs", g("rtt_us.p999"), "{:,.0f}"),
    ("cpu", "server CPU %", g("server_cpu_pct"), "{:.0f}"),
    ("cpu_us", "server CPU µs/round trip", g("server_cpu_us_per_rt"), "{:.2f}"),
    ("rss", "server RSS MiB (after set-up)", lambda r: (r["rss"]["after_bind"] or 0) / 2**20,
     "{:.1f}"),
    ("rss_growth", "RSS growth over the data phase KiB",
     lambda r: ((r["rss"]["after_data"] or 0) - (r["rss"]["after_bind"] or 0)) / 1024, "{:,.0f}"),
    # Per-allocation memory and set-up rates mean something only over many allocations.
    ("rss_per_alloc", "RSS growth per allocation B", many(g("rss_per_alloc_bytes")), "{:,.0f}"),
    ("alloc_rate", "allocations/s in set-up", many(g("setup.alloc_per_sec")), "{:,.0f}"),
    ("bind_rate", "channel binds or permissions/s", many(g("setup.bind_per_sec")), "{:,.0f}"),
    # Over TCP and TLS: connections set up (TLS handshake done) per second, 64 under way, and
    # the server's memory per connection that is open and idle, before its Allocate.
    ("conn_rate", "connections/s in set-up (TCP/TLS)", streams(g("setup.connect_per_sec")),
     "{:,.0f}"),
    ("rss_per_conn", "RSS growth per idle connection B", streams(g("rss_per_conn_bytes")),
     "{:,.0f}"),
    ("host_drops", "UDP rcvbuf drops, host", g("udp.host_rcvbuf_errors"), "{:.0f}"),
    ("ns_drops", "UDP rcvbuf drops, namespace", g("udp.ns_rcvbuf_errors"), "{:.0f}"),
    ("skipped", "paced sends skipped (generator lag)", g("paced_skipped"), "{:.0f}"),
    ("gen_cpu", "generator CPU %", g("generator_cpu_pct"), "{:.0f}"),
    ("peer_cpu", "echo peer CPU %", g("peer_cpu_pct"), "{:.0f}"),
]


def figure(result, key):
    for k, _, read, _ in FIGURES:
        if k == key:
            try:
                v = read(result)
            except (KeyError, TypeError):
                return None
            return None if v is None or (isinstance(v, (int, float)) and v < 0 and k in (
                "cpu", "cpu_us", "gen_cpu", "peer_cpu")) else v
    raise KeyError(key)


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def summarize(results, scenarios, targets, rounds):
    lines = []
    for s in scenarios:
        lines.append("")
        lines.append(f"== ({s}) {DESCRIPTIONS[s]}: medians over {rounds} round(s)")
        header = f"{'':34}" + "".join(f"{t:>14}" for t in targets)
        lines.append(header)
        for key, label, _, fmt in FIGURES:
            row = f"{label:34}"
            for t in targets:
                v = median([figure(r, key) for r in results.get((s, t), [])])
                row += f"{(fmt.format(v) if v is not None else '-'):>14}"
            lines.append(row)
        # Per-round ratios against the forwarder (and agent against coturn).
        pairs = [(a, b) for a, b in (("agent", "baseline"), ("agent", "forwarder"),
                                     ("baseline", "forwarder"), ("coturn", "forwarder"),
                                     ("agent", "coturn"))
                 if results.get((s, a)) and results.get((s, b))]
        for key, label in (("rt_per_sec", "round trips/s"), ("cpu_us", "CPU µs/round trip"),
                           ("p99", "RTT p99")):
            for a, b in pairs:
                ra, rb = results.get((s, a), []), results.get((s, b), [])
                ratios = []
                for x, y in zip(ra, rb):
                    fx, fy = figure(x, key), figure(y, key)
                    ratios.append(fx / fy if fx is not None and fy else None)
                shown = " ".join(f"{v:.2f}" if v is not None else "-" for v in ratios)
                med = median(ratios)
                lines.append(f"   {label} {a}/{b}: per round {shown}; median "
                             f"{med:.2f}" if med is not None else
                             f"   {label} {a}/{b}: per round {shown}")
        problems = []
        for t in targets:
            for r in results.get((s, t), []):
                if r.get("first_problem"):
                    problems.append(f"{t}: {r['first_problem']}")
                if r["setup"]["first_error"]:
                    problems.append(f"{t}: set-up: {r['setup']['first_error']}")
                if r.get("server_died"):
                    problems.append(f"{t}: the server was gone after the run")
        for p in problems[:6]:
            lines.append(f"   ! {p}")
    return "\n".join(lines)


def format_run(rnd, s, t, r):
    return (f"  round {rnd + 1} ({s}) {t:9}: {r['rt_per_sec']:>9,.0f} rt/s  "
            f"p99 {r['rtt_us']['p99']:>7,.0f} µs  "
            f"cpu {r['server_cpu_us_per_rt']:5.2f} µs/rt ({r['server_cpu_pct']:3.0f}%)  "
            f"loss {r['loss']:.4%}  bad {r['corrupt'] + r['misrouted'] + r['duplicates']}  "
            f"alloc/s {r['setup']['alloc_per_sec']:,.0f}"
            + (f"  conn/s {r['setup']['connect_per_sec']:,.0f}"
               f"  {r['rss_per_conn_bytes']:,.0f} B/conn"
               if r.get("transport", "udp") != "udp" and "rss_per_conn_bytes" in r else ""))


def machine_note():
    load = os.getloadavg()
    ps = subprocess.run(["ps", "-eo", "pcpu,comm", "--sort=-pcpu"], capture_output=True,
                        text=True).stdout.splitlines()[1:6]
    return (f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; busiest processes "
            "before the run: " + ", ".join(" ".join(p.split()) for p in ps))


def main():
    ap = argparse.ArgumentParser(description="Relay data-path benchmark (run as root).")
    ap.add_argument("--build", required=True, help="build tree with relay-agent and bench/")
    ap.add_argument("--quick", action="store_true", help="one round, short windows (~2 min)")
    ap.add_argument("--rounds", type=int, default=None)
    # The TCP and TLS scenarios run when named: with them the full run would outlast its budget.
    ap.add_argument("--scenarios",
                    default=",".join(k for k, v in SCENARIOS.items() if v[5] == "udp"))
    ap.add_argument("--targets", default="agent,coturn,forwarder")
    ap.add_argument("--baseline", default=None, metavar="BINARY",
                    help="another relay-agent binary, run as the target 'baseline' beside "
                         "'agent' (added to the targets when missing)")
    ap.add_argument("--agent", default=None, metavar="BINARY",
                    help="the relay-agent binary run as the target 'agent' (default: the "
                         "build tree's)")
    ap.add_argument("--agent-args", default="", metavar="FLAGS",
                    help="further flags for the target 'agent' alone, split like a shell "
                         "(e.g. --agent-args='-metrics-listen 127.0.0.1:0')")
    ap.add_argument("--warmup", type=float, default=None)
    ap.add_argument("--duration", type=float, default=None)
    ap.add_argument("--out", default=None, help="folder for the results and the logs")
    ap.add_argument("--profile", choices=["perf", "callgrind"], default=None,
                    help="profile the agent: perf record (cpu-clock) or valgrind's callgrind")
    ap.add_argument("--budget", type=float, default=None,
                    help="seconds after which no new run starts (default 840, quick 240)")
    args = ap.parse_args()

    scenarios = [s for s in args.scenarios.split(",") if s]
    targets = [t for t in args.targets.split(",") if t]
    if args.agent and not os.access(args.agent, os.X_OK):
        sys.exit(f"bench: the agent {args.agent} is not an executable")
    if args.baseline:
        if not os.access(args.baseline, os.X_OK):
            sys.exit(f"bench: the baseline {args.baseline} is not an executable")
        if "baseline" not in targets:
            targets.append("baseline")
    elif "baseline" in targets:
        sys.exit("bench: the target baseline needs --baseline BINARY")
    for s in scenarios:
        if s not in SCENARIOS:
            sys.exit(f"unknown scenario {s}; known: {', '.join(SCENARIOS)}")
    for t in targets:
        if t not in TARGETS:
            sys.exit(f"unknown target {t}; known: {', '.join(TARGETS)}")
    rounds = args.rounds or (1 if args.quick else 3)
    timing = {"warmup": args.warmup if args.warmup is not None else (0.5 if args.quick else 1.0),
              "duration": args.duration if args.duration is not None else
              (1.5 if args.quick else 4.0)}
    budget = args.budget or (240 if args.quick else 840)
    if os.geteuid() != 0:
        sys.exit("bench: run as root (it creates a network namespace)")
    if "coturn" in targets and subprocess.run(["which", "turnserver"],
                                              capture_output=True).returncode != 0:
        sys.exit("bench: coturn's turnserver is not installed (apt-get install coturn)")

    stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S")
    out = args.out or os.path.join(args.build, "bench-results", stamp)
    os.makedirs(out, exist_ok=True)
    key = secrets.token_bytes(32)
    creds = mint_credentials(key)
    note = machine_note()

    scene = Scene(out)

    def on_signal(signum, _frame):
        raise KeyboardInterrupt(f"signal {signum}")

    signal.signal(signal.SIGTERM, on_signal)
    results = {}
    run_lines = []
    started = time.monotonic()
    try:
        scene.up()
        echo = scene.spawn("echo", [os.path.join(args.build, "bench/bench-echo"), "--bind",
                                    f"{PEER_IP}:0", "--max-seconds", str(int(budget + 600))],
                           in_ns=True)
        line = echo.first_line(10)
        if not line or not line.startswith("ready "):
            raise BenchError(f"echo peer did not start\n{echo.tail()}")
        echo_port = int(line.split()[1])
        tls_pair = None
        if any(SCENARIOS[s][5] == "tls" for s in scenarios):
            # One self-signed ECDSA P-256 pair for every TLS listener of the run.
            tls_pair = sc.make_certificate(out, "relay.bench")
        tgt = Targets(scene, args.build, creds, key.hex(), args.profile, args.baseline,
                      shlex.split(args.agent_args), args.agent, tls_pair)
        log(f"bench: {rounds} round(s) of {', '.join(scenarios)} against {', '.join(targets)}; "
            f"warm-up {timing['warmup']} s, window {timing['duration']} s; logs in {out}")
        log(f"bench: {note}")
        stopped_early = False
        for rnd in range(rounds):
            order = targets[rnd % len(targets):] + targets[:rnd % len(targets)]
            for s in scenarios:
                for t in order:
                    if time.monotonic() - started > budget:
                        stopped_early = True
                        break
                    if SCENARIOS[s][5] != "udp" and t not in STREAM_TARGETS:
                        continue
                    tag = f"r{rnd + 1}-{s}"
                    try:
                        r = one_run(scene, tgt, args.build, s, t, echo, echo_port, creds,
                                    timing, tag)
                    except (BenchError, subprocess.TimeoutExpired, json.JSONDecodeError) as e:
                        log(f"  round {rnd + 1} ({s}) {t}: FAILED: {e}")
                        continue
                    results.setdefault((s, t), []).append(r)
                    run_lines.append(format_run(rnd, s, t, r))
                    log(run_lines[-1])
                    if "perf" in r and r["returned"]:
                        p = r["perf"]
                        log(f"    {t}: per round trip over the run: "
                            f"{p.get('raw_syscalls:sys_enter', 0) / r['returned']:.2f} system "
                            f"calls, {p.get('context-switches', 0) / r['returned']:.3f} context "
                            f"switches, {p.get('cpu-clock', 0) * 1e3 / r['returned']:.1f} µs "
                            "CPU (perf)")
        summary = summarize(results, scenarios, targets, rounds)
        if stopped_early:
            summary += f"\n\n(stopped early: the time budget of {budget:.0f} s ran out)"
        log(summary)
        with open(os.path.join(out, "results.json"), "w") as f:
            json.dump({"date": stamp, "machine": note, "timing": timing, "rounds": rounds,
                       "runs": [{"scenario": s, "target": t, "result": r}
                                for (s, t), rs in results.items() for r in rs]}, f, indent=1)
        with open(os.path.join(out, "summary.txt"), "w") as f:
            f.write(f"{stamp}\n{note}\n" + "\n".join(run_lines) + f"\n{summary}\n")
        log(f"\nbench: took {time.monotonic() - started:.0f} s; results in {out}")
    except KeyboardInterrupt as e:
        log(f"bench: interrupted ({e})")
        return 130
    except BenchError as e:
        log(f"bench: {e}")
        return 1
    finally:
        scene.down()
    return 0


if __name__ == "__main__":
    sys.exit(main())
