#!/usr/bin/python3
"""Hostile traffic through the running agent.

usage: logs.py AGENT

In the real-client scene (a relay namespace with the public IP, a peer namespace behind a veth
pair), one agent serves while a client:
- sends a USERNAME and a REALM with a newline, an escape sequence and bytes that are not UTF-8,
  meant to forge a "turn ERROR:" line: the log shows them escaped, on the one line they belong
  to;
- floods the TURN port with 4-byte junk: the log writes the first ten lines of that kind at
  once, with today's text, and then one line per second saying how many more there were;
- sends Binding requests from sockets that close before the answer arrives, so that answers
  bounce with ICMP port-unreachable: the relay reads on and answers the next client;
- answers the heartbeat of a second agent with a 502 whose body carries a newline, a forged
  agent line, an escape sequence, a literal backslash and n, and tag characters: the agent's
  log shows that body escaped, on the one line it belongs to;
- fills the relayed socket's send buffer towards a peer behind a link that drains at 8 kbit/s
  (tbf): the relay drops what does not fit within its bounded wait and keeps answering, and a
  stop signal still ends it with status 0 after the unregister call.
Exits 77 when the scene cannot be built (not root, no tc).
"""

import hashlib
import hmac
import os
import re
import secrets
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, HTTPServer

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import ControlPlane, Failed, expect, run_in_scene  # noqa: E402

STEP_TIMEOUT = 3.0
MAGIC = 0x2112A442
FORGED = "turn ERROR: 2024/01/01 00:00:00 forged"
DATE = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"


def attr(kind, value):
    pad = (4 - len(value) % 4) % 4
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * pad


def stun_message(method, attrs, key=None, tid=None):
    """A STUN request of `method` with `attrs` (type, bytes) and, with `key`, a
    MESSAGE-INTEGRITY (RFC 5389 section 15.4)."""
    tid = tid or secrets.token_bytes(12)
    body = b"".join(attr(k, v) for k, v in attrs)
    if key is None:
        return struct.pack("!HHI", method, len(body), MAGIC) + tid + body
    head = struct.pack("!HHI", method, len(body) + 24, MAGIC) + tid
    mac = hmac.new(key, head + body, hashlib.sha1).digest()
    return head + body + attr(0x0008, mac)


def parse(raw):
    """(type, transaction ID, {attribute type: value}) of a STUN message."""
    mtype, length = struct.unpack("!HH", raw[:4])
    attrs = {}
    pos = 20
    while pos + 4 <= 20 + length:
        k, n = struct.unpack("!HH", raw[pos:pos + 4])
        attrs.setdefault(k, raw[pos + 4:pos + 4 + n])
        pos += 4 + n + (4 - n % 4) % 4
    return mtype, raw[8:20], attrs


def xor_address(ip, port):
    packed = socket.inet_aton(ip)
    x = bytes(a ^ b for a, b in zip(packed, struct.pack("!I", MAGIC)))
    return struct.pack("!BBH", 0, 1, port ^ (MAGIC >> 16)) + x


class Client:
    def __init__(self, port):
        self.server = ("127.0.0.1", port)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(STEP_TIMEOUT)
        self.sock.bind(("127.0.0.1", 0))

    def exchange(self, datagram):
        self.sock.sendto(datagram, self.server)
        tid = datagram[8:20]
        while True:
            raw, _ = self.sock.recvfrom(4096)
            if raw[8:20] == tid:
                return parse(raw)

    def answered(self, timeout=STEP_TIMEOUT):
        """True when a Binding request is answered within `timeout`."""
        self.sock.settimeout(timeout)
        try:
            return self.exchange(stun_message(0x0001, []))[0] == 0x0101
        except socket.timeout:
            return False
        finally:
            self.sock.settimeout(STEP_TIMEOUT)

    def nonce(self):
        _, _, attrs = self.exchange(stun_message(0x0003, [(0x0019, bytes([17, 0, 0, 0]))]))
        return attrs[0x0015]

    def authed(self, method, attrs, username, key, realm=sc.REALM.encode()):
        full = attrs + [(0x0006, username), (0x0014, realm), (0x0015, self.nonce())]
        return self.exchange(stun_message(method, full, key))


