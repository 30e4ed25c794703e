#!/usr/bin/python3
"""Hostile traffic against the running agent, in raw STUN packets built here.

usage: integrity.py AGENT

In the real-client scene (the relay's namespace, whose loopback carries the TURN socket and
whose 198.18.0.1 is the public IP; a peer namespace at 198.18.0.2, given 198.18.0.3 as well for
this test):

- integrity: nothing after MESSAGE-INTEGRITY is read. A peer appended to a signed
  CreatePermission gets no permission (its datagrams are not relayed, while the signed peer's
  are), and a LIFETIME 0 appended to a signed Refresh deletes nothing.
- nonce binding: a nonce fetched at 127.0.0.1 and used from 127.0.0.2 gets 438 with a fresh
  nonce, which then serves 127.0.0.2 and not 127.0.0.1.
- reply budget: a source that is not loopback (198.18.0.2) gets unauthenticated answers up to
  its burst and then at its rate, and the rest of its bare requests are dropped; its signed
  requests are still answered; another address has a budget of its own; loopback is exempt.
  The agent runs with -reply-budget-rate 5 and VORN_REPLY_BUDGET_BURST=10.
- signed requests past the budget: while bare Binding requests spoofed from a client's address
  (198.18.0.4) flood the relay far past the budget, so that the client's own bare Allocate goes
  unanswered, its Refresh signed with a nonce that no longer serves it (one given to another
  address) gets its 438 with a fresh nonce, and the Refresh with that nonce succeeds.
- budget defaults: a second agent with the default budget answers each of 1,000 fresh clients
  behind one address (a carrier-grade NAT, 198.18.0.2) that start within 10 s with its 401,
  and still leaves most of a flood of 3,000 bare requests from one address (198.18.0.3)
  unanswered.

Exits 77 when the scene cannot be built (not root).
"""

import hashlib
import hmac
import os
import secrets
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir,
                                "realclients"))
import scene as sc  # noqa: E402
from agent_support import Failed, expect, run_in_scene  # noqa: E402

COOKIE = 0x2112A442
REQUEST, INDICATION, SUCCESS, ERROR = 0, 1, 2, 3
BINDING, ALLOCATE, REFRESH, DATA_IND, CREATE_PERMISSION = 0x001, 0x003, 0x004, 0x007, 0x008
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE, LIFETIME = 0x0006, 0x0008, 0x0009, 0x000D
XOR_PEER_ADDRESS, DATA, REALM, NONCE = 0x0012, 0x0013, 0x0014, 0x0015
XOR_RELAYED_ADDRESS, REQUESTED_TRANSPORT = 0x0016, 0x0019

RATE = 5      # -reply-budget-rate
BURST = 10    # VORN_REPLY_BUDGET_BURST
SECOND_PEER_IP = "198.18.0.3"
VICTIM_IP = "198.18.0.4"
DEFAULT_RATE = 200    # the agent's default -reply-budget-rate
DEFAULT_BURST = 400   # and -reply-budget-burst
STEP_TIMEOUT = 3.0


def message_type(method, cls):
    return ((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2)
            | ((cls & 1) << 4) | ((cls & 2) << 7))


def attr(t, v):
    return struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4)


def xor_address(ip, port):
    raw = socket.inet_aton(ip)
    return struct.pack(">BBH", 0, 1, port ^ (COOKIE >> 16)) + bytes(
        a ^ b for a, b in zip(raw, struct.pack(">I", COOKIE)))


def unxor_address(value):
    port = struct.unpack(">H", value[2:4])[0] ^ (COOKIE >> 16)
    ip = bytes(a ^ b for a, b in zip(value[4:8], struct.pack(">I", COOKIE)))
    return socket.inet_ntoa(ip), port


def build(method, cls, tid, attrs, key=None, tail=()):
    """A STUN message: `attrs`, then MESSAGE-INTEGRITY under `key` when given, then `tail`
    appended after it, where the MAC does not reach."""
    body = b"".join(attr(t, v) for t, v in attrs)
    if key is not None:
        head = struct.pack(">HHI", message_type(method, cls), len(body) + 24, COOKIE) + tid
        body += attr(MESSAGE_INTEGRITY, hmac.new(key, head + body, hashlib.sha1).digest())
    body += b"".join(attr(t, v) for t, v in tail)
    return struct.pack(">HHI", message_type(method, cls), len(body), COOKIE) + tid + body


