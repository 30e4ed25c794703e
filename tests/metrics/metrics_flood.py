#!/usr/bin/python3
"""A flood of slow connections to the metrics port starves neither the health probe nor the
relay.

usage: metrics_flood.py AGENT

In the real-client scene: the agent runs under an open-file limit of 512 with -metrics-listen
on 127.0.0.1. 600 connections from 127.0.0.2 each send part of a request head and hold it.
While they are held, a second scraper's /healthz from 127.0.0.1 answers 200 within 3 s, and 20
TURN Allocates all succeed (none gets 508 for want of descriptors): the metrics server's
descriptors are kept out of the allocation ceiling, as the start-up line shows. The agent keeps only a few
of the flood's connections open, counts the ones it closed at once in
relay_metrics_connections_refused_total, and closes the rest once their head has taken too
long. Then the agent still serves and stops with status 0. Exits 77 when the scene cannot be
built (not root).
"""

import os
import re
import resource
import secrets
import select
import socket
import sys
import time
import urllib.error
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import Client, ControlPlane, Failed, expect, run_in_scene  # noqa: E402

OPEN_FILES = 512
# The reserve for the TURN socket, the control-plane client and the log (128), and the metrics
# server's own budget on top of it (38), are kept out of the allocation ceiling.
CEILING = OPEN_FILES - 128 - 38
FLOOD = 600
FLOOD_SOURCE = "127.0.0.2"
FLOOD_SECONDS = 20.0
HEALTH_WITHIN = 3.0
ALLOCATES = 20
# The start of a request head that never ends.
PARTIAL_HEAD = b"GET /metrics HTTP/1.1\r\nHost: relay\r\nUser-Agent: slow"


def healthz(base, within):
    """Asks /healthz until it answers 200, for at most `within` seconds (a refused or reset
    connection is asked again). (seconds it took, None) on a 200, else (None, the last
    failure)."""
    start = time.monotonic()
    last = "no attempt"
    while True:
        left = within - (time.monotonic() - start)
        if left <= 0:
            return None, last
        try:
            with urllib.request.urlopen(base + "/healthz", timeout=left) as r:
                body = r.read().decode()
                if (r.status, body) == (200, "ok\n"):
                    return time.monotonic() - start, None
                last = f"{r.status} {body!r}"
        except urllib.error.HTTPError as e:
            last = f"{e.code} {e.read().decode()!r}"
        except (OSError, urllib.error.URLError) as e:
            last = repr(e)
        time.sleep(0.05)


# How long the agent may take to close a connection whose head never ends (its head time is
# 5 s).
HEAD_CLOSE_WITHIN = 10.0


def closed_by_server(s):
    """True when the agent has closed `s` (end of stream or a reset waits in it)."""
    readable, _, _ = select.select([s], [], [], 0)
    if not readable:
        return False
    try:
        return s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT) == b""
    except ConnectionResetError:
        return True
    except BlockingIOError:
        return False


def refused_total(base):
    """relay_metrics_connections_refused_total in a scrape of /metrics; None when the scrape
    gets no answer within 3 s or the series is not there."""
    try:
        with urllib.request.urlopen(base + "/metrics", timeout=3) as r:
            text = r.read().decode()
    except (OSError, urllib.error.URLError):
        return None
    m = re.search(r"^relay_metrics_connections_refused_total (\S+)$", text, re.M)
    return int(float(m.group(1))) if m else None


