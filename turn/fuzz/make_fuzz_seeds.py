#!/usr/bin/python3
"""Writes the fuzzers' seed corpora.

Run as turn/fuzz/make_fuzz_seeds.py. It writes into turn/fuzz/fuzz_corpus/ the datagram
sequences signed with datagram_fuzz.cpp's fixed keys: each seed is the family byte, then
datagrams each preceded by a 16-bit big-endian length. Into turn/fuzz/handler_fuzz_corpus/ it
writes the chunk sequences that handler_fuzz.cpp reads (the flags byte, then op, 16-bit length,
bytes): requests there carry USERNAME, REALM and a placeholder NONCE and no MESSAGE-INTEGRITY,
which the target adds. Into turn/fuzz/stream_fuzz_corpus/ it writes the byte streams that
stream_fuzz.cpp cuts.
"""
import hashlib, hmac, os, struct, zlib

COOKIE = 0x2112A442
NOW_MS = 1_700_000_000_000
NONCE_KEY = bytes([0x01]) * 64
KEY = bytes([0x42]) * 16  # the long-term key the fuzzer's hook returns


# The address the signed seeds come from (family byte 0 or 1): 192.0.2.1 in the 16-byte form
# that a nonce's MAC covers.
CLIENT = bytes(10) + b"\xff\xff" + bytes([192, 0, 2, 1])


def nonce():
    stamp = struct.pack(">q", NOW_MS)
    return (stamp + hmac.new(NONCE_KEY, stamp + CLIENT, hashlib.sha256).digest()).hex().encode()


def mtype(method, cls):
    return ((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2)
            | ((cls & 1) << 4) | ((cls & 2) << 7))


def attr(t, v):
    return struct.pack(">HH", t, len(v)) + v + b"\0" * (-len(v) % 4)


def xor_addr(ip4, port, tid):
    return struct.pack(">BBH", 0, 1, port ^ (COOKIE >> 16)) + bytes(
        a ^ b for a, b in zip(ip4, struct.pack(">I", COOKIE)))


def message(method, cls, tid, attrs, sign=False, fingerprint=False):
    body = b"".join(attr(t, v) for t, v in attrs)
    if sign:
        body += attr(0x0006, b"v1|9999999999|fuzz") + attr(0x0014, b"vorn.relay") + attr(0x0015, nonce())
        head = struct.pack(">HHI", mtype(method, cls), len(body) + 24, COOKIE) + tid
        body += attr(0x0008, hmac.new(KEY, head + body, hashlib.sha1).digest())
    if fingerprint:
        head = struct.pack(">HHI", mtype(method, cls), len(body) + 8, COOKIE) + tid
        body += attr(0x8028, struct.pack(">I", zlib.crc32(head + body) ^ 0x5354554E))
    return struct.pack(">HHI", mtype(method, cls), len(body), COOKIE) + tid + body


def seq(family, *datagrams):
    return bytes([family]) + b"".join(struct.pack(">H", len(d)) + d for d in datagrams)


def tid(n):
    return bytes([n]) * 12


