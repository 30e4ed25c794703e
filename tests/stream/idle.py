#!/usr/bin/python3
"""10,000 idle TURN connections (5,000 over TLS, 5,000 over TCP) held by the running agent: a
figure of what each costs, not a timed test.

usage: idle.py AGENT [COUNT]

In the real-client scene, one agent with a TCP and a TLS listener and the open-file limits of
the test and the agent raised. COUNT connections of each transport (5,000 unless given), spread
over 20 source addresses 127.0.0.10 to 127.0.0.29 so that no source reaches its cap, each make
one Binding (which passes the first-message limit) and then idle. The agent takes half of what
its open-file hard limit leaves past its reserve of 128; where that limit cannot be raised far
enough (a container's), the count is lowered to fit and says so. The TLS ones come first, then
the TCP ones, all within the minute a connection may go without an allocation. Prints the
agent's RSS and descriptors before and with them, and the bytes per idle connection of each
kind; asserts that every connection is open and served, that the descriptors grew by one per
connection, and a generous bound on the bytes per connection. Closes everything at the end.
Exits 77 when the scene cannot be built (not root).
"""

import concurrent.futures
import os
import resource
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import expect  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

SOURCES = [f"127.0.0.{i}" for i in range(10, 30)]
NOFILE = 65536
# Descriptors the agent keeps back from allocations and connections.
AGENT_RESERVE = 128
# The goal for an idle TLS connection is under 48 KiB; a sanitizer build pads every allocation,
# so the bounds asserted are generous.
TLS_BOUND = 96 * 1024
TCP_BOUND = 32 * 1024
# Connections older than this could meet the limit on going without an allocation.
PHASE_LIMIT = 55.0
KIB = 1024


def open_many(ag, transport, count, workers):
    """`count` connections of `transport`, each after one answered Binding."""
    def one(i):
        c = ag.client(transport, "idle", source=SOURCES[i % len(SOURCES)], timeout=20)
        try:
            c.binding()
        except BaseException:
            c.close()
            raise
        return c

    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(pool.map(one, range(count)))


def settle(ag):
    """The agent's RSS once it has stopped moving for a moment, and its descriptors."""
    return ss.settled_rss(ag), ag.descriptors()


def check(agent_path, count, scene):
    # Thousands of connections from a few addresses, opened as fast as they go: the per-source
    # connection cap and the handshake rates would hold them back.
    ag = ss.Agent(scene, agent_path, env=ss.small_quarantine(),
                  args=["-max-stream-connections-per-source", "0", "-tls-handshake-rate", "0",
                        "-tls-handshake-rate-per-source", "0"])
    clients = []
    try:
        rss0, fd0 = settle(ag)
        started = time.monotonic()
        clients += open_many(ag, "tls", count, 8)
        tls_took = time.monotonic() - started
        print(f"{count} TLS connections in {tls_took:.1f} s ({count / tls_took:.0f} "
              f"handshakes and Bindings a second)")
        rss_tls, fd_tls = settle(ag)
        t = time.monotonic()
        clients += open_many(ag, "tcp", count, 8)
        tcp_took = time.monotonic() - t
        rss_all, fd_all = settle(ag)
        elapsed = time.monotonic() - started
        per_tls = (rss_tls - rss0) / count
        per_tcp = (rss_all - rss_tls) / count
        print(f"{count} TCP connections in {tcp_took:.1f} s")
        print(f"agent RSS: {rss0 / KIB / KIB:.1f} MiB before, {rss_tls / KIB / KIB:.1f} MiB with "
              f"{count} TLS, {rss_all / KIB / KIB:.1f} MiB with {count} TCP more")
        print(f"agent descriptors: {fd0} before, {fd_tls} with TLS, {fd_all} with both")
        print(f"bytes per idle connection: TLS {per_tls / KIB:.1f} KiB, "
              f"TCP {per_tcp / KIB:.1f} KiB")
        expect(elapsed < PHASE_LIMIT, f"opening took {elapsed:.0f} s: the first connections may "
               "have met the limit on going without an allocation; figures not taken")
        want = {}
        for t in ("tcp", "tls"):
            want[ss.open_key(t)] = count
            for reason in ("connection_cap", "source_cap", "first_message_timeout",
                           "no_allocation", "io_error", "tls_handshake"):
                want[ss.closed_key(t, reason)] = 0
        ag.wait_metrics(want)
        expect(fd_tls - fd0 == count and fd_all - fd_tls == count,
               f"descriptors grew by {fd_tls - fd0} and {fd_all - fd_tls}")
        expect(per_tls < TLS_BOUND, f"{per_tls / KIB:.1f} KiB per idle TLS connection")
        expect(per_tcp < TCP_BOUND, f"{per_tcp / KIB:.1f} KiB per idle TCP connection")
        # The first and the last of each are still served.
        for c in (clients[0], clients[count - 1], clients[count], clients[-1]):
            c.binding()
    finally:
        for c in clients:
            c.close()
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0}, seconds=30)
    rss_end, fd_end = settle(ag)
    print(f"after closing them all: RSS {rss_end / KIB / KIB:.1f} MiB, {fd_end} descriptors")
    expect(fd_end == fd0, f"descriptors {fd_end} after, {fd0} before")
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__)
        return 2
    count = int(sys.argv[2]) if len(sys.argv) == 3 else 5000
    # The test's own sockets and the agent's (which inherits the limit) each need one per
    # connection; the agent's default cap is half its limit.
    # The hard limit is raised when the test may (CAP_SYS_RESOURCE); the soft one goes up to it.
    # The agent inherits both.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (NOFILE, max(NOFILE, hard)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    fits = ((limit - AGENT_RESERVE) // 2 - 64) // 2
    if fits < count:
        print(f"an open-file hard limit of {limit} that this test cannot raise leaves the agent "
              f"{(limit - AGENT_RESERVE) // 2} connections: {fits} of each kind, not {count}")
        count = fits
    if count < 1000:
        print(f"SKIP: an open-file limit of {limit} is too low")
        return 77
    return run_in_scene("relay-stream-idle-", lambda scene: check(sys.argv[1], count, scene))


if __name__ == "__main__":
    sys.exit(main())
