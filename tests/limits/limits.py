#!/usr/bin/python3
"""The agent's limits through the running binary, with its open-file limit lowered (prlimit).

usage: limits.py AGENT

In the real-client scene (a relay namespace with the public IP, a peer namespace): one
username opens allocations from many source ports until its quota answers 486, many usernames
then fill the ceiling that the lowered open-file limit gives until Allocate answers 508, and
afterwards heartbeats still reach the control plane and two existing allocations still relay
to each other through the public IP. Exits 77 when the scene cannot be built (not root).
"""

import os
import secrets
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from aioice import stun  # noqa: E402
from agent_support import Client, ControlPlane, Failed, expect, run_in_scene  # noqa: E402

NOFILE = 200            # the ceiling is then 200 - min(128, 100) = 100 allocations
CEILING = 100
PER_USER = 64           # the default quota


def check(agent, scene):
    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "limits-token"})
        proc = scene.spawn("agent", ["prlimit", f"--nofile={NOFILE}:{NOFILE}", agent,
                                     "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", cp.base, "-heartbeat-sec", "5"], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        expect(sc.wait_for_text(proc, f"allows at most {CEILING} allocations", 5),
               "no start-up line with the ceiling")

        clients = []
        # One username from many source ports: its quota, then 486.
        codes = []
        for i in range(PER_USER + 6):
            c = Client(port, key_hex, "one")
            codes.append(c.allocate())
            clients.append(c)
        expect(codes[:PER_USER] == [0] * PER_USER, f"one username: {codes[:PER_USER]}")
        expect(codes[PER_USER:] == [486] * 6, f"past the quota: {codes[PER_USER:]}")
        print(f"one username: {PER_USER} allocations, then 486")

        # Many usernames: the ceiling, then 508.
        made = PER_USER
        for i in range(CEILING - PER_USER):
            c = Client(port, key_hex, f"user{i}")
            expect(c.allocate() == 0, f"allocation {made + 1} under a new username refused")
            clients.append(c)
            made += 1
        over = [Client(port, key_hex, f"over{i}").allocate() for i in range(3)]
        expect(over == [508] * 3, f"past the ceiling: {over}")
        print(f"{made} allocations in all, then 508")

        # Heartbeats go on.
        beats = cp.beats
        deadline = time.monotonic() + 15
        while cp.beats <= beats and time.monotonic() < deadline:
            time.sleep(0.1)
        expect(cp.beats > beats, "no heartbeat reached the control plane past the ceiling")
        print(f"heartbeats: {cp.beats} so far, still arriving")

        # Existing allocations still relay, relay to relay through the public IP.
        a, b = clients[0], clients[PER_USER + 6]
        a.permit(b.relayed)
        b.permit(a.relayed)
        a.send(b.relayed, b"still relaying")
        got = b.receive()
        expect(got.message_method == stun.Method.DATA and
               got.attributes.get("DATA") == b"still relaying",
               f"relay to relay: {got}")
        b.send(a.relayed, b"and back")
        got = a.receive()
        expect(got.attributes.get("DATA") == b"and back", f"relay to relay, back: {got}")
        print("existing allocations: relay to relay both ways")

        # A Binding request by Send indication to the TURN port on the public IP, which the
        # permission for the other relayed address covers: dropped, so nothing comes back.
        a.send((sc.PUBLIC_IP, port), bytes(stun.Message(stun.Method.BINDING,
                                                          stun.Class.REQUEST)))
        a.sock.settimeout(1.0)
        try:
            got = a.receive()
            raise Failed(f"the TURN port answered through the relay: {got}")
        except socket.timeout:
            print("the TURN port through the relay: no answer")
        expect(proc.alive(), "the agent ended")
    finally:
        cp.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-limits-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
