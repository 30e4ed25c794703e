#!/usr/bin/python3
"""TURN over TLS through the running agent: versions, ALPN, plain bytes on the TLS port, and
certificate renewal with live connections.

usage: tls.py AGENT

In the real-client scene, one agent with a TLS listener and the TURN log at its default level:
- TLS 1.0 and 1.1 are refused (a permissive server in this test accepts the same client, so the
  client does offer them); TLS 1.2 and 1.3 are served;
- ALPN "stun.turn" is selected when offered, alone or after another protocol; a client that
  offers only another protocol, or none, is served without ALPN;
- a plain STUN Binding request on the TLS port closes the connection (counted as
  tls_handshake, as the refused versions are);
- renewal: replacing the two files, within 12 s new connections get the new certificate while
  a live connection (with an allocation) keeps relaying; a new certificate whose key does not
  go with it keeps the previous pair, with one error line however long it stays; a key that
  goes with it then is taken.
Exits 77 when the scene cannot be built (not root).
"""

import hashlib
import os
import socket
import ssl
import sys
import threading
import time
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stream_support as ss  # noqa: E402
from stream_support import Failed, expect, sc  # noqa: E402
from agent_support import run_in_scene  # noqa: E402

# TLS 1.0 and 1.1 are named to be refused; Python warns that they are deprecated.
warnings.filterwarnings("ignore", category=DeprecationWarning)

OLD = [ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1]
CURRENT = [(ssl.TLSVersion.TLSv1_2, "TLSv1.2"), (ssl.TLSVersion.TLSv1_3, "TLSv1.3")]
RELOAD_WITHIN = 12.0
BAD_PAIR = "changed but cannot be loaded, serving the previous pair"


def old_client(version):
    """A client that offers only `version`, with every cipher the library still has."""
    ctx = ss.client_context(version=version)
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    return ctx


