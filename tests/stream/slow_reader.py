#!/usr/bin/python3
"""A TURN client over TCP or TLS that stops reading while its peer sends 50 MB toward it,
through the running agent.

usage: slow_reader.py AGENT

In the real-client scene, one agent with a TCP and a TLS listener. For each transport, a client
allocates, lets a peer in the peer namespace in and stops reading; the peer sends 50 MB in
1200-byte datagrams to its relayed address (paced, bounded in count and time). Meanwhile
another client, on the other transport, makes round trips to a UDP echo peer through the relay.
The agent's RSS is sampled throughout: it stays within a bound far below what it was sent; every
round trip of the other client is answered; what had no room in the slow client's queue is
counted as send_buffer_full; once the slow client reads again its connection is whole (every
frame parses) and still serves. Prints the RSS figures. Exits 77 when the scene cannot be built
(not root).
"""

import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import expect  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

TOTAL = 50 * 1000 * 1000
DATAGRAM = 1200
PACE = 10 * 1000 * 1000  # bytes per second the peer aims at
FLOOD_SECONDS = 60  # the flood stops here whatever it has sent
ROUND_TRIPS = 50
# The slow client's queue is 256 KiB; the rest is the agent's own working memory. 50 MB held
# would be far past it.
RSS_BOUND = 16 * 1024 * 1024
MIB = 1024 * 1024


class Flood:
    def __init__(self, scene):
        self.sent = 0
        self.took = None
        self.sock = ss.peer_socket(scene)
        self.target = None
        self.thread = threading.Thread(target=self.run, daemon=True)

    def run(self):
        payload = b"\xab" * DATAGRAM
        start = time.monotonic()
        while self.sent < TOTAL and time.monotonic() - start < FLOOD_SECONDS:
            for _ in range(50):
                try:
                    self.sock.sendto(payload, self.target)
                    self.sent += DATAGRAM
                except (BlockingIOError, ConnectionRefusedError):
                    pass
            ahead = self.sent / PACE - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
        self.took = time.monotonic() - start


def round_trip(c, channel, payload):
    """One echo through the relay, sent again up to twice when a datagram is lost on the way."""
    for _ in range(3):
        c.send(ss.channel_data(channel, payload))
        c.sock.settimeout(2.0)
        try:
            while True:
                got = c.next_data()
                if got == payload:
                    return True
        except socket.timeout:
            continue
        finally:
            c.sock.settimeout(ss.STEP_TIMEOUT)
    return False


def drain(c):
    """Reads what the relay queued for the slow client until it goes quiet; every frame must
    parse. Returns the bytes of data it carried."""
    got = 0
    c.sock.settimeout(1.5)
    try:
        while True:
            data = c.next_data()
            expect(data == b"\xab" * DATAGRAM, f"a frame of {len(data)} B that is not the flood's")
            got += len(data)
    except socket.timeout:
        pass
    finally:
        c.sock.settimeout(ss.STEP_TIMEOUT)
    return got


def check_one(ag, scene, echo, slow_transport):
    other_transport = "tls" if slow_transport == "tcp" else "tcp"
    slow = ag.client(slow_transport, "slow", rcvbuf=64 * 1024)
    other = ag.client(other_transport, "other")
    flood = None
    try:
        flood = Flood(scene)
        expect(slow.allocate() == 0, "allocation refused")
        slow.permit(flood.sock.getsockname())
        flood.target = tuple(slow.relayed)
        expect(other.allocate() == 0, "allocation refused")
        other.permit(echo)
        other.bind_channel(0x4000, echo)
        expect(round_trip(other, 0x4000, b"warm-up"), "no echo before the flood")

        before = ag.metrics()
        rss0 = ag.rss()
        peak = rss0
        flood.thread.start()
        answered = 0
        trips = 0
        # Round trips for as long as the flood lasts, and at least ROUND_TRIPS.
        while flood.thread.is_alive() or trips < ROUND_TRIPS:
            trips += 1
            answered += round_trip(other, 0x4000, f"trip {trips}".encode())
            peak = max(peak, ag.rss())
        flood.thread.join(FLOOD_SECONDS + 5)
        peak = max(peak, ag.rss())
        after = ag.metrics()
        drops = after[ss.SEND_BUFFER_FULL] - before[ss.SEND_BUFFER_FULL]
        print(f"{slow_transport} slow reader: {flood.sent / 1e6:.1f} MB sent in "
              f"{flood.took:.1f} s; agent RSS {rss0 / MIB:.1f} MiB before, peak "
              f"{peak / MIB:.1f} MiB (+{(peak - rss0) / MIB:.1f} MiB); "
              f"{drops:.0f} datagrams dropped as send_buffer_full; "
              f"{answered}/{trips} round trips of the {other_transport} client answered")
        expect(flood.sent >= TOTAL, f"the flood sent only {flood.sent} B")
        expect(peak - rss0 < RSS_BOUND, f"RSS grew by {(peak - rss0) / MIB:.1f} MiB")
        expect(answered == trips, f"{trips - answered} round trips lost")
        expect(drops > 0, "nothing counted as send_buffer_full")

        got = drain(slow)
        print(f"{slow_transport} slow reader: {got / 1e3:.0f} kB waited for it")
        expect(0 < got < 16 * MIB, f"{got} B waited for the slow reader")
        slow.binding()
        expect(round_trip(other, 0x4000, b"after"), "no echo after the flood")
    finally:
        slow.close()
        other.close()
        if flood is not None:
            flood.sock.close()


def check(agent_path, scene):
    ag = ss.Agent(scene, agent_path, env=ss.small_quarantine())
    echo = ss.echo_peer(scene)
    for t in ("tcp", "tls"):
        check_one(ag, scene, echo, t)
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0, "relay_allocations": 0})
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-stream-slow-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
