"""The Debian package, checked as a package manager and an operator would meet it.

    /usr/bin/python3 package_test.py --source DIR --version X.Y.Z [--deb PATH]

Builds the package with packaging/build-deb.sh (unless --deb names one already built) and
checks, in this order:
  - its name, control fields and contents (files, modes, owners, the one conffile);
  - its maintainer scripts (valid sh; nothing starts the service);
  - lintian: no errors, no warnings;
  - the hardening of the programs (PIE, RELRO, BIND_NOW, stack protector);
  - an install with dpkg -i: the files in place, `relay-agent -h` from /usr/bin prints the usage
    text and exits 0, the unit passes `systemd-analyze verify`, rates OK or better with
    `systemd-analyze security`, keeps its hardening, allows io_uring and is not enabled;
  - dpkg -r keeps the (edited) settings file and removes the rest; dpkg --purge removes it too
    and leaves nothing behind.

It installs into this machine, so it refuses to run where relay-agent is already installed.

Exit status: 0 passed, 1 failed, 77 skipped (not root, or dpkg-buildpackage, debhelper, lintian
or systemd-analyze missing).
"""

import argparse
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time

SKIP = 77
PACKAGE = "relay-agent"
UNIT = "/lib/systemd/system/relay-agent.service"
ENV_FILE = "/etc/relay-agent/relay-agent.env"
AGENT = "/usr/bin/relay-agent"
PROBE = "/usr/bin/relay-probe"
AGENT_FLAGS = ["allow-peer", "api-base", "deny-peer", "drain-mode", "heartbeat-report",
               "heartbeat-sec", "max-allocations-per-user", "max-channels-per-allocation",
               "max-permissions-per-allocation", "metrics-listen", "public-ip",
               "shutdown-grace", "token", "token-file", "turn-hmac-key", "turn-hmac-key-file",
               "udp-port", "tcp-listen", "tls-listen", "tls-cert-file", "tls-key-file",
               "max-stream-connections", "max-stream-connections-per-source",
               "tls-handshake-rate", "tls-handshake-rate-per-source"]
ENV_SETTINGS = ["VORN_API_BASE", "VORN_RELAY_TOKEN", "VORN_TURN_HMAC_KEY", "VORN_PUBLIC_IP",
                "VORN_RELAY_UDP_PORT", "VORN_RELAY_TOKEN_FILE", "VORN_TURN_HMAC_KEY_FILE",
                "VORN_MAX_ALLOCATIONS_PER_USER", "VORN_MAX_PERMISSIONS_PER_ALLOCATION",
                "VORN_MAX_CHANNELS_PER_ALLOCATION", "VORN_DENY_PEER", "VORN_ALLOW_PEER",
                "VORN_METRICS_LISTEN", "VORN_HEARTBEAT_REPORT", "VORN_DRAIN_MODE",
                "VORN_SHUTDOWN_GRACE", "VORN_TCP_LISTEN", "VORN_TLS_LISTEN", "VORN_TLS_CERT_FILE",
                "VORN_TLS_KEY_FILE", "VORN_MAX_STREAM_CONNECTIONS",
                "VORN_MAX_STREAM_CONNECTIONS_PER_SOURCE", "VORN_TLS_HANDSHAKE_RATE",
                "VORN_TLS_HANDSHAKE_RATE_PER_SOURCE"]
