#!/usr/bin/python3
"""Calls that survive a drain and a stop, through the running agent.

usage: drain.py AGENT

In the real-client scene (a relay namespace with the public IP, peers in a namespace of their
own), with a recording control plane:

- graceful drain: after the control plane answers "draining", a new Allocate gets 400 while an
  existing allocation's Refresh, CreatePermission, ChannelBind and Refresh 0 succeed and data
  keeps flowing both ways, and the live heartbeat and the metrics show it remaining; the strict drain (the default) refuses the same Refresh and
  CreatePermission;
- shutdown grace: with one allocation relaying, SIGTERM sends unregister at once, stops the
  heartbeats, keeps relaying (a line every 10 s says how many allocations remain, /readyz says
  draining) and exits 0 within a second of the client's Refresh 0; with no allocation the
  stop is as quick as without a grace; a second signal cuts the grace short; a grace that runs
  out closes the allocation;
- start-up errors for a bad -drain-mode and a negative -shutdown-grace.

Exits 0 passed, 1 failed, 77 skipped (not root, or no network namespaces).
"""

import json
import os
import re
import secrets
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import (Client, ControlPlane, Failed, expect, run_in_scene,  # noqa: E402
                           start_fails)
from agent_support import http_get as get  # noqa: E402

from aioice import stun  # noqa: E402

HEARTBEAT_SEC = 5
DRAINING = b'{"status":"draining"}'
DRAIN_LINE = "relay-agent: server asked for drain; rejecting new TURN sessions"


def answer_of(res):
    """"ok" for a success response, else the error code."""
    if res.message_class == stun.Class.RESPONSE:
        return "ok"
    return res.attributes["ERROR-CODE"][0]


def refresh(client, lifetime):
    return answer_of(client.request(stun.Method.REFRESH, {"LIFETIME": lifetime}))


def permit(client, peer):
    return answer_of(client.request(stun.Method.CREATE_PERMISSION, {"XOR-PEER-ADDRESS": peer}))


def bind(client, number, peer):
    return answer_of(client.request(stun.Method.CHANNEL_BIND,
                                    {"CHANNEL-NUMBER": number, "XOR-PEER-ADDRESS": peer}))


def channel_data(client, number, data):
    client.sock.sendto(number.to_bytes(2, "big") + len(data).to_bytes(2, "big") + data +
                       b"\0" * (-len(data) % 4), client.server)


class Peer:
    """A UDP socket in the peers' namespace, on the peer IP."""

    def __init__(self, scene):
        with scene.in_peers():
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((sc.PEER_IP, 0))
        self.sock.settimeout(3)
        self.addr = self.sock.getsockname()

    def close(self):
        self.sock.close()


def exchange(client, peer, tag):
    """One datagram each way between `client` (Send indication, answered as a Data indication)
    and `peer`, checked byte for byte."""
    out = f"{tag} to the peer {secrets.token_hex(4)}".encode()
    client.send(peer.addr, out)
    got, via = peer.sock.recvfrom(2048)
    expect(got == out, f"{tag}: the peer got {got!r}")
    expect(via == tuple(client.relayed), f"{tag}: came from {via}, not {client.relayed}")
    back = f"{tag} to the client {secrets.token_hex(4)}".encode()
    peer.sock.sendto(back, tuple(client.relayed))
    res = client.receive()
    expect(res.attributes.get("DATA") == back, f"{tag}: the client got {res}")


def exchange_on_channel(client, peer, number, tag):
    """One datagram each way over channel `number`, both checked."""
    out = f"{tag} over the channel".encode()
    channel_data(client, number, out)
    got, _ = peer.sock.recvfrom(2048)
    expect(got == out, f"{tag}: the peer got {got!r}")
    back = f"{tag} back over the channel".encode()
    peer.sock.sendto(back, tuple(client.relayed))
    raw, _ = client.sock.recvfrom(2048)
    expect(int.from_bytes(raw[:2], "big") == number and raw[4:4 + len(back)] == back,
           f"{tag}: the client got {raw!r}")


