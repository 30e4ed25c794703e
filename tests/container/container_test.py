"""The container image, run in a real container runtime (podman with runc) as an operator would.

    /usr/bin/python3 container_test.py --source DIR --work DIR

Finds a current package (dist/relay-agent_*.deb, else one this test built before in --work, newer
than every source file that goes into it), else builds one with packaging/build-deb.sh into
--work; reuses the image localhost/relay-agent:<version> when it was built from that package by
build-image.sh as it is now (its labels relay-agent.deb-sha256 and relay-agent.build-sha256),
else builds it with packaging/container/build-image.sh.
Then checks, in this order:
  - the image: runs as relay-agent (10001), the agent is the entry point, relay-probe is there,
    no documentation but copyright notices, no manual pages;
  - one container, in a network namespace of the test's own (the real-client scene; the
    container shares it with --network host), run with the shipped seccomp profile, its
    secrets read from files in a mounted directory: the start line, no io_uring fallback line
    (io_uring in use), a STUN Binding answered from outside the container, /healthz and
    /readyz on -metrics-listen, an aioice allocation relaying to an echo peer in the peer
    namespace, and `podman stop` (SIGTERM): exit 0 after the unregister call reached the test's
    control plane;
  - one container with podman's default seccomp profile: the agent says io_uring is not
    available and falls back, which is what the shipped profile is for.

Exit status: 0 passed, 1 failed, 77 skipped (not root, podman, runc or mmdebstrap missing, no
network namespaces, or podman cannot start a container on this machine).
"""

import argparse
import json
import os
import secrets
import shutil
import subprocess
import sys
import tarfile
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
REALCLIENTS = os.path.join(HERE, "..", "realclients")
sys.path.insert(0, REALCLIENTS)
import scene as sc  # noqa: E402
from agent_support import ControlPlane, Failed, expect, mint  # noqa: E402

PYTHON = "/usr/bin/python3"
SKIP = 77
UID = 10001
SECRETS_IN_CONTAINER = "/run/relay-agent"
NO_IO_URING = "relay-agent: io_uring is not available ("
UNREGISTER = "/api/v1/relay/unregister"
HEARTBEAT = "/api/v1/relay/heartbeat"
# What goes into the package: a package older than any of these is not current.
PACKAGE_SOURCES = ["CMakeLists.txt", "cmake", "cmd", "internal", "turn", "tools",
                   "packaging/debian", "packaging/man", "packaging/build-deb.sh",
                   "packaging/relay-agent.env", "packaging/relay-agent.service.in"]


class Skipped(Exception):
    pass


def run(argv, timeout=120, **kw):
    return subprocess.run(argv, capture_output=True, text=True, timeout=timeout, **kw)


def podman_env(source):
    env = dict(os.environ)
    env["CONTAINERS_CONF"] = os.path.join(source, "packaging", "container", "containers.conf")
    return env


def newest_source(source):
    newest = 0.0
    for top in PACKAGE_SOURCES:
        path = os.path.join(source, top)
        if os.path.isfile(path):
            newest = max(newest, os.path.getmtime(path))
            continue
        for d, dirs, files in os.walk(path):
            dirs[:] = [x for x in dirs if x != "__pycache__"]
            for f in files:
                newest = max(newest, os.path.getmtime(os.path.join(d, f)))
    return newest


def version_of(source):
    with open(os.path.join(source, "CMakeLists.txt")) as f:
        for line in f:
            if line.startswith("project(relay_agent VERSION "):
                return line.split()[2].rstrip(")")
    raise Failed("no project(relay_agent VERSION ...) in CMakeLists.txt")