def lines_of(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", errors="replace").splitlines()


def forged_text(agent_proc, port):
    """Client text meant to forge a line shows escaped on the line it belongs to."""
    c = Client(port)
    username = ("v1|1|x\n" + FORGED + "\x1b[31m").encode() + b"\xff\xfe"
    mtype, _, attrs = c.authed(0x0003, [(0x0019, bytes([17, 0, 0, 0]))], username, b"\0" * 16,
                               realm=b"vorn.relay\r\n" + FORGED.encode())
    expect(mtype == 0x0113 and attrs[0x0009][2:4] == b"\x04\x00", "the forged username: no 400")
    want = ("no such user exists v1|1|x\\n" + FORGED + "\\x1b[31m\\xff\\xfe")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        out = lines_of(agent_proc.out_path)
        if any(want in line for line in out):
            break
        time.sleep(0.05)
    out = lines_of(agent_proc.out_path)
    hits = [line for line in out if want in line]
    expect(len(hits) == 1, f"the escaped username is not on one line: {out[-5:]}")
    expect(re.match(r"turn ERROR: " + DATE + r" Failed to handle datagram: failed to handle "
                    r"Allocate-request from 127\.0\.0\.1:\d+: ", hits[0]),
           f"the line around it: {hits[0]}")
    expect(not any(line.startswith(FORGED) for line in out), "a forged line was written")
    print("forged username: escaped, on its own line")


def junk_flood(agent_proc, port):
    """4-byte junk: ten lines with today's text at once, then a count per second."""
    c = Client(port)
    sent = 0
    for _ in range(20):
        for _ in range(50):
            c.sock.sendto(b"\x40\x00\x00\x00", c.server)
            sent += 1
        expect(c.answered(), "no answer during the junk flood")
    kind = "Failed to handle datagram: unable to handle ChannelData from %v: %v"
    summary = re.compile(r"turn ERROR: " + DATE + r" suppressed (\d+) more \"" + re.escape(kind)
                         + r"\" lines in the last 1s$")
    first = re.compile(r"turn ERROR: " + DATE + r" Failed to handle datagram: unable to handle "
                       r"ChannelData from 127\.0\.0\.1:" + str(c.sock.getsockname()[1]) +
                       r": no allocation found 127\.0\.0\.1:\d+:")
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        out = lines_of(agent_proc.out_path)
        written = [line for line in out if first.match(line)]
        held = sum(int(m.group(1)) for m in map(summary.match, out) if m)
        if len(written) + held == sent:
            break
        time.sleep(0.1)
    elapsed_windows = len([m for m in map(summary.match, out) if m])
    expect(written, "the first junk line is missing or not in today's form")
    expect(held > 0, f"no summary line: {out[-5:]}")
    expect(len(written) + held == sent, f"{len(written)} written + {held} held != {sent} sent")
    expect(len(written) <= 10 * (elapsed_windows + 1),
           f"{len(written)} lines in {elapsed_windows} intervals")
    print(f"junk flood of {sent}: {len(written)} lines, {held} counted in "
          f"{elapsed_windows} summary lines")


def bounced_answers(port):
    """Answers that bounce with ICMP port-unreachable do not stop the reader."""
    for _ in range(50):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.sendto(stun_message(0x0001, []), ("127.0.0.1", port))
        s.close()
    time.sleep(0.3)
    expect(Client(port).answered(), "no answer after 50 bounced answers")
    print("bounced answers: the relay reads on")


def full_send_buffer(port, key_hex):
    """ChannelData to a peer behind a link that drains at 8 kbit/s fills the relayed socket's
    send buffer; the relay drops what does not fit and keeps answering."""
    subprocess.run(["tc", "qdisc", "add", "dev", "rc0", "root", "tbf", "rate", "8kbit", "burst",
                    "1600", "limit", "100000000"], check=True, capture_output=True, timeout=30)
    username = f"v1|{int(time.time()) + 3600}|flood".encode()
    password = hmac.new(bytes.fromhex(key_hex), username, hashlib.sha256).hexdigest()
    key = hashlib.md5(username + f":{sc.REALM}:{password}".encode()).digest()
    c = Client(port)
    mtype, _, _ = c.authed(0x0003, [(0x0019, bytes([17, 0, 0, 0]))], username, key)
    expect(mtype == 0x0103, f"allocate: {mtype:#x}")
    channel = [(0x000C, bytes([0x40, 0x00, 0, 0])), (0x0012, xor_address(sc.PEER_IP, 9))]
    mtype, _, _ = c.authed(0x0009, channel, username, key)
    expect(mtype == 0x0109, f"channel bind: {mtype:#x}")
    payload = struct.pack("!HH", 0x4000, 1000) + b"x" * 1000
    for burst in range(30):
        for _ in range(100):
            c.sock.sendto(payload, c.server)
        expect(c.answered(), f"no answer after {100 * (burst + 1)} datagrams to a full link")
    print("full send buffer: 3000 datagrams to a stalled peer, every probe answered")


FORGED_AGENT = "2024/01/01 00:00:00 relay-agent: shutting down (draining)"


def control_plane_text(agent, scene, key_hex):
    """A heartbeat answered 502 by whoever sits on the control-plane leg: its body shows
    escaped, on the agent's one line."""
    body = ("bad gateway\n" + FORGED_AGENT + "\x1b[2J C:\\new \U000e0041").encode()

    class Handler(BaseHTTPRequestHandler):
        def do_POST(h):
            h.rfile.read(int(h.headers.get("Content-Length") or 0))
            h.send_response(502)
            h.send_header("Content-Length", str(len(body)))
            h.end_headers()
            h.wfile.write(body)

        def log_message(h, *a):
            pass

    httpd = HTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "hostile-token"})
        proc = scene.spawn("agent-cp", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                        "-api-base", f"http://127.0.0.1:{httpd.server_address[1]}",
                                        "-heartbeat-sec", "60"], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        want = ("relay-agent: heartbeat http 502 bad gateway\\n" + FORGED_AGENT +
                "\\x1b[2J C:\\\\new \\U000e0041")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not any(
                "heartbeat http 502" in line for line in lines_of(proc.err_path)):
            time.sleep(0.05)
        err = lines_of(proc.err_path)
        hits = [line for line in err if "heartbeat http 502" in line]
        expect(len(hits) == 1, f"the 502 line: {err[-5:]}")
        expect(re.fullmatch(DATE + " " + re.escape(want), hits[0]) is not None,
               f"the 502 line is not escaped: {hits[0]!r}")
        expect(not any(line.startswith(FORGED_AGENT) for line in err),
               f"a forged agent line was written: {err}")
        expect(proc.stop() == 0, "the agent did not stop with status 0")
        print("control-plane answer: escaped, on the agent's own line")
    finally:
        httpd.shutdown()
        httpd.server_close()


