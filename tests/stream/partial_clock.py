#!/usr/bin/python3
"""The limit on part of a message waiting for its rest (30 s), through the running agent: it
runs from when the part began, and a message that completes ends it.

usage: partial_clock.py AGENT

In the real-client scene, one agent with a TCP and a TLS listener; on each transport, side by
side (about 45 s in all):
- a steady client that, once a second for 40 s, sends the rest of its previous Binding request
  together with the first half of the next, so that part of a message always waits but never
  for more than a second: every request is answered, the connection stays open past 30 s and
  still answers at the end;
- a stalled client that makes one Binding and then sends half a request and nothing more: it is
  closed as partial_timeout 30 s after the half (within the sweep's second and some slack).
The metrics count exactly the stalled ones as partial_timeout. Exits 77 when the scene cannot
be built (not root).
"""

import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import expect  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

TRANSPORTS = ("tcp", "tls")
STEADY_SECONDS = 40
LIMIT = 30
# The agent's clock starts at or after the client's; its sweep runs once a second.
EARLIEST, LATEST = LIMIT - 0.3, LIMIT + 3.5


class Steady:
    """Always part of a message waiting, never the same part for more than a second."""

    def __init__(self, ag, transport):
        self.transport = transport
        self.c = ag.client(transport, "steady")
        self.answered = 0
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        c = self.c
        start = time.monotonic()
        try:
            m = ss.binding_request()
            raw = bytes(m)
            c.send(raw[:10])
            for i in range(STEADY_SECONDS):
                time.sleep(max(0.0, start + i + 1 - time.monotonic()))
                nxt = ss.binding_request()
                c.send(raw[10:] + bytes(nxt)[:10])
                frame = c.read_frame()
                expect(frame[8:20] == m.transaction_id, f"an answer to something else: {frame!r}")
                self.answered += 1
                m, raw = nxt, bytes(nxt)
            c.send(raw[10:])
            frame = c.read_frame()
            expect(frame[8:20] == m.transaction_id, f"an answer to something else: {frame!r}")
            self.answered += 1
            c.binding()
        except Exception as e:  # reported by the main thread
            self.error = (f"{type(e).__name__}: {e} after {time.monotonic() - start:.1f} s, "
                          f"{self.answered} answered")


class Stalled:
    """Half a message after a whole one, and nothing more."""

    def __init__(self, ag, transport):
        self.transport = transport
        self.c = ag.client(transport, "stalled")
        self.took = None
        self.error = None
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            self.c.binding()
            start = time.monotonic()
            self.c.send(bytes(ss.binding_request())[:10])
            closed = self.c.wait_closed(LATEST + 5)
            self.took = time.monotonic() - start
            expect(closed, f"still open after {self.took:.1f} s")
        except Exception as e:  # reported by the main thread
            self.error = f"{type(e).__name__}: {e}"


def check(agent_path, scene):
    ag = ss.ShellAgent(scene, agent_path, name="partial")
    steady = [Steady(ag, t) for t in TRANSPORTS]
    stalled = [Stalled(ag, t) for t in TRANSPORTS]
    problems = []
    for s in stalled:
        s.thread.join(LATEST + 15)
        if s.error is not None:
            problems.append(f"{s.transport} stalled: {s.error}")
        else:
            print(f"{s.transport}: half a message and nothing more: closed after {s.took:.1f} s")
            if not EARLIEST <= s.took <= LATEST:
                problems.append(f"{s.transport} stalled: closed after {s.took:.1f} s, want "
                                f"{EARLIEST:.1f} to {LATEST:.1f} s")
    for s in steady:
        s.thread.join(STEADY_SECONDS + 15)
        if s.error is not None:
            problems.append(f"{s.transport} steady: {s.error}")
            print(f"{s.transport}: a message completed every second with the next one's part "
                  f"waiting: {s.error}")
        else:
            print(f"{s.transport}: a message completed every second with the next one's part "
                  f"waiting: {s.answered} answered in {STEADY_SECONDS} s, still open")
    got = ag.metrics()
    for t in TRANSPORTS:
        n = got.get(ss.closed_key(t, "partial_timeout"))
        n = None if n is None else int(n)
        print(f"{t}: closed as partial_timeout: {n}")
        if n != 1:
            problems.append(f"{t}: {n} closed as partial_timeout, want the stalled one")
    for s in steady:
        s.c.close()
    expect(not problems, "; ".join(problems))
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0}, seconds=10)
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-stream-partial-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