# The stop sequence: the unregister call is bounded at 5 s, then a 300 ms pause.
STOP_SEQUENCE_SECONDS = 5.3
# Every regular file the package holds: path -> (mode, owner, group).
DOC = "usr/share/doc/relay-agent"
EXPECTED_FILES = {
    "usr/bin/relay-agent": (0o755, "root", "root"),
    "usr/bin/relay-probe": (0o755, "root", "root"),
    "lib/systemd/system/relay-agent.service": (0o644, "root", "root"),
    "etc/relay-agent/relay-agent.env": (0o640, "root", "root"),
    f"{DOC}/README.md.gz": (0o644, "root", "root"),
    f"{DOC}/copyright": (0o644, "root", "root"),
    f"{DOC}/changelog.gz": (0o644, "root", "root"),
    "usr/share/man/man1/relay-agent.1.gz": (0o644, "root", "root"),
    "usr/share/man/man1/relay-probe.1.gz": (0o644, "root", "root"),
    "usr/share/lintian/overrides/relay-agent": (0o644, "root", "root"),
}
# Where nothing of the package may be left after a purge; the walk skips pseudo file systems,
# scratch space and home directories, where dpkg writes nothing.
PRUNE = {"/proc", "/sys", "/dev", "/run", "/tmp", "/var/tmp", "/root", "/home", "/work",
         "/lost+found"}


class Failed(Exception):
    """A step after which the rest cannot run."""


class Checks:
    def __init__(self):
        self.failures = []

    def check(self, ok, what):
        print(("ok    " if ok else "FAIL  ") + what, flush=True)
        if not ok:
            self.failures.append(what)
        return ok


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=kw.pop("timeout", 300),
                          **kw)


def dpkg(args):
    """dpkg with ARGS, waiting (bounded) while another package manager holds the lock."""
    deadline = time.monotonic() + 300
    while True:
        r = run(["dpkg", *args])
        if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
            return r
        time.sleep(2)


def package_status():
    r = run(["dpkg-query", "-W", "-f=${Status}", PACKAGE])
    return r.stdout.strip() if r.returncode == 0 else "not-installed"


def leftovers():
    """Every path on the root file system whose name carries the package's program names."""
    found = set()
    for top, dirs, files in os.walk("/"):
        dirs[:] = [d for d in dirs if os.path.join(top, d) not in PRUNE
                   and not os.path.ismount(os.path.join(top, d))]
        for name in dirs + files:
            if "relay-agent" in name or "relay-probe" in name or "relay_agent" in name:
                found.add(os.path.join(top, name))
    return found


def parse_unit(text):
    """[Service] settings of a unit: name -> list of values, in order (continuations joined)."""
    settings, section = {}, None
    text = re.sub(r"\\\n", " ", text)
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        if line.startswith("["):
            section = line.strip("[]")
            continue
        if section == "Service" and "=" in line:
            key, value = line.split("=", 1)
            settings.setdefault(key.strip(), []).append(value.strip())
    return settings


def seconds(text):
    total = 0.0
    units = {"ms": 0.001, "s": 1, "sec": 1, "min": 60, "m": 60, "h": 3600, "": 1}
    for number, unit in re.findall(r"([\d.]+)\s*([a-z]*)", text):
        total += float(number) * units[unit]
    return total


def syscall_group(name):
    """The system calls of a systemd group (@name), nested groups expanded; a plain call as is."""
    if not name.startswith("@"):
        return {name}
    r = run(["systemd-analyze", "syscall-filter", name])
    calls = set()
    for line in r.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word)
    return calls