def open_flood(port):
    """Up to FLOOD connections from FLOOD_SOURCE, each holding a partial head, within
    FLOOD_SECONDS. Returns the sockets and how many failed to connect or send."""
    held, failed = [], 0
    deadline = time.monotonic() + FLOOD_SECONDS
    for _ in range(FLOOD):
        if time.monotonic() > deadline:
            break
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1.0)
        try:
            s.bind((FLOOD_SOURCE, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(PARTIAL_HEAD)
            held.append(s)
        except OSError:
            # A server that closes a connection past its cap at once may reset the send.
            s.close()
            failed += 1
    return held, failed


def check(agent, scene):
    # The test itself holds the flood, 20 clients and the scene's files.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = FLOOD + 200
    if soft < want:
        if hard != resource.RLIM_INFINITY and hard < want:
            raise sc.Skip(f"the test needs {want} open files, the hard limit is {hard}")
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))

    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    held = []
    clients = []
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "flood-token",
                            "VORN_METRICS_LISTEN": "127.0.0.1:0"})
        proc = scene.spawn("agent", ["prlimit", f"--nofile={OPEN_FILES}:{OPEN_FILES}", "--",
                                     agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", cp.base], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        expect(sc.wait_for_text(proc, "relay-agent: metrics on http://127.0.0.1:", 5),
               "no start-up line with the metrics address")
        m = re.search(r"relay-agent: metrics on http://127\.0\.0\.1:(\d+) ", proc.output()[1])
        expect(m is not None, f"the metrics line: {proc.output()[1]}")
        metrics_port = int(m.group(1))
        base = f"http://127.0.0.1:{metrics_port}"
        took, why = healthz(base, HEALTH_WITHIN)
        expect(took is not None, f"/healthz before the flood: {why}")

        started = time.monotonic()
        held, failed = open_flood(metrics_port)
        print(f"flood: {len(held)} connections from {FLOOD_SOURCE} opened, each with a partial "
              f"head, {failed} failed, in {time.monotonic() - started:.1f} s")

        # What the agent closed at once is what it counted: the scrape waits behind every flood
        # connection in the listen queue, and comes well within the head time, before the agent
        # closes the ones it kept.
        refused = refused_total(base)
        closed = sum(closed_by_server(s) for s in held)

        took, why = healthz(base, HEALTH_WITHIN)
        print(f"/healthz from 127.0.0.1 during the flood: "
              f"{f'200 after {took:.2f} s' if took is not None else f'no 200 in 3 s: {why}'}")

        outcomes = {}
        for i in range(ALLOCATES):
            c = Client(port, key_hex, f"flood-{i}")
            clients.append(c)
            try:
                code = c.allocate()
            except socket.timeout:
                code = "timeout"
            outcomes[code] = outcomes.get(code, 0) + 1
        print(f"{ALLOCATES} Allocates during the flood: "
              + ", ".join(f"{n} {'ok' if code == 0 else code}" for code, n in outcomes.items()))

        expect(proc.alive(), "the agent ended during the flood")
        expect(took is not None, f"/healthz of a second scraper starved by the flood: {why}")
        expect(outcomes == {0: ALLOCATES}, f"Allocates during the flood: {outcomes}")
        expect(f"allows at most {CEILING} allocations" in proc.output()[1],
               f"no ceiling of {CEILING} at start-up: {proc.output()[1]}")

        print(f"the agent closed {closed} at once and counts {refused} refused; "
              f"{len(held) - closed} open")
        expect(refused == closed, f"refused connections counted {refused}, closed {closed}")
        expect(len(held) - closed <= 32, f"{len(held) - closed} flood connections held open")
        # What it kept, it closes once the head has taken too long.
        deadline = time.monotonic() + HEAD_CLOSE_WITHIN
        while not all(closed_by_server(s) for s in held) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = sum(not closed_by_server(s) for s in held)
        expect(left == 0, f"{left} flood connections still open after {HEAD_CLOSE_WITHIN:.0f} s")
        print(f"every flood connection closed {time.monotonic() - started:.1f} s after the "
              f"flood began")

        for s in held:
            s.close()
        held = []
        took, why = healthz(base, HEALTH_WITHIN)
        expect(took is not None, f"/healthz after the flood: {why}")
        expect(proc.stop() == 0, "the agent did not stop with status 0")
    finally:
        for s in held:
            s.close()
        for c in clients:
            c.sock.close()
        cp.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-metrics-flood-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
