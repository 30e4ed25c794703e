#!/usr/bin/python3
"""Runs the component's test server and checks it with a client this project did not write.

usage: stun_clients.py aioice|stunclient PATH-TO-stun_server
"""
import hashlib
import socket
import subprocess
import sys

REALM = "vorn.relay"
USER = "v1|9999999999|probe"
PASSWORD = "probe-pass"


def start(server_path):
    proc = subprocess.Popen([server_path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline().split()
    if len(line) != 2 or line[0] != "port":
        proc.kill()
        sys.exit(f"server did not start: {line}")
    return proc, int(line[1])


def exchange(sock, port, data):
    sock.sendto(data, ("127.0.0.1", port))
    reply, _ = sock.recvfrom(4096)
    return reply


def check_aioice(port):
    from aioice import stun

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(2)
    sock.bind(("127.0.0.1", 0))

    # Binding: aioice decodes the answer; its mapped address is our socket; the FINGERPRINT
    # that aioice checks is there, and a flipped bit in it is refused.
    req = stun.Message(stun.Method.BINDING, stun.Class.REQUEST)
    raw = exchange(sock, port, bytes(req))
    res = stun.parse_message(raw)
    assert res.message_class == stun.Class.RESPONSE, res
    assert res.transaction_id == req.transaction_id
    assert res.attributes["XOR-MAPPED-ADDRESS"] == sock.getsockname(), res.attributes
    assert list(res.attributes) == ["XOR-MAPPED-ADDRESS", "FINGERPRINT"], list(res.attributes)
    broken = raw[:-1] + bytes([raw[-1] ^ 1])
    try:
        stun.parse_message(broken)
        raise AssertionError("a broken FINGERPRINT was accepted")
    except ValueError:
        pass

    # The challenge, then an Allocate signed by aioice whose answer aioice verifies.
    req = stun.Message(stun.Method.ALLOCATE, stun.Class.REQUEST)
    req.attributes["REQUESTED-TRANSPORT"] = 17 << 24
    res = stun.parse_message(exchange(sock, port, bytes(req)))
    assert res.message_class == stun.Class.ERROR
    assert res.attributes["ERROR-CODE"][0] == 401, res.attributes
    assert list(res.attributes) == ["ERROR-CODE", "NONCE", "REALM"], list(res.attributes)
    nonce = res.attributes["NONCE"]
    assert res.attributes["REALM"] == REALM

    key = hashlib.md5(f"{USER}:{REALM}:{PASSWORD}".encode()).digest()
    req = stun.Message(stun.Method.ALLOCATE, stun.Class.REQUEST)
    req.attributes["REQUESTED-TRANSPORT"] = 17 << 24
    req.attributes["USERNAME"] = USER
    req.attributes["REALM"] = REALM
    req.attributes["NONCE"] = nonce
    req.add_message_integrity(key)
    raw = exchange(sock, port, bytes(req))
    res = stun.parse_message(raw, integrity_key=key)
    assert res.message_class == stun.Class.RESPONSE, res.attributes
    assert res.attributes["XOR-RELAYED-ADDRESS"][0] == "203.0.113.7", res.attributes
    assert res.attributes["LIFETIME"] == 600
    assert res.attributes["XOR-MAPPED-ADDRESS"] == sock.getsockname()
    try:
        stun.parse_message(raw, integrity_key=hashlib.md5(b"other").digest())
        raise AssertionError("integrity verified under a wrong key")
    except ValueError:
        pass

    # Refresh 0 ends it, answered and signed.
    req = stun.Message(stun.Method.REFRESH, stun.Class.REQUEST)
    req.attributes["LIFETIME"] = 0
    req.attributes["USERNAME"] = USER
    req.attributes["REALM"] = REALM
    req.attributes["NONCE"] = nonce
    req.add_message_integrity(key)
    res = stun.parse_message(exchange(sock, port, bytes(req)), integrity_key=key)
    assert res.message_class == stun.Class.RESPONSE and res.attributes["LIFETIME"] == 0


def check_stunclient(port):
    out = subprocess.run(["turnutils_stunclient", "-p", str(port), "127.0.0.1"],
                         capture_output=True, text=True, timeout=30)
    text = out.stdout + out.stderr
    assert out.returncode == 0, text
    assert "127.0.0.1" in text and "UDP reflexive addr" in text, text


def main():
    mode, server_path = sys.argv[1], sys.argv[2]
    proc, port = start(server_path)
    try:
        {"aioice": check_aioice, "stunclient": check_stunclient}[mode](port)
    finally:
        proc.stdin.close()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
    print(f"{mode}: ok")


if __name__ == "__main__":
    main()