class Agent:
    """The agent in the scene with a recording control plane, its metrics on loopback."""

    def __init__(self, agent, scene, name, args, cp=None):
        self.key = secrets.token_hex(32)
        self.cp = cp or ControlPlane()
        self.port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": self.key, "VORN_RELAY_TOKEN": "drain-token",
                            "VORN_METRICS_LISTEN": "127.0.0.1:0"})
        self.proc = scene.spawn(name, [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port",
                                       str(self.port), "-api-base", self.cp.base,
                                       "-heartbeat-sec", str(HEARTBEAT_SEC)] + args, env=env)
        sc.wait_stun_ready(("127.0.0.1", self.port), self.proc)
        expect(sc.wait_for_text(self.proc, "relay-agent: metrics on http://", 5),
               "no metrics line")
        m = re.search(r"metrics on (http://127\.0\.0\.1:\d+) ", self.err())
        self.metrics = m.group(1)
        deadline = time.monotonic() + 5
        while self.cp.beats == 0 and time.monotonic() < deadline:
            time.sleep(0.05)
        expect(self.cp.beats > 0, "no heartbeat at start-up")

    def err(self):
        return self.proc.output()[1]

    def client(self, name):
        return Client(self.port, self.key, name)

    def drain(self):
        """Answers the heartbeats with the drain directive until the agent has taken it."""
        self.cp.answer = DRAINING
        expect(sc.wait_for_text(self.proc, DRAIN_LINE, 3 * HEARTBEAT_SEC),
               "the agent never took the drain directive")

    def signal(self, signum=signal.SIGTERM):
        os.kill(self.proc.pid, signum)

    def wait_exit(self, seconds):
        """The exit status, or a failure when the agent still runs after `seconds`."""
        try:
            return self.proc.popen.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            raise Failed(f"the agent still runs {seconds} s after the stop: {self.err()}")

    def close(self):
        self.proc.stop()
        self.cp.close()


def check_graceful_drain(agent, scene):
    a = Agent(agent, scene, "graceful", ["-drain-mode", "graceful", "-heartbeat-report", "live"])
    peer, other = Peer(scene), Peer(scene)
    try:
        old = a.client("in-progress")
        expect(old.allocate() == 0, "the first allocation was refused")
        expect(permit(old, peer.addr) == "ok", "CreatePermission before the drain")
        exchange(old, peer, "before the drain")
        a.drain()

        late = a.client("late")
        expect(late.allocate() == 400, "an Allocate after the drain was not refused with 400")
        expect(refresh(old, 600) == "ok", "Refresh of an existing allocation after the drain")
        expect(permit(old, other.addr) == "ok",
               "CreatePermission on an existing allocation after the drain")
        expect(bind(old, 0x4001, other.addr) == "ok", "ChannelBind after the drain")
        exchange(old, peer, "after the drain")
        exchange_on_channel(old, other, 0x4001, "after the drain")
        # While draining, the live heartbeat and the metrics show the allocation that remains.
        seen = a.cp.beats
        deadline = time.monotonic() + 3 * HEARTBEAT_SEC
        while a.cp.beats == seen and time.monotonic() < deadline:
            time.sleep(0.1)
        expect(a.cp.beats > seen, "no heartbeat after the drain")
        expect(json.loads(a.cp.reports[-1])["activeSessions"] == 1,
               f"the live report after the drain: {a.cp.reports[-1]}")
        metrics = get(a.metrics + "/metrics")[1]
        expect(re.search(r"^relay_allocations 1$", metrics, re.M) and
               re.search(r"^relay_draining 1$", metrics, re.M),
               "the metrics do not show the allocation remaining while draining")
        # The permission of a moment ago keeps working, and is renewed by CreatePermission as
        # any other: the calls do not lapse with the permissions of the time of the drain.
        expect(permit(old, peer.addr) == "ok", "renewing a permission after the drain")
        # The client leaves; a new allocation from the same 5-tuple is refused.
        expect(refresh(old, 0) == "ok", "Refresh 0 after the drain")
        expect(old.allocate() == 400, "a new Allocate from the old 5-tuple was served")
        status, body = get(a.metrics + "/readyz")
        expect((status, body) == (503, "draining\n"), f"/readyz: {status} {body!r}")
        print("graceful drain: Allocate 400; Refresh, CreatePermission, ChannelBind and "
              "Refresh 0 served; data both ways, by Send and by channel")
        expect(a.proc.alive(), "the agent ended")
    finally:
        peer.close()
        other.close()
        a.close()
    expect(a.proc.popen.returncode == 0, f"graceful: status {a.proc.popen.returncode}")

    s = Agent(agent, scene, "strict", [])
    peer = Peer(scene)
    try:
        old = s.client("in-progress")
        expect(old.allocate() == 0, "the first allocation was refused")
        expect(permit(old, peer.addr) == "ok", "CreatePermission before the drain")
        s.drain()
        expect(refresh(old, 600) == 400, "strict: Refresh after the drain was not refused")
        expect(permit(old, peer.addr) == 400,
               "strict: CreatePermission after the drain was not refused")
        expect(refresh(old, 0) == 400, "strict: Refresh 0 after the drain was not refused")
        # Until the permission lapses, data still flows.
        exchange(old, peer, "strict, after the drain")
        print("strict drain: Refresh, CreatePermission and Refresh 0 refused with 400; the "
              "installed permission still relays")
    finally:
        peer.close()
        s.close()


