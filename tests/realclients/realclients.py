"""Real TURN clients against the relay, in a network namespace built for the run.

    /usr/bin/python3 realclients.py [--server agent|coturn] [--agent PATH] CHECK

CHECK is one of:
  aioice            python3-aioice allocates, exchanges data with an echo peer through the
                    relay both ways, refreshes and closes (aioice_client.py)
  aioice-ipv6       (agent only) the same with the relay's public IP 2001:db8::1 and an IPv6
                    echo peer on 2001:db8::2, the client reaching the TURN port on ::1
  aioice-multihome  the same on a relay host with three addresses on one link: the client, in
                    the peer namespace, reaches the TURN port on 198.18.0.6, the public IP is
                    198.18.0.5, and the route back to the client would pick 198.18.0.1; aioice
                    takes answers only from the address it sent to
  uclient-ipv6      turnutils_uclient over channels asking for an IPv6 relayed address, from
                    127.0.0.1, with turnutils_peer on 2001:db8::2
  uclient-channels  coturn's turnutils_uclient with turnutils_peer: channels
  uclient-send      the same with Send and Data indications
  probe             relay-probe (--probe PATH) through every step, with the relay key and
                    with a username and password
  probe-errors      relay-probe's advice for a closed port, a silent address and a wrong
                    password, and (agent only) a wrong key and an expired username
  probe-draining    (agent only) relay-probe against an agent whose control plane answers
                    every heartbeat with the drain directive
  aioice-drain      (agent only) the aioice session against an agent with -drain-mode
                    graceful whose control plane starts answering with the drain directive
                    after the first echoes: the data keeps flowing and the permission, the
                    second channel, the refresh and the close are served, while a new Allocate
                    is refused

The server under test is `agent` (the relay-agent binary given with --agent) or `coturn`
(Debian's turnserver set up the same way: a static user with an agent-style username and
password, realm "vorn.relay", UDP only, loopback peers refused), which serves to check the
harness itself. The default comes from RELAY_REALCLIENTS_SERVER, else `agent`.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or no network namespaces here).
"""

import argparse
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scene as sc  # noqa: E402
from agent_support import Client, ControlPlane, Failed, expect, mint  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"  # Debian's python3, the one python3-aioice is installed for
SKIP = 77


NO_IO_URING = ("relay-agent: io_uring is not available (Function not implemented); datagrams to "
               "peers go in a batched write per client")


