#!/usr/bin/python3
"""The Windows relay-agent's stop sequence on Ctrl+C, under Wine.

    wine_stop.py --tree WINDOWS_TREE

Inside a network namespace of its own (the real-client tests' scene), relay-agent.exe runs under
Wine against a recording control plane. Once the agent has started and its first heartbeat has
arrived, the test sends the Wine process SIGINT twice, 100 ms apart; Wine hands SIGINT to the
program's console handler as Ctrl+C (Wine 8 refuses GenerateConsoleCtrlEvent without a
terminal, so tests/windows/console_event.cpp serves a real Windows console only). The agent must
log the drain line, call unregister and exit with status 0; the second event must change
nothing. Exit 0 on success, 77 when the scene cannot be built (not root), 1 on failure.
"""

import argparse
import json
import os
import secrets
import shutil
import signal
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "realclients"))
import scene as sc  # noqa: E402

SKIP = 77


class Failed(Exception):
    pass


class RecordingControlPlane:
    """Answers every POST with 200 {"status":"ok"} and records its path and time."""

    def __init__(self):
        self.calls = []
        self.lock = threading.Lock()
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(h):
                h.rfile.read(int(h.headers.get("Content-Length") or 0))
                with outer.lock:
                    outer.calls.append((h.path, time.monotonic(),
                                        h.headers.get("X-Vorn-Relay-Token")))
                body = json.dumps({"status": "ok"}).encode()
                h.send_response(200)
                h.send_header("Content-Type", "application/json")
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                h.wfile.write(body)

            def log_message(h, *a):
                pass

        self.httpd = HTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.httpd.serve_forever, daemon=True)
        self.thread.start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    def paths(self):
        with self.lock:
            return [c[0] for c in self.calls]

    def tokens(self):
        with self.lock:
            return {c[2] for c in self.calls}

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def wait(cond, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if cond():
            return
        time.sleep(0.05)
    raise Failed(f"{what} within {seconds} s")


def check(args, scene, workdir):
    cp = RecordingControlPlane()
    try:
        port = sc.free_udp_port("127.0.0.1")
        token = "wine-stop-token"
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": secrets.token_hex(32),
                            "VORN_RELAY_TOKEN": token})
        tree = os.path.abspath(args.tree)
        argv = [os.path.join(HERE, "wine.sh"), tree,
                os.path.join(tree, "cmd/relay-agent/relay-agent.exe"),
                "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port), "-api-base", cp.base,
                "-heartbeat-sec", "5"]
        proc = scene.spawn("agent", argv, env=env)
        try:
            sc.wait_stun_ready(("127.0.0.1", port), proc, seconds=60)
            wait(lambda: "/api/v1/relay/heartbeat" in cp.paths(), 30, "no heartbeat arrived")
            # The process this test started (wine.sh has exec'd into Wine), by its PID.
            for _ in range(2):
                os.kill(proc.pid, signal.SIGINT)
                time.sleep(0.1)
            try:
                status = proc.popen.wait(timeout=60)
            except Exception:
                raise Failed("the agent did not end within 60 s of SIGINT")
            out, err = proc.output()
            print(err.rstrip())
            if status != 0:
                raise Failed(f"exit status {status}, want 0")
            if "relay-agent: shutting down (draining)" not in err:
                raise Failed("no drain line in the agent's log")
            if err.count("shutting down") != 1:
                raise Failed("the second event started the stop sequence again")
            if "/api/v1/relay/unregister" not in cp.paths():
                raise Failed(f"no unregister call; the control plane saw {cp.paths()}")
            if cp.tokens() != {token}:
                raise Failed(f"the calls carried tokens {cp.tokens()}")
        except Failed:
            print(proc.tail(60))
            raise
    finally:
        cp.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tree", required=True, help="the Windows build tree")
    args = ap.parse_args()
    workdir = tempfile.mkdtemp(prefix="wine-stop-")
    scene = sc.Scene(workdir)
    try:
        scene.up()
        check(args, scene, workdir)
        print("PASS Ctrl+C: drained, unregistered, exit 0")
        return 0
    except sc.Skip as e:
        print(f"SKIP: {e}")
        return SKIP
    except (Failed, sc.SceneError) as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        scene.down()
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
