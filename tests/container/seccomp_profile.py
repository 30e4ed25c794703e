"""The shipped seccomp profile (packaging/container/seccomp.json) is this machine's podman
default profile with the three io_uring calls allowed, and nothing else changed: written again
by derive-seccomp.py from /usr/share/containers/seccomp.json, it is the committed file.

    /usr/bin/python3 seccomp_profile.py --source DIR

A difference means the runtime's default has moved on (regenerate the profile and look at the
difference) or the committed file was edited by hand.

Exit status: 0 passed, 1 failed, 77 skipped (no podman default profile on this machine).
"""

import argparse
import json
import os
import subprocess
import sys

DEFAULT = "/usr/share/containers/seccomp.json"
IO_URING = {"io_uring_setup", "io_uring_enter", "io_uring_register"}


def allowed(profile):
    return {n for r in profile["syscalls"] if r["action"] == "SCMP_ACT_ALLOW"
            and not r.get("args") and not r.get("includes") and not r.get("excludes")
            for n in r["names"]}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    src = ap.parse_args().source
    if not os.path.exists(DEFAULT):
        print(f"SKIP: no {DEFAULT} (containers-common, installed with podman)")
        return 77
    shipped_path = os.path.join(src, "packaging", "container", "seccomp.json")
    with open(shipped_path) as f:
        shipped = json.load(f)
    with open(DEFAULT) as f:
        default = json.load(f)
    derived = json.loads(subprocess.run(
        [sys.executable, os.path.join(src, "packaging", "container", "derive-seccomp.py"),
         DEFAULT], capture_output=True, text=True, check=True).stdout)
    failures = 0
    for ok, what in (
        (not (IO_URING & allowed(default)), "podman's default profile does not allow io_uring"),
        (IO_URING <= allowed(shipped), "the shipped profile allows the three io_uring calls"),
        (allowed(shipped) - allowed(default) == IO_URING, "and nothing else beside the default"),
        (shipped == derived, f"the shipped profile is derive-seccomp.py's output from {DEFAULT}"),
    ):
        print(("ok    " if ok else "FAIL  ") + what)
        failures += not ok
    print("PASS" if not failures else f"FAIL: {failures} check(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
