#!/usr/bin/env bash
# Runs relay-agent on loopback beside the development control plane:
#   tools/dev-control-plane/run-demo.sh <build-dir>      (./dev.sh demo calls it)
# Prints a TURN URL, a username and a password to try. Ctrl+C stops the agent (which says
# goodbye to the control plane) and then the control plane.
set -euo pipefail

build=${1:?usage: run-demo.sh <build-dir>}
here=$(dirname "$(readlink -f "$0")")
agent="$build/cmd/relay-agent/relay-agent"
python=/usr/bin/python3
cp_script="$here/dev_control_plane.py"
udp_port=${VORN_RELAY_UDP_PORT:-3478}

if [ ! -x "$agent" ]; then
  echo "run-demo.sh: $agent is not built" >&2
  exit 1
fi

# A relay key and token for this run only. They reach both programs through the environment,
# never through their command lines, so they do not show in the process list.
VORN_TURN_HMAC_KEY=$(openssl rand -hex 32)
VORN_RELAY_TOKEN=$(openssl rand -hex 16)
export VORN_TURN_HMAC_KEY VORN_RELAY_TOKEN

workdir=$(mktemp -d)
cp_pid=""
cleanup() {
  if [ -n "$cp_pid" ]; then
    kill "$cp_pid" 2>/dev/null || true
    wait "$cp_pid" 2>/dev/null || true
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# In the background of this script the control plane ignores Ctrl+C, so it is still there to
# receive the agent's unregister call; the trap above stops it by its PID afterwards.
"$python" "$cp_script" serve --listen 127.0.0.1 --port 0 --port-file "$workdir/port" &
cp_pid=$!

for _ in $(seq 100); do
  [ -s "$workdir/port" ] && break
  if ! kill -0 "$cp_pid" 2>/dev/null; then
    echo "run-demo.sh: the development control plane did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$workdir/port" ]; then
  echo "run-demo.sh: the development control plane did not start in time" >&2
  exit 1
fi
cp_port=$(cat "$workdir/port")
cp_base="http://127.0.0.1:$cp_port"

creds=$("$python" "$cp_script" mint --ttl 86400 --name demo)
username=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["username"])' <<<"$creds")
password=$("$python" -c 'import json,sys; print(json.load(sys.stdin)["password"])' <<<"$creds")

cat <<EOF

  TURN URL:  turn:127.0.0.1:$udp_port?transport=udp
  username:  $username
  password:  $password
  (valid for 24 hours; realm vorn.relay)

  try it:    turnutils_uclient -v -u '$username' -w '$password' -p $udp_port \\
               -e <peer address, not loopback> 127.0.0.1
  more:      curl -s $cp_base/admin/credentials?ttl=600
  drain:     curl -s -X POST $cp_base/admin/drain   (or kill -USR1 $cp_pid)

  Ctrl+C stops the relay and then the control plane.

EOF

export VORN_API_BASE=$cp_base
export VORN_PUBLIC_IP=127.0.0.1
export VORN_RELAY_UDP_PORT=$udp_port
status=0
"$agent" -heartbeat-sec 5 || status=$?
exit "$status"
