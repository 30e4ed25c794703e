"""The network scene in which real TURN clients meet the relay.

Two network namespaces of its own, created for one run and deleted afterwards:

    relay namespace  lo   127.0.0.1   the relay's TURN socket (the clients reach it here)
                     rc0  198.18.0.1  the relay's public IP: relayed sockets are reached on it
    peer namespace   rc1  198.18.0.2  UDP echo peers and other peers

With `ipv6`, the veth pair also carries IPv6 documentation addresses (2001:db8::/32, set aside
for examples and owned by no one outside these namespaces), for a relay whose public IP is
IPv6:

    relay namespace  lo   ::1          the TURN socket, for clients that reach it over IPv6
                     rc0  2001:db8::1  the relay's IPv6 public IP
    peer namespace   rc1  2001:db8::2  IPv6 peers

With `multihome`, rc0 holds two more IPv4 addresses beside its first, so the relay host has
several on one link:

    relay namespace  rc0  198.18.0.5  the relay's public IP (relayed sockets send from it)
                     rc0  198.18.0.6  where clients in the peer namespace reach the TURN port

The route back to a client on 198.18.0.2 picks 198.18.0.1, the link's first address, as its
source, so an answer left to the route would come from an address the client never sent to.

rc0 and rc1 are the two ends of one veth pair. The relay refuses loopback peers, and holds
datagrams to its own addresses to its relayed ports, so peers sit on 198.18.0.2 in a namespace
of their own, a host apart as the relay sees it, on an address that no one outside these
namespaces owns (198.18.0.0/15 is set aside for such test networks). Peers start there through
spawn(..., peers=True); sockets the test opens itself for peers go there inside in_peers().

The process that builds the scene enters the namespace itself, so that the readiness checks
and every child it starts live there too. Teardown kills only the children it started, by
PID, leaves the namespace and deletes it.
"""

import contextlib
import ctypes
import os
import secrets
import signal
import socket
import struct
import subprocess
import time

PUBLIC_IP = "198.18.0.1"
PEER_IP = "198.18.0.2"
PUBLIC_IP6 = "2001:db8::1"
PEER_IP6 = "2001:db8::2"
MULTIHOME_PUBLIC_IP = "198.18.0.5"
MULTIHOME_TURN_IP = "198.18.0.6"
REALM = "vorn.relay"

CLONE_NEWNET = 0x40000000


class Skip(Exception):
    """The scene cannot be built on this host (not root, or no network namespaces)."""


class SceneError(Exception):
    pass


def _setns(fd):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.setns(fd, CLONE_NEWNET) != 0:
        err = ctypes.get_errno()
        raise OSError(err, "setns: " + os.strerror(err))


@contextlib.contextmanager
def in_netns(name):
    """Runs the block in the network namespace `name`; sockets opened there stay there."""
    home = os.open("/proc/self/ns/net", os.O_RDONLY)
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        _setns(fd)
        yield
    finally:
        _setns(home)
        os.close(fd)
        os.close(home)


