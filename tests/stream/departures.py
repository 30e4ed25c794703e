#!/usr/bin/python3
"""Clients that leave abruptly while the relay writes to them, and one client port that reaches
two of the host's addresses, through the running agent.

usage: departures.py AGENT

In the real-client scene, the agent started as a shell starts it (SIGPIPE at its default
disposition, so a write to a connection its client has reset would end it):
- departures: TCP and TLS clients with a small receive buffer send a burst of Binding requests
  and read none of the answers, so the relay has output queued for them, and then leave: a reset
  (SO_LINGER 0 close), a close with the answers unread (no close_notify over TLS), or a
  half-close (shutdown of the sending side) followed by such a close. Each way, on each
  transport, many times, several at once (bounded in count and time). Afterwards the agent is
  alive, answers a Binding over UDP, TCP and TLS, holds no connection, and stops with status 0.
- one client port, two of the host's addresses: with the TCP and TLS listeners on 0.0.0.0, a
  client bound to one address and port (SO_REUSEADDR) connects to 127.0.0.1 and allocates, then
  connects from the same address and port to 127.0.0.2. The second is either refused at accept
  (counted as duplicate) or served as a connection of its own; either way the first keeps its
  answers and its allocation's data, the open-connection figure matches what is open, and a
  stop (SIGTERM) with both open ends with status 0 and no sanitizer report.
Exits 77 when the scene cannot be built (not root).
"""

import concurrent.futures
import os
import signal
import socket
import ssl
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import Closed, Failed, expect, sc  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

TRANSPORTS = ("tcp", "tls")
WAYS = ("reset", "close", "half-close")
ROUNDS = 15  # departures of each way on each transport
AT_ONCE = 6
BURST = 4000  # Binding requests sent before leaving, about 80 kB; their answers about twice it
DEPARTURES_SECONDS = 90  # the departures stop here whatever they have done
SANITIZER = ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer",
             "runtime error:")


def depart(ag, transport, way):
    """One client that leaves `way` with the answers to a burst of Bindings unread."""
    c = ag.client(transport, "departing", rcvbuf=4096)
    try:
        c.binding()
        burst = b"".join(bytes(ss.binding_request()) for _ in range(BURST))
        c.sock.settimeout(1.0)
        try:
            c.send(burst)
        except socket.timeout:
            pass  # what the relay took is enough: its answers wait for a reader
        # The relay writes to the connection while it leaves.
        if way == "reset":
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        elif way == "half-close":
            c.sock.shutdown(socket.SHUT_WR)
            time.sleep(0.05)
    finally:
        # SSLSocket.close sends no close_notify; unread answers make the kernel reset.
        c.close()


def check_departures(agent, scene):
    ag = ss.ShellAgent(scene, agent, name="departures")
    jobs = [(t, w) for _ in range(ROUNDS) for t in TRANSPORTS for w in WAYS]
    done = 0
    errors = []
    started = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(AT_ONCE) as pool:
        for i in range(0, len(jobs), AT_ONCE):
            if time.monotonic() - started > DEPARTURES_SECONDS or not ag.proc.alive():
                break
            futures = [pool.submit(depart, ag, t, w) for t, w in jobs[i:i + AT_ONCE]]
            for f in futures:
                try:
                    f.result()
                    done += 1
                except (OSError, ssl.SSLError, Failed) as e:
                    errors.append(f"{type(e).__name__}: {e}")
    took = time.monotonic() - started
    time.sleep(0.5)
    rc = ag.proc.popen.poll()
    print(f"departures: {done} of {len(jobs)} clients left abruptly in {took:.1f} s "
          f"({', '.join(WAYS)}; TCP and TLS); the agent: {ss.exit_text(rc)}")
    expect(rc is None, f"the agent ended while clients left: {ss.exit_text(rc)}")
    expect(done == len(jobs), f"{len(jobs) - done} departures not made: {errors[:3]}")

    expect(sc.stun_binding(("127.0.0.1", ag.port), 2.0), "no answer to a Binding over UDP")
    for t in TRANSPORTS:
        c = ag.client(t, "after")
        try:
            c.binding()
        finally:
            c.close()
    print("after them: Bindings over UDP, TCP and TLS answered")
    ag.wait_metrics({ss.open_key("tcp"): 0, ss.open_key("tls"): 0}, seconds=10)
    rc = ag.stop()
    expect(rc == 0, f"the agent's stop: {ss.exit_text(rc)}")
    print("every connection gone; the agent stopped with status 0")