def check(agent, scene):
    key_hex = secrets.token_hex(32)
    cp = ControlPlane()
    try:
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "hostile-token"})
        proc = scene.spawn("agent", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", cp.base, "-heartbeat-sec", "60"], env=env)
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        forged_text(proc, port)
        junk_flood(proc, port)
        bounced_answers(port)
        control_plane_text(agent, scene, key_hex)
        full_send_buffer(port, key_hex)

        os.kill(proc.pid, signal.SIGTERM)
        try:
            status = proc.popen.wait(timeout=10)
        except subprocess.TimeoutExpired:
            raise Failed("the agent did not stop within 10 s of SIGTERM")
        expect(status == 0, f"exit status {status}")
        expect(any(p.endswith("/unregister") for p in cp.paths), f"no unregister: {cp.paths}")
        print("stop signal with a stalled link: unregistered, status 0")
    finally:
        cp.close()


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2

    def checked(scene):
        try:
            r = subprocess.run(["tc", "qdisc", "show"], capture_output=True, timeout=30)
        except FileNotFoundError:
            r = None
        if r is None or r.returncode != 0:
            raise sc.Skip("tc (iproute2) is not usable")
        check(sys.argv[1], scene)

    return run_in_scene("relay-hostile-", checked)


if __name__ == "__main__":
    sys.exit(main())
