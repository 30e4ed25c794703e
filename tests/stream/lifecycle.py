#!/usr/bin/python3
"""Connection caps, start-up errors and the stop signal of TURN over TCP and TLS, through the
running agent.

usage: lifecycle.py AGENT

In the real-client scene:
- caps: an agent with -max-stream-connections 6 and -max-stream-connections-per-source 3 over
  a TCP and a TLS listener together. The connection past the per-source cap (127.0.0.2) and
  past the cap in all is closed at once, on either transport, while the others are served; a
  connection that closes gives its place back; closes are counted as source_cap and
  connection_cap. A second agent on IPv6 counts a source by its /64.
- start-up errors: -tls-listen without its files, the files without -tls-listen, a file that
  cannot be read or is not PEM, a key that does not go with the certificate, a bad listen
  address, a port in use, a negative cap: status 1 and one line that names the setting.
- stop: SIGTERM with TCP and TLS connections open (two with an allocation) sends unregister,
  closes the connections and ends with status 0.
Exits 77 when the scene cannot be built (not root).
"""

import os
import signal
import socket
import ssl
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import Closed, Failed, expect, sc  # noqa: E402
from agent_support import run_in_scene, start_fails  # noqa: E402


def refused(at, transport, source):
    """A connection from `source` to `at` is closed before it serves a Binding."""
    try:
        c = ss.StreamClient(at, None, tls=ss.DEFAULT_TLS if transport == "tls" else None,
                            source=source, timeout=3)
    except (ssl.SSLError, ConnectionResetError, BrokenPipeError, socket.timeout) as e:
        if isinstance(e, socket.timeout):
            raise Failed(f"{transport} from {source}: the handshake hung instead of closing")
        return
    try:
        c.binding()
    except (Closed, BrokenPipeError, ConnectionResetError):
        return
    except socket.timeout:
        raise Failed(f"{transport} from {source}: neither served nor closed")
    finally:
        c.close()
    raise Failed(f"{transport} from {source}: served past the cap")


def check_caps(agent, scene):
    ag = ss.Agent(scene, agent, args=["-max-stream-connections", "6",
                                      "-max-stream-connections-per-source", "3"], name="caps")
    at = {"tcp": ag.tcp, "tls": ag.tls}
    held = []

    def connect(transport, source):
        c = ss.StreamClient(at[transport], ag.key_hex, "capped",
                            tls=ss.DEFAULT_TLS if transport == "tls" else None, source=source)
        c.binding()
        held.append(c)
        return c

    try:
        # Per source, TCP and TLS together.
        first = connect("tcp", "127.0.0.2")
        connect("tls", "127.0.0.2")
        connect("tcp", "127.0.0.2")
        for t in ("tcp", "tls"):
            refused(at[t], t, "127.0.0.2")
        for t in ("tls", "tls", "tcp"):
            connect(t, "127.0.0.3")
        # Six open: the cap in all, for a source with none open.
        for t in ("tcp", "tls"):
            refused(at[t], t, "127.0.0.4")
        for c in held:
            c.binding()
        ag.wait_metrics({ss.closed_key("tcp", "source_cap"): 1,
                         ss.closed_key("tls", "source_cap"): 1,
                         ss.closed_key("tcp", "connection_cap"): 1,
                         ss.closed_key("tls", "connection_cap"): 1,
                         ss.open_key("tcp"): 3, ss.open_key("tls"): 3})
        print("caps: past 3 from one source and past 6 in all, closed at once; the six served")
        # A close gives its place back, in all and to its source.
        first.close()
        held.remove(first)
        ag.wait_metrics({ss.open_key("tcp"): 2})
        connect("tls", "127.0.0.2")
        refused(at["tcp"], "tcp", "127.0.0.4")
        ag.wait_metrics({ss.closed_key("tcp", "connection_cap"): 2, ss.open_key("tls"): 4})
        print("caps: a closed connection gives its place back")
    finally:
        for c in held:
            c.close()
    expect(ag.stop() == 0, "the caps agent did not stop with status 0")


def check_ipv6_source(agent, scene):
    """Sources within one IPv6 /64 share its count."""
    listen = "2001:db8:1::1"
    sources = ["2001:db8:1::10", "2001:db8:1::11", "2001:db8:1::12", "2001:db8:2::10"]
    for ip in [listen] + sources:
        sc._run(["ip", "-n", scene.name, "addr", "add", ip + "/128", "dev", "lo", "nodad"])
    port = sc.free_tcp_port(listen)
    ag = ss.Agent(scene, agent, tcp=False, tls=False, name="caps6",
                  args=["-tcp-listen", f"[{listen}]:{port}",
                        "-max-stream-connections-per-source", "2"])
    expect(sc.wait_for_text(ag.proc, f"relay-agent: TURN over TCP on [{listen}]:{port}\n", 5),
           "no start-up line for the IPv6 listener")
    at = (listen, port)
    held = []
    try:
        for source in (sources[0], sources[1], sources[3]):
            held.append(ss.StreamClient(at, ag.key_hex, "v6", source=source))
            held[-1].binding()
        refused(at, "tcp", sources[2])
        ag.wait_metrics({ss.closed_key("tcp", "source_cap"): 1, ss.open_key("tcp"): 3})
        print("caps: an IPv6 source is counted by its /64")
    finally:
        for c in held:
            c.close()
    expect(ag.stop() == 0, "the IPv6 agent did not stop with status 0")


