#!/usr/bin/env bash
# Runs relay-agent on loopback beside the development control plane:
#   tools/dev-control-plane/run-demo.sh <build-dir>      (./dev.sh demo calls it)
# Prints a TURN URL, a username and a password to try. Ctrl+C stops the agent (which says
# goodbye to the control plane) and then the control plane.
set -euo pipefail

build=${1:?usage: run-demo.sh <build-dir>}
here=$(dirname "$(readlink -f "$0")")
agent="$build/cmd/relay-agent/relay-agent"
probe="$build/tools/relay-probe/relay-probe"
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
probe_pid=""
# The probe's echo peer lives in a network namespace of this run's own, on a test-network
# address (198.18.0.0/15): the relay refuses loopback peers and holds traffic to its own host's
# addresses to its relayed ports, so a peer has to be a host apart.
netns=relaydemo-$$
host_if=rdh$$
peer_if=rdp$$
host_ip=198.19.255.1
peer_ip=198.19.255.2
netns_made=""
cleanup() {
  if [ -n "$probe_pid" ]; then
    kill "$probe_pid" 2>/dev/null || true
    wait "$probe_pid" 2>/dev/null || true
  fi
  if [ -n "$cp_pid" ]; then
    kill "$cp_pid" 2>/dev/null || true
    wait "$cp_pid" 2>/dev/null || true
  fi
  if [ -n "$netns_made" ]; then
    ip netns del "$netns" 2>/dev/null || true
    ip link del "$host_if" 2>/dev/null || true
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

# The scene for the probe: a veth pair, the host end here and the peer end in the namespace.
make_netns() {
  [ "$(id -u)" -eq 0 ] && command -v ip >/dev/null 2>&1 && [ -x "$probe" ] || return 1
  ip netns add "$netns" 2>/dev/null || return 1
  netns_made=1
  ip link add "$host_if" type veth peer name "$peer_if" &&
    ip link set "$peer_if" netns "$netns" &&
    ip addr add "$host_ip/30" dev "$host_if" && ip link set "$host_if" up &&
    ip -n "$netns" addr add "$peer_ip/30" dev "$peer_if" &&
    ip -n "$netns" link set "$peer_if" up && ip -n "$netns" link set lo up
}

# Once the relay answers, relay-probe walks a client's whole path from inside the namespace:
# Allocate, permission, a round trip to its own echo peer by Send and Data indications, a
# channel and a round trip by ChannelData, Refresh and release.
run_probe() {
  local i
  for i in $(seq 100); do
    ss -Hlun "sport = :$udp_port" 2>/dev/null | grep -q . && break
    sleep 0.1
  done
  sleep 0.5
  echo "== relay-probe from $peer_ip (a network namespace of this demo) through the relay:"
  RELAY_PROBE_KEY=$VORN_TURN_HMAC_KEY ip netns exec "$netns" "$probe" --timeout 300ms \
    --echo-peer-bind "$peer_ip:0" "$host_ip:$udp_port" || echo "== relay-probe: a step failed"
  echo "== the relay keeps running; Ctrl+C stops it"
}

if make_netns; then
  run_probe &
  probe_pid=$!
else
  echo "(run as root with iproute2 to see relay-probe relay through it from a peer namespace)"
fi

export VORN_API_BASE=$cp_base
export VORN_PUBLIC_IP=127.0.0.1
export VORN_RELAY_UDP_PORT=$udp_port
status=0
"$agent" -heartbeat-sec 5 || status=$?
exit "$status"
