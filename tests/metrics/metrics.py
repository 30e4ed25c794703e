#!/usr/bin/python3
"""The metrics, health and live heartbeat through the running agent.

usage: metrics.py AGENT PROMTOOL

In the real-client scene (a relay namespace with the public IP): the agent runs with
-metrics-listen on a port of the system's choosing and -heartbeat-report live. Prometheus's own
checker accepts every scrape; /healthz and /readyz answer; the figures move as two clients
allocate, relay to each other through the public IP and get refused for a bad password, a wrong
realm, an expired username and a Send without a permission; the live heartbeat reports the
allocations, and no loss for the junk and unpermitted Sends the relay refused. Then the start-up errors: a metrics port in use, a malformed address, an unknown
report kind. Exits 77 when the scene cannot be built (not root).
"""

import json
import os
import re
import secrets
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import (Client, ControlPlane, Failed, expect, run_in_scene,  # noqa: E402
                           start_fails)
from agent_support import http_get as get, parse_metrics  # noqa: E402

HEARTBEAT_SEC = 5


class Scraper:
    def __init__(self, base, promtool):
        self.base = base
        self.promtool = promtool
        self.checked = 0

    def scrape(self):
        """One scrape of /metrics, which Prometheus's checker must accept."""
        status, body = get(self.base + "/metrics")
        expect(status == 200, f"/metrics answered {status}")
        r = subprocess.run([self.promtool, "check", "metrics"], input=body, capture_output=True,
                           text=True, timeout=30)
        expect(r.returncode == 0, f"promtool check metrics: {r.stdout}{r.stderr}\n{body}")
        self.checked += 1
        return parse_metrics(body)

    def wait(self, want, seconds=5.0):
        """Scrapes until every name in `want` has at least its value, for at most `seconds`."""
        deadline = time.monotonic() + seconds
        while True:
            got = self.scrape()
            short = {k: (got.get(k), v) for k, v in want.items() if got.get(k, -1) < v}
            if not short:
                return got
            if time.monotonic() > deadline:
                raise Failed(f"figures did not move: (got, want) {short}")
            time.sleep(0.3)


