"""A TURN client session driven by python3-aioice, a client that nobody here wrote.

Run by the harness inside the scene's namespace (or by hand against any TURN server):

    /usr/bin/python3 aioice_client.py --server 127.0.0.1:3478 --peer 198.18.0.2:40000 \
        --public-ip 198.18.0.1 [--expect-refresh-lifetime 300]
    /usr/bin/python3 aioice_client.py --server [::1]:3478 --peer [2001:db8::2]:40000 \
        --public-ip 2001:db8::1
    /usr/bin/python3 aioice_client.py --server 127.0.0.1:5349 --transport tls --ca cert.pem ...

With --transport tcp or tls the client reaches the server over a TCP connection (TLS checked
against --ca, with ALPN "stun.turn" offered); the relayed address is UDP all the same.

The credentials come from the environment (RELAY_TEST_USERNAME, RELAY_TEST_PASSWORD), so
they never show in a process list. The session:

1. allocates (aioice answers the 401 challenge itself) and checks the relayed address;
2. sends datagrams of several sizes to a UDP echo peer through the relay (aioice binds a
   channel, so they travel as ChannelData) and checks each echo byte for byte and its source;
3. installs a permission for the peer's IP with CreatePermission, then talks with a second
   peer socket on another port of that IP (its own channel), both directions checked;
   With --wait-for PATH the session pauses after step 2 until PATH exists (the harness drains
   the relay meanwhile) and then echoes the same datagrams again before going on, so every
   step from here runs on an allocation made before the pause;
4. refreshes the allocation with LIFETIME 300 and checks the answer;
5. closes the allocation (Refresh with lifetime 0) and checks that the relayed port stops
   taking datagrams.

Prints one line per step; exits 0 when every step passed, 1 otherwise.
"""

import argparse
import asyncio
import contextlib
import ipaddress
import logging
import os
import secrets
import socket
import ssl
import sys
import time

from aioice import stun, turn

STEP_TIMEOUT = 5.0


class Inbox(asyncio.DatagramProtocol):
    """The application side of the TURN transport: keeps what the relay delivers."""

    def __init__(self):
        self.queue = asyncio.Queue()
        self.lost = asyncio.get_event_loop().create_future()

    def datagram_received(self, data, addr):
        self.queue.put_nowait((bytes(data), (addr[0], addr[1])))

    def connection_lost(self, exc):
        if not self.lost.done():
            self.lost.set_result(exc)


class Failure(Exception):
    pass


def check(cond, text):
    if not cond:
        raise Failure(text)


def addr_text(a):
    return f"[{a[0]}]:{a[1]}" if ":" in a[0] else f"{a[0]}:{a[1]}"


def split_addr(text):
    """("ip", port) from "ip:port" or "[ipv6]:port"."""
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


def same_addr(a, b):
    """Whether two (ip, port, ...) tuples name one transport address, however the IPs are
    written."""
    return ipaddress.ip_address(a[0]) == ipaddress.ip_address(b[0]) and a[1] == b[1]


def udp_socket(ip):
    return socket.socket(socket.AF_INET6 if ":" in ip else socket.AF_INET, socket.SOCK_DGRAM)


def turn_protocol(transport):
    """The TurnClientUdpProtocol behind a TurnTransport, for the requests that the transport
    itself does not offer (CreatePermission, an explicit Refresh)."""
    for v in vars(transport).values():
        if isinstance(v, turn.TurnClientMixin):
            return v
    raise Failure("aioice's TurnTransport holds no TURN client protocol")


async def receive(inbox, what):
    try:
        return await asyncio.wait_for(inbox.queue.get(), STEP_TIMEOUT)
    except asyncio.TimeoutError:
        raise Failure(f"{what}: nothing arrived within {STEP_TIMEOUT:.0f} s")


def peers_netns(args):
    """The block runs where the peers live: the --peer-netns namespace, or here."""
    if args.peer_netns:
        import scene  # beside this file
        return scene.in_netns(args.peer_netns)
    return contextlib.nullcontext()


