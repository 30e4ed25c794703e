"""What the process tests of the running agent share: failures, a control plane that records
what the agent posts, a TURN client in aioice's codec, and the run of one check in the
real-client scene.
"""

import hashlib
import hmac
import socket
import subprocess
import tempfile
import threading
import time
import urllib.error
import urllib.request
from http.server import BaseHTTPRequestHandler, HTTPServer

from aioice import stun

import scene as sc

# DATA (RFC 5766 §14.4), which aioice's codec does not name.
_DATA = (0x0013, "DATA", stun.pack_bytes, stun.unpack_bytes)
stun.ATTRIBUTES_BY_TYPE.setdefault(0x0013, _DATA)
stun.ATTRIBUTES_BY_NAME.setdefault("DATA", _DATA)

STEP_TIMEOUT = 3.0


class Failed(Exception):
    pass


def expect(cond, text):
    if not cond:
        raise Failed(text)


def http_get(url):
    """(status, body) of a GET; errors with a status are answers too."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def parse_metrics(text):
    """The samples of a Prometheus exposition: 'name{labels}' -> float."""
    samples = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            name, value = line.rsplit(" ", 1)
            samples[name] = float(value)
    return samples


def mint(key_hex, ttl, text):
    """A relay username valid for `ttl` seconds from now (negative: expired) and its password,
    as the control plane issues them."""
    username = f"v1|{int(time.time()) + ttl}|{text}"
    password = hmac.new(bytes.fromhex(key_hex), username.encode(), hashlib.sha256).hexdigest()
    return username, password


def start_fails(scene, agent, args, line, seconds=10):
    """The agent given `args` exits 1 at start-up, within `seconds`, after logging `line`;
    returns what it wrote on standard error."""
    port = sc.free_udp_port("127.0.0.1")
    env = sc.clean_env({"VORN_TURN_HMAC_KEY": "ab" * 32, "VORN_RELAY_TOKEN": "t"})
    proc = scene.spawn("bad-start", [agent, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port),
                                     "-api-base", "http://127.0.0.1:9"] + args, env=env)
    try:
        proc.popen.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        raise Failed(f"the agent with {args} kept running")
    err = proc.output()[1]
    expect(proc.popen.returncode == 1, f"{args}: status {proc.popen.returncode}: {err}")
    expect(line in err, f"{args}: want {line!r} in {err!r}")
    expect("relay-agent: TURN udp/" not in err, f"{args}: the start line was logged: {err}")
    expect("relay-agent: TURN over " not in err, f"{args}: a listener's start line was logged: {err}")
    return err


class ControlPlane:
    """Records every POST (path and body); answers each with a 200 carrying `answer` (JSON, or
    nothing when empty), which may be changed while the agent runs."""

    def __init__(self, answer=b""):
        self.posts = []
        self.answer = answer
        outer = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(h):
                n = int(h.headers.get("Content-Length") or 0)
                body = h.rfile.read(n)
                outer.posts.append((h.path, body.decode(errors="replace")))
                answer = outer.answer
                h.send_response(200)
                if answer:
                    h.send_header("Content-Type", "application/json")
                h.send_header("Content-Length", str(len(answer)))
                h.end_headers()
                h.wfile.write(answer)

            def log_message(h, *a):
                pass

        self.httpd = HTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.base = f"http://127.0.0.1:{self.httpd.server_address[1]}"

    @property
    def paths(self):
        return [path for path, _ in self.posts]

    @property
    def reports(self):
        """The heartbeat bodies, in order."""
        return [body for path, body in self.posts if path.endswith("/heartbeat")]

    @property
    def beats(self):
        return len(self.reports)

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Client:
    """One client 5-tuple on loopback; `password` and `realm` may be wrong on purpose."""

    def __init__(self, port, key_hex, name, expiry=3600, password=None, realm=sc.REALM):
        self.server = ("127.0.0.1", port)
        self.username, minted = mint(key_hex, expiry, name)
        if password is None:
            password = minted
        self.realm = realm
        self.key = hashlib.md5(f"{self.username}:{realm}:{password}".encode()).digest()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.settimeout(STEP_TIMEOUT)
        self.sock.bind(("127.0.0.1", 0))
        self.nonce = None
        self.relayed = None

    def receive(self):
        raw, _ = self.sock.recvfrom(4096)
        return stun.parse_message(raw)

    def request(self, method, attrs):
        if self.nonce is None:
            m = stun.Message(method, stun.Class.REQUEST)
            m.attributes["REQUESTED-TRANSPORT"] = 17 << 24
            self.sock.sendto(bytes(m), self.server)
            self.nonce = self.receive().attributes["NONCE"]
        m = stun.Message(method, stun.Class.REQUEST)
        m.attributes.update(attrs)
        m.attributes["USERNAME"] = self.username
        m.attributes["REALM"] = self.realm
        m.attributes["NONCE"] = self.nonce
        m.add_message_integrity(self.key)
        self.sock.sendto(bytes(m), self.server)
        return self.receive()

    def allocate(self):
        """0 on success, else the error code."""
        res = self.request(stun.Method.ALLOCATE, {"REQUESTED-TRANSPORT": 17 << 24})
        if res.message_class == stun.Class.RESPONSE:
            self.relayed = res.attributes["XOR-RELAYED-ADDRESS"]
            return 0
        return res.attributes["ERROR-CODE"][0]

    def permit(self, peer):
        res = self.request(stun.Method.CREATE_PERMISSION, {"XOR-PEER-ADDRESS": peer})
        expect(res.message_class == stun.Class.RESPONSE, f"permission for {peer}: {res}")

    def send(self, peer, data):
        m = stun.Message(stun.Method.SEND, stun.Class.INDICATION)
        m.attributes["XOR-PEER-ADDRESS"] = peer
        m.attributes["DATA"] = data
        self.sock.sendto(bytes(m), self.server)


def run_in_scene(prefix, check):
    """Runs `check(scene)` in a fresh real-client scene and returns the exit status: 0 passed,
    1 failed (with the output of every child the scene started), 77 skipped (the scene cannot
    be built, or `check` raised sc.Skip)."""
    with tempfile.TemporaryDirectory(prefix=prefix) as workdir:
        scene = sc.Scene(workdir)
        try:
            scene.up()
        except sc.Skip as e:
            print(f"SKIP: {e}")
            return 77
        try:
            check(scene)
            print("PASS")
            return 0
        except sc.Skip as e:
            print(f"SKIP: {e}")
            return 77
        except (Failed, socket.timeout, sc.SceneError, subprocess.SubprocessError) as e:
            print(f"FAIL: {e}")
            for p in scene.procs:
                out, err = p.output()
                print(f"--- {p.name} ---\n{out}{err}")
            return 1
        finally:
            scene.down()