PEER = bytes([127, 0, 0, 1])
udp = (0x0019, b"\x11\0\0\0")
alloc = message(0x003, 0, tid(1), [udp], sign=True)
seeds = {
    "binding": seq(0, message(0x001, 0, tid(2), [], fingerprint=True)),
    "binding-v6": seq(2, message(0x001, 0, tid(2), [(0x8022, b"x")])),
    "challenge": seq(0, message(0x003, 0, tid(3), [udp])),
    "allocate": seq(1, alloc, alloc, message(0x003, 0, tid(4), [udp], sign=True)),
    "allocate-even": seq(0, message(0x003, 0, tid(5), [udp, (0x0018, b"\x80"), (0x000D, struct.pack(">I", 30))], sign=True)),
    "allocate-refused": seq(0, message(0x003, 0, tid(6), [udp, (0x001A, b"")], sign=True),
                            message(0x003, 0, tid(7), [(0x0019, b"\0\0\0\0")], sign=True)),
    "permission-send": seq(0, alloc,
                           message(0x008, 0, tid(8), [(0x0012, xor_addr(PEER, 9, tid(8)))], sign=True),
                           message(0x006, 1, tid(9), [(0x0012, xor_addr(PEER, 9, tid(9))), (0x0013, b"data")])),
    "channel": seq(0, alloc,
                   message(0x009, 0, tid(10), [(0x000C, b"\x40\x00\0\0"), (0x0012, xor_addr(PEER, 9, tid(10)))], sign=True),
                   b"\x40\x00\x00\x03abc\0", b"\x40\x01\x00\x00"),
    "refresh": seq(0, alloc, message(0x004, 0, tid(11), [(0x000D, b"\0\0\0\0")], sign=True),
                   message(0x004, 0, tid(12), [(0x000D, b"\0\0\x01\0")], sign=True)),
    "junk": seq(0, b"\x00\x01\x00\x08\x21\x12\xa4\x42" + bytes(12) + b"\x00\x06\x00\x09ab", b"\x80\x00", b""),
}

# handler_fuzz.cpp's chunks. Op kinds: 0 a STUN message it signs again (bit 2: client 1; bit 3:
# keep the NONCE; bit 4: leave unsigned), 1 raw bytes, 2 bytes from peer socket (op >> 2) % 3 to
# client (op >> 4) & 1's relayed port, 3 the clock forward by the length in seconds.
def stun(m, client=0, keep_nonce=False, unsigned=False):
    op = (client << 2) | (8 if keep_nonce else 0) | (16 if unsigned else 0)
    return struct.pack(">BH", op, len(m)) + m


def raw(d, client=0):
    return struct.pack(">BH", 1 | (client << 2), len(d)) + d


def from_peer(d, peer=0, client=0):
    return struct.pack(">BH", 2 | (peer << 2) | (client << 4), len(d)) + d


def wait(seconds):
    return struct.pack(">BH", 3, seconds)


CREDS = [(0x0006, b"v1|9999999999|fuzz"), (0x0014, b"vorn.relay"), (0x0015, b"0" * 80)]


def req(method, n, attrs):
    return message(method, 0, tid(n), attrs + CREDS)


def peer_slot(slot, n):
    # 127.0.0.1 port 1, 2 or 3: the target aims it at that peer socket.
    return (0x0012, xor_addr(PEER, slot, tid(n)))


def lifetime(seconds):
    return (0x000D, struct.pack(">I", seconds))


def send(n, slot, data):
    return message(0x006, 1, tid(n), [peer_slot(slot, n), (0x0013, data)])


def handler_seq(*chunks, family=0):
    return bytes([family]) + b"".join(chunks)