class Proc:
    """A child process of the scene with its output in two files."""

    def __init__(self, name, argv, workdir, env=None, stdin=None, preexec_fn=None):
        self.name = name
        self.out_path = os.path.join(workdir, name + ".out")
        self.err_path = os.path.join(workdir, name + ".err")
        self._out = open(self.out_path, "wb")
        self._err = open(self.err_path, "wb")
        def as_a_shell_would():
            # SIGPIPE at its default, as a shell leaves it: a harness that ignored it would hide
            # a write that ends the process.
            signal.signal(signal.SIGPIPE, signal.SIG_DFL)
            if preexec_fn is not None:
                preexec_fn()

        self.popen = subprocess.Popen(argv, stdout=self._out, stderr=self._err,
                                      stdin=stdin if stdin is not None else subprocess.DEVNULL,
                                      env=env, start_new_session=True,
                                      preexec_fn=as_a_shell_would)
        self.pid = self.popen.pid

    def alive(self):
        return self.popen.poll() is None

    def stop(self, grace=3.0):
        """Ends this child (SIGTERM, then SIGKILL after `grace` seconds). Only its own PID."""
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            try:
                self.popen.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                try:
                    os.kill(self.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                self.popen.wait(timeout=grace)
        self._out.close()
        self._err.close()
        return self.popen.returncode

    def output(self):
        with open(self.out_path, "rb") as f:
            out = f.read().decode(errors="replace")
        with open(self.err_path, "rb") as f:
            err = f.read().decode(errors="replace")
        return out, err

    def tail(self, lines=40):
        out, err = self.output()
        def cut(text):
            return "\n".join(text.splitlines()[-lines:])
        return f"--- {self.name} stdout ---\n{cut(out)}\n--- {self.name} stderr ---\n{cut(err)}"


def _run(argv):
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise SceneError(f"{' '.join(argv)}: {r.stderr.strip() or r.returncode}")
    return r.stdout


def split_host_port(text):
    """("ip", port) from "ip:port" or "[ipv6]:port"."""
    host, port = text.rsplit(":", 1)
    return host.strip("[]"), int(port)


def host_port(host, port):
    """ip:port, with an IPv6 address in brackets."""
    return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


def family_of(ip):
    return socket.AF_INET6 if ":" in ip else socket.AF_INET


def _wait_usable(ip_cmd, dev, address, seconds=5.0):
    """Waits until `address` on `dev` is no longer tentative, for at most `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        lines = [line for line in _run(ip_cmd + ["-6", "addr", "show", "dev", dev]).splitlines()
                 if f" {address}/" in line]
        if lines and not any("tentative" in line or "dadfailed" in line for line in lines):
            return
        if time.monotonic() > deadline:
            raise SceneError(f"{address} on {dev} is not usable after {seconds:.0f} s: {lines}")
        time.sleep(0.05)


class Scene:
    def __init__(self, workdir, ipv6=False, multihome=False):
        self.workdir = workdir
        self.ipv6 = ipv6
        self.multihome = multihome
        self.name = f"relayrc-{os.getpid()}"
        self.peers_name = self.name + "-p"
        self.procs = []
        self._home_fd = None
        self._created = False

    def up(self):
        if os.geteuid() != 0:
            raise Skip("needs root to create a network namespace")
        try:
            r = subprocess.run(["ip", "netns", "add", self.name], capture_output=True, text=True,
                               timeout=30)
        except FileNotFoundError:
            raise Skip("the ip command (iproute2) is not installed")
        if r.returncode != 0:
            raise Skip(f"ip netns add failed: {r.stderr.strip()}")
        self._created = True
        _run(["ip", "netns", "add", self.peers_name])
        ns = ["ip", "-n", self.name]
        pns = ["ip", "-n", self.peers_name]
        _run(ns + ["link", "set", "lo", "up"])
        _run(pns + ["link", "set", "lo", "up"])
        _run(ns + ["link", "add", "rc0", "type", "veth", "peer", "name", "rc1"])
        _run(ns + ["link", "set", "rc1", "netns", self.peers_name])
        _run(ns + ["addr", "add", PUBLIC_IP + "/15", "dev", "rc0"])
        _run(pns + ["addr", "add", PEER_IP + "/15", "dev", "rc1"])
        if self.multihome:
            # Added after PUBLIC_IP, so they are secondary and no route picks them as a source.
            for ip in (MULTIHOME_PUBLIC_IP, MULTIHOME_TURN_IP):
                _run(ns + ["addr", "add", ip + "/15", "dev", "rc0"])
        if self.ipv6:
            # No duplicate address detection: the link has two ends and both are ours, and a
            # tentative address cannot be bound.
            _run(ns + ["addr", "add", PUBLIC_IP6 + "/64", "dev", "rc0", "nodad"])
            _run(pns + ["addr", "add", PEER_IP6 + "/64", "dev", "rc1", "nodad"])
        _run(ns + ["link", "set", "rc0", "up"])
        _run(pns + ["link", "set", "rc1", "up"])
        if self.ipv6:
            _wait_usable(ns, "rc0", PUBLIC_IP6)
            _wait_usable(pns, "rc1", PEER_IP6)
        self._home_fd = os.open("/proc/self/ns/net", os.O_RDONLY)
        fd = os.open(f"/run/netns/{self.name}", os.O_RDONLY)
        try:
            _setns(fd)
        finally:
            os.close(fd)

    def down(self):
        for p in reversed(self.procs):
            try:
                p.stop()
            except Exception as e:  # teardown goes on whatever one child did
                print(f"teardown: {p.name}: {e}")
        self.procs = []
        if self._home_fd is not None:
            _setns(self._home_fd)
            os.close(self._home_fd)
            self._home_fd = None
        if self._created:
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True, timeout=30)
            subprocess.run(["ip", "netns", "del", self.peers_name], capture_output=True,
                           timeout=30)
            self._created = False

    def spawn(self, name, argv, env=None, peers=False):
        """Starts a child in the relay's namespace, or with `peers` in the peers' one."""
        path = f"/run/netns/{self.peers_name}"
        pre = (lambda: _setns(os.open(path, os.O_RDONLY))) if peers else None
        p = Proc(name, argv, self.workdir, env=env, preexec_fn=pre)
        self.procs.append(p)
        return p

    def in_peers(self):
        """Runs the block in the peers' namespace; sockets opened there stay there."""
        return in_netns(self.peers_name)


def clean_env(extra=None):
    """The environment for children: no proxy settings (all traffic here is local), no VORN_*
    settings from the caller, plus `extra`."""
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and not k.startswith("VORN_")}
    env.update(extra or {})
    return env