class Run:
    """One check's scene, server and children."""

    def __init__(self, args, workdir, ipv6=False, multihome=False):
        self.args = args
        self.scene = sc.Scene(workdir, ipv6=ipv6, multihome=multihome)
        # The relay's public IP, and where peers live: IPv6 in an IPv6 scene.
        self.public_ip = sc.PUBLIC_IP6 if ipv6 else sc.PUBLIC_IP
        if multihome:
            self.public_ip = sc.MULTIHOME_PUBLIC_IP
        self.peer_ip = sc.PEER_IP6 if ipv6 else sc.PEER_IP
        self.key = secrets.token_hex(32)
        self.username, self.password = mint(self.key, 3600, "realclients")
        self.server = None
        self.port = None
        self.logs = []  # children whose output is shown when the check fails

    def up(self):
        self.scene.up()

    def down(self):
        self.scene.down()

    def start_server(self, api_base=None, agent_args=(), stream=None):
        """Starts the server under test; with `stream` ("tcp" or "tls") it also serves TURN
        over that on self.stream_port (TCP: the UDP port's number, as on a real relay)."""
        self.port = sc.free_udp_port("127.0.0.1")
        self.stream_port = None
        stream_args, coturn_stream = [], ["--no-tcp", "--no-tls"]
        if stream == "tcp":
            self.stream_port = self.port
            stream_args = ["-tcp-listen", f"127.0.0.1:{self.port}"]
            coturn_stream = ["--no-tls"]
        elif stream == "tls":
            self.stream_port = sc.free_tcp_port("127.0.0.1")
            self.cert, key = sc.make_certificate(self.scene.workdir)
            stream_args = ["-tls-listen", f"127.0.0.1:{self.stream_port}",
                           "-tls-cert-file", self.cert, "-tls-key-file", key]
            coturn_stream = ["--no-tcp", f"--tls-listening-port={self.stream_port}",
                             f"--cert={self.cert}", f"--pkey={key}"]
        if self.args.server == "agent":
            if not self.args.agent or not os.access(self.args.agent, os.X_OK):
                raise Failed(f"no relay-agent binary at {self.args.agent!r}")
            if api_base is None:
                # A closed port: the agent's heartbeats fail and are only logged.
                api_base = f"http://127.0.0.1:{sc.free_udp_port('127.0.0.1')}"
            env = sc.clean_env({"VORN_TURN_HMAC_KEY": self.key,
                                "VORN_RELAY_TOKEN": "realclients-token"})
            argv = [self.args.agent, "-public-ip", self.public_ip, "-udp-port", str(self.port),
                    "-api-base", api_base, *stream_args, *agent_args]
            if self.args.no_io_uring:
                # As in a container that refuses io_uring: the agent says so and sends to
                # peers without it.
                argv = [PYTHON, os.path.join(HERE, "no_uring.py")] + argv
        else:
            turnserver = shutil.which("turnserver")
            if not turnserver:
                raise Failed("coturn's turnserver is not installed")
            env = sc.clean_env()
            listen = ["127.0.0.1", self.public_ip] + (["::1"] if self.scene.ipv6 else [])
            if self.scene.multihome:
                listen.append(sc.MULTIHOME_TURN_IP)
            argv = [turnserver, "-n", *(f"--listening-ip={ip}" for ip in listen),
                    f"--listening-port={self.port}", f"--relay-ip={self.public_ip}",
                    "--lt-cred-mech", f"--realm={sc.REALM}",
                    f"--user={self.username}:{self.password}",
                    *coturn_stream, "--no-dtls", "--no-tcp-relay", "--no-cli",
                    "--no-software-attribute", "--no-rfc5780",
                    f"--pidfile={os.path.join(self.scene.workdir, 'turnserver.pid')}",
                    "--log-file=stdout", "--simple-log"]
        self.server = self.scene.spawn(self.args.server, argv, env=env)
        self.logs.append(self.server)
        sc.wait_stun_ready(("127.0.0.1", self.port), self.server)
        if self.stream_port:
            sc.wait_tcp_ready(("127.0.0.1", self.stream_port), self.server)
        if self.args.server == "agent":
            # The agent says at start-up when it cannot use io_uring, and only then. Its TURN
            # socket may answer a moment before the line is written.
            deadline = time.monotonic() + (3 if self.args.no_io_uring else 0.2)
            said = False
            while not said and time.monotonic() < deadline:
                said = NO_IO_URING in self.server.output()[1]
                time.sleep(0.02)
            if said != self.args.no_io_uring:
                raise Failed(f"the agent {'did not say' if not said else 'said'} at start-up: "
                             f"{NO_IO_URING!r}")

    def echo_peer(self, name="echo"):
        p = self.scene.spawn(name, [PYTHON, os.path.join(HERE, "udp_echo.py"),
                                    sc.host_port(self.peer_ip, 0), "--max-seconds", "600"],
                             peers=True)
        self.logs.append(p)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            out, _ = p.output()
            if out.strip():
                return sc.split_host_port(out.splitlines()[0])
            if not p.alive():
                break
            time.sleep(0.02)
        raise Failed("the echo peer did not start")

    def client(self, name, argv, env=None, timeout=120, peers=False):
        """Runs a client to its end (at most `timeout` seconds), with `peers` in the peers'
        namespace. Returns (status, output)."""
        p = self.scene.spawn(name, argv, env=env, peers=peers)
        self.logs.append(p)
        try:
            p.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.stop()
            raise Failed(f"{name} did not finish within {timeout} s")
        p.stop()
        out, err = p.output()
        return p.popen.returncode, out + err

    def report(self):
        for p in self.logs:
            print(p.tail(60))


# --- checks ---------------------------------------------------------------------------------

