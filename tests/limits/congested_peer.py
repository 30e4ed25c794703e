#!/usr/bin/python3
"""A peer behind a congested path slows nobody else, through the running agent.

usage: congested_peer.py AGENT [--no-io-uring]

In the real-client scene the relay's link holds two paths to the peer namespace: 198.18.0.2,
an echo peer on the plain link, and 198.18.0.3, a peer behind 8 kbit/s (an htb class of its
own on the relay's end of the veth, with a queue far larger than a socket's send buffer, so
that the relayed socket's buffer fills as it would on a congested uplink). Client "quiet"
measures round trips to the echo peer through its allocation; then client "flood" relays
toward the slow peer at thousands of times what its path carries while "quiet" measures again. The quiet client's p99
must stay within 2x of its p99 alone, or within 10 ms of it, whichever is larger; a lost
round trip counts as its whole 1 s time-out. The agent must have dropped and counted
datagrams for the full buffer, so that the path was congested indeed. With --no-io-uring
the agent sends to peers in a batched write per socket instead of the ring.

Bounded: each phase is ROUND_TRIPS round trips of at most 1 s each; the flood sends at most
FLOOD_COUNT datagrams and stops after FLOOD_SECONDS. Exits 77 when the scene cannot be built.
"""

import os
import re
import secrets
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "realclients"))
import scene as sc  # noqa: E402
from aioice import stun  # noqa: E402
from agent_support import Client, ControlPlane, Failed, expect, run_in_scene  # noqa: E402

PYTHON = "/usr/bin/python3"
SLOW_PEER_IP = "198.18.0.3"
ROUND_TRIPS = 400
RTT_TIMEOUT = 1.0
FLOOD_COUNT = 200_000
FLOOD_SECONDS = 30.0
FLOOD_PAYLOAD = 1000
SLACK_MS = 10.0


def tc(args):
    r = subprocess.run(["tc"] + args, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise sc.Skip(f"tc {' '.join(args)}: {r.stderr.strip()}")
    return r.stdout


def congest_slow_peer(scene):
    """Puts SLOW_PEER_IP behind 8 kbit/s; everything else keeps the plain link."""
    subprocess.run(["ip", "-n", scene.peers_name, "addr", "add", SLOW_PEER_IP + "/15", "dev",
                    "rc1"], check=True, capture_output=True, timeout=30)
    # htb: everything in a class as fast as the link, the slow peer in one of 8 kbit/s whose
    # queue (100,000 datagrams) never fills before the relayed socket's send buffer does.
    tc(["qdisc", "add", "dev", "rc0", "root", "handle", "1:", "htb", "default", "10"])
    tc(["class", "add", "dev", "rc0", "parent", "1:", "classid", "1:10", "htb", "rate",
        "10gbit", "quantum", "60000"])
    tc(["class", "add", "dev", "rc0", "parent", "1:", "classid", "1:30", "htb", "rate", "8kbit",
        "ceil", "8kbit", "quantum", "1600"])
    tc(["qdisc", "add", "dev", "rc0", "parent", "1:30", "handle", "30:", "pfifo", "limit",
        "100000"])
    tc(["filter", "add", "dev", "rc0", "parent", "1:", "protocol", "ip", "prio", "1", "u32",
        "match", "ip", "dst", SLOW_PEER_IP + "/32", "flowid", "1:30"])


def echo_peer(scene):
    p = scene.spawn("echo", [PYTHON, os.path.join(HERE, os.pardir, "realclients", "udp_echo.py"),
                             sc.PEER_IP + ":0", "--max-seconds", "300"], peers=True)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out, _ = p.output()
        if out.strip():
            return sc.split_host_port(out.splitlines()[0])
        time.sleep(0.02)
    raise Failed("the echo peer did not start")


def send_indication(peer, data):
    m = stun.Message(stun.Method.SEND, stun.Class.INDICATION)
    m.attributes["XOR-PEER-ADDRESS"] = peer
    m.attributes["DATA"] = data
    return bytes(m)


def round_trips(client, peer, count):
    """RTTs in ms of `count` round trips through the relay to the echo peer, one at a time; a
    lost one counts as RTT_TIMEOUT."""
    rtts = []
    client.sock.settimeout(RTT_TIMEOUT)
    for i in range(count):
        tag = struct.pack("!Q", i) + secrets.token_bytes(8)
        start = time.monotonic()
        client.sock.sendto(send_indication(peer, tag + b"x" * 84), client.server)
        rtt = RTT_TIMEOUT * 1000
        while True:
            left = start + RTT_TIMEOUT - time.monotonic()
            if left <= 0:
                break
            client.sock.settimeout(left)
            try:
                raw, _ = client.sock.recvfrom(4096)
            except socket.timeout:
                break
            got = stun.parse_message(raw)
            if got.attributes.get("DATA", b"")[:16] == tag:
                rtt = (time.monotonic() - start) * 1000
                break
        rtts.append(rtt)
    return rtts


def p99(values):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))]