def free_udp_port(ip, pair=False):
    """A UDP port that is free on `ip` now (and, with `pair`, the next port too). The scene's
    namespace is new, so nothing else takes it before the caller's child binds it."""
    family = family_of(ip)
    for _ in range(200):
        with socket.socket(family, socket.SOCK_DGRAM) as s:
            s.bind((ip, 0))
            port = s.getsockname()[1]
        if not pair:
            return port
        if port % 2 or port >= 65535:
            continue
        try:
            with socket.socket(family, socket.SOCK_DGRAM) as a, \
                    socket.socket(family, socket.SOCK_DGRAM) as b:
                a.bind((ip, port))
                b.bind((ip, port + 1))
            return port
        except OSError:
            continue
    raise SceneError(f"no free UDP port on {ip}")


def stun_binding(addr, timeout):
    """Sends one Binding request to `addr` and waits up to `timeout` seconds for a response
    with the same transaction ID. True when one came."""
    tid = secrets.token_bytes(12)
    req = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + tid
    with socket.socket(family_of(addr[0]), socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(req, addr)
            while True:
                data, _ = s.recvfrom(2048)
                if len(data) >= 20 and data[8:20] == tid:
                    return True
        except (socket.timeout, ConnectionRefusedError):
            return False


def free_tcp_port(ip):
    """A TCP port that is free on `ip` now (the scene's namespace is new, as for UDP)."""
    with socket.socket(family_of(ip), socket.SOCK_STREAM) as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


def make_certificate(workdir, name="relay.test"):
    """A self-signed ECDSA certificate for `name` and 127.0.0.1, with its key, written to
    `workdir`. Returns (cert path, key path)."""
    cert = os.path.join(workdir, f"{name}.crt")
    key = os.path.join(workdir, f"{name}.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec",
                    "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                    "-subj", f"/CN={name}",
                    "-addext", f"subjectAltName=DNS:{name},IP:127.0.0.1,IP:::1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    os.chmod(key, 0o600)
    return cert, key


def wait_tcp_ready(addr, proc, seconds=15.0):
    """Waits until a TCP connection to `addr` is taken, for at most `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not proc.alive():
            raise SceneError(f"{proc.name} exited with {proc.popen.returncode} before it served")
        try:
            with socket.create_connection(addr, timeout=0.2):
                return
        except OSError:
            time.sleep(0.05)
    raise SceneError(f"{proc.name} did not take a TCP connection on {host_port(*addr)} "
                     f"within {seconds:.0f} s")


def wait_stun_ready(addr, proc, seconds=15.0):
    """Waits until a Binding request to `addr` is answered, for at most `seconds`."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not proc.alive():
            raise SceneError(f"{proc.name} exited with {proc.popen.returncode} before it served")
        if stun_binding(addr, 0.2):
            return
    raise SceneError(f"{proc.name} did not answer a Binding request on {host_port(*addr)} "
                     f"within {seconds:.0f} s")


def wait_for_text(proc, text, seconds):
    """Waits until `text` appears in the child's standard error or output, for at most
    `seconds`. True when it did."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        out, err = proc.output()
        if text in err or text in out:
            return True
        time.sleep(0.05)
    return False
