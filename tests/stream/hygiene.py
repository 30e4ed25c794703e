#!/usr/bin/python3
"""Framing and connection hygiene of TURN over TCP and TLS, through the running agent.

usage: hygiene.py AGENT

In the real-client scene, one agent with a TCP and a TLS listener (the TURN log at info level)
and a UDP echo peer in the peer namespace. On each transport:
- a message sent a byte at a time (the challenge, Allocate, ChannelBind, odd-sized padded
  ChannelData) is answered, and so are thirty Bindings, ChannelData and a Send indication in one
  write, each once;
- bytes that frame as neither STUN nor ChannelData, or as a message past the datagram limit,
  close the connection at once (an answer to a whole message before them still goes out),
  counted by reason, with one log line per connection and a burst of them rate-limited into a
  summary;
- the connection's close frees its allocation at once (the relayed port refuses datagrams); a
  second Allocate gets 437; an allocation ended by Refresh 0 frees its port and leaves the
  connection serving (Binding, a new Allocate).
Meanwhile, concurrently so that the whole takes about a minute: connections that send nothing
(TCP, TCP to the TLS port, TLS after its handshake) or half a first message close after 10 s;
half a message after a whole one closes after 30 s; a Binding and no allocation, or an
allocation ended by Refresh 0, close after 60 s; a connection holding an allocation stays and
relays. Exits 77 when the scene cannot be built (not root).
"""

import os
import re
import struct
import sys
import threading
import time
from collections import Counter

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import expect, stun  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

TRANSPORTS = ("tcp", "tls")
MAGIC = struct.pack("!I", 0x2112A442)

# (what, bytes, reason): each is sent, after a Binding answered, on a connection of each
# transport.
HOSTILE = [
    ("bytes of neither kind", b"\xff" * 24, "garbage"),
    ("a TLS ClientHello", bytes.fromhex("160301020001000001fc0303") + b"\x00" * 32, "garbage"),
    ("a STUN length that is not a multiple of 4",
     struct.pack("!HH", 0x0001, 6) + MAGIC + b"\x00" * 18, "garbage"),
    ("an HTTP request", b"GET / HTTP/1.1\r\nHost: relay\r\n\r\n", "too_large"),
    ("a STUN message past the datagram limit",
     struct.pack("!HH", 0x0001, 2000) + MAGIC + b"\x00" * 12, "too_large"),
    ("ChannelData past the datagram limit", struct.pack("!HH", 0x4000, 0xFFFF), "too_large"),
]
CAUSES = {"garbage": "bytes that are neither STUN nor ChannelData",
          "too_large": "a message longer than the datagram limit"}
BURST = 100


def trickle(client):
    """Makes `client` send every byte in a write of its own."""
    def send(data):
        for i in range(len(data)):
            client.sock.sendall(data[i:i + 1])
            time.sleep(0.001)
    client.send = send


def local_port(client):
    return client.sock.getsockname()[1]


class Slow:
    """One connection left to run into a time limit, watched from a thread of its own."""

    def __init__(self, ag, what, transport, how, reason, limit):
        self.what, self.transport, self.how = what, transport, how
        self.reason, self.limit = reason, limit
        self.ag = ag
        self.error = None
        self.took = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            if self.transport == "tls-raw":
                c = ss.StreamClient(self.ag.tls, None)
            else:
                c = self.ag.client(self.transport, "slow")
            start = time.monotonic()
            if self.how == "partial-first":
                c.send(bytes(ss.binding_request())[:10])
            elif self.how == "partial":
                c.binding()
                start = time.monotonic()
                c.send(bytes(ss.binding_request())[:13])
            elif self.how == "binding":
                c.binding()
            elif self.how == "ended":
                expect(c.allocate() == 0, "allocation refused")
                c.refresh(0)
                start = time.monotonic()
                c.binding()  # the connection outlives its allocation
            closed = c.wait_closed(self.limit + 10)
            self.took = time.monotonic() - start
            c.close()
            expect(closed, f"still open after {self.took:.1f} s")
        except Exception as e:  # reported by the main thread
            self.error = f"{type(e).__name__}: {e}"

    def check(self):
        self.thread.join(self.limit + 30)
        expect(self.error is None, f"{self.what}: {self.error}")
        # The agent's clock starts at or after ours; its sweep runs once a second.
        expect(self.limit - 0.3 <= self.took <= self.limit + 5,
               f"{self.what}: closed after {self.took:.1f} s, want about {self.limit} s")
        print(f"{self.what}: closed after {self.took:.1f} s ({self.reason})")


