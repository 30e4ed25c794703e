#!/usr/bin/env python3
"""Writes the container's seccomp profile: a runtime's default profile with the three io_uring
system calls allowed beside the calls it already allows, nothing else changed.

    derive-seccomp.py [DEFAULT] > packaging/container/seccomp.json

DEFAULT is the runtime's default profile (podman's, from containers-common, by default). The
committed seccomp.json was written this way from Debian 12's containers-common; the container
test writes it again from the machine's default and compares, so a profile that falls behind
the runtime's shows up there.
"""

import json
import sys

IO_URING = ["io_uring_enter", "io_uring_register", "io_uring_setup"]


def derive(profile):
    """The profile with IO_URING added to its first unconditional allow rule (one without
    arguments, capabilities or architectures to match). Fails where there is none, or where a
    rule names io_uring already: then the default has changed and needs a look by hand."""
    for rule in profile["syscalls"]:
        taken = set(rule.get("names") or []) & set(IO_URING)
        if taken:
            raise SystemExit(f"derive-seccomp.py: the default already has a rule for "
                             f"{sorted(taken)}; look at it by hand")
    for rule in profile["syscalls"]:
        if (rule.get("action") == "SCMP_ACT_ALLOW" and not rule.get("args")
                and not rule.get("includes") and not rule.get("excludes")):
            rule["names"] = sorted(set(rule["names"]) | set(IO_URING))
            return profile
    raise SystemExit("derive-seccomp.py: no unconditional allow rule in the default profile")


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/containers/seccomp.json"
    with open(path) as f:
        profile = json.load(f)
    json.dump(derive(profile), sys.stdout, indent="\t")
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
