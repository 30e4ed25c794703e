"""The relay soak: half an hour of allocation churn against one agent, in one command.

Builds the benchmark's scene (bench/run.py: a namespace with the echo peer on 198.18.0.2, the
agent's public IP 198.18.0.1 on the host end of the veth pair), starts the development control
plane on loopback so that heartbeats succeed, starts the agent with its default limits and the
reply budget set explicitly, then runs relay-soak against it from 198.18.0.1, an address the
reply budget applies to (loopback is exempt). relay-soak prints one line a minute; at the end
this prints the agent's log lines grouped by their text with the numbers and addresses blanked,
so that what the churn provoked can be told from anything else.

Run it as root through bench/soak.sh; `--help` lists the options.
"""

import argparse
import datetime
import os
import re
import secrets
import subprocess
import sys
import time

import run as bench  # the benchmark's scene, children and readiness check

PUBLIC_IP = bench.PUBLIC_IP
PEER_IP = bench.PEER_IP
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)


def log(msg):
    print(msg, flush=True)


def wait_for_file(path, proc, timeout):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(path) as f:
                text = f.read().strip()
            if text:
                return text
        except OSError:
            pass
        if not proc.alive():
            break
        time.sleep(0.05)
    return None


# Blanks what varies between lines of one kind: dates, addresses, ports, numbers, nonces.
_VARYING = [
    (re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d(\.\d+)? "), ""),
    (re.compile(r"\[[0-9a-fA-F:.]+\]:\d+|\d+\.\d+\.\d+\.\d+(:\d+)?"), "ADDR"),
    (re.compile(r"v1\|\d+\|\w+"), "USER"),
    (re.compile(r"\b[0-9a-f]{16,}\b"), "HEX"),
    (re.compile(r"\d+"), "N"),
]


def line_kind(line):
    for pattern, blank in _VARYING:
        line = pattern.sub(blank, line)
    return line.strip()


def group_lines(path):
    kinds = {}
    try:
        with open(path, errors="replace") as f:
            for line in f:
                if line.strip():
                    k = line_kind(line)
                    kinds[k] = kinds.get(k, 0) + 1
    except OSError:
        pass
    return sorted(kinds.items(), key=lambda kv: -kv[1])


def main():
    ap = argparse.ArgumentParser(description="Relay soak: allocation churn (run as root).")
    ap.add_argument("--build", required=True, help="build tree with relay-agent and bench/")
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--rate", type=float, default=300, help="new allocations per second")
    ap.add_argument("--users", type=int, default=512)
    ap.add_argument("--interval-ms", type=int, default=1000,
                    help="each active client sends a burst this often")
    ap.add_argument("--burst", type=int, default=1)
    ap.add_argument("--client-ip", default=PUBLIC_IP,
                    help="the clients' source address (127.0.0.1 is exempt from the budget)")
    ap.add_argument("--reply-budget-rate", type=int, default=20)
    ap.add_argument("--reply-budget-burst", type=int, default=40)
    ap.add_argument("--out", default=None, help="folder for the logs")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("soak: run as root (it creates a network namespace)")
    if args.minutes <= 0 or args.minutes > 24 * 60:
        sys.exit("soak: --minutes must lie in (0, 1440]")

    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M")
    out = args.out or os.path.join(args.build, "soak-results", stamp)
    os.makedirs(out, exist_ok=True)
    bench.raise_file_limit()
    scene = bench.Scene(out)
    key_hex = secrets.token_hex(32)
    token = secrets.token_hex(16)
    secret_env = dict(bench.clean_env(), VORN_RELAY_TOKEN=token, VORN_TURN_HMAC_KEY=key_hex)
    status = 1
    try:
        scene.up()
        port_file = os.path.join(out, "control-plane.port")
        cp = scene.spawn("control-plane", [
            "/usr/bin/python3", os.path.join(ROOT, "tools/dev-control-plane/dev_control_plane.py"),
            "serve", "--port-file", port_file], env=secret_env)
        cp_port = wait_for_file(port_file, cp, 10)
        if not cp_port:
            raise bench.BenchError("the control plane did not start\n" + cp.tail())

        seconds = int(args.minutes * 60)
        echo = scene.spawn("echo", [os.path.join(args.build, "bench/bench-echo"),
                                    "--bind", f"{PEER_IP}:0",
                                    "--max-seconds", str(seconds + 600)], in_ns=True)
        ready = echo.first_line(10)
        if not ready or not ready.startswith("ready "):
            raise bench.BenchError("bench-echo did not start\n" + echo.tail())
        echo_port = int(ready.split()[1])

        port = bench.free_udp_port()
        agent = scene.spawn("agent", [
            os.path.join(args.build, "cmd/relay-agent/relay-agent"),
            "-public-ip", PUBLIC_IP, "-udp-port", str(port),
            "-api-base", f"http://127.0.0.1:{cp_port}",
            "-reply-budget-rate", str(args.reply_budget_rate),
            "-reply-budget-burst", str(args.reply_budget_burst)], env=secret_env)
        if not bench.stun_binding_answered(port, 10):
            raise bench.BenchError(f"the agent did not answer on port {port}\n{agent.tail()}")
        log(f"soak: {stamp}, agent pid {agent.pid} on {PUBLIC_IP}:{port}, clients from "
            f"{args.client_ip}, {args.rate:g} allocations/s for {args.minutes:g} min, "
            f"reply budget {args.reply_budget_rate}/s burst {args.reply_budget_burst}, "
            f"load average {os.getloadavg()[0]:.1f}; logs in {out}")

        argv = [os.path.join(args.build, "bench/relay-soak"),
                "--server", f"{PUBLIC_IP}:{port}", "--client-ip", args.client_ip,
                "--peer", f"{PEER_IP}:{echo_port}", "--key", key_hex,
                "--minutes", str(args.minutes), "--rate", str(args.rate),
                "--users", str(args.users), "--interval-ms", str(args.interval_ms),
                "--burst", str(args.burst), "--server-pid", str(agent.pid)]
        with open(os.path.join(out, "soak.txt"), "w") as record:
            soak = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True, env=bench.clean_env(),
                                    preexec_fn=bench.raise_file_limit)
            deadline = time.monotonic() + seconds + 300
            for line in soak.stdout:
                log(line.rstrip())
                record.write(line)
                record.flush()
                if time.monotonic() > deadline:
                    break
            try:
                status = soak.wait(timeout=max(1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                soak.kill()
                soak.wait()
                raise bench.BenchError("relay-soak overran its time")
        alive = agent.alive()
        scene.stop(agent)
        log(f"soak: agent {'still running at the end' if alive else 'DIED during the run'}")
        for stream, path in (("stderr (agent log)", agent.err_path),
                             ("stdout (TURN diagnostics)", agent.out_path)):
            kinds = group_lines(path)
            log(f"soak: agent {stream}: {sum(n for _, n in kinds)} lines")
            for kind, n in kinds[:20]:
                log(f"  {n:8d}  {kind[:160]}")
        if not alive:
            status = 1
    except bench.BenchError as e:
        log(f"soak: {e}")
    except KeyboardInterrupt:
        log("soak: interrupted")
        status = 130
    finally:
        scene.down()
    return status


if __name__ == "__main__":
    sys.exit(main())
