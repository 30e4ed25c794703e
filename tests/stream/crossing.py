#!/usr/bin/python3
"""What crosses between the agent's transports: relay-to-relay traffic between a UDP, a TCP and
a TLS client, and the limits that hold across them, through the running agent.

usage: crossing.py AGENT

In the real-client scene:
- relay to relay: for each pair of transports (UDP-UDP and TCP-TCP as controls, UDP-TCP,
  UDP-TLS, TCP-TLS), two clients allocate and each permits the other's relayed address (both on
  the public IP 198.18.0.1, this host). A Send indication from each to the other's relayed
  address arrives as a Data indication from the sender's relayed address; then, with a channel
  bound each way, ChannelData arrives as ChannelData on the channel bound to the sender's.
- one username's allocations: with -max-allocations-per-user 2, a username that holds two
  allocations over one transport (or over two) gets 486 for a third over any transport; an
  allocation that ends gives its place back, whatever transport it was made over.
- the ceiling: an agent with an open-file limit of 320 (soft and hard). TCP and TLS
  connections that each allocate, then UDP allocations until Allocate gets 508, then more TCP
  connections: allocations and connections together stay within the ceiling the start-up line
  gives, the agent keeps its descriptors below its limit, the metrics server answers /healthz
  and /metrics, a new TCP connection is served or closed at once as connection_cap, and nothing
  is logged about running out of descriptors.
Exits 77 when the scene cannot be built (not root).
"""

import os
import re
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import Closed, expect, sc, stun  # noqa: E402
from agent_support import Client, http_get, mint, run_in_scene  # noqa: E402

# (A, B): A and B allocate and talk relay to relay, each way.
PAIRS = [("udp", "udp"), ("tcp", "tcp"), ("udp", "tcp"), ("udp", "tls"), ("tcp", "tls")]
KINDS = ("send", "channel")
NOFILE = 320
CEILING_LINE = re.compile(r"relay-agent: the open-file limit allows at most (\d+) allocations")
STREAM_HELD = 30  # connections of each of TCP and TLS that allocate before the UDP ones
UDP_MOST = 400  # UDP allocations tried at most
TCP_MORE = 40  # TCP connections tried at most after the UDP allocations reach the ceiling