def permissive_server(cert, key):
    """A TLS server of this test's own that takes TLS 1.0 and later: whether the old clients
    can make a handshake at all. Returns its address."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.minimum_version = ssl.TLSVersion.TLSv1
    ctx.set_ciphers("DEFAULT@SECLEVEL=0")
    ls = socket.socket()
    ls.bind(("127.0.0.1", 0))
    ls.listen()
    ls.settimeout(20)

    def serve():
        with ls:
            for _ in OLD:
                try:
                    conn, _ = ls.accept()
                except OSError:
                    return
                try:
                    with ctx.wrap_socket(conn, server_side=True):
                        pass
                except (ssl.SSLError, OSError):
                    pass
    threading.Thread(target=serve, daemon=True).start()
    return ls.getsockname()


def handshake(at, ctx, timeout=5):
    raw = socket.create_connection(at, timeout=timeout)
    try:
        return ctx.wrap_socket(raw)
    except BaseException:
        raw.close()
        raise


def check_versions(ag):
    control = permissive_server(ag.cert, ag.key)
    for v in OLD:
        with handshake(control, old_client(v)) as s:
            expect(s.version() == ("TLSv1" if v == ssl.TLSVersion.TLSv1 else "TLSv1.1"),
                   f"the control server spoke {s.version()}")
        try:
            with handshake(ag.tls, old_client(v)) as s:
                raise Failed(f"the agent took {s.version()}")
        except (ssl.SSLError, ConnectionResetError):
            pass
    for v, name in CURRENT:
        c = ss.StreamClient(ag.tls, ag.key_hex, tls=ss.client_context(version=v))
        try:
            expect(c.sock.version() == name, f"asked for {name}, got {c.sock.version()}")
            c.binding()
        finally:
            c.close()
    print("TLS 1.0 and 1.1 refused (a permissive server takes the same clients); "
          "1.2 and 1.3 served")


def check_alpn(ag):
    for offered, want in ((["stun.turn"], "stun.turn"), (["h2", "stun.turn"], "stun.turn"),
                          (["h2"], None), (None, None)):
        c = ss.StreamClient(ag.tls, ag.key_hex, tls=ss.client_context(alpn=offered))
        try:
            got = c.sock.selected_alpn_protocol()
            expect(got == want, f"ALPN offered {offered}: selected {got!r}, want {want!r}")
            c.binding()
        finally:
            c.close()
    print("ALPN: stun.turn selected when offered; served without it")


def check_plain_bytes(ag):
    c = ss.StreamClient(ag.tls, None)
    try:
        c.send(bytes(ss.binding_request()))
        expect(c.wait_closed(5), "plain STUN bytes on the TLS port: the connection stayed open")
    finally:
        c.close()
    print("plain STUN on the TLS port: closed")


def fingerprint_of_file(path):
    with open(path) as f:
        return hashlib.sha256(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()


def served_fingerprint(ag):
    c = ag.client("tls", "fingerprint")
    try:
        c.binding()
        return hashlib.sha256(c.sock.getpeercert(binary_form=True)).hexdigest()
    finally:
        c.close()


def wait_fingerprint(ag, want, what):
    started = time.monotonic()
    while time.monotonic() - started < RELOAD_WITHIN + 1:
        if served_fingerprint(ag) == want:
            took = time.monotonic() - started
            print(f"{what}: new connections get it after {took:.1f} s")
            return
        time.sleep(0.25)
    raise Failed(f"{what}: not served within {RELOAD_WITHIN:.0f} s")


def bad_pair_lines(ag):
    return [line for line in ag.proc.output()[0].splitlines() if BAD_PAIR in line]


def check_renewal(ag, scene):
    live = ag.client("tls", "live")
    peer = ss.peer_socket(scene)
    try:
        expect(live.allocate() == 0, "allocation refused")
        live.permit(peer.getsockname())
        first = fingerprint_of_file(ag.cert)
        expect(served_fingerprint(ag) == first, "the first certificate is not served")

        def relays(text):
            peer.sendto(text, tuple(live.relayed))
            expect(live.next_data() == text, f"the live connection: {text!r} not relayed")
            live.binding()

        # A renewal: both files replaced, as an ACME client does.
        renewed = os.path.join(scene.workdir, "renewed")
        os.mkdir(renewed)
        cert2, key2 = sc.make_certificate(renewed, "agent.test")
        second = fingerprint_of_file(cert2)
        os.replace(cert2, ag.cert)
        os.replace(key2, ag.key)
        wait_fingerprint(ag, second, "renewed certificate")
        relays(b"after the renewal")
        expect(hashlib.sha256(live.sock.getpeercert(binary_form=True)).hexdigest() == first,
               "the live connection's certificate changed")

        # A certificate whose key is not there: the previous pair stays, one line says so.
        bad = os.path.join(scene.workdir, "bad")
        os.mkdir(bad)
        cert3, key3 = sc.make_certificate(bad, "agent.test")
        third = fingerprint_of_file(cert3)
        os.replace(cert3, ag.cert)
        deadline = time.monotonic() + RELOAD_WITHIN + 1
        while not bad_pair_lines(ag) and time.monotonic() < deadline:
            time.sleep(0.25)
        lines = bad_pair_lines(ag)
        expect(len(lines) == 1, f"lines about the bad pair: {lines}")
        expect(lines[0].startswith("turn ERROR: ") and ag.cert in lines[0] and
               ag.key in lines[0], f"the bad pair's line: {lines[0]!r}")
        print(f"bad pair: {lines[0]}")
        expect(served_fingerprint(ag) == second, "a bad pair replaced the served one")
        relays(b"after the bad pair")
        # The next look at unchanged files says nothing more.
        time.sleep(RELOAD_WITHIN)
        expect(len(bad_pair_lines(ag)) == 1, f"the bad pair logged again: {bad_pair_lines(ag)}")
        expect(served_fingerprint(ag) == second, "a bad pair replaced the served one, later")
        # Its key arrives: the pair is taken.
        os.replace(key3, ag.key)
        wait_fingerprint(ag, third, "the pair completed")
        relays(b"after the pair completed")
    finally:
        live.close()
        peer.close()


def check(agent_path, scene):
    ag = ss.Agent(scene, agent_path, tcp=False)
    check_versions(ag)
    check_alpn(ag)
    check_plain_bytes(ag)
    ag.wait_metrics({ss.closed_key("tls", "tls_handshake"): len(OLD) + 1})
    print(f"{len(OLD) + 1} handshakes refused, counted as tls_handshake")
    check_renewal(ag, scene)
    ag.wait_metrics({ss.closed_key("tls", "tls_handshake"): len(OLD) + 1,
                     ss.closed_key("tls", "io_error"): 0})
    expect(ag.stop() == 0, "the agent did not stop with status 0")


def main():
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    return run_in_scene("relay-stream-tls-", lambda scene: check(sys.argv[1], scene))


if __name__ == "__main__":
    sys.exit(main())