def flood(client, peer):
    """Forks a child that relays toward `peer` as fast as it can, bounded in count and time.
    Returns its PID."""
    datagram = send_indication(peer, b"f" * FLOOD_PAYLOAD)
    pid = os.fork()
    if pid == 0:
        try:
            client.sock.setblocking(True)
            deadline = time.monotonic() + FLOOD_SECONDS
            for i in range(FLOOD_COUNT):
                client.sock.sendto(datagram, client.server)
                if i % 16 == 15:
                    if time.monotonic() > deadline:
                        break
                    # About 8,000 a second, thousands of times what the slow path carries: the
                    # flood is the congestion, not a contest for the relay's CPU.
                    time.sleep(0.002)
        finally:
            os._exit(0)
    return pid


def dropped_full(metrics_base):
    with urllib.request.urlopen(metrics_base + "/metrics", timeout=5) as r:
        body = r.read().decode()
    m = re.search(r'^relay_dropped_datagrams_total\{reason="send_buffer_full"\} (\d+)', body,
                  re.M)
    expect(m is not None, "no send_buffer_full counter in /metrics")
    return int(m.group(1))


def check(agent, no_io_uring, scene):
    congest_slow_peer(scene)
    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    flooder = None
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "congested"})
        argv = [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port), "-api-base",
                cp.base, "-metrics-listen", "127.0.0.1:0"]
        if no_io_uring:
            argv += ["-io-uring", "off"]
        proc = scene.spawn("agent", argv, env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        expect(sc.wait_for_text(proc, "relay-agent: metrics on http://", 5),
               "no metrics line")
        m = re.search(r"metrics on (http://127\.0\.0\.1:\d+)", proc.output()[1])
        metrics = m.group(1)
        echo = echo_peer(scene)

        quiet = Client(port, key_hex, "quiet")
        expect(quiet.allocate() == 0, "quiet: Allocate failed")
        quiet.permit(echo)
        noisy = Client(port, key_hex, "flood")
        expect(noisy.allocate() == 0, "flood: Allocate failed")
        slow = (SLOW_PEER_IP, 9)
        noisy.permit(slow)

        alone = round_trips(quiet, echo, ROUND_TRIPS)
        flooder = flood(noisy, slow)
        time.sleep(1.0)  # the slow path's queue and the relayed socket's buffer fill first
        beside = round_trips(quiet, echo, ROUND_TRIPS)
        full = dropped_full(metrics)
        os.kill(flooder, signal.SIGTERM)
        os.waitpid(flooder, 0)
        flooder = None

        base, loaded = p99(alone), p99(beside)
        bound = max(2 * base, base + SLACK_MS)
        lost = sum(1 for r in beside if r >= RTT_TIMEOUT * 1000)
        print(f"quiet client p99 alone {base:.2f} ms, beside the flood {loaded:.2f} ms "
              f"(bound {bound:.2f} ms); p50 {sorted(alone)[len(alone) // 2]:.2f} / "
              f"{sorted(beside)[len(beside) // 2]:.2f} ms; lost beside it {lost}; "
              f"dropped for a full send buffer {full}")
        print(tc(["-s", "qdisc", "show", "dev", "rc0"]).strip())
        expect(full > 0, "the slow peer's path never filled the relayed socket's send buffer: "
                         "the scene does not congest")
        expect(loaded <= bound, f"the quiet client's p99 went from {base:.2f} ms to "
                                f"{loaded:.2f} ms beside the congested peer (bound {bound:.2f})")
    finally:
        if flooder is not None:
            os.kill(flooder, signal.SIGKILL)
            os.waitpid(flooder, 0)
        cp.close()


def main():
    if len(sys.argv) not in (2, 3) or (len(sys.argv) == 3 and sys.argv[2] != "--no-io-uring"):
        print(__doc__)
        return 2
    agent = os.path.abspath(sys.argv[1])
    no_io_uring = len(sys.argv) == 3
    return run_in_scene("congested-", lambda scene: check(agent, no_io_uring, scene))


if __name__ == "__main__":
    sys.exit(main())