def check_aioice(run, stream=None):
    if run.scene.ipv6 and run.args.server != "agent":
        raise sc.Skip("aioice cannot ask for an IPv6 relayed address, and without the request "
                      "coturn relays on IPv4 only")
    run.start_server(stream=stream)
    peer = run.echo_peer()
    # In the IPv6 scene the client reaches the TURN port over IPv6 too, IPv6 end to end
    # (uclient-ipv6 comes from IPv4). In the multihome scene it comes from the peer namespace
    # to an address the route back to it does not pick.
    server = "::1" if run.scene.ipv6 else "127.0.0.1"
    if run.scene.multihome:
        server = sc.MULTIHOME_TURN_IP
    argv = [PYTHON, os.path.join(HERE, "aioice_client.py"), "--server",
            sc.host_port(server, run.stream_port or run.port), "--peer", sc.host_port(*peer),
            "--public-ip", run.public_ip, "--peer-netns", run.scene.peers_name]
    if stream:
        argv += ["--transport", stream]
        if stream == "tls":
            argv += ["--ca", run.cert]
    if os.environ.get("RELAY_REALCLIENTS_DEBUG"):
        argv.append("--debug")
    if run.args.server == "agent":
        # The agent grants a requested lifetime below an hour as asked and releases a relayed
        # port at once; coturn grants at least its own minimum and keeps the port a while.
        argv += ["--expect-refresh-lifetime", "300", "--check-released"]
    env = sc.clean_env({"RELAY_TEST_USERNAME": run.username,
                        "RELAY_TEST_PASSWORD": run.password})
    status, out = run.client("aioice", argv, env=env, peers=run.scene.multihome)
    print(out.rstrip())
    if status != 0:
        raise Failed(f"the aioice session failed (status {status})")


UCLIENT_CLIENTS = 4    # sessions; without -c each is an RTP/RTCP pair of allocations
UCLIENT_MESSAGES = 60  # messages per session
UCLIENT_INTERVAL = 20  # milliseconds between two messages of a session
UCLIENT_LENGTH = 171   # bytes; not a multiple of 4, so ChannelData is padded


def parse_uclient(out):
    """The totals of turnutils_uclient's closing summary."""
    def last(pattern):
        found = re.findall(pattern, out)
        if not found:
            raise Failed(f"turnutils_uclient printed no line matching {pattern!r}")
        return found[-1]
    # The closing totals; the progress lines carry "msz=" between the two.
    sent, received = (int(x) for x in last(
        r"start_mclient: tot_send_msgs=(\d+), tot_recv_msgs=(\d+)"))
    sent_bytes, recv_bytes = (int(x) for x in last(
        r"start_mclient: tot_send_bytes ~ (\d+), tot_recv_bytes ~ (\d+)"))
    lost, dropped = (int(x) for x in last(
        r"Total lost packets (\d+) \([\d.]+%\), total send dropped (\d+)"))
    return {"sent": sent, "received": received, "sent_bytes": sent_bytes,
            "received_bytes": recv_bytes, "lost": lost, "dropped": dropped}


def check_uclient(run, send_indications, stream=None):
    run.start_server(stream=stream)
    with run.scene.in_peers():
        # The peer also serves port + 1 (RTCP).
        peer_port = sc.free_udp_port(run.peer_ip, pair=True)
    peer = run.scene.spawn("turnutils_peer", [shutil.which("turnutils_peer") or "turnutils_peer",
                                              "-L", run.peer_ip, "-p", str(peer_port)], peers=True)
    run.logs.append(peer)
    # The peer has started once both its ports are taken.
    deadline = time.monotonic() + 10
    def taken(port):
        try:
            with run.scene.in_peers(), \
                    socket.socket(sc.family_of(run.peer_ip), socket.SOCK_DGRAM) as s:
                s.bind((run.peer_ip, port))
            return False
        except OSError:
            return True

    while not (taken(peer_port) and taken(peer_port + 1)):
        if not peer.alive() or time.monotonic() > deadline:
            raise Failed("turnutils_peer did not start")
        time.sleep(0.02)
    argv = [shutil.which("turnutils_uclient") or "turnutils_uclient", "-v",
            "-u", run.username, "-w", run.password, "-p", str(run.stream_port or run.port),
            "-e", run.peer_ip, "-r", str(peer_port),
            "-m", str(UCLIENT_CLIENTS), "-n", str(UCLIENT_MESSAGES),
            "-l", str(UCLIENT_LENGTH), "-z", str(UCLIENT_INTERVAL)]
    if send_indications:
        argv.append("-s")
    if stream:
        # A TCP connection to the server (TLS over it with -S); the relayed address stays UDP.
        argv.append("-t")
        if stream == "tls":
            argv.append("-S")
    if run.scene.ipv6:
        # An IPv6 relayed address, asked for with REQUESTED-ADDRESS-FAMILY, by a client that
        # reaches the TURN port over IPv4.
        argv.append("-x")
    argv.append("127.0.0.1")
    status, out = run.client("uclient", argv, timeout=120)
    errors = sorted(set(re.findall(r"ERROR: [^\n]*", out)))
    try:
        summary = parse_uclient(out)
    except Failed as e:
        raise Failed(f"turnutils_uclient: exit status {status}; {'; '.join(errors)}; {e}")
    relayed = [addr.rsplit(":", 1)[0]
               for addr in re.findall(r"IPv[46]\. Received relay addr: (\S+)", out)]
    bound = len(re.findall(r"cb response received: \s*\n.*success: 0x[0-9a-f]+", out))
    permitted = len(re.findall(r"cp response received: \s*\n.*success", out))
    print(f"turnutils_uclient: status {status}; {len(relayed)} relayed addresses on "
          f"{', '.join(sorted(set(relayed)))}; {bound} channel bindings, {permitted} "
          f"permissions; {summary}")
    problems = []
    if status != 0:
        problems.append(f"exit status {status}")
    if not relayed:
        problems.append("no relayed address reported")
    elif set(relayed) != {run.public_ip}:
        problems.append(f"relayed addresses on {sorted(set(relayed))}, not only on the public IP "
                        f"{run.public_ip}")
    if errors:
        problems.append("errors reported: " + "; ".join(errors))
    expected = UCLIENT_CLIENTS * UCLIENT_MESSAGES
    if summary["sent"] != expected:
        problems.append(f"{summary['sent']} messages sent, {expected} expected")
    if summary["received"] != summary["sent"]:
        problems.append(f"{summary['received']} of {summary['sent']} messages came back")
    if summary["received_bytes"] != summary["sent_bytes"]:
        problems.append(f"{summary['received_bytes']} of {summary['sent_bytes']} bytes came back")
    if summary["lost"] or summary["dropped"]:
        problems.append(f"{summary['lost']} lost, {summary['dropped']} dropped")
    if send_indications:
        if permitted == 0:
            problems.append("no CreatePermission succeeded")
        if bound:
            problems.append(f"{bound} channel bindings in Send-indication mode")
    elif bound == 0:
        problems.append("no ChannelBind succeeded")
    if problems:
        raise Failed("turnutils_uclient: " + "; ".join(problems))