def current_deb(source, work):
    """A package built from the tree as it is now: dist/'s, or this test's own from before, when
    newer than every source file; else one built now into `work`."""
    version = version_of(source)
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    name = f"relay-agent_{version}_{arch}.deb"
    newest = newest_source(source)
    for cand in (os.path.join(source, "dist", name), os.path.join(work, name)):
        if os.path.isfile(cand) and os.path.getmtime(cand) > newest:
            print(f"package: reusing {cand}", flush=True)
            return cand
    print("package: none current, building one with packaging/build-deb.sh", flush=True)
    t0 = time.monotonic()
    r = run([os.path.join(source, "packaging", "build-deb.sh"), work], timeout=1800)
    if r.returncode != 0:
        raise Failed(f"packaging/build-deb.sh exited {r.returncode}:\n{r.stderr[-3000:]}")
    print(f"package: built in {time.monotonic() - t0:.0f} s", flush=True)
    return r.stdout.strip().splitlines()[-1]


def image_for(source, deb):
    """The image built from `deb` by build-image.sh as it is now: the one in local storage when
    its labels say so, else a new build."""
    env = podman_env(source)
    version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
    image = f"localhost/relay-agent:{version}"
    builder = os.path.join(source, "packaging", "container", "build-image.sh")
    want = " ".join(run(["sha256sum", path]).stdout.split()[0] for path in (deb, builder))
    r = run(["podman", "image", "inspect", "--format", '{{index .Labels "relay-agent.deb-sha256"}} '
             '{{index .Labels "relay-agent.build-sha256"}}', image], env=env)
    if r.returncode == 0 and r.stdout.strip() == want:
        print(f"image: reusing {image} (built from this package)", flush=True)
    else:
        t0 = time.monotonic()
        r = run([builder, deb], timeout=1800, env=env)
        if r.returncode != 0:
            raise Failed(f"build-image.sh exited {r.returncode}:\n{r.stderr[-3000:]}")
        print(f"image: built {image} in {time.monotonic() - t0:.0f} s", flush=True)
    size = run(["podman", "image", "inspect", "--format", "{{.Size}}", image], env=env)
    print(f"image: {image}, {int(size.stdout.strip()) / 1e6:.1f} MB", flush=True)
    return image


def check_image(source, image):
    env = podman_env(source)
    info = json.loads(run(["podman", "image", "inspect", image], env=env).stdout)[0]
    config = info["Config"]
    expect(config.get("User") == f"{UID}:{UID}", f"image user {config.get('User')!r}")
    expect(config.get("Entrypoint") == ["/usr/bin/relay-agent"],
           f"image entry point {config.get('Entrypoint')!r}")
    # relay-probe comes with it; its usage text goes to standard error with status 0 or 2.
    r = run(["podman", "run", "--rm", "--network", "none", "--entrypoint",
             "/usr/bin/relay-probe", image, "-h"], env=env)
    cannot_start(r.returncode, r.stderr)
    expect("relay-probe" in r.stdout + r.stderr, f"relay-probe -h in the image: {r}")
    # What is in the root file system: a created container's export, never started.
    name = f"relay-ct-files-{os.getpid()}"
    run(["podman", "create", "--name", name, image], env=env)
    try:
        with subprocess.Popen(["podman", "export", name], stdout=subprocess.PIPE,
                              env=env) as p:
            with tarfile.open(fileobj=p.stdout, mode="r|") as tar:
                names = [m.name.removeprefix("./") for m in tar if m.isfile() or m.issym()]
    finally:
        run(["podman", "rm", "-f", name], env=env)
    docs = [n for n in names if n.startswith("usr/share/doc/") and not n.endswith("/copyright")]
    expect(not docs, f"documentation in the image: {docs[:5]}")
    man = [n for n in names if n.startswith(("usr/share/man/", "usr/share/info/"))]
    expect(not man, f"manual or info pages in the image: {man[:5]}")
    expect("usr/bin/relay-agent" in names and "usr/bin/relay-probe" in names,
           "the programs in the image")
    print("ok    image: user 10001, entry point relay-agent, relay-probe, no documentation",
          flush=True)


# Straight to the agent: a proxy from the caller's environment has no business with loopback.
_OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def cannot_start(status, err):
    """Raises Skipped when podman's status and standard error say that the runtime could not
    start a container at all on this machine (status 125, an OCI runtime or cgroup error)."""
    if status == 125 and ("OCI runtime" in err or "cgroup" in err):
        raise Skipped(f"podman cannot start a container here: {err.strip()[-400:]}")


