#!/usr/bin/python3
"""A development control plane for relay-agent: standard library only.

It accepts the agent's heartbeats and unregister calls (checking the X-Vorn-Relay-Token header),
prints them, answers heartbeats with "draining" once switched to, and mints relay credentials for
the development relay key.

The relay token and the relay key come from the environment (VORN_RELAY_TOKEN and
VORN_TURN_HMAC_KEY, as for the agent), never from the command line, so that they do not show in
the process list.

  serve  [--listen 127.0.0.1] [--port 0] [--port-file FILE]
         POST /api/v1/relay/heartbeat   the agent's report; answered {"status":"ok"|"draining"}
         POST /api/v1/relay/unregister  the agent's goodbye; answered {}
         POST /admin/drain              from now on answer heartbeats with "draining"
         POST /admin/undrain            back to "ok" (the agent keeps draining until restarted)
         GET  /admin/credentials?ttl=SECONDS&name=TEXT   a fresh username and password (JSON)
         SIGUSR1 switches draining on, SIGUSR2 off.
  mint   [--ttl SECONDS] [--name TEXT]  prints a username and password as JSON
"""

import argparse
import hashlib
import hmac
import json
import os
import signal
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

HEARTBEAT_PATH = "/api/v1/relay/heartbeat"
UNREGISTER_PATH = "/api/v1/relay/unregister"
MAX_BODY = 64 * 1024


def relay_key():
    text = os.environ.get("VORN_TURN_HMAC_KEY", "").strip()
    if len(text) != 64:
        raise SystemExit("dev-control-plane: VORN_TURN_HMAC_KEY must hold 64 hex characters")
    try:
        return bytes.fromhex(text)
    except ValueError as e:
        raise SystemExit(f"dev-control-plane: bad VORN_TURN_HMAC_KEY: {e}")


def mint(key, ttl, name):
    """A relay username "v1|<expiry>|<name>" and its password: the lowercase hex HMAC-SHA256 of
    the username under the relay key."""
    if "|" in name:
        raise ValueError("the name may not hold '|'")
    username = f"v1|{int(time.time()) + ttl}|{name}"
    password = hmac.new(key, username.encode(), hashlib.sha256).hexdigest()
    return {"username": username, "password": password, "ttl": ttl}


def log(message):
    print(time.strftime("%Y/%m/%d %H:%M:%S ") + "dev-control-plane: " + message, flush=True)


class State:
    def __init__(self, token, key):
        self.token = token
        self.key = key
        self.draining = False
        self.beats = 0
        self.lock = threading.Lock()

    def set_draining(self, on, why):
        with self.lock:
            changed = self.draining != on
            self.draining = on
        if changed:
            log(f"heartbeats are now answered {'draining' if on else 'ok'} ({why})")


class Handler(BaseHTTPRequestHandler):
    server_version = "dev-control-plane"
    sys_version = ""
    protocol_version = "HTTP/1.1"  # keep-alive, as the agent's client expects

    @property
    def state(self):
        return self.server.state

    def log_message(self, fmt, *args):  # the requests are printed below instead
        pass

    def reply(self, status, payload):
        body = json.dumps(payload, separators=(",", ":")).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def token_ok(self):
        given = self.headers.get("X-Vorn-Relay-Token")
        return given is not None and hmac.compare_digest(given.encode(), self.state.token.encode())

    def do_POST(self):
        path = urlsplit(self.path).path
        body = self.read_body()
        if body is None:
            self.reply(413, {"error": "body too large"})
            return
        who = f"{self.client_address[0]}:{self.client_address[1]}"
        if path in (HEARTBEAT_PATH, UNREGISTER_PATH):
            if not self.token_ok():
                log(f"{path} from {who}: refused, wrong or missing X-Vorn-Relay-Token")
                self.reply(401, {"error": "bad relay token"})
                return
            if path == HEARTBEAT_PATH:
                with self.state.lock:
                    self.state.beats += 1
                    n, draining = self.state.beats, self.state.draining
                log(f"heartbeat #{n} from {who}: {body.decode(errors='replace')}")
                self.reply(200, {"status": "draining" if draining else "ok"})
            else:
                log(f"unregister from {who} (body: {len(body)} bytes)")
                self.reply(200, {})
            return
        if path == "/admin/drain":
            self.state.set_draining(True, f"admin request from {who}")
            self.reply(200, {"draining": True})
            return
        if path == "/admin/undrain":
            self.state.set_draining(False, f"admin request from {who}")
            self.reply(200, {"draining": False})
            return
        self.reply(404, {"error": "not found"})

    def do_GET(self):
        url = urlsplit(self.path)
        if url.path == "/admin/credentials":
            query = parse_qs(url.query)
            try:
                ttl = int(query.get("ttl", ["3600"])[0])
                creds = mint(self.state.key, ttl, query.get("name", ["dev"])[0])
            except ValueError as e:
                self.reply(400, {"error": str(e)})
                return
            self.reply(200, creds)
            return
        self.reply(404, {"error": "not found"})


def serve(args):
    token = os.environ.get("VORN_RELAY_TOKEN", "").strip()
    if not token:
        raise SystemExit("dev-control-plane: VORN_RELAY_TOKEN must be set")
    server = ThreadingHTTPServer((args.listen, args.port), Handler)
    server.daemon_threads = True
    server.state = State(token, relay_key())
    signal.signal(signal.SIGUSR1, lambda *_: server.state.set_draining(True, "SIGUSR1"))
    signal.signal(signal.SIGUSR2, lambda *_: server.state.set_draining(False, "SIGUSR2"))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    host, port = server.server_address[:2]
    if args.port_file:
        tmp = args.port_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{port}\n")
        os.replace(tmp, args.port_file)
    log(f"dev control plane on http://{host}:{port} (pid {os.getpid()})")
    try:
        server.serve_forever()
    finally:
        server.server_close()


def main():
    parser = argparse.ArgumentParser(description="relay-agent development control plane")
    sub = parser.add_subparsers(dest="command", required=True)
    s = sub.add_parser("serve", help="run the control plane")
    s.add_argument("--listen", default="127.0.0.1")
    s.add_argument("--port", type=int, default=0, help="0 lets the system pick")
    s.add_argument("--port-file", help="write the chosen port here once listening")
    m = sub.add_parser("mint", help="print relay credentials for the key in VORN_TURN_HMAC_KEY")
    m.add_argument("--ttl", type=int, default=3600)
    m.add_argument("--name", default="dev")
    args = parser.parse_args()
    if args.command == "serve":
        serve(args)
    else:
        print(json.dumps(mint(relay_key(), args.ttl, args.name)))


if __name__ == "__main__":
    main()
