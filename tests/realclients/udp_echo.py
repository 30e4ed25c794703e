"""A UDP echo peer: sends every datagram back to where it came from.

    /usr/bin/python3 udp_echo.py 198.18.0.2:0 [--max-seconds 300]
    /usr/bin/python3 udp_echo.py [2001:db8::2]:0

Prints the bound address as ip:port ([ip]:port for IPv6) on its first line, then echoes until
it is killed or --max-seconds have passed, so that a forgotten peer never outlives its test for
long.
"""

import argparse
import socket
import sys
import time

import scene  # beside this file


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bind", help="ip:port or [ipv6]:port to bind (port 0 for any)")
    ap.add_argument("--max-seconds", type=float, default=300.0)
    args = ap.parse_args()
    ip, port = scene.split_host_port(args.bind)
    s = socket.socket(scene.family_of(ip), socket.SOCK_DGRAM)
    s.bind((ip, port))
    host, bound = s.getsockname()[:2]
    print(scene.host_port(host, bound), flush=True)
    deadline = time.monotonic() + args.max_seconds
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            return 0
        s.settimeout(left)
        try:
            data, addr = s.recvfrom(65535)
        except socket.timeout:
            return 0
        s.sendto(data, addr)


if __name__ == "__main__":
    sys.exit(main())
