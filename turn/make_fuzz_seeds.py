#!/usr/bin/python3
"""Writes the fuzzer's seed corpus: datagram sequences signed with the fuzzer's fixed keys.

Run as turn/make_fuzz_seeds.py; it writes into turn/fuzz_corpus/. Each seed is the family byte, then datagrams each
preceded by a 16-bit big-endian length (the format datagram_fuzz.cpp reads).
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
for name, data in seeds.items():
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "fuzz_corpus", name), "wb") as f:
        f.write(data)