def unregistered_at(cp):
    return next((i for i, p in enumerate(cp.paths) if p.endswith("/unregister")), None)


def wait_unregister(cp, seconds):
    deadline = time.monotonic() + seconds
    while unregistered_at(cp) is None and time.monotonic() < deadline:
        time.sleep(0.01)
    return unregistered_at(cp)


def check_grace_until_refresh_zero(agent, scene):
    # The default drain mode: the grace serves existing allocations whatever it says.
    a = Agent(agent, scene, "grace", ["-shutdown-grace", "60"])
    peer = Peer(scene)
    try:
        c = a.client("in-progress")
        expect(c.allocate() == 0, "allocation refused")
        expect(permit(c, peer.addr) == "ok", "CreatePermission")
        exchange(c, peer, "before the stop")
        a.signal()
        sent = time.monotonic()
        at = wait_unregister(a.cp, 2)
        expect(at is not None, f"no unregister within 2 s of SIGTERM: {a.cp.paths}")
        print(f"unregister {time.monotonic() - sent:.2f} s after SIGTERM")
        expect(sc.wait_for_text(a.proc, "relay-agent: shutting down (draining)\n", 2),
               "no draining line")
        expect(sc.wait_for_text(a.proc, "relay-agent: shutdown grace: waiting up to 60 s for 1 "
                                        "allocations to end\n", 2), "no grace line")
        beats = a.cp.beats
        status, body = get(a.metrics + "/readyz")
        expect((status, body) == (503, "draining\n"), f"/readyz in the grace: {status} {body!r}")

        # Past the 10 s report, the call goes on: data, Refresh, CreatePermission, ChannelBind.
        deadline = time.monotonic() + 12
        rounds = 0
        while time.monotonic() < deadline:
            exchange(c, peer, f"in the grace {rounds}")
            rounds += 1
            time.sleep(0.5)
        expect(refresh(c, 600) == "ok", "Refresh in the grace")
        expect(permit(c, peer.addr) == "ok", "CreatePermission in the grace")
        expect(bind(c, 0x4002, peer.addr) == "ok", "ChannelBind in the grace")
        exchange_on_channel(c, peer, 0x4002, "in the grace")
        expect("relay-agent: shutdown grace: 1 allocations remain\n" in a.err(),
               f"no line after 10 s of the grace: {a.err()}")
        metrics = get(a.metrics + "/metrics")[1]
        expect(re.search(r"^relay_allocations 1$", metrics, re.M) and
               re.search(r"^relay_draining 1$", metrics, re.M),
               "the metrics do not show the allocation remaining while draining")
        expect(a.cp.beats == beats, f"heartbeats after the unregister: {a.cp.paths}")
        expect(a.cp.paths[-1].endswith("/unregister"), f"posts after the unregister: {a.cp.paths}")
        late = a.client("late")
        expect(late.allocate() == 400, "an Allocate in the grace was not refused")
        expect(a.proc.alive(), "the agent ended in the grace")
        print(f"grace: {rounds} exchanges over 12 s, Refresh, CreatePermission and ChannelBind "
              f"served, no heartbeat, the 10 s line, /readyz draining")

        expect(refresh(c, 0) == "ok", "Refresh 0 in the grace")
        left = time.monotonic()
        status = a.wait_exit(5)
        took = time.monotonic() - left
        expect(status == 0, f"status {status}: {a.err()}")
        expect(took < 1.0, f"exited {took:.2f} s after the Refresh 0")
        expect("relay-agent: shutdown grace: every allocation ended\n" in a.err(),
               f"no end line: {a.err()}")
        print(f"grace: exit 0 {took:.2f} s after the client's Refresh 0")
    finally:
        peer.close()
        a.close()