class Parsed:
    def __init__(self, raw):
        t, length, cookie = struct.unpack(">HHI", raw[:8])
        if cookie != COOKIE:
            raise Failed(f"not STUN: {raw[:20].hex()}")
        self.method = (t & 0x000F) | ((t & 0x00E0) >> 1) | ((t & 0x3E00) >> 2)
        self.cls = ((t >> 4) & 1) | ((t >> 7) & 2)
        self.tid = raw[8:20]
        self.attrs = []
        pos = 20
        while pos + 4 <= 20 + length:
            at, al = struct.unpack(">HH", raw[pos:pos + 4])
            self.attrs.append((at, raw[pos + 4:pos + 4 + al]))
            pos += 4 + al + (-al % 4)

    def get(self, t):
        for at, v in self.attrs:
            if at == t:
                return v
        return None

    def code(self):
        v = self.get(ERROR_CODE)
        return 0 if v is None else (v[2] & 7) * 100 + v[3]

    def __repr__(self):
        return f"<STUN {self.method:#x}/{self.cls} code {self.code()} {[hex(t) for t, _ in self.attrs]}>"


class Client:
    """One client socket on `local_ip` (in the namespace current when it is made), with the
    agent's long-term credentials."""

    def __init__(self, server, local_ip, key_hex, name):
        self.server = server
        self.username = f"v1|{int(time.time()) + 3600}|{name}".encode()
        password = hmac.new(bytes.fromhex(key_hex), self.username, hashlib.sha256).hexdigest()
        self.key = hashlib.md5(self.username + b":" + sc.REALM.encode() + b":" +
                               password.encode()).digest()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(STEP_TIMEOUT)
        self.sock.bind((local_ip, 0))
        self.nonce = None
        self.relayed = None

    def close(self):
        self.sock.close()

    def send(self, datagram):
        self.sock.sendto(datagram, self.server)

    def receive(self, timeout=STEP_TIMEOUT):
        self.sock.settimeout(timeout)
        raw, _ = self.sock.recvfrom(4096)
        return Parsed(raw)

    def answer_to(self, tid, timeout=STEP_TIMEOUT):
        """The answer to transaction `tid`, skipping anything else that arrives."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise socket.timeout(f"no answer to {tid.hex()}")
            m = self.receive(left)
            if m.tid == tid:
                return m

    def bare(self, method):
        tid = secrets.token_bytes(12)
        attrs = [(REQUESTED_TRANSPORT, b"\x11\0\0\0")] if method == ALLOCATE else []
        return tid, build(method, REQUEST, tid, attrs)

    def fetch_nonce(self):
        tid, datagram = self.bare(ALLOCATE)
        self.send(datagram)
        m = self.answer_to(tid)
        expect(m.code() == 401 and m.get(NONCE), f"challenge: {m}")
        self.nonce = m.get(NONCE)
        return self.nonce

    def signed(self, method, attrs, tail=(), nonce=None):
        """Sends a request signed with this client's key and `nonce` (its own by default),
        `tail` appended after MESSAGE-INTEGRITY; returns the answer."""
        tid = secrets.token_bytes(12)
        creds = [(USERNAME, self.username), (REALM, sc.REALM.encode()),
                 (NONCE, nonce if nonce is not None else self.nonce)]
        self.send(build(method, REQUEST, tid, list(attrs) + creds, key=self.key, tail=tail))
        return self.answer_to(tid)

    def allocate(self):
        if self.nonce is None:
            self.fetch_nonce()
        m = self.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")])
        expect(m.cls == SUCCESS, f"Allocate: {m}")
        self.relayed = unxor_address(m.get(XOR_RELAYED_ADDRESS))
        return m

    def data_from(self, timeout):
        """The peer addresses of the Data indications that arrive within `timeout` seconds."""
        seen = []
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return seen
            try:
                m = self.receive(left)
            except socket.timeout:
                return seen
            if m.method == DATA_IND and m.cls == INDICATION:
                seen.append((unxor_address(m.get(XOR_PEER_ADDRESS)), m.get(DATA)))


def count_answers(client, datagrams, quiet=0.5):
    """Sends `datagrams` back to back, then counts the answers to them until none has come for
    `quiet` seconds."""
    tids = set()
    for tid, d in datagrams:
        tids.add(tid)
        client.send(d)
    answered = 0
    while True:
        try:
            m = client.receive(quiet)
        except socket.timeout:
            return answered
        if m.tid in tids:
            answered += 1


def check_integrity(scene, server, key_hex):
    """Attributes appended after MESSAGE-INTEGRITY, through the running agent."""
    c = Client(server, "127.0.0.1", key_hex, "integrity")
    with scene.in_peers():
        signed_peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        signed_peer.bind((sc.PEER_IP, 0))
        appended_peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        appended_peer.bind((SECOND_PEER_IP, 0))
    try:
        c.allocate()
        signed_addr = signed_peer.getsockname()
        appended_addr = appended_peer.getsockname()

        # A peer appended after the MAC of a signed CreatePermission.
        m = c.signed(CREATE_PERMISSION, [(XOR_PEER_ADDRESS, xor_address(*signed_addr))],
                     tail=[(XOR_PEER_ADDRESS, xor_address(*appended_addr))])
        expect(m.cls == SUCCESS, f"CreatePermission with an appended peer: {m}")
        appended_peer.sendto(b"from the appended peer", c.relayed)
        signed_peer.sendto(b"from the signed peer", c.relayed)
        got = c.data_from(1.0)
        expect([a for a, _ in got] == [signed_addr],
               f"relayed after a CreatePermission with an appended peer: {got}")
        print("CreatePermission: the peer appended after MESSAGE-INTEGRITY got no permission")

        # The same peer signed: now its datagrams are relayed, so the check above could fail.
        m = c.signed(CREATE_PERMISSION, [(XOR_PEER_ADDRESS, xor_address(*appended_addr))])
        expect(m.cls == SUCCESS, f"CreatePermission for the second peer: {m}")
        appended_peer.sendto(b"now permitted", c.relayed)
        got = c.data_from(1.0)
        expect(got == [(appended_addr, b"now permitted")], f"signed second peer: {got}")

        # A LIFETIME 0 appended after the MAC of a signed Refresh.
        m = c.signed(REFRESH, [], tail=[(LIFETIME, struct.pack(">I", 0))])
        expect(m.cls == SUCCESS and m.get(LIFETIME) == struct.pack(">I", 600),
               f"Refresh with an appended LIFETIME 0: {m}")
        signed_peer.sendto(b"still allocated", c.relayed)
        got = c.data_from(1.0)
        expect(got == [(signed_addr, b"still allocated")],
               f"relayed after a Refresh with an appended LIFETIME 0: {got}")
        print("Refresh: the LIFETIME 0 appended after MESSAGE-INTEGRITY deleted nothing")

        # The signed LIFETIME 0 does delete it.
        m = c.signed(REFRESH, [(LIFETIME, struct.pack(">I", 0))])
        expect(m.cls == SUCCESS and m.get(LIFETIME) == struct.pack(">I", 0), f"Refresh 0: {m}")
        signed_peer.sendto(b"after the delete", c.relayed)
        got = c.data_from(0.5)
        expect(got == [], f"relayed after a signed Refresh 0: {got}")
    finally:
        c.close()
        signed_peer.close()
        appended_peer.close()


def check_nonce_binding(server, key_hex):
    """A nonce serves only the address it was given to."""
    attacker = Client(server, "127.0.0.1", key_hex, "nonce")
    victim = Client(server, "127.0.0.2", key_hex, "nonce")
    try:
        theirs = attacker.fetch_nonce()
        m = victim.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")], nonce=theirs)
        expect(m.cls == ERROR and m.code() == 438, f"nonce from 127.0.0.1 at 127.0.0.2: {m}")
        expect([t for t, _ in m.attrs] == [ERROR_CODE, NONCE, REALM], f"438 attributes: {m}")
        fresh = m.get(NONCE)
        expect(len(fresh) == 80 and fresh != theirs, f"438 nonce: {fresh}")
        print("a nonce from 127.0.0.1 used at 127.0.0.2: 438 with a fresh nonce")
        m = victim.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")], nonce=fresh)
        expect(m.cls == SUCCESS, f"127.0.0.2 with its own nonce: {m}")
        m = attacker.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")], nonce=fresh)
        expect(m.code() == 438, f"127.0.0.2's nonce at 127.0.0.1: {m}")
        m = attacker.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")], nonce=theirs)
        expect(m.cls == SUCCESS, f"127.0.0.1 with its own nonce: {m}")
        print("each address allocates with its own nonce")
    finally:
        attacker.close()
        victim.close()


def check_reply_budget(scene, port, key_hex):
    """Unauthenticated answers to a source that is not loopback, and to loopback."""
    public = (sc.PUBLIC_IP, port)
    with scene.in_peers():
        outside = Client(public, sc.PEER_IP, key_hex, "budget")
        neighbour = Client(public, SECOND_PEER_IP, key_hex, "neighbour")
    local = Client(("127.0.0.1", port), "127.0.0.1", key_hex, "local")
    try:
        outside.fetch_nonce()  # one answer of the burst
        flood = [outside.bare(ALLOCATE if i % 2 else BINDING) for i in range(4 * BURST)]
        answered = count_answers(outside, flood)
        # The burst less the challenge already taken, and what the rate refills meanwhile.
        expect(BURST - 1 <= answered <= BURST + 1,
               f"{len(flood)} bare requests from {sc.PEER_IP}: {answered} answered")
        print(f"{sc.PEER_IP}: {answered} of {len(flood)} bare requests answered, the rest dropped")

        m = outside.signed(ALLOCATE, [(REQUESTED_TRANSPORT, b"\x11\0\0\0")])
        expect(m.cls == SUCCESS, f"a signed Allocate past the budget: {m}")
        print(f"{sc.PEER_IP}: its signed Allocate is answered past the budget")

        answered = count_answers(neighbour, [neighbour.bare(BINDING) for _ in range(BURST)])
        expect(answered == BURST, f"{SECOND_PEER_IP}: {answered} of {BURST} answered")

        flood = [local.bare(ALLOCATE) for _ in range(8 * BURST)]
        answered = count_answers(local, flood)
        expect(answered == len(flood), f"loopback: {answered} of {len(flood)} answered")
        print(f"loopback: all {len(flood)} bare requests answered")

        # The rate refills the budget, up to the burst and no further.
        time.sleep(2.0 * BURST / RATE)
        flood = [outside.bare(BINDING) for _ in range(3 * BURST)]
        answered = count_answers(outside, flood)
        expect(BURST <= answered <= BURST + 1,
               f"after {2 * BURST / RATE:.0f} s quiet: {answered} of {len(flood)} answered")
        print(f"{sc.PEER_IP}: after a quiet spell, the burst again ({answered})")
    finally:
        outside.close()
        neighbour.close()
        local.close()


def check_signed_past_budget(scene, port, key_hex):
    """A client whose budget a spoofed flood keeps spent still renews with a stale nonce."""
    public = (sc.PUBLIC_IP, port)
    with scene.in_peers():
        victim = Client(public, VICTIM_IP, key_hex, "victim")
        spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        spoofer.bind((VICTIM_IP, 0))
    local = Client(("127.0.0.1", port), "127.0.0.1", key_hex, "elsewhere")
    stop = threading.Event()

    def flood():
        # A bare Binding request every 2 ms or so, 100 times the rate, evenly, so that each
        # answer the rate refills goes to the flood within a few ms; at most 4,000 in 8 s.
        deadline = time.monotonic() + 8
        for _ in range(4000):
            if stop.is_set() or time.monotonic() > deadline:
                break
            spoofer.sendto(victim.bare(BINDING)[1], public)
            time.sleep(0.002)

    flooder = threading.Thread(target=flood, daemon=True)
    try:
        victim.allocate()
        foreign = local.fetch_nonce()  # a nonce that serves 127.0.0.1, not the victim
        flooder.start()
        time.sleep(0.5)
        answered = count_answers(victim, [victim.bare(ALLOCATE)], quiet=0.5)
        expect(answered == 0, "the flood did not spend the victim's budget")
        print(f"{VICTIM_IP}: under a spoofed Binding flood its own bare Allocate goes unanswered")

        m = victim.signed(REFRESH, [], nonce=foreign)
        expect(m.cls == ERROR and m.code() == 438, f"Refresh with a stale nonce: {m}")
        fresh = m.get(NONCE)
        expect(fresh is not None and len(fresh) == 80 and fresh != foreign, f"438 nonce: {m}")
        m = victim.signed(REFRESH, [], nonce=fresh)
        expect(m.cls == SUCCESS, f"Refresh with the fresh nonce: {m}")
        expect(flooder.is_alive(), "the flood ended before the Refresh was done")
        print(f"{VICTIM_IP}: its signed Refresh got one 438 and then succeeded under the flood")
    finally:
        stop.set()
        if flooder.is_alive():
            flooder.join(timeout=10)
        victim.close()
        spoofer.close()
        local.close()


def drain(sock, tids):
    """Counts the datagrams waiting on `sock` that answer one of `tids`, without waiting."""
    got = 0
    while True:
        try:
            raw = sock.recv(4096, socket.MSG_DONTWAIT)
        except BlockingIOError:
            return got
        if raw[8:20] in tids:
            got += 1


def check_default_budget(scene, agent, key_hex):
    """The default budget: 1,000 clients behind one NAT address each get their 401; a flood of
    3,000 bare requests from one address is mostly left unanswered."""
    port = sc.free_udp_port("127.0.0.1")
    env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "hostile-token"})
    proc = scene.spawn("agent-defaults", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port",
                                          str(port), "-api-base", "http://127.0.0.1:9"], env=env)
    sc.wait_stun_ready(("127.0.0.1", port), proc)
    public = (sc.PUBLIC_IP, port)

    # 1,000 clients from 198.18.0.2, 100 every 0.8 s: all within 10 s.
    started = time.monotonic()
    challenged = 0
    for round_ in range(10):
        with scene.in_peers():
            batch = [Client(public, sc.PEER_IP, key_hex, "nat") for _ in range(100)]
        try:
            tids = []
            for c in batch:
                tid, datagram = c.bare(ALLOCATE)
                tids.append(tid)
                c.send(datagram)
            deadline = time.monotonic() + 2.0  # for the whole batch
            for c, tid in zip(batch, tids):
                try:
                    m = c.answer_to(tid, timeout=max(0.01, deadline - time.monotonic()))
                except socket.timeout:
                    continue
                if m.code() == 401 and m.get(NONCE):
                    challenged += 1
        finally:
            for c in batch:
                c.close()
        left = started + 0.8 * (round_ + 1) - time.monotonic()
        if left > 0:
            time.sleep(left)
    elapsed = time.monotonic() - started
    expect(challenged == 1000, f"{challenged} of 1,000 clients behind one address got their 401")
    expect(elapsed < 10, f"the 1,000 clients took {elapsed:.1f} s")
    print(f"{sc.PEER_IP}: 1,000 fresh clients in {elapsed:.1f} s, each got its 401")

    # 3,000 bare requests from one address in about 1.5 s: the burst and the rate, no more.
    with scene.in_peers():
        flooder = Client(public, SECOND_PEER_IP, key_hex, "flood")
    flooder.sock.setblocking(False)  # drain() reads what waits, never waits itself
    try:
        tids = set()
        answered = 0
        started = time.monotonic()
        for _ in range(30):
            for _ in range(100):
                tid, datagram = flooder.bare(BINDING if len(tids) % 2 else ALLOCATE)
                tids.add(tid)
                flooder.send(datagram)
            time.sleep(0.05)
            answered += drain(flooder.sock, tids)
        elapsed = time.monotonic() - started
        time.sleep(0.5)
        answered += drain(flooder.sock, tids)
        allowed = DEFAULT_BURST + DEFAULT_RATE * (elapsed + 0.5)
        expect(DEFAULT_BURST <= answered <= allowed,
               f"{answered} of {len(tids)} answered in {elapsed:.1f} s (at most {allowed:.0f})")
        expect(answered < len(tids) / 2, f"{answered} of {len(tids)} answered")
        print(f"{SECOND_PEER_IP}: {answered} of {len(tids)} bare requests in {elapsed:.1f} s "
              f"answered, the rest dropped")
    finally:
        flooder.close()
    expect(proc.alive(), "the agent with the default budget ended")
    expect(proc.stop() == 0, "the agent with the default budget did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    agent = sys.argv[1]

    def check(scene):
        for extra in (SECOND_PEER_IP, VICTIM_IP):
            subprocess.run(["ip", "-n", scene.peers_name, "addr", "add", extra + "/15",
                            "dev", "rc1"], check=True, timeout=30)
        key_hex = secrets.token_hex(32)
        port = sc.free_udp_port("127.0.0.1")
        env = sc.clean_env({"VORN_TURN_HMAC_KEY": key_hex, "VORN_RELAY_TOKEN": "hostile-token",
                            "VORN_REPLY_BUDGET_BURST": str(BURST)})
        # The control plane is a closed port: heartbeats fail and are logged, nothing else.
        proc = scene.spawn("agent", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", "http://127.0.0.1:9",
                                     "-reply-budget-rate", str(RATE)], env=env)
        server = ("127.0.0.1", port)
        sc.wait_stun_ready(server, proc)
        check_integrity(scene, server, key_hex)
        check_nonce_binding(server, key_hex)
        check_reply_budget(scene, port, key_hex)
        check_signed_past_budget(scene, port, key_hex)
        expect(proc.alive(), "the agent ended")
        check_default_budget(scene, agent, key_hex)

    return run_in_scene("relay-hostile-", check)


if __name__ == "__main__":
    sys.exit(main())