def start_slow(ag):
    table = [
        ("TCP, nothing sent", "tcp", "silent", "first_message_timeout", 10),
        ("TCP to the TLS port, no handshake", "tls-raw", "silent", "first_message_timeout", 10),
        ("TLS, a handshake and nothing more", "tls", "silent", "first_message_timeout", 10),
        ("TCP, half a first message", "tcp", "partial-first", "first_message_timeout", 10),
        ("TCP, half a message after a Binding", "tcp", "partial", "partial_timeout", 30),
        ("TLS, half a message after a Binding", "tls", "partial", "partial_timeout", 30),
        ("TCP, a Binding and no allocation", "tcp", "binding", "no_allocation", 60),
        ("TLS, a Binding and no allocation", "tls", "binding", "no_allocation", 60),
        ("TCP, an allocation ended by Refresh 0", "tcp", "ended", "no_allocation", 60),
    ]
    return [Slow(ag, *row) for row in table]


def relay_ready(c, echo, channel):
    expect(c.allocate() == 0, "allocation refused")
    c.permit(echo)
    c.bind_channel(channel, echo)


def check_split(ag, echo, transport):
    c = ag.client(transport, "split")
    try:
        trickle(c)
        c.binding()
        relay_ready(c, echo, 0x4001)
        for payload in (b"odd", b"x" * 1201, b"four"):
            c.send(ss.channel_data(0x4001, payload))
            got = c.next_data()
            expect(got == payload, f"{transport}: echo of {len(payload)} B: {got[:32]!r}")
        print(f"{transport}: messages sent a byte at a time are answered, ChannelData echoed")
    finally:
        c.close()


def check_coalesced(ag, echo, transport):
    c = ag.client(transport, "coalesced")
    try:
        relay_ready(c, echo, 0x4002)
        bindings = [ss.binding_request() for _ in range(30)]
        payloads = [b"seven b", b"send-indication", b"eight by"]
        data = b"".join(bytes(m) for m in bindings[:20])
        data += ss.channel_data(0x4002, payloads[0])
        m = stun.Message(stun.Method.SEND, stun.Class.INDICATION)
        m.attributes["XOR-PEER-ADDRESS"] = echo
        m.attributes["DATA"] = payloads[1]
        data += bytes(m) + ss.channel_data(0x4002, payloads[2])
        data += b"".join(bytes(m) for m in bindings[20:])
        c.send(data)
        want = {m.transaction_id for m in bindings}
        answered, echoed = [], []
        deadline = time.monotonic() + 10
        while (len(answered) < len(want) or len(echoed) < len(payloads)) and \
                time.monotonic() < deadline:
            frame = c.read_frame()
            if frame[0] >> 6 == 1:
                echoed.append(frame[4:])
            else:
                answered.append(stun.parse_message(frame).transaction_id)
        expect(sorted(answered) == sorted(want), f"{transport}: {len(answered)} answers to "
               f"{len(want)} Bindings in one write")
        expect(sorted(echoed) == sorted(payloads), f"{transport}: echoes {echoed}")
        c.binding()  # nothing left over in the framing
        print(f"{transport}: 30 Bindings, 2 ChannelData and a Send in one write: all answered")
    finally:
        c.close()


def check_hostile(ag, transport):
    """Each hostile case on its own connection; returns [(local port, reason)]."""
    closed = []
    for what, data, reason in HOSTILE:
        c = ag.client(transport, "hostile")
        try:
            port = local_port(c)
            c.binding()
            c.send(data)
            expect(c.wait_closed(5), f"{transport}: {what}: the connection stayed open")
            closed.append((port, reason))
        finally:
            c.close()
    # A whole message, then garbage, in one write: the message is answered, then the close.
    c = ag.client(transport, "hostile")
    try:
        port = local_port(c)
        m = ss.binding_request()
        c.send(bytes(m) + b"\xff" * 8)
        frame = c.read_frame()
        expect(frame[8:20] == m.transaction_id, f"{transport}: no answer before the garbage")
        expect(c.wait_closed(5), f"{transport}: open after a Binding and garbage")
        closed.append((port, "garbage"))
    finally:
        c.close()
    print(f"{transport}: {len(closed)} hostile byte streams closed their connections")
    return closed