def check_running(agent, promtool, scene):
    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "metrics-token",
                            "VORN_METRICS_LISTEN": "127.0.0.1:0"})
        proc = scene.spawn("agent", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", cp.base, "-heartbeat-sec", str(HEARTBEAT_SEC),
                                     "-heartbeat-report", "live"], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        expect(sc.wait_for_text(proc, "relay-agent: metrics on http://127.0.0.1:", 5),
               "no start-up line with the metrics address")
        m = re.search(r"relay-agent: metrics on http://(127\.0\.0\.1:\d+) \(/metrics, /healthz, "
                      r"/readyz\)\n", proc.output()[1])
        expect(m is not None, f"the metrics line: {proc.output()[1]}")
        base = f"http://{m.group(1)}"
        s = Scraper(base, promtool)

        status, body = get(base + "/healthz")
        expect((status, body) == (200, "ok\n"), f"/healthz: {status} {body!r}")
        deadline = time.monotonic() + 5
        while get(base + "/readyz") != (200, "ready\n") and time.monotonic() < deadline:
            time.sleep(0.1)
        status, body = get(base + "/readyz")
        expect((status, body) == (200, "ready\n"), f"/readyz: {status} {body!r}")
        expect(get(base + "/nothing")[0] == 404, "an unknown path is not 404")

        before = s.wait({"relay_heartbeats_sent_total": 1,
                         "relay_heartbeat_last_success_timestamp_seconds": 1})
        expect(before["relay_allocations"] == 0, f"allocations at start: {before}")
        expect(before['relay_build_info{version="0.1.0"}'] == 1, f"build info: {before}")
        expect(before['relay_socket_buffer_bytes{direction="receive"}'] > 0, "no buffer figure")
        expect(before["relay_draining"] == 0 and before["relay_turn_reader_running"] == 1,
               f"drain and reader: {before}")
        print(f"/metrics, /healthz and /readyz answer; promtool accepts the exposition")

        # Two allocations relaying to each other through the public IP.
        a, b = Client(port, key_hex, "alice"), Client(port, key_hex, "bob")
        expect(a.allocate() == 0 and b.allocate() == 0, "allocations refused")
        a.permit(b.relayed)
        b.permit(a.relayed)
        a.send(b.relayed, b"x" * 100)
        got = b.receive()
        expect(got.attributes.get("DATA") == b"x" * 100, f"relay to relay: {got}")
        b.send(a.relayed, b"y" * 50)
        got = a.receive()
        expect(got.attributes.get("DATA") == b"y" * 50, f"relay to relay, back: {got}")
        # Refusals: a Send without a permission, a bad password, a wrong realm, an expired
        # username (each answered 400).
        a.send((sc.PEER_IP, 9), b"nobody asked")
        for bad in (Client(port, key_hex, "mallory", password="0" * 64),
                    Client(port, key_hex, "carol", realm="other.realm"),
                    Client(port, key_hex, "dave", expiry=-3600)):
            expect(bad.allocate() == 400, f"{bad.username} in {bad.realm} was not refused")

        after = s.wait({
            "relay_allocations": 2,
            "relay_permissions": 2,
            'relay_requests_total{method="allocate",answer="success"}': 2,
            'relay_requests_total{method="allocate",answer="401"}': 5,
            'relay_requests_total{method="allocate",answer="400"}': 3,
            'relay_requests_total{method="create_permission",answer="success"}': 2,
            'relay_relayed_datagrams_total{direction="client_to_peer"}': 2,
            'relay_relayed_datagrams_total{direction="peer_to_client"}': 2,
            'relay_relayed_bytes_total{direction="client_to_peer"}': 150,
            'relay_relayed_bytes_total{direction="peer_to_client"}': 150,
            'relay_dropped_datagrams_total{reason="no_permission"}': 1,
            'relay_auth_refusals_total{reason="bad_integrity"}': 1,
            'relay_auth_refusals_total{reason="wrong_realm"}': 1,
            'relay_auth_refusals_total{reason="expired_username"}': 1,
        })
        expect(after['relay_auth_refusals_total{reason="draining"}'] == 0, f"draining: {after}")
        expect(after['relay_relayed_bytes_total{direction="client_to_peer"}'] == 150,
               f"bytes counted twice: {after}")
        print("allocations, relayed data and refusals move the figures")

        # The live heartbeat reports the two allocations in a beat after they were made.
        seen = len(cp.reports)
        deadline = time.monotonic() + 3 * HEARTBEAT_SEC
        report = None
        while time.monotonic() < deadline and report is None:
            for body in cp.reports[seen:]:
                if json.loads(body)["activeSessions"] == 2:
                    report = body
            time.sleep(0.2)
        expect(report is not None, f"no live report with 2 sessions: {cp.reports}")
        fields = json.loads(report)
        expect(list(fields) == ["activeSessions", "cpuPct", "egressMbps", "ingressMbps",
                                "jitterMs", "memPct", "packetLossPct", "rttMs", "udpReachable"],
               f"the report's members: {report}")
        expect(" " not in report, f"the report is not compact: {report}")
        expect(fields["jitterMs"] == 0 and fields["rttMs"] == 0 and
               fields["udpReachable"] is False, f"unmeasured fields: {report}")
        expect(0 <= fields["memPct"] <= 100 and 0 <= fields["cpuPct"] <= 100,
               f"percentages: {report}")
        print(f"live heartbeat: {report}")

        # Traffic the relay refuses is no loss: junk ChannelData from a client without an
        # allocation and Sends without a permission, with nothing relayed meanwhile, leave the
        # next beat's packetLossPct at 0.
        before_junk = len(cp.reports)
        junk = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            for _ in range(200):
                junk.sendto(b"\x40\x00\x00\x04junk", ("127.0.0.1", port))
        finally:
            junk.close()
        for _ in range(20):
            a.send((sc.PEER_IP, 9), b"nobody asked")
        refused = s.wait({'relay_dropped_datagrams_total{reason="no_allocation"}': 200,
                          'relay_dropped_datagrams_total{reason="no_permission"}': 21})
        junk_count = refused['relay_dropped_datagrams_total{reason="no_allocation"}']
        seen = len(cp.reports)
        deadline = time.monotonic() + 3 * HEARTBEAT_SEC
        while len(cp.reports) == seen and time.monotonic() < deadline:
            time.sleep(0.2)
        expect(len(cp.reports) > seen, "no heartbeat after the refused traffic")
        # The beat whose interval holds the refused traffic is one of these.
        covering = cp.reports[before_junk:seen + 1]
        expect(all(json.loads(r)["packetLossPct"] == 0 for r in covering),
               f"refused traffic reported as loss: {covering} after {junk_count:.0f} junk "
               f"datagrams")
        print(f"refused traffic: packetLossPct 0 in {len(covering)} beats")
        expect(proc.alive(), "the agent ended")
        expect(proc.stop() == 0, "the agent did not stop with status 0")
    finally:
        cp.close()


def check_start_errors(agent, scene):
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as held:
        held.bind(("127.0.0.1", 0))
        held.listen()
        taken = held.getsockname()[1]
        start_fails(scene, agent, ["-metrics-listen", f"127.0.0.1:{taken}"],
                    f"relay-agent: metrics listen: 127.0.0.1:{taken}: Address already in use")
    start_fails(scene, agent, ["-metrics-listen", "localhost:9100"],
                'relay-agent: bad -metrics-listen: want ADDR:PORT, got "localhost:9100": '
                "not an IP address")
    start_fails(scene, agent, ["-heartbeat-report", "measured"],
                'relay-agent: -heartbeat-report must be fixed or live, not "measured"')
    print("start-up errors: port in use, bad address, unknown report")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2

    def check(scene):
        check_running(sys.argv[1], sys.argv[2], scene)
        check_start_errors(sys.argv[1], scene)

    return run_in_scene("relay-metrics-", check)


if __name__ == "__main__":
    sys.exit(main())