def check_grace_stops(agent, scene):
    # No allocation: as quick as without a grace (the 300 ms pause and the closing).
    a = Agent(agent, scene, "grace-empty", ["-shutdown-grace", "60"])
    try:
        a.signal()
        sent = time.monotonic()
        status = a.wait_exit(5)
        took = time.monotonic() - sent
        expect(status == 0, f"no allocation: status {status}")
        expect(took < 1.5, f"no allocation: exited after {took:.2f} s")
        expect("shutdown grace" not in a.err(), f"no allocation: a grace line: {a.err()}")
        expect(unregistered_at(a.cp) is not None, "no allocation: no unregister")
        print(f"grace, no allocation: exit 0 {took:.2f} s after SIGTERM")
    finally:
        a.close()

    # A second signal cuts the grace short and closes the allocation.
    a = Agent(agent, scene, "grace-cut", ["-shutdown-grace", "60"])
    peer = Peer(scene)
    try:
        c = a.client("in-progress")
        expect(c.allocate() == 0, "allocation refused")
        a.signal(signal.SIGTERM)
        expect(sc.wait_for_text(a.proc, "relay-agent: shutdown grace: waiting up to 60 s", 3),
               "no grace line")
        expect(permit(c, peer.addr) == "ok", "CreatePermission in the grace")
        a.signal(signal.SIGINT)
        sent = time.monotonic()
        status = a.wait_exit(5)
        took = time.monotonic() - sent
        expect(status == 0, f"second signal: status {status}")
        expect(took < 1.5, f"second signal: exited after {took:.2f} s")
        expect("relay-agent: shutdown grace cut short; closing 1 allocations now\n" in a.err(),
               f"second signal: no line: {a.err()}")
        print(f"grace cut short by a second signal: exit 0 {took:.2f} s after it")
    finally:
        peer.close()
        a.close()

    # A grace that runs out closes the allocations that remain.
    a = Agent(agent, scene, "grace-out", ["-shutdown-grace", "2"])
    try:
        c = a.client("in-progress")
        expect(c.allocate() == 0, "allocation refused")
        a.signal()
        sent = time.monotonic()
        status = a.wait_exit(6)
        took = time.monotonic() - sent
        expect(status == 0, f"grace over: status {status}")
        expect(2.0 <= took < 4.0, f"grace of 2 s: exited after {took:.2f} s")
        expect("relay-agent: shutdown grace over; closing 1 allocations\n" in a.err(),
               f"grace over: no line: {a.err()}")
        print(f"grace of 2 s ran out: exit 0 {took:.2f} s after SIGTERM")
    finally:
        a.close()


def check_start_errors(agent, scene):
    start_fails(scene, agent, ["-drain-mode", "soft"],
                'relay-agent: -drain-mode must be strict or graceful, not "soft"')
    start_fails(scene, agent, ["-shutdown-grace", "-1"],
                "relay-agent: -shutdown-grace must not be negative")
    print("start-up errors: an unknown drain mode, a negative grace")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent = sys.argv[1]

    def check(scene):
        check_graceful_drain(agent, scene)
        check_grace_until_refresh_zero(agent, scene)
        check_grace_stops(agent, scene)
        check_start_errors(agent, scene)

    return run_in_scene("relay-drain-", check)


if __name__ == "__main__":
    sys.exit(main())