first_allocate = req(0x003, 0xA5, [udp])  # the target's own Allocate, retransmitted
handler_seeds = {
    "permission-send": handler_seq(
        stun(req(0x008, 20, [peer_slot(1, 20)])), stun(send(21, 1, b"to peer one")),
        stun(send(22, 7, b"not permitted")), from_peer(b"back from peer one", 0),
        from_peer(b"no permission", 2), wait(301), from_peer(b"after expiry", 0),
        stun(send(23, 1, b"after expiry"))),
    "channel": handler_seq(
        stun(req(0x009, 30, [(0x000C, b"\x40\x00\0\0"), peer_slot(2, 30)])),
        raw(b"\x40\x00\x00\x05hello\0\0\0"), from_peer(b"on the channel", 1),
        stun(req(0x009, 31, [(0x000C, b"\x40\x00\0\0"), peer_slot(2, 31)])),
        stun(req(0x009, 32, [(0x000C, b"\x40\x01\0\0"), peer_slot(2, 32)])),
        stun(req(0x009, 33, [(0x000C, b"\x3f\xff\0\0"), peer_slot(3, 33)])),
        wait(599), raw(b"\x40\x00\x00\x00"), wait(2), raw(b"\x40\x00\x00\x01x\0\0\0"),
        from_peer(b"binding gone", 1)),
    "refresh-expire": handler_seq(
        stun(req(0x004, 40, [lifetime(30)])), wait(29), stun(req(0x004, 41, [lifetime(5)])),
        wait(6), stun(req(0x004, 42, [lifetime(600)])), stun(req(0x003, 43, [udp, lifetime(60)])),
        stun(req(0x004, 44, [lifetime(0)])), stun(req(0x004, 45, [lifetime(0)]))),
    "allocate-variants": handler_seq(
        stun(first_allocate), stun(req(0x003, 50, [udp])),
        stun(req(0x003, 51, [udp, (0x0018, b"\x80")]), client=1),
        stun(req(0x004, 52, [lifetime(0)]), client=1),
        stun(req(0x003, 53, [udp, (0x001A, b"")]), client=1),
        stun(req(0x003, 54, [udp, lifetime(0)]), client=1),
        stun(req(0x003, 55, [udp, (0x0018, b"\x80"), (0x0022, b"12345678")]), client=1),
        stun(req(0x003, 56, [(0x0019, b"\x06\0\0\0"), lifetime(3599)]), client=1)),
    "two-clients": handler_seq(
        stun(req(0x003, 60, [udp]), client=1),
        stun(req(0x009, 61, [(0x000C, b"\x40\x00\0\0"), peer_slot(1, 61)]), client=1),
        stun(req(0x008, 62, [peer_slot(1, 62), peer_slot(2, 62)])),
        raw(b"\x40\x00\x00\x02hi\0\0", client=1), from_peer(b"to client one", 0, client=1),
        from_peer(b"to client zero", 1, client=0), stun(send(63, 2, b"from client zero"))),
    "nonce-and-integrity": handler_seq(
        stun(req(0x008, 70, [peer_slot(1, 70)]), keep_nonce=True),
        stun(req(0x008, 71, [peer_slot(1, 71)]), unsigned=True),
        stun(message(0x009, 0, tid(72), [(0x000C, b"\x40\x00\0\0"), peer_slot(1, 72),
                                          (0x0014, b"VORN.RELAY"), (0x0015, b"0" * 80),
                                          (0x0006, b"v1|9999999999|fuzz")])),
        wait(3601), stun(req(0x004, 73, [lifetime(60)]), keep_nonce=True),
        stun(req(0x004, 74, [lifetime(60)]))),
}


# stream_fuzz.cpp reads a limit byte (limit 20 + 8 * byte), a cutting seed, then a TCP or TLS
# stream: messages back to back, ChannelData padded to a multiple of 4.
def padded_channel(number, data):
    return struct.pack(">HH", number, len(data)) + data + bytes(-len(data) % 4)


def stream(limit_byte, *parts):
    return bytes([limit_byte, 0x5A]) + b"".join(parts)


bare_binding = message(0x001, 0, tid(80), [])
stream_seeds = {
    "mixed": stream(198, bare_binding, padded_channel(0x4000, b"abcde"),
                    req(0x003, 81, [udp]), padded_channel(0x4FFF, b"")),
    "channel-sizes": stream(198, *(padded_channel(0x4001, bytes(n)) for n in range(9))),
    "garbage-after": stream(198, bare_binding, b"\x16\x03\x01\x00\xa5\x01\x00\x00"),
    "over-limit": stream(2, padded_channel(0x4001, bytes(40)), bare_binding),
    "http": stream(198, b"GET / HTTP/1.1\r\nHost: relay\r\n\r\n"),
}

here = os.path.dirname(os.path.abspath(__file__))
for folder, corpus in (("fuzz_corpus", seeds), ("handler_fuzz_corpus", handler_seeds),
                       ("stream_fuzz_corpus", stream_seeds)):
    os.makedirs(os.path.join(here, folder), exist_ok=True)
    for name, data in corpus.items():
        with open(os.path.join(here, folder, name), "wb") as f:
            f.write(data)