# --- relay-probe ----------------------------------------------------------------------------

def probe_argv(run, *extra):
    if not run.args.probe or not os.access(run.args.probe, os.X_OK):
        raise Failed(f"no relay-probe binary at {run.args.probe!r}")
    return [run.args.probe, f"127.0.0.1:{run.port}", *extra]


def run_probe(run, name, argv, env=None, peers=False):
    status, out = run.client(name, argv, env=sc.clean_env(env), timeout=90, peers=peers)
    print(f"$ relay-probe ({name}) -> status {status}")
    print(out.rstrip())
    for secret in (run.key, run.password):
        if secret in out:
            raise Failed(f"{name}: relay-probe printed a secret")
    return status, out


STEPS = ["binding", "challenge", "allocate", "create permission", "indication round trip",
         "channel bind", "channel round trip", "refresh", "release"]


def expect_all_steps(name, out):
    for step in STEPS:
        expect(re.search(rf"^ok\s+{step}\b", out, re.M | re.I),
               f"{name}: no passed '{step}' step in relay-probe's report")


def check_probe(run):
    run.start_server()
    peer = run.echo_peer()
    # With a username and password (from the environment, as an operator would keep them).
    status, out = run_probe(run, "probe-password",
                            probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                            env={"RELAY_PROBE_USERNAME": run.username,
                                 "RELAY_PROBE_PASSWORD": run.password})
    expect(status == 0, f"probe with username and password: status {status}")
    expect_all_steps("probe-password", out)
    expect(f"relayed address {sc.PUBLIC_IP}:" in out,
           "probe: the relayed address does not carry the public IP")
    expect(re.search(r'realm "vorn\.relay"', out), "probe: the 401's realm is not reported")
    # Its own echo peer, bound inside the scene: the probe runs among the peers and reaches the
    # relay on its public IP.
    argv = probe_argv(run, "--echo-peer-bind", f"{sc.PEER_IP}:0")
    argv[1] = f"{sc.PUBLIC_IP}:{run.port}"
    status, out = run_probe(run, "probe-own-echo", argv,
                            env={"RELAY_PROBE_USERNAME": run.username,
                                 "RELAY_PROBE_PASSWORD": run.password}, peers=True)
    expect(status == 0, f"probe with its own echo peer: status {status}")
    expect_all_steps("probe-own-echo", out)
    if run.args.server == "agent":
        # With the relay key: the probe mints its own short-lived username. coturn knows only
        # its one static user, so this runs against the agent alone.
        status, out = run_probe(run, "probe-key",
                                probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                                env={"RELAY_PROBE_KEY": run.key})
        expect(status == 0, f"probe with the relay key: status {status}")
        expect_all_steps("probe-key", out)
        expect("lifetime 600 s" in out, "probe: the agent's default lifetime is not reported")


