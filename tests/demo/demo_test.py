"""The demo as a newcomer runs it: tools/dev-control-plane/run-demo.sh on a build tree.

Checks that relay-probe's walk through the relay passes from the demo's peer namespace, that
the relay keeps running and heartbeating afterwards, and that a Ctrl+C (SIGINT to the demo's
process group, as a terminal sends it) stops the agent with its unregister call, then the
control plane, and leaves no namespace or veth behind. Needs root and iproute2; exits 77
(skipped) without them.
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time

TIMEOUT = 90


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("0.0.0.0", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    build, script = sys.argv[1], sys.argv[2]
    if os.geteuid() != 0 or subprocess.run(["which", "ip"], capture_output=True).returncode:
        print("skipped: needs root and iproute2")
        return 77
    env = dict(os.environ, VORN_RELAY_UDP_PORT=str(free_udp_port()))
    for name in ("VORN_API_BASE", "VORN_PUBLIC_IP", "VORN_RELAY_TOKEN", "VORN_TURN_HMAC_KEY"):
        env.pop(name, None)
    proc = subprocess.Popen([script, build], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=env, start_new_session=True)
    os.set_blocking(proc.stdout.fileno(), False)
    out = ""
    failures = []

    def drain():
        nonlocal out
        chunk = proc.stdout.read()
        if chunk:
            out += chunk.decode("utf-8", "replace")

    def read_until(pattern, seconds):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            drain()
            if re.search(pattern, out, re.M):
                return True
            if proc.poll() is not None:
                drain()
                return re.search(pattern, out, re.M) is not None
            time.sleep(0.1)
        return False

    netns = f"relaydemo-{proc.pid}"
    try:
        if not read_until(r"^relay-probe: every step passed", TIMEOUT):
            failures.append("relay-probe's walk through the relay did not pass")
        for step in ("allocate", "create permission", "indication round trip", "channel bind",
                     "channel round trip", "refresh", "release"):
            if not re.search(rf"^ok\s+{step}\s", out, re.M):
                failures.append(f"no passing step '{step}'")
        if not read_until(r"heartbeat #2 ", 30):
            failures.append("the control plane saw no second heartbeat after the probe")
        if proc.poll() is not None:
            failures.append(f"the demo ended on its own with status {proc.returncode}")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            failures.append("the demo did not end within 20 s of Ctrl+C")
        drain()
    if "relay-agent: shutting down (draining)" not in out:
        failures.append("the agent did not run its stop sequence")
    if "dev-control-plane: unregister from" not in out:
        failures.append("the control plane saw no unregister call")
    namespaces = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout
    if netns in namespaces:
        failures.append(f"the namespace {netns} was left behind")
        subprocess.run(["ip", "netns", "del", netns], capture_output=True)
    links = subprocess.run(["ip", "-o", "link"], capture_output=True, text=True).stdout
    if f"rdh{proc.pid}" in links:
        failures.append(f"the veth rdh{proc.pid} was left behind")
        subprocess.run(["ip", "link", "del", f"rdh{proc.pid}"], capture_output=True)
    if failures:
        print(out)
        for f in failures:
            print("FAIL:", f)
        return 1
    print("demo: relay-probe passed through the relay, heartbeats went on, Ctrl+C unregistered")
    return 0


if __name__ == "__main__":
    sys.exit(main())
