#!/usr/bin/python3
"""An address the relay host gains while the agent runs is this host's, through the running agent.

usage: new_host_address.py AGENT

In the real-client scene, with the agent running, the relay's link gains a secondary address
(198.18.0.9, as DHCPv6, SLAAC or an operator would add one) with a UDP echo service of the host
on it, and the peer namespace gains 198.18.0.10 with an echo peer of its own. (The service is
bound to the new address so that its answers come from it, as a wildcard-bound service's
answers would from an address its route prefers.) A client then permits both and
sends to each: the peer's echo comes back (the scene relays), while nothing reaches the host's
service through its new address; the agent drops that datagram as one to this host on a port
that is no relayed socket's, and says so on its diagnostics. Exits 77 when the scene cannot be
built.
"""

import os
import secrets
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "realclients"))
import scene as sc  # noqa: E402
from aioice import stun  # noqa: E402
from agent_support import Client, ControlPlane, Failed, expect, run_in_scene  # noqa: E402

PYTHON = "/usr/bin/python3"
NEW_HOST_IP = "198.18.0.9"
NEW_PEER_IP = "198.18.0.10"
ECHO = os.path.join(HERE, os.pardir, "realclients", "udp_echo.py")
WAIT = 1.5  # seconds a relayed echo gets; the round trip here takes well under a millisecond


def start_echo(scene, name, bind, peers):
    p = scene.spawn(name, [PYTHON, ECHO, bind, "--max-seconds", "120"], peers=peers)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        out, _ = p.output()
        if out.strip():
            return sc.split_host_port(out.splitlines()[0])[1]
        time.sleep(0.02)
    raise Failed(f"{name} did not start")


def ip(args):
    subprocess.run(["ip"] + args, check=True, capture_output=True, timeout=30)


def echoed(client, peer, text):
    """Sends `text` to `peer` through the relay; True when a Data indication from `peer` with
    it comes back within WAIT seconds."""
    client.send(peer, text)
    deadline = time.monotonic() + WAIT
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return False
        client.sock.settimeout(left)
        try:
            raw, _ = client.sock.recvfrom(4096)
        except socket.timeout:
            return False
        got = stun.parse_message(raw)
        if (got.message_method == stun.Method.DATA and got.attributes.get("DATA") == text and
                got.attributes.get("XOR-PEER-ADDRESS") == peer):
            return True


def check(agent, scene):
    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "new-host"})
        proc = scene.spawn("agent", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", cp.base], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)

        # Gained after start-up: one address on the relay's link, one on the peer's.
        ip(["-n", scene.name, "addr", "add", NEW_HOST_IP + "/15", "dev", "rc0"])
        ip(["-n", scene.peers_name, "addr", "add", NEW_PEER_IP + "/15", "dev", "rc1"])
        service = start_echo(scene, "host-service", NEW_HOST_IP + ":0", peers=False)
        peer_port = start_echo(scene, "new-peer", NEW_PEER_IP + ":0", peers=True)
        time.sleep(0.2)  # the kernel tells at once; this only lets the agent's loop turn

        client = Client(port, key_hex, "new-host")
        expect(client.allocate() == 0, "Allocate failed")
        peer = (NEW_PEER_IP, peer_port)
        client.permit(peer)
        expect(echoed(client, peer, b"to the new peer"),
               "no echo from the peer's new address: the scene does not relay")

        # Permitted as any peer is (two relays' clients name each other's relayed addresses),
        # but only a relayed port of this host may be reached on it.
        target = (NEW_HOST_IP, service)
        client.permit(target)
        reached = echoed(client, target, b"to the host's new address")
        expect(not reached, f"a client reached the host's service on port {service} through "
                            f"{NEW_HOST_IP}, an address the host gained after start-up")
        expect(sc.wait_for_text(proc, f"dropped a datagram to {NEW_HOST_IP}:{service}: this "
                                      "host, and no relayed port", 3),
               f"no diagnostics line for the datagram to {NEW_HOST_IP}")
        print(f"{NEW_HOST_IP}, gained after start-up: its echo service unreachable, the "
              f"datagram dropped as one to this host; {NEW_PEER_IP}: relayed")
    finally:
        cp.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent = os.path.abspath(sys.argv[1])
    return run_in_scene("newhost-", lambda scene: check(agent, scene))


if __name__ == "__main__":
    sys.exit(main())