def check_probe_errors(run):
    run.start_server()
    peer = run.echo_peer()
    fast = ["--timeout", "300ms", "--retries", "3"]
    creds = {"RELAY_PROBE_USERNAME": run.username, "RELAY_PROBE_PASSWORD": run.password}

    # Nothing listens on the port: the host answers with ICMP port unreachable.
    closed = sc.free_udp_port("127.0.0.1")
    status, out = run_probe(run, "probe-closed-port",
                            [run.args.probe, f"127.0.0.1:{closed}", "--peer",
                             f"{peer[0]}:{peer[1]}", *fast], env=creds)
    expect(status == 1, f"probe of a closed port: status {status}")
    expect(re.search(r"^FAIL\s+binding", out, re.M), "probe of a closed port: binding not named")
    expect("nothing is listening" in out, "probe of a closed port: no advice")

    # An address that swallows every datagram (on the veth pair's subnet, owned by no one).
    status, out = run_probe(run, "probe-silent",
                            [run.args.probe, "198.18.0.77:3478", "--peer",
                             f"{peer[0]}:{peer[1]}", *fast], env=creds)
    expect(status == 1, f"probe of a silent address: status {status}")
    expect(re.search(r"^FAIL\s+binding", out, re.M), "probe of a silent address: binding not named")
    expect("no answer from 198.18.0.77:3478 after 3 tries" in out,
           "probe of a silent address: no advice")

    # A wrong password: refused at the authenticated Allocate (the agent answers 400, coturn
    # asks again with 401).
    status, out = run_probe(run, "probe-wrong-password",
                            probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                            env={"RELAY_PROBE_USERNAME": run.username,
                                 "RELAY_PROBE_PASSWORD": "0" * 64})
    expect(status == 1, f"probe with a wrong password: status {status}")
    expect(re.search(r"^FAIL\s+allocate", out, re.M), "wrong password: allocate not named")
    expect(re.search(r"FAILED at allocate \(relay error (400|401)\)", out),
           "wrong password: the relay's code not shown")
    expect("password was not made for this username" in out,
           "wrong password: no advice about the password")

    if run.args.server != "agent":
        return  # coturn knows one static user: minted and expired usernames are the agent's
    status, out = run_probe(run, "probe-wrong-key",
                            probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                            env={"RELAY_PROBE_KEY": secrets.token_hex(32)})
    expect(status == 1, f"probe with a wrong key: status {status}")
    expect("FAILED at allocate (relay error 400)" in out, "wrong key: step or code not shown")
    expect("-turn-hmac-key" in out, "wrong key: no advice about the key")

    # An expired username with its correct password.
    user, password = mint(run.key, -3600, "expired")
    status, out = run_probe(run, "probe-expired",
                            probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                            env={"RELAY_PROBE_USERNAME": user, "RELAY_PROBE_PASSWORD": password})
    expect(status == 1, f"probe with an expired username: status {status}")
    expect("FAILED at allocate (relay error 400)" in out,
           "expired username: step or code not shown")
    expect("the username expired 3600 s ago" in out or "the username expired 3601 s ago" in out,
           "expired username: no advice about the expiry")


def check_probe_draining(run):
    if run.args.server != "agent":
        raise sc.Skip("draining is the agent's: coturn has no control plane")
    draining = ControlPlane(answer=b'{"status":"draining"}')
    try:
        run.start_server(api_base=draining.base)
        peer = run.echo_peer()
        expect(sc.wait_for_text(run.server, "server asked for drain", 30),
               f"the agent never logged the drain directive ({draining.beats} heartbeats seen)")
        status, out = run_probe(run, "probe-draining",
                                probe_argv(run, "--peer", f"{peer[0]}:{peer[1]}"),
                                env={"RELAY_PROBE_KEY": run.key})
        expect(status == 1, f"probe of a draining relay: status {status}")
        expect(re.search(r"^ok\s+binding", out, re.M),
               "draining relay: Binding should still be answered")
        expect("FAILED at allocate (relay error 400)" in out,
               "draining relay: step or code not shown")
        expect("the relay is draining" in out, "draining relay: no advice about draining")
    finally:
        draining.close()