def check_contents(c, deb, version):
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    c.check(os.path.basename(deb) == f"{PACKAGE}_{version}_{arch}.deb",
            f"package file name {os.path.basename(deb)} is {PACKAGE}_{version}_{arch}.deb")
    fields = {}
    for line in run(["dpkg-deb", "-f", deb]).stdout.splitlines():
        if ":" in line and not line.startswith(" "):
            k, v = line.split(":", 1)
            fields[k] = v.strip()
    c.check(fields.get("Package") == PACKAGE, f"Package: {fields.get('Package')}")
    c.check(fields.get("Version") == version, f"Version {fields.get('Version')} is {version}")
    c.check(fields.get("Architecture") == arch, f"Architecture {fields.get('Architecture')}")
    depends = fields.get("Depends", "")
    for lib in ("libc6", "libcurl4", "libssl3", "libstdc++6"):
        c.check(re.search(rf"\b{re.escape(lib)}\b", depends) is not None,
                f"Depends names {lib} (shared library dependencies computed): {depends}")

    listing = run(["dpkg-deb", "-c", deb]).stdout.splitlines()
    files = {}
    for line in listing:
        perms, owner, _size, _date, _time, path = line.split(None, 5)
        if perms.startswith("-"):
            user, group = owner.split("/")
            files[path.removeprefix("./")] = (perms, user, group)
    c.check(set(files) == set(EXPECTED_FILES),
            "the package holds exactly the expected files"
            f" (missing {sorted(set(EXPECTED_FILES) - set(files))},"
            f" unexpected {sorted(set(files) - set(EXPECTED_FILES))})")
    for path, (mode, user, group) in EXPECTED_FILES.items():
        if path in files:
            want = stat.filemode(stat.S_IFREG | mode)
            c.check(files[path] == (want, user, group),
                    f"{path} is {want} {user}:{group} (package: {' '.join(files[path])})")


def check_scripts(c, deb, scratch):
    control = os.path.join(scratch, "control")
    run(["dpkg-deb", "-e", deb, control], check=True)
    with open(os.path.join(control, "conffiles")) as f:
        conffiles = f.read().split()
    c.check(conffiles == [ENV_FILE], f"conffiles are exactly {ENV_FILE}: {conffiles}")
    scripts = [s for s in ("preinst", "postinst", "prerm", "postrm")
               if os.path.exists(os.path.join(control, s))]
    c.check("postrm" in scripts, "a postrm cleans up the unit's state on purge")
    for s in scripts:
        path = os.path.join(control, s)
        with open(path) as f:
            text = f.read()
        c.check(run(["sh", "-n", path]).returncode == 0, f"{s} is valid sh")
        # Starting goes through deb-systemd-invoke, which leaves a disabled unit alone; a direct
        # systemctl or init script call would not.
        direct = [line.strip() for line in text.splitlines()
                  if re.search(r"systemctl\b.*\b(start|restart|enable)\b|invoke-rc\.d|"
                               r"\bservice\s+relay-agent", line)]
        c.check(not direct, f"{s} never starts or enables the service directly {direct}")


# A systemctl that records its calls and answers as an offline systemd would: the unit's real
# enabled state (from the files under /), and not running.
FAKE_SYSTEMCTL = """#!/bin/sh
echo "$*" >>"$SYSTEMCTL_LOG"
for a in "$@"; do
  case "$a" in
    is-enabled) exec /bin/systemctl --root=/ is-enabled relay-agent.service ;;
    is-active) echo inactive; exit 3 ;;
  esac
done
exit 0
"""


def maintainer_script_under_systemd(scratch, script, *args):
    """Runs an installed maintainer script as on a host where systemd runs (a private mount
    namespace with /run/systemd/system), with a recording systemctl; returns its calls."""
    stub = os.path.join(scratch, "stub")
    os.makedirs(stub, exist_ok=True)
    with open(os.path.join(stub, "systemctl"), "w") as f:
        f.write(FAKE_SYSTEMCTL)
    os.chmod(os.path.join(stub, "systemctl"), 0o755)
    log = os.path.join(scratch, "systemctl.log")
    open(log, "w").close()
    path = f"/var/lib/dpkg/info/{PACKAGE}.{script}"
    env = {"PATH": f"{stub}:/usr/sbin:/usr/bin:/sbin:/bin", "SYSTEMCTL_LOG": log,
           "DPKG_MAINTSCRIPT_PACKAGE": PACKAGE, "DPKG_MAINTSCRIPT_NAME": script}
    # A policy-rc.d that forbids every action (as container images ship) is set aside inside
    # the namespace, so that the scripts' own decisions show.
    with open(os.path.join(stub, "policy-rc.d"), "w") as f:
        f.write("#!/bin/sh\nexit 0\n")
    os.chmod(os.path.join(stub, "policy-rc.d"), 0o755)
    r = run(["unshare", "--mount", "--propagation", "private", "sh", "-c",
             'mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&'
             ' { [ ! -e /usr/sbin/policy-rc.d ] ||'
             ' mount --bind "$0/policy-rc.d" /usr/sbin/policy-rc.d; } && exec "$@"',
             stub, path, *args], env=env, timeout=120)
    with open(log) as f:
        return r.returncode, r.stderr, f.read().splitlines()


