#!/usr/bin/python3
"""One TURN Allocate against the agent, made and checked with aioice's STUN codec.

usage: allocate.py PORT USERNAME PASSWORD
Prints "allocate: ok" or "allocate: error <code>"; exits 1 when no answer comes.
"""
import hashlib
import socket
import sys

from aioice import stun

REALM = "vorn.relay"


def main():
    port, username, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    sock.bind(("127.0.0.1", 0))

    def exchange(msg, key=None):
        sock.sendto(bytes(msg), ("127.0.0.1", port))
        raw, _ = sock.recvfrom(4096)
        return stun.parse_message(raw, integrity_key=key)

    req = stun.Message(stun.Method.ALLOCATE, stun.Class.REQUEST)
    req.attributes["REQUESTED-TRANSPORT"] = 17 << 24
    res = exchange(req)
    if res.attributes.get("ERROR-CODE", (0,))[0] != 401:
        print(f"allocate: unexpected challenge {res.attributes}")
        return 1
    key = hashlib.md5(f"{username}:{REALM}:{password}".encode()).digest()
    req = stun.Message(stun.Method.ALLOCATE, stun.Class.REQUEST)
    req.attributes["REQUESTED-TRANSPORT"] = 17 << 24
    req.attributes["USERNAME"] = username
    req.attributes["REALM"] = REALM
    req.attributes["NONCE"] = res.attributes["NONCE"]
    req.add_message_integrity(key)
    res = exchange(req)
    if res.message_class == stun.Class.RESPONSE:
        print("allocate: ok")
    else:
        print(f"allocate: error {res.attributes['ERROR-CODE'][0]}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