def second_fate(c):
    """'served' when the second connection answers a Binding, 'refused' when it is closed."""
    try:
        c.binding()
        return "served"
    except (Closed, BrokenPipeError, ConnectionResetError):
        return "refused"
    except socket.timeout:
        return "neither served nor refused"


def check_same_port(agent, scene):
    ag = ss.ShellAgent(scene, agent, listen="0.0.0.0", name="sameport")
    peer = ss.peer_socket(scene)
    problems = []
    held = []
    fates = {}

    def note(cond, text):
        if not cond:
            problems.append(text)
            print(f"  not so: {text}")

    try:
        for i, t in enumerate(TRANSPORTS):
            port = ag.tcp[1] if t == "tcp" else ag.tls[1]
            tls = ss.DEFAULT_TLS if t == "tls" else None
            source = f"127.0.0.{20 + i}"
            first = ss.StreamClient(("127.0.0.1", port), ag.key_hex, "first", tls, source,
                                    timeout=3.0, reuse=True)
            held.append(first)
            expect(first.allocate() == 0, f"{t}: allocation refused")
            first.permit(peer.getsockname())
            peer.sendto(b"before", tuple(first.relayed))
            expect(first.next_data() == b"before", f"{t}: nothing relayed to the first")
            client_port = first.sock.getsockname()[1]
            try:
                second = ss.StreamClient(("127.0.0.2", port), ag.key_hex, "second", tls,
                                         source, timeout=3.0, port=client_port, reuse=True)
                held.append(second)
                fate = second_fate(second)
            except (ssl.SSLError, ConnectionResetError, BrokenPipeError):
                fate = "refused"
            except socket.timeout:
                fate = "neither served nor refused"
            fates[t] = fate
            print(f"{t}: a second connection from {source}:{client_port} to 127.0.0.2 was "
                  f"{fate}")
            try:
                first.binding()
                first_answers = True
            except (socket.timeout, Closed) as e:
                first_answers = False
                print(f"  the first connection's Binding: {type(e).__name__}: {e}")
            note(first_answers, f"{t}: the first connection's Binding went unanswered after "
                 "the second connection came")
            got = None
            peer.sendto(b"after", tuple(first.relayed))
            try:
                got = first.next_data()
            except (socket.timeout, Closed, Failed) as e:
                print(f"  the first connection's data: {type(e).__name__}: {e}")
            note(got == b"after", f"{t}: the first connection's allocation did not deliver to "
                 f"it after the second connection came (got {got!r})")
        want = {}
        for t in TRANSPORTS:
            note(fates[t] in ("served", "refused"), f"{t}: the second connection was {fates[t]}")
            want[ss.open_key(t)] = 1 + (fates[t] == "served")
            if fates[t] == "refused":
                want[ss.closed_key(t, "duplicate")] = 1
        try:
            ag.wait_metrics(want, seconds=3)
        except Failed as e:
            note(False, f"the figures do not match what is open: {e}")
        # The stop, with both connections of each transport still open on the client's side.
        os.kill(ag.pid, signal.SIGTERM)
        try:
            rc = ag.proc.popen.wait(timeout=15)
        except subprocess.TimeoutExpired:
            rc = None
        err = ag.proc.output()[1]
        reports = [line for line in err.splitlines() if any(s in line for s in SANITIZER)]
        print(f"stop with them open: {ss.exit_text(rc)}; {len(reports)} sanitizer lines")
        note(rc == 0, f"the stop with such connections open: {ss.exit_text(rc)}")
        note(not reports, f"sanitizer report at the stop: {reports[:3]}")
    finally:
        for c in held:
            c.close()
        peer.close()
        ag.stop()
    expect(not problems, "; ".join(problems))
    print("one client port to two addresses: the first keeps working, the figures match, "
          "the stop is clean")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    agent = sys.argv[1]
    return run_in_scene("relay-stream-departures-", lambda scene: ss.run_each(scene, [
        ("departures", lambda s: check_departures(agent, s)),
        ("one client port, two addresses", lambda s: check_same_port(agent, s))]))


if __name__ == "__main__":
    sys.exit(main())