def check_scripts_under_systemd(c, scratch):
    """The installed postinst and prerm as they run where systemd is up."""
    rc, err, calls = maintainer_script_under_systemd(scratch, "postinst", "configure")
    print(f"postinst configure asked systemctl: {calls}")
    c.check(rc == 0, f"postinst configure under systemd succeeds {err}")
    starts = [call for call in calls if re.search(r"\b(re)?start\b|\benable\b", call)]
    c.check(not starts, f"postinst configure under systemd starts nothing {starts}")
    rc, err, calls = maintainer_script_under_systemd(scratch, "prerm", "remove")
    c.check(rc == 0 and any(re.search(r"\bstop\b.*relay-agent\.service", call)
                            for call in calls),
            f"prerm remove under systemd stops the service {calls} {err}")


def check_lintian(c, deb):
    r = run(["lintian", "--fail-on", "error,warning", deb], timeout=600)
    print(r.stdout + r.stderr, end="", flush=True)
    tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
    c.check(r.returncode == 0 and not tags, f"lintian: no errors, no warnings {tags}")


def check_hardening(c, path):
    dynamic = run(["readelf", "-W", "-d", path]).stdout
    headers = run(["readelf", "-W", "-h", "-l", path]).stdout
    symbols = run(["readelf", "-W", "--dyn-syms", path]).stdout
    name = os.path.basename(path)
    c.check(re.search(r"Type:\s+DYN", headers) is not None, f"{name} is a PIE")
    c.check("GNU_RELRO" in headers, f"{name} has RELRO")
    c.check(re.search(r"\bBIND_NOW\b|FLAGS_1.*\bNOW\b", dynamic) is not None,
            f"{name} binds now")
    c.check("__stack_chk_fail" in symbols, f"{name} has the stack protector")