def check_start_errors(agent, scene):
    cert, key = sc.make_certificate(scene.workdir, "start.test")
    _, other_key = sc.make_certificate(scene.workdir, "other.test")
    missing = os.path.join(scene.workdir, "missing.pem")
    text = os.path.join(scene.workdir, "text.pem")
    with open(text, "w") as f:
        f.write("not a certificate\n")
    tls = ["-tls-listen", "127.0.0.1:0"]
    cases = [
        (tls, "relay-agent: -tls-listen needs -tls-cert-file and -tls-key-file"),
        (tls + ["-tls-cert-file", cert],
         "relay-agent: -tls-listen needs -tls-cert-file and -tls-key-file"),
        (tls + ["-tls-key-file", key],
         "relay-agent: -tls-listen needs -tls-cert-file and -tls-key-file"),
        (["-tls-cert-file", cert, "-tls-key-file", key],
         "relay-agent: -tls-cert-file and -tls-key-file need -tls-listen"),
        (["-tls-cert-file", cert], "relay-agent: -tls-cert-file and -tls-key-file need -tls-listen"),
        (tls + ["-tls-cert-file", missing, "-tls-key-file", key],
         f"relay-agent: -tls-cert-file {missing}: No such file or directory"),
        (tls + ["-tls-cert-file", cert, "-tls-key-file", missing],
         f"relay-agent: -tls-key-file {missing}: No such file or directory"),
        (tls + ["-tls-cert-file", text, "-tls-key-file", key],
         f"relay-agent: -tls-cert-file {text}: "),
        (tls + ["-tls-cert-file", cert, "-tls-key-file", text],
         f"relay-agent: -tls-key-file {text}: "),
        (tls + ["-tls-cert-file", cert, "-tls-key-file", other_key],
         f"relay-agent: -tls-key-file {other_key} does not go with -tls-cert-file {cert}: "),
        (["-tcp-listen", "localhost:3478"],
         'relay-agent: bad -tcp-listen: want ADDR:PORT, got "localhost:3478": not an IP address'),
        (["-tcp-listen", "127.0.0.1"], "relay-agent: bad -tcp-listen: "),
        (["-tls-listen", "[::1]3478", "-tls-cert-file", cert, "-tls-key-file", key],
         "relay-agent: bad -tls-listen: "),
        (["-max-stream-connections", "-1"],
         "relay-agent: -max-stream-connections must not be negative"),
        (["-max-stream-connections-per-source", "-5"],
         "relay-agent: -max-stream-connections-per-source must not be negative"),
    ]
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        taken = held.getsockname()[1]
        cases += [
            (["-tcp-listen", f"127.0.0.1:{taken}"],
             f"relay-agent: tcp listen: 127.0.0.1:{taken}: Address already in use"),
            (["-tls-listen", f"127.0.0.1:{taken}", "-tls-cert-file", cert, "-tls-key-file", key],
             f"relay-agent: tls listen: 127.0.0.1:{taken}: Address already in use"),
        ]
        for args, line in cases:
            err = start_fails(scene, agent, args, line)
            lines = err.strip("\n").split("\n")
            expect(len(lines) == 1, f"{args}: more than one line: {err!r}")
            print(f"start-up error: {lines[0]}")


def check_stop(agent, scene):
    ag = ss.Agent(scene, agent, name="stopped")
    clients = []
    try:
        for t, allocate in (("tcp", True), ("tls", True), ("tcp", False), ("tls", False)):
            c = ag.client(t, "stopped")
            clients.append(c)
            if allocate:
                expect(c.allocate() == 0, "allocation refused")
            else:
                c.binding()
        # Stream allocations count among the agent's allocations.
        ag.wait_metrics({"relay_allocations": 2, ss.open_key("tcp"): 2, ss.open_key("tls"): 2})
        os.kill(ag.pid, signal.SIGTERM)
        try:
            rc = ag.proc.popen.wait(timeout=15)
        except subprocess.TimeoutExpired:
            raise Failed("the agent still runs 15 s after SIGTERM")
        expect(rc == 0, f"exit status {rc} after SIGTERM")
        expect(any(p.endswith("/unregister") for p in ag.cp.paths),
               f"no unregister: {ag.cp.paths}")
        for c in clients:
            expect(c.wait_closed(3), "a connection outlived the agent")
        print(f"stop: unregister sent, status 0, {len(clients)} connections closed")
    finally:
        for c in clients:
            c.close()
        ag.stop()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    def check(scene):
        check_caps(sys.argv[1], scene)
        check_ipv6_source(sys.argv[1], scene)
        check_start_errors(sys.argv[1], scene)
        check_stop(sys.argv[1], scene)

    return run_in_scene("relay-stream-lifecycle-", check)


if __name__ == "__main__":
    sys.exit(main())