async def session(args):
    loop = asyncio.get_running_loop()
    server = split_addr(args.server)
    peer = split_addr(args.peer)
    username = os.environ["RELAY_TEST_USERNAME"]
    password = os.environ["RELAY_TEST_PASSWORD"]

    tls = False
    if args.transport == "tls":
        tls = ssl.create_default_context(cafile=args.ca)
        tls.set_alpn_protocols(["stun.turn"])
    t0 = time.monotonic()
    transport, inbox = await asyncio.wait_for(
        turn.create_turn_endpoint(Inbox, server, username, password, lifetime=600, ssl=tls,
                                  transport="udp" if args.transport == "udp" else "tcp"),
        STEP_TIMEOUT * 3)
    relayed = tuple(transport.get_extra_info("sockname"))[:2]
    print(f"allocate: relayed address {addr_text(relayed)} "
          f"({(time.monotonic() - t0) * 1000:.1f} ms)")
    check(ipaddress.ip_address(relayed[0]) == ipaddress.ip_address(args.public_ip),
          f"allocate: relayed address {addr_text(relayed)} does not carry the public IP "
          f"{args.public_ip}")
    proto = turn_protocol(transport)

    # Channel path, both ways: sizes that need ChannelData padding and ones that do not.
    sizes = [1, 2, 3, 4, 5, 97, 512, 1000, 1199, 1200] * 3

    async def echoes():
        for i, size in enumerate(sizes):
            payload = secrets.token_bytes(size)
            transport.sendto(payload, peer)
            data, src = await receive(inbox, f"echo {i} ({size} bytes) from {addr_text(peer)}")
            check(same_addr(src, peer),
                  f"echo {i}: came from {addr_text(src)}, not {addr_text(peer)}")
            check(data == payload,
                  f"echo {i}: {size} bytes sent, {len(data)} bytes back, "
                  f"{'same length but different bytes' if len(data) == size else ''}")
        print(f"channel data: {len(sizes)} datagrams echoed intact by {addr_text(peer)}",
              flush=True)

    await echoes()
    if args.wait_for:
        print(f"waiting for {args.wait_for}", flush=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(args.wait_for):
            check(time.monotonic() < deadline, f"{args.wait_for} did not appear within 60 s")
            await asyncio.sleep(0.05)
        print("resumed", flush=True)
        await echoes()

    # Permission path: a peer on another port of the same IP, reaching the client unasked.
    response, _ = await asyncio.wait_for(proto.request_with_retry(stun.Message(
        stun.Method.CREATE_PERMISSION, stun.Class.REQUEST,
        attributes={"XOR-PEER-ADDRESS": (peer[0], 9)})), STEP_TIMEOUT * 3)
    check(response.message_class == stun.Class.RESPONSE,
          f"create permission: answered {response.message_class!r}")
    print(f"create permission: {peer[0]} allowed")
    with peers_netns(args):
        other = udp_socket(peer[0])
        other.bind((peer[0], 0))
    with other:
        other.setblocking(False)
        other_addr = other.getsockname()[:2]
        for i, size in enumerate([3, 64, 1100]):
            # The client speaks first (aioice binds a second channel for the new peer port),
            # then the peer answers on its own.
            payload = secrets.token_bytes(size)
            transport.sendto(payload, other_addr)
            got, via = await asyncio.wait_for(loop.sock_recvfrom(other, 2048), STEP_TIMEOUT)
            check(same_addr(via, relayed), f"datagram {i}: came from {addr_text(via)}, not the "
                                           f"relayed address {addr_text(relayed)}")
            check(got == payload, f"datagram {i}: {size} bytes sent, {len(got)} different "
                                  f"bytes reached the peer")
            reply = secrets.token_bytes(size + 1)
            await loop.sock_sendto(other, reply, relayed)
            data, src = await receive(inbox, f"answer {i} from {addr_text(other_addr)}")
            check(same_addr(src, other_addr), f"answer {i}: reported from {addr_text(src)}, "
                                              f"not {addr_text(other_addr)}")
            check(data == reply, f"answer {i}: {len(reply)} bytes sent by the peer, "
                                 f"{len(data)} different bytes delivered")
    print(f"second peer port: 3 datagrams each way intact with {addr_text(other_addr)}")

    response, _ = await asyncio.wait_for(proto.request_with_retry(stun.Message(
        stun.Method.REFRESH, stun.Class.REQUEST, attributes={"LIFETIME": 300})),
        STEP_TIMEOUT * 3)
    check(response.message_class == stun.Class.RESPONSE,
          f"refresh: answered {response.message_class!r}")
    lifetime = response.attributes.get("LIFETIME")
    check(lifetime is not None and lifetime > 0, f"refresh: granted lifetime {lifetime}")
    if args.expect_refresh_lifetime is not None:
        check(lifetime == args.expect_refresh_lifetime,
              f"refresh: granted {lifetime} s, expected {args.expect_refresh_lifetime} s")
    print(f"refresh: granted {lifetime} s")

    transport.close()
    try:
        await asyncio.wait_for(inbox.lost, STEP_TIMEOUT * 3)
    except asyncio.TimeoutError:
        raise Failure("close: aioice did not finish deleting the allocation")
    print("close: allocation deleted")

    if args.check_released:
        # A released relayed port is closed at once: a datagram to it draws an ICMP port
        # unreachable, which a connected UDP socket reports as a refused connection.
        with peers_netns(args):
            probe = udp_socket(peer[0])
            probe.bind((peer[0], 0))
        with probe:
            probe.connect(tuple(relayed))
            probe.settimeout(STEP_TIMEOUT)
            refused = False
            for _ in range(3):
                try:
                    probe.send(b"after close")
                    probe.recv(2048)
                except ConnectionRefusedError:
                    refused = True
                    break
                except socket.timeout:
                    break
            check(refused, f"close: relayed port {addr_text(relayed)} still takes datagrams")
        print(f"close: relayed port {addr_text(relayed)} released")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--server", required=True, help="TURN server, ip:port or [ipv6]:port")
    ap.add_argument("--peer", required=True, help="UDP echo peer, ip:port or [ipv6]:port")
    ap.add_argument("--public-ip", required=True, help="IP the relayed address must carry")
    ap.add_argument("--expect-refresh-lifetime", type=int, default=None,
                    help="the lifetime a Refresh with LIFETIME 300 must be granted")
    ap.add_argument("--check-released", action="store_true",
                    help="check that the relayed port is closed after the allocation ends")
    ap.add_argument("--peer-netns", default=None,
                    help="network namespace in which to open the client's second peer socket")
    ap.add_argument("--wait-for", default=None,
                    help="pause after the first echoes until this file exists, then go on")
    ap.add_argument("--transport", choices=["udp", "tcp", "tls"], default="udp",
                    help="how the client reaches the server")
    ap.add_argument("--ca", default=None, help="the certificate a TLS server must present")
    ap.add_argument("--debug", action="store_true", help="show aioice's own log")
    args = ap.parse_args()
    if args.debug:
        logging.basicConfig(level=logging.DEBUG)
    try:
        asyncio.run(asyncio.wait_for(session(args), 120))
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    except (asyncio.TimeoutError, stun.TransactionError, ConnectionError, OSError) as e:
        print(f"FAIL: {type(e).__name__}: {e}")
        return 1
    print("PASS: aioice session complete")
    return 0


if __name__ == "__main__":
    sys.exit(main())