def check_installed(c):
    for path in EXPECTED_FILES:
        c.check(os.path.isfile("/" + path), f"/{path} installed")
    st = os.stat(ENV_FILE)
    c.check(stat.S_IMODE(st.st_mode) & 0o077 in (0, 0o040) and st.st_uid == 0
            and st.st_gid == 0,
            f"{ENV_FILE} readable by root alone ({oct(stat.S_IMODE(st.st_mode))}"
            f" {st.st_uid}:{st.st_gid})")
    with open(ENV_FILE) as f:
        env_text = f.read()
    active = [line for line in env_text.splitlines() if line.strip() and
              not line.lstrip().startswith("#")]
    c.check(not active, f"every setting in {ENV_FILE} is commented out {active}")
    for name in ENV_SETTINGS:
        c.check(re.search(rf"^#\s*{name}=", env_text, re.M) is not None,
                f"{ENV_FILE} lists {name}")

    # The usage text, from the installed path, with no VORN_* setting in the environment.
    env = {"PATH": "/usr/bin:/bin", "LANG": "C"}
    r = run([AGENT, "-h"], env=env, timeout=30)
    c.check(r.returncode == 0, f"{AGENT} -h exits 0 (status {r.returncode})")
    c.check(r.stderr.startswith(f"Usage of {AGENT}:\n"), f"{AGENT} -h prints the usage text")
    for flag in AGENT_FLAGS:
        c.check(re.search(rf"^  -{re.escape(flag)} ", r.stderr, re.M) is not None,
                f"the usage text lists -{flag}")
    r = run([PROBE, "--help"], env=env, timeout=30)
    c.check(r.returncode == 0 and "relay-probe" in r.stdout + r.stderr,
            f"{PROBE} --help answers (status {r.returncode})")

    # The documentation the unit names is checked with man -w: verify's own check formats the
    # page into man-db's cache, which would outlive the package.
    r = run(["man", "-w", "1", "relay-agent"], timeout=60)
    c.check(r.stdout.strip() == "/usr/share/man/man1/relay-agent.1.gz",
            f"the manual page the unit names is installed: {r.stdout.strip()}")
    r = run(["systemd-analyze", "verify", "--man=no", UNIT], timeout=120)
    out = (r.stdout + r.stderr).strip()
    if out:
        print(out, flush=True)
    c.check(r.returncode == 0, f"systemd-analyze verify {UNIT} passes (status {r.returncode})")
    c.check("relay-agent" not in out, "systemd-analyze verify has nothing to say about the unit")

    r = run(["systemd-analyze", "security", "--offline=true", "--no-pager", UNIT], timeout=120)
    m = re.search(r"Overall exposure level for \S+: ([\d.]+) (\w+)", r.stdout)
    print(m.group(0) if m else r.stdout + r.stderr, flush=True)
    c.check(m is not None and m.group(2) in ("SAFE", "OK"),
            "systemd-analyze security rates the unit OK or better")

    with open(UNIT) as f:
        unit = parse_unit(f.read())

    def last(key):
        values = unit.get(key)
        return values[-1] if values else None

    exec_start = (last("ExecStart") or "").split()
    c.check(exec_start[:1] == [AGENT], f"ExecStart runs {AGENT}: {exec_start}")
    c.check(last("EnvironmentFile") == "-" + ENV_FILE,
            f"settings come from {ENV_FILE}, optional: {last('EnvironmentFile')}")
    for key, want in [("DynamicUser", "yes"), ("NoNewPrivileges", "yes"),
                      ("ProtectSystem", "strict"), ("ProtectHome", "yes"), ("PrivateTmp", "yes"),
                      ("PrivateDevices", "yes"),
                      ("CapabilityBoundingSet", "CAP_NET_BIND_SERVICE"),
                      ("AmbientCapabilities", "CAP_NET_BIND_SERVICE"),
                      ("LimitNOFILE", "1048576"), ("Restart", "on-failure")]:
        c.check(last(key) == want, f"{key}={want} (unit: {last(key)})")
    families = set((last("RestrictAddressFamilies") or "").split())
    c.check(families == {"AF_INET", "AF_INET6", "AF_UNIX", "AF_NETLINK"},
            f"RestrictAddressFamilies is AF_INET AF_INET6 AF_UNIX AF_NETLINK: {families}")
    stop = seconds(last("TimeoutStopSec") or "0")
    c.check(stop > STOP_SEQUENCE_SECONDS,
            f"TimeoutStopSec ({stop} s) outlasts the stop sequence ({STOP_SEQUENCE_SECONDS} s)")
    c.check("LoadCredential" not in unit,
            "no LoadCredential= in force (a missing file would keep the service from starting)")
    allowed, denied = set(), set()
    for value in unit.get("SystemCallFilter", []):
        names = value.removeprefix("~").split()
        target = denied if value.startswith("~") else allowed
        for n in names:
            target |= syscall_group(n)
    uring = {"io_uring_setup", "io_uring_enter", "io_uring_register"}
    c.check(uring <= allowed - denied, f"the system call filter allows io_uring"
            f" (not allowed: {sorted(uring - (allowed - denied))})")

    r = run(["systemctl", "--root=/", "is-enabled", f"{PACKAGE}.service"], timeout=60)
    c.check(r.stdout.strip() == "disabled",
            f"the service is installed disabled (systemctl is-enabled: {r.stdout.strip()})")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--source", required=True, help="the source tree")
    ap.add_argument("--version", required=True, help="the CMake project version")
    ap.add_argument("--deb", help="check this package instead of building one")
    ap.add_argument("--dist", help="build the package into this folder (kept for other tests)"
                    " instead of a temporary one")
    args = ap.parse_args()

    if os.geteuid() != 0:
        print("skipped: needs root (installs and purges the package)")
        return SKIP
    missing = [t for t in ("dpkg-buildpackage", "dh", "lintian", "systemd-analyze", "readelf")
               if shutil.which(t) is None]
    if missing:
        print(f"skipped: missing {' '.join(missing)} (./dev.sh deps installs them)")
        return SKIP
    if package_status() != "not-installed":
        print(f"{PACKAGE} is already installed here ({package_status()}); this test installs and"
              f" purges it: dpkg --purge {PACKAGE} first")
        return 1

    c = Checks()
    with tempfile.TemporaryDirectory(prefix="relay-package-") as scratch:
        deb = args.deb
        if deb is None:
            build = subprocess.run([os.path.join(args.source, "packaging", "build-deb.sh"),
                                    args.dist or os.path.join(scratch, "dist")],
                                   stdout=subprocess.PIPE, text=True, timeout=1800)
            if build.returncode != 0:
                print(f"FAIL  packaging/build-deb.sh exited {build.returncode}")
                return 1
            deb = build.stdout.strip().splitlines()[-1]

        check_contents(c, deb, args.version)
        check_scripts(c, deb, scratch)
        check_lintian(c, deb)
        unpacked = os.path.join(scratch, "root")
        run(["dpkg-deb", "-x", deb, unpacked], check=True)
        for program in ("relay-agent", "relay-probe"):
            check_hardening(c, os.path.join(unpacked, "usr/bin", program))

        before = leftovers()
        installed = False
        try:
            r = dpkg(["-i", deb])
            installed = True
            if not c.check(r.returncode == 0 and package_status() == "install ok installed",
                           f"dpkg -i installs the package: {r.stdout}{r.stderr}"):
                raise Failed("not installed")
            owned = [p for p in run(["dpkg-query", "-L", PACKAGE]).stdout.splitlines() if p]
            check_installed(c)

            # Where systemd runs: configuring the package starts nothing (the unit is
            # disabled), removing it stops the unit. Playing that needs a mount namespace.
            if run(["unshare", "--mount", "true"]).returncode != 0:
                print("skip  maintainer scripts under systemd: no mount namespace here")
            else:
                check_scripts_under_systemd(c, scratch)

            # An operator's edit makes the settings file a modified conffile: dpkg -r keeps it,
            # dpkg --purge removes it.
            with open(ENV_FILE, "a") as f:
                f.write("VORN_PUBLIC_IP=192.0.2.1\n")
            r = dpkg(["-r", PACKAGE])
            c.check(r.returncode == 0, f"dpkg -r removes the package: {r.stderr}")
            c.check(not os.path.exists(AGENT) and not os.path.exists(UNIT),
                    "dpkg -r removes the programs and the unit")
            c.check(os.path.isfile(ENV_FILE), f"dpkg -r keeps the edited {ENV_FILE}")
            r = dpkg(["--purge", PACKAGE])
            c.check(r.returncode == 0 and package_status() == "not-installed",
                    f"dpkg --purge purges the package: {r.stderr}")
            installed = package_status() != "not-installed"
            left = [p for p in owned if os.path.lexists(p) and p not in before
                    and not os.path.isdir(p)]
            c.check(not left, f"nothing the package owned is left {left}")
            c.check(not os.path.exists(os.path.dirname(ENV_FILE)),
                    f"{os.path.dirname(ENV_FILE)} is gone")
            after = leftovers()
            c.check(after == before, f"nothing is left behind: new {sorted(after - before)},"
                    f" gone {sorted(before - after)}")
        except Failed:
            pass
        finally:
            if installed:
                dpkg(["--purge", PACKAGE])

    if c.failures:
        print(f"{len(c.failures)} check(s) failed:")
        for f in c.failures:
            print("  " + f)
        return 1
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