def check_aioice_drain(run):
    if run.args.server != "agent":
        raise sc.Skip("draining is the agent's: coturn has no control plane")
    cp = ControlPlane()
    try:
        run.start_server(api_base=cp.base,
                         agent_args=("-drain-mode", "graceful", "-heartbeat-sec", "5"))
        peer = run.echo_peer()
        resume = os.path.join(run.scene.workdir, "drained")
        argv = [PYTHON, os.path.join(HERE, "aioice_client.py"), "--server",
                sc.host_port("127.0.0.1", run.port), "--peer", sc.host_port(*peer),
                "--public-ip", run.public_ip, "--peer-netns", run.scene.peers_name,
                "--expect-refresh-lifetime", "300", "--check-released", "--wait-for", resume]
        env = sc.clean_env({"RELAY_TEST_USERNAME": run.username,
                            "RELAY_TEST_PASSWORD": run.password})
        client = run.scene.spawn("aioice-drain", argv, env=env)
        run.logs.append(client)
        expect(sc.wait_for_text(client, "waiting for", 30), "aioice never reached the pause")
        cp.answer = b'{"status":"draining"}'
        expect(sc.wait_for_text(run.server, "server asked for drain", 15),
               f"the agent never logged the drain directive ({cp.beats} heartbeats seen)")
        late = Client(run.port, run.key, "late")
        expect(late.allocate() == 400, "a new Allocate after the drain was not refused")
        with open(resume, "w"):
            pass
        try:
            client.popen.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise Failed("aioice did not finish within 120 s of the drain")
        out, err = client.output()
        print(out.rstrip())
        expect(client.popen.returncode == 0,
               f"the aioice session across the drain failed (status {client.popen.returncode})")
        expect("resumed" in out, "aioice never resumed after the drain")
    finally:
        cp.close()


CHECKS = {
    "aioice": check_aioice,
    "aioice-ipv6": check_aioice,
    "aioice-multihome": check_aioice,
    "aioice-tcp": lambda run: check_aioice(run, stream="tcp"),
    "aioice-tls": lambda run: check_aioice(run, stream="tls"),
    "uclient-tcp": lambda run: check_uclient(run, send_indications=False, stream="tcp"),
    "uclient-tls": lambda run: check_uclient(run, send_indications=False, stream="tls"),
    "uclient-channels": lambda run: check_uclient(run, send_indications=False),
    "uclient-send": lambda run: check_uclient(run, send_indications=True),
    "uclient-ipv6": lambda run: check_uclient(run, send_indications=False),
    "probe": check_probe,
    "probe-errors": check_probe_errors,
    "probe-draining": check_probe_draining,
    "aioice-drain": check_aioice_drain,
}


class Deadline(Exception):
    pass


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                 formatter_class=argparse.RawDescriptionHelpFormatter,
                                 epilog=__doc__.split("\n\n", 1)[1])
    ap.add_argument("check", choices=sorted(CHECKS))
    ap.add_argument("--server", choices=["agent", "coturn"],
                    default=os.environ.get("RELAY_REALCLIENTS_SERVER", "agent"))
    ap.add_argument("--agent", help="path of the relay-agent binary")
    ap.add_argument("--probe", help="path of the relay-probe binary")
    ap.add_argument("--no-io-uring", action="store_true",
                    help="run the agent where io_uring_setup is refused (seccomp)")
    ap.add_argument("--deadline", type=int, default=240,
                    help="seconds after which the check fails and tears its scene down")
    ap.add_argument("--keep", action="store_true", help="keep the logs' folder")
    args = ap.parse_args()

    def on_signal(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")

    def on_alarm(_signum, _frame):
        raise Deadline(f"the check ran past its {args.deadline} s deadline")

    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)
    signal.signal(signal.SIGALRM, on_alarm)

    workdir = tempfile.mkdtemp(prefix="realclients-")
    run = Run(args, workdir, ipv6=args.check.endswith("-ipv6"),
              multihome=args.check.endswith("-multihome"))
    status = 1
    signal.alarm(args.deadline)
    try:
        run.up()
        print(f"scene: namespace {run.scene.name}; server {args.server}")
        CHECKS[args.check](run)
        print(f"PASS {args.check} against {args.server}")
        status = 0
    except sc.Skip as e:
        print(f"SKIP {args.check}: {e}")
        status = SKIP
    except (Failed, sc.SceneError, Deadline) as e:
        print(f"FAIL {args.check} against {args.server}: {e}")
        run.report()
    finally:
        signal.alarm(0)
        try:
            run.down()
        finally:
            if args.keep:
                print(f"logs kept in {workdir}")
            else:
                shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