class Side:
    """One client of a pair, over UDP (agent_support's Client) or a stream."""

    def __init__(self, ag, transport, name, username=None):
        self.transport = transport
        if transport == "udp":
            self.c = Client(ag.port, ag.key_hex, name)
        else:
            self.c = ag.client(transport, name)
        if username is not None:
            ss.same_user(self.c, *username)
        self.channels = {}  # number -> peer, as bound

    @property
    def relayed(self):
        return self.c.relayed

    def allocate(self):
        return self.c.allocate()

    def permit(self, peer):
        self.c.permit(peer)

    def bind_channel(self, number, peer):
        res = self.c.request(stun.Method.CHANNEL_BIND,
                             {"CHANNEL-NUMBER": number, "XOR-PEER-ADDRESS": peer})
        expect(res.message_class == stun.Class.RESPONSE, f"channel to {peer}: {res}")
        self.channels[number] = tuple(peer)

    def send(self, kind, peer, number, data):
        if kind == "send":
            m = stun.Message(stun.Method.SEND, stun.Class.INDICATION)
            m.attributes["XOR-PEER-ADDRESS"] = peer
            m.attributes["DATA"] = data
            raw = bytes(m)
        else:
            raw = ss.channel_data(number, data, pad=self.transport != "udp")
        if self.transport == "udp":
            self.c.sock.sendto(raw, self.c.server)
        else:
            self.c.send(raw)

    def data(self, seconds):
        """(peer, data) of the next Data indication, or ChannelData on a channel this side
        bound (its peer), within `seconds`; else None."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.c.sock.settimeout(max(0.05, deadline - time.monotonic()))
            try:
                if self.transport == "udp":
                    frame, _ = self.c.sock.recvfrom(4096)
                else:
                    frame = self.c.inbox.pop(0) if self.c.inbox else self.c.read_frame()
            except socket.timeout:
                return None
            if frame[0] >> 6 == 1:
                number, length = struct.unpack("!HH", frame[:4])
                if number in self.channels:
                    return self.channels[number], frame[4:4 + length]
                continue
            m = stun.parse_message(frame)
            if m.message_method == stun.Method.DATA and m.message_class == stun.Class.INDICATION:
                return tuple(m.attributes["XOR-PEER-ADDRESS"]), m.attributes["DATA"]
        return None

    def close(self):
        if self.transport == "udp":
            self.c.sock.close()
        else:
            self.c.close()


def deliver(a, b, kind, number):
    """Whether what `a` sends (`kind`) to `b`'s relayed address reaches `b` from `a`'s relayed
    address (on the channel `b` bound to it). A datagram may be lost: up to three tries."""
    for attempt in range(3):
        payload = f"{a.transport}->{b.transport} {kind} {attempt}".encode()
        a.send(kind, tuple(b.relayed), number, payload)
        while True:
            got = b.data(0.7)
            if got is None:
                break
            if got[1] == payload:
                expect(got[0] == tuple(a.relayed),
                       f"{a.transport}->{b.transport}: from {got[0]}, not {tuple(a.relayed)}")
                return True
    return False


def drops(ag):
    return {k: v for k, v in ag.metrics().items()
            if k.startswith("relay_dropped_datagrams_total") and v}


def check_relay_to_relay(agent, scene):
    ag = ss.ShellAgent(scene, agent, name="crossing")
    results = []
    before = drops(ag)
    for x, y in PAIRS:
        a, b = Side(ag, x, "a"), Side(ag, y, "b")
        try:
            expect(a.allocate() == 0 and b.allocate() == 0, f"{x}/{y}: allocation refused")
            expect(tuple(a.relayed)[0] == sc.PUBLIC_IP, f"relayed address {a.relayed}")
            a.permit(b.relayed)
            b.permit(a.relayed)
            for kind in KINDS:
                if kind == "channel":
                    a.bind_channel(0x4001, b.relayed)
                    b.bind_channel(0x4002, a.relayed)
                for s, r, n in ((a, b, 0x4001), (b, a, 0x4002)):
                    ok = deliver(s, r, kind, n)
                    results.append((f"{s.transport} -> {r.transport}", kind, ok))
                    print(f"{s.transport:>3} -> {r.transport:<3} {kind:<7}: "
                          f"{'delivered' if ok else 'NOT delivered'}")
        finally:
            a.close()
            b.close()
    after = drops(ag)
    print(f"drops counted meanwhile: "
          f"{ {k: after[k] - before.get(k, 0) for k in after if after[k] != before.get(k, 0)} }")
    lost = [f"{way} ({kind})" for way, kind, ok in results if not ok]
    expect(not lost, f"relay to relay not delivered: {', '.join(lost)}")
    expect(ag.stop() == 0, "the agent did not stop with status 0")


# (held, then): a username holds allocations over `held` (one each), then tries one more
# over each transport of `then`, all past the limit of 2.
QUOTA_CASES = [
    (("udp", "udp"), ("udp", "tcp", "tls")),
    (("tcp", "tls"), ("udp", "tcp", "tls")),
    (("udp", "tls"), ("tcp",)),
]


def check_user_quota(agent, scene):
    ag = ss.ShellAgent(scene, agent, args=["-max-allocations-per-user", "2"], name="quota")
    problems = []
    for i, (held_on, then) in enumerate(QUOTA_CASES):
        user = mint(ag.key_hex, 3600, f"quota-{i}")
        held = [Side(ag, t, "held", user) for t in held_on]
        tried = []
        try:
            for s in held:
                expect(s.allocate() == 0, f"{held_on}: the {s.transport} allocation refused")
            codes = []
            for t in then:
                s = Side(ag, t, "past", user)
                tried.append(s)
                codes.append((t, s.allocate()))
            print(f"held over {'+'.join(held_on)}: one more over " +
                  ", ".join(f"{t} got {code or 'an allocation'}" for t, code in codes))
            problems += [f"held over {'+'.join(held_on)}, {t} got {code} not 486"
                         for t, code in codes if code != 486]
            # An allocation that ends gives its place back, whatever its transport.
            first = held[0]
            if first.transport == "udp":
                res = first.c.request(stun.Method.REFRESH, {"LIFETIME": 0})
                expect(res.message_class == stun.Class.RESPONSE, f"Refresh 0: {res}")
            else:
                first.close()
            other = next(t for t in ("udp", "tcp", "tls") if t != first.transport)
            for _ in range(10):  # the close of a connection is taken on the agent's next turn
                s = Side(ag, other, "after", user)
                tried.append(s)
                code = s.allocate()
                if code != 486:
                    break
                time.sleep(0.2)
            print(f"  the {first.transport} allocation ended: {other} then got "
                  f"{code or 'an allocation'}")
            if code != 0:
                problems.append(f"held over {'+'.join(held_on)}: after the {first.transport} "
                                f"allocation ended, {other} got {code}")
        finally:
            for s in held + tried:
                s.close()
    expect(not problems, "; ".join(problems))
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def held_descriptors_line(ag):
    return f"{ag.descriptors()} of {NOFILE}"


def check_ceiling(agent, scene):
    ag = ss.ShellAgent(scene, agent, nofile=NOFILE, name="ceiling")
    out, err = ag.proc.output()
    m = CEILING_LINE.search(out + err)
    expect(m is not None, f"no start-up line about the ceiling: {err}")
    ceiling = int(m.group(1))
    print(f"open-file limit {NOFILE}: the agent says {ceiling} allocations at most; "
          f"{ag.descriptors()} descriptors held at the start")
    streams, udp, more = [], [], []
    problems = []
    peak_fds = ag.descriptors()
    try:
        # Connections that each allocate, two thirds of the ceiling with their allocations.
        per = min(STREAM_HELD, ceiling // 6)
        for t in ("tcp", "tls"):
            for i in range(per):
                c = ag.client(t, f"ceiling-{t}-{i}")
                streams.append(c)
                code = c.allocate()
                expect(code == 0, f"{t}: Allocate got {code} with "
                       f"{len(streams)} connections open")
        peak_fds = max(peak_fds, ag.descriptors())
        # UDP allocations until the ceiling's 508.
        code = 0
        while code == 0 and len(udp) < UDP_MOST:
            c = Client(ag.port, ag.key_hex, f"ceiling-udp-{len(udp)}")
            udp.append(c)
            code = c.allocate()
        udp_held = len(udp) - (code != 0)
        peak_fds = max(peak_fds, ag.descriptors())
        print(f"{2 * per} TCP and TLS connections with an allocation each, then "
              f"{udp_held} UDP allocations before Allocate got {code}; agent descriptors "
              f"{held_descriptors_line(ag)}")
        expect(code == 508, f"the UDP allocation past the ceiling got {code}, not 508")
        # More TCP connections, each trying to allocate, until one is not given an allocation.
        fates = []
        for i in range(TCP_MORE):
            try:
                c = ag.client("tcp", f"ceiling-more-{i}", timeout=3)
                more.append(c)
                fates.append(c.allocate())
            except (Closed, OSError) as e:
                fates.append(type(e).__name__)
            peak_fds = max(peak_fds, ag.descriptors())
            if fates[-1] != 0:
                break
        print(f"more TCP connections: Allocate got {fates}; agent descriptors "
              f"{held_descriptors_line(ag)}")

        def scrape(what):
            try:
                return ag.metrics()
            except OSError as e:
                problems.append(f"/metrics {what}: {type(e).__name__}: {e}")
                return None

        granted = 2 * per + udp_held + sum(1 for f in fates if f == 0)
        time.sleep(1.5)  # the figures are published once a second
        got = scrape("at the ceiling")
        if got is not None:
            allocations = got.get("relay_allocations", 0)
            connections = got.get(ss.open_key("tcp"), 0) + got.get(ss.open_key("tls"), 0)
            print(f"figures: {allocations:.0f} allocations ({granted} granted) and "
                  f"{connections:.0f} connections (a descriptor each) for a ceiling of "
                  f"{ceiling}")
            if allocations != granted:
                problems.append(f"{allocations:.0f} allocations counted, {granted} granted")
            if allocations + connections > ceiling:
                problems.append(f"{allocations:.0f} allocations and {connections:.0f} "
                                f"connections past the ceiling of {ceiling}")
        print(f"agent descriptors peaked at {peak_fds} of {NOFILE}")
        if peak_fds >= NOFILE - 2:
            problems.append(f"the agent held {peak_fds} descriptors of its {NOFILE}")
        # The metrics server and a new connection still answer.
        try:
            status, _ = http_get(ag.metrics_base + "/healthz")
            if status != 200:
                problems.append(f"/healthz: status {status}")
        except OSError as e:
            problems.append(f"/healthz: {type(e).__name__}: {e}")
        before = scrape("before a new connection") or {}
        try:
            c = ag.client("tcp", "ceiling-last", timeout=3)
            more.append(c)
            c.binding()
            fate = "served"
        except (Closed, ConnectionResetError, BrokenPipeError):
            time.sleep(1.2)  # the figures are published once a second
            after = scrape("after a new connection") or {}
            key = ss.closed_key("tcp", "connection_cap")
            counted = after.get(key, 0) > before.get(key, 0)
            fate = f"closed, {'' if counted else 'not '}counted as connection_cap"
            if not counted:
                problems.append(f"a new TCP connection was {fate}")
        except socket.timeout:
            fate = "neither served nor closed"
            problems.append(f"a new TCP connection was {fate}")
        print(f"a new TCP connection at the ceiling: {fate}")
        out, err = ag.proc.output()
        exhausted = [line for line in (out + err).splitlines()
                     if "Too many open files" in line or "Accept error" in line]
        print(f"log lines about running out of descriptors: {len(exhausted)}")
        for line in exhausted[:3]:
            print(f"  {line}")
        if exhausted:
            problems.append(f"{len(exhausted)} log lines about running out of descriptors")
        if not ag.proc.alive():
            problems.append(f"the agent ended: {ag.proc.popen.returncode}")
    finally:
        for c in streams + more:
            c.close()
        for c in udp:
            c.sock.close()
    expect(not problems, "; ".join(problems))
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent = sys.argv[1]
    return run_in_scene("relay-stream-crossing-", lambda scene: ss.run_each(scene, [
        ("relay to relay", lambda s: check_relay_to_relay(agent, s)),
        ("allocations per user", lambda s: check_user_quota(agent, s)),
        ("the allocation ceiling", lambda s: check_ceiling(agent, s))]))


if __name__ == "__main__":
    sys.exit(main())