def check_lifecycle(ag, scene, transport):
    # The connection's close frees its allocation at once.
    c = ag.client(transport, "closer")
    with ss.peer_socket(scene) as peer:
        expect(c.allocate() == 0, "allocation refused")
        c.permit(peer.getsockname())
        peer.sendto(b"before close", tuple(c.relayed))
        expect(c.next_data() == b"before close", f"{transport}: nothing relayed")
        relayed = c.relayed
        c.close()
        expect(ss.released(scene, relayed),
               f"{transport}: relayed port {relayed} still takes datagrams after the close")
    # One allocation per connection.
    c = ag.client(transport, "twice")
    try:
        expect(c.allocate() == 0, "allocation refused")
        expect(c.allocate() == 437, f"{transport}: a second Allocate was not refused with 437")
        c.binding()
    finally:
        c.close()
    # An allocation that ends leaves its connection serving.
    c = ag.client(transport, "refresh0")
    try:
        expect(c.allocate() == 0, "allocation refused")
        first = c.relayed
        c.refresh(0)
        expect(ss.released(scene, first), f"{transport}: Refresh 0 left {first} open")
        c.binding()
        expect(c.allocate() == 0, f"{transport}: no new allocation after Refresh 0")
        expect(not ss.released(scene, c.relayed), f"{transport}: the new allocation's port "
               "refuses datagrams")
    finally:
        c.close()
    print(f"{transport}: close frees the allocation at once; 437 for a second Allocate; "
          "Refresh 0 leaves the connection serving")


def burst(ag):
    """BURST TCP connections that each send garbage at once; returns their local ports."""
    clients = [ag.client("tcp", "burst") for _ in range(BURST)]
    try:
        for c in clients:
            c.send(b"\xff" * 8)
        for c in clients:
            expect(c.wait_closed(10), "a connection of the burst stayed open")
        return [local_port(c) for c in clients]
    finally:
        for c in clients:
            c.close()


def check_log(ag, logged):
    """One line per connection closed for its bytes, and only the rate limit's summary in
    place of the rest."""
    deadline = time.monotonic() + 5
    while True:
        out = ag.proc.output()[0]
        summaries = [int(n) for n in re.findall(
            r'suppressed (\d+) more "Closed TURN connection from %v: %s" lines', out)]
        lines = ag.stream_lines()
        if len(lines) + sum(summaries) >= len(logged) or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    by_port = {}
    for line in lines:
        m = re.search(r"Closed TURN connection from 127\.0\.0\.1:(\d+): (.*)$", line)
        expect(m is not None and line.startswith("turn INFO: "), f"log line: {line!r}")
        by_port.setdefault(int(m.group(1)), []).append(m.group(2))
    # A client port comes free once the agent has closed its connection, so a later connection
    # may take it again: each port may have at most one line per connection it served, each
    # with that connection's cause.
    causes_by_port = {}
    for port, reason in logged:
        causes_by_port.setdefault(port, []).append(CAUSES[reason])
    for port, causes in causes_by_port.items():
        got = by_port.get(port, [])
        expect(len(got) <= len(causes),
               f"{len(got)} lines for {len(causes)} connections from port {port}: {got}")
        expect(Counter(got) <= Counter(causes), f"port {port} ({causes}): {got}")
    expect(len(lines) + sum(summaries) == len(logged),
           f"{len(lines)} lines and {sum(summaries)} suppressed for {len(logged)} closes")
    expect(sum(summaries) > 0, f"a burst of {BURST} closes was not rate-limited")
    print(f"log: {len(lines)} lines and {sum(summaries)} suppressed for {len(logged)} closes")


def check(agent_path, scene):
    ag = ss.Agent(scene, agent_path, env={"RELAY_TURN_LOG": "turn=info"})
    echo = ss.echo_peer(scene)
    slow = start_slow(ag)
    # Connections with an allocation are left alone however long they idle.
    held = {}
    for t in TRANSPORTS:
        held[t] = ag.client(t, "held")
        relay_ready(held[t], echo, 0x4003)
    started = time.monotonic()

    logged = []
    for t in TRANSPORTS:
        check_split(ag, echo, t)
        check_coalesced(ag, echo, t)
        logged += check_hostile(ag, t)
        check_lifecycle(ag, scene, t)
    logged += [(port, "garbage") for port in burst(ag)]
    check_log(ag, logged)

    for s in slow:
        s.check()
    for t, c in held.items():
        c.send(ss.channel_data(0x4003, b"still here"))
        expect(c.next_data() == b"still here", f"{t}: the held allocation does not relay")
        c.binding()
    print(f"connections holding an allocation relay after {time.monotonic() - started:.0f} s")

    want = {}
    for t in TRANSPORTS:
        for reason in ("garbage", "too_large"):
            want[ss.closed_key(t, reason)] = sum(
                1 for _, _, r in HOSTILE if r == reason) + (reason == "garbage")
    want[ss.closed_key("tcp", "garbage")] += BURST
    for s in slow:
        key = ss.closed_key("tls" if s.transport == "tls-raw" else s.transport, s.reason)
        want[key] = want.get(key, 0) + 1
    for t in TRANSPORTS:
        want[ss.closed_key(t, "tls_handshake")] = 0
        want[ss.closed_key(t, "io_error")] = 0
    ag.wait_metrics(want)
    for c in held.values():
        c.close()
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0, "relay_allocations": 0})
    print("closes counted by transport and reason; every connection gone at the end")
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-stream-hygiene-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
