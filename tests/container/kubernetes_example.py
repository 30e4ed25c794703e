"""The Kubernetes example (packaging/container/kubernetes.yaml), which no cluster here runs:
it parses as YAML, and what it says agrees with the image and the agent.

    /usr/bin/python3 kubernetes_example.py --source DIR

Checks: one DaemonSet on the host's network; the agent's flags are flags the agent has; the
secrets come from files under the Secret volume's mount; the readiness probe asks /readyz and
the liveness probe /healthz, on the address -metrics-listen names; the pod runs as the image's
user under the shipped seccomp profile; the grace period covers the stop sequence; the image
tag is the project's version.

Exit status: 0 passed, 1 failed.
"""

import argparse
import os
import re
import sys

import yaml

# The stop sequence: the unregister call bounded at 5 s, then a 300 ms pause.
STOP_SEQUENCE_SECONDS = 5.3


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    src = ap.parse_args().source
    with open(os.path.join(src, "packaging", "container", "kubernetes.yaml")) as f:
        docs = [d for d in yaml.safe_load_all(f) if d]
    with open(os.path.join(src, "packaging", "container", "build-image.sh")) as f:
        uid = int(re.search(r"^uid=(\d+)$", f.read(), re.M).group(1))
    with open(os.path.join(src, "CMakeLists.txt")) as f:
        version = re.search(r"project\(relay_agent VERSION ([0-9.]+)", f.read()).group(1)
    with open(os.path.join(src, "README.md")) as f:
        flags = set(re.findall(r"^\| `(-[a-z0-9-]+)` \|", f.read(), re.M))
    failures = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        if not ok:
            failures.append(what)

    check(len(docs) == 1 and docs[0].get("kind") == "DaemonSet", "one DaemonSet")
    pod = docs[0]["spec"]["template"]["spec"]
    check(pod.get("hostNetwork") is True, "hostNetwork: true")
    (c,) = pod["containers"]
    args = dict(a.lstrip("-").split("=", 1) for a in c["args"])
    unknown = [a for a in args if f"-{a}" not in flags]
    check(not unknown, f"every flag is one of the agent's (unknown: {unknown})")
    mount = next(m["mountPath"] for m in c["volumeMounts"]
                 if any(v["name"] == m["name"] and "secret" in v for v in pod["volumes"]))
    for flag in ("token-file", "turn-hmac-key-file"):
        check(os.path.dirname(args.get(flag, "")) == mount, f"-{flag} under the Secret's mount")
    check(not any(e["name"] in ("VORN_RELAY_TOKEN", "VORN_TURN_HMAC_KEY") for e in c["env"]),
          "no secret in the environment")
    host, port = args["metrics-listen"].rsplit(":", 1)
    for probe, path in (("readinessProbe", "/readyz"), ("livenessProbe", "/healthz")):
        get = c[probe]["httpGet"]
        check(get["path"] == path and str(get["port"]) == port and get.get("host") == host,
              f"{probe} asks {path} on {host}:{port}")
    sec = pod["securityContext"]
    check(sec.get("runAsUser") == uid and sec.get("runAsNonRoot") is True,
          f"runs as the image's user {uid}")
    check(sec.get("seccompProfile", {}).get("type") == "Localhost",
          "the shipped seccomp profile (Localhost)")
    check(pod.get("terminationGracePeriodSeconds", 30) > STOP_SEQUENCE_SECONDS,
          "the grace period covers the stop sequence")
    check(c["image"].endswith(f"/relay-agent:{version}"), f"image tag {version}")
    print("PASS" if not failures else f"FAIL: {len(failures)} check(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