def http_get(url):
    try:
        with _OPENER.open(url, timeout=3) as r:
            return r.status, r.read().decode().strip()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode().strip()


def http_until(url, want, seconds=10):
    """GETs `url` until it answers `want` (status, body), for at most `seconds`; the last
    answer."""
    deadline = time.monotonic() + seconds
    while True:
        got = http_get(url)
        if got == want or time.monotonic() > deadline:
            return got
        time.sleep(0.2)


def check_container(source, image, scene, seccomp):
    """One container of the image in `scene`; `seccomp` is the shipped profile's path, or None
    for podman's default. Returns the container's log."""
    env = podman_env(source)
    key = secrets.token_hex(32)
    cp = ControlPlane()
    name = f"relay-ct-{os.getpid()}-{'shipped' if seccomp else 'default'}"
    port = sc.free_udp_port("127.0.0.1")
    # Nothing listens in the scene's new namespace, so a port free for UDP is free for TCP too.
    metrics = sc.free_udp_port("127.0.0.1")
    secret_dir = os.path.join(scene.workdir, f"secrets-{name}")
    os.mkdir(secret_dir, 0o700)
    for fname, value in (("token", "container-token"), ("turn-hmac-key", key)):
        path = os.path.join(secret_dir, fname)
        with open(path, "w") as f:
            f.write(value + "\n")
        os.chmod(path, 0o600)
        os.chown(path, UID, UID)
    os.chown(secret_dir, UID, UID)
    # As the README and the Kubernetes example run it: no capabilities, a read-only root.
    argv = ["podman", "run", "--rm", "--name", name, "--network", "host", "--cap-drop", "all",
            "--read-only", "-v", f"{secret_dir}:{SECRETS_IN_CONTAINER}:ro"]
    if seccomp:
        argv += ["--security-opt", f"seccomp={seccomp}"]
    argv += [image, "-public-ip", sc.PUBLIC_IP, "-udp-port", str(port), "-api-base", cp.base,
             "-heartbeat-sec", "1", "-metrics-listen", f"127.0.0.1:{metrics}",
             "-token-file", f"{SECRETS_IN_CONTAINER}/token",
             "-turn-hmac-key-file", f"{SECRETS_IN_CONTAINER}/turn-hmac-key"]
    proc = scene.spawn(name, argv, env=env)
    try:
        start_line = f"relay-agent: TURN udp/0.0.0.0:{port} relay={sc.PUBLIC_IP} realm={sc.REALM}"
        if not sc.wait_for_text(proc, start_line, 60):
            cannot_start(proc.popen.poll(), proc.output()[1])
            raise Failed(f"no start line {start_line!r} within 60 s")
        sc.wait_stun_ready(("127.0.0.1", port), proc)
        log = proc.output()[1]
        if not seccomp:
            expect(NO_IO_URING in log, "with podman's default seccomp profile the agent did not "
                   f"say {NO_IO_URING!r}")
            print("ok    default seccomp profile: " +
                  next(l for l in log.splitlines() if NO_IO_URING in l), flush=True)
            return log
        expect(NO_IO_URING not in log, f"io_uring is not in use with the shipped profile: {log}")
        print("ok    start line, STUN Binding answered from outside the container, "
              "io_uring in use (no fallback line)", flush=True)
        # The loop publishes once a second, and ready needs an answered heartbeat first.
        for path, want in (("/healthz", (200, "ok")), ("/readyz", (200, "ready"))):
            got = http_until(f"http://127.0.0.1:{metrics}{path}", want)
            expect(got == want, f"{path} answered {got}")
        print("ok    /healthz 200 ok, /readyz 200 ready", flush=True)
        # An allocation through the container, to an echo peer in the peer namespace.
        echo = scene.spawn("echo", [PYTHON, os.path.join(REALCLIENTS, "udp_echo.py"),
                                    sc.host_port(sc.PEER_IP, 0), "--max-seconds", "120"],
                           peers=True)
        deadline = time.monotonic() + 10
        while not echo.output()[0].strip() and time.monotonic() < deadline:
            time.sleep(0.02)
        expect(echo.output()[0].strip() != "", "the echo peer did not start")
        peer = sc.split_host_port(echo.output()[0].splitlines()[0])
        username, password = mint(key, 3600, "container")
        client = scene.spawn("aioice", [PYTHON, os.path.join(REALCLIENTS, "aioice_client.py"),
                                        "--server", sc.host_port("127.0.0.1", port),
                                        "--peer", sc.host_port(*peer),
                                        "--public-ip", sc.PUBLIC_IP,
                                        "--peer-netns", scene.peers_name,
                                        "--expect-refresh-lifetime", "300",
                                        "--check-released"],
                             env=sc.clean_env({"RELAY_TEST_USERNAME": username,
                                               "RELAY_TEST_PASSWORD": password}))
        try:
            client.popen.wait(timeout=120)
        except subprocess.TimeoutExpired:
            raise Failed("the aioice session did not finish within 120 s")
        out, err = client.output()
        print(out.rstrip(), flush=True)
        expect(client.popen.returncode == 0,
               f"the aioice session failed ({client.popen.returncode}): {err[-2000:]}")
        print("ok    aioice allocation relayed through the container", flush=True)
        expect(HEARTBEAT in cp.paths, f"no heartbeat reached the control plane: {cp.paths}")
        # SIGTERM through the runtime: the agent drains, unregisters and exits 0.
        r = run(["podman", "stop", "-t", "20", name], env=env, timeout=60)
        expect(r.returncode == 0, f"podman stop: {r.stderr.strip()}")
        status = proc.popen.wait(timeout=30)
        log = proc.output()[1]
        expect(status == 0, f"the container exited {status} after podman stop")
        expect("relay-agent: shutting down (draining)" in log, "no draining line")
        expect(UNREGISTER in cp.paths, f"no unregister call reached the control plane: "
               f"{cp.paths}")
        print("ok    podman stop: draining, unregister reached the control plane, exit 0",
              flush=True)
        return log
    finally:
        run(["podman", "rm", "-f", "-t", "0", name], env=env, timeout=60)
        cp.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True)
    ap.add_argument("--work", required=True, help="where a package built here is kept")
    args = ap.parse_args()
    source = os.path.abspath(args.source)
    if os.geteuid() != 0:
        print("SKIP: needs root (podman as root, network namespaces)")
        return SKIP
    for tool in ("podman", "runc", "mmdebstrap", "ip"):
        if not shutil.which(tool):
            print(f"SKIP: {tool} is not installed (./dev.sh deps installs it)")
            return SKIP
    r = run(["podman", "info", "--format", "{{.Host.OCIRuntime.Name}}"], env=podman_env(source))
    if r.returncode != 0:
        print(f"SKIP: podman does not work here: {r.stderr.strip()[-400:]}")
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    seccomp = os.path.join(source, "packaging", "container", "seccomp.json")
    try:
        deb = current_deb(source, args.work)
        image = image_for(source, deb)
        check_image(source, image)
    except Skipped as e:
        print(f"SKIP: {e}")
        return SKIP
    except (Failed, subprocess.SubprocessError) as e:
        print(f"FAIL: {e}")
        return 1
    for profile in (seccomp, None):
        scene = sc.Scene(os.path.join(args.work, "scene"))
        shutil.rmtree(scene.workdir, ignore_errors=True)
        os.makedirs(scene.workdir)
        try:
            scene.up()
        except sc.Skip as e:
            print(f"SKIP: {e}")
            return SKIP
        try:
            check_container(source, image, scene, profile)
        except Skipped as e:
            print(f"SKIP: {e}")
            return SKIP
        except (Failed, sc.SceneError, subprocess.SubprocessError) as e:
            print(f"FAIL: {e}")
            for p in scene.procs:
                print(p.tail(60))
            return 1
        finally:
            scene.down()
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
