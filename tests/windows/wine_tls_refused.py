#!/usr/bin/python3
"""The Windows relay-agent refuses TURN over TLS at start-up, under Wine.

    wine_tls_refused.py --agent PROGRAM

PROGRAM runs relay-agent.exe (tests/windows/under-wine, with RELAY_WINDOWS_DIR and
RELAY_WINE_PROGRAM set). The Windows build has no TLS: given -tls-listen with a readable
certificate and key, the agent must exit with status 1 after one line naming the setting and
why, before it serves anything. Exit 0 on success, 77 when the scene cannot be built (not
root), 1 on failure.
"""

import argparse
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "realclients"))
import scene as sc  # noqa: E402
from agent_support import run_in_scene, start_fails  # noqa: E402

NO_TLS = "relay-agent: -tls-listen: TLS is not available in this build"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--agent", required=True, help="the program that runs relay-agent.exe")
    args = ap.parse_args()

    def check(scene):
        cert, key = sc.make_certificate(scene.workdir)
        port = sc.free_tcp_port("127.0.0.1")
        tls = ["-tls-listen", f"127.0.0.1:{port}", "-tls-cert-file", cert, "-tls-key-file", key]
        # Wine starts its server in the scene's namespace first, which takes a while.
        start_fails(scene, args.agent, tls, NO_TLS, seconds=60)
        # Beside a TCP listener too: nothing half starts.
        tcp = ["-tcp-listen", f"127.0.0.1:{sc.free_tcp_port('127.0.0.1')}"]
        start_fails(scene, args.agent, tcp + tls, NO_TLS, seconds=60)

    return run_in_scene("wine-tls-", check)


if __name__ == "__main__":
    sys.exit(main())
