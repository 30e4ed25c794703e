#!/usr/bin/env bash
# WebRTC in Debian's Chromium through the relay only, in a network namespace of its own.
#
#   run.sh [--target agent|coturn] [--agent PATH] [--control-plane PATH] [--io-uring auto|off]
#          [--transport udp|tls]
#
# The target defaults to $RELAY_BROWSER_TARGET, else agent; coturn runs Debian's turnserver as a
# stand-in relay, for developing the test itself. The transport is how the page reaches the
# relay: udp (turn:...?transport=udp), or tls (turns:...?transport=tcp only, with every UDP
# datagram to the relay's TURN port and to loopback dropped in the namespace, as behind a
# firewall that passes only TCP). Exit status: 0 passed, 1 failed, 77 skipped (not root, or no
# Chromium, Node.js or iptables on this machine).
set -euo pipefail

here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
target=${RELAY_BROWSER_TARGET:-agent}
agent=${RELAY_AGENT_BIN:-}
control_plane=${RELAY_CONTROL_PLANE:-}
transport=udp
public_ip=198.18.0.1

while (($#)); do
  case $1 in
    --target) target=$2; shift 2 ;;
    --agent) agent=$2; shift 2 ;;
    --control-plane) control_plane=$2; shift 2 ;;
    # The agent's -io-uring, through its variable: off sends to peers without io_uring.
    --io-uring) export VORN_IO_URING=$2; shift 2 ;;
    --transport) transport=$2; shift 2 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

skip() {
  echo "browser test skipped: $*"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root for its network namespace"
[ -x /usr/bin/chromium ] || skip "Debian's chromium is not installed (./dev.sh deps installs it)"
command -v node >/dev/null 2>&1 || skip "Node.js is not installed"
node_major=$(node -p 'process.versions.node.split(".")[0]')
[ "$node_major" -ge 20 ] || skip "Node.js $(node --version) is too old for playwright-core (20 or newer)"
if [ ! -f "$here/node_modules/playwright-core/package.json" ]; then
  echo "browser test: $here/node_modules is missing; run ./dev.sh deps" >&2
  exit 1
fi
case $transport in
  udp) ;;
  tls) command -v iptables >/dev/null 2>&1 || skip "iptables is not installed (./dev.sh deps installs it)" ;;
  *) echo "run.sh: --transport is udp or tls, not '$transport'" >&2; exit 2 ;;
esac
case $target in
  agent)
    if [ ! -x "$agent" ]; then
      echo "browser test: relay-agent binary not found (--agent '$agent')" >&2
      exit 1
    fi
    ;;
  coturn)
    [ -x /usr/bin/turnserver ] || { echo "browser test: coturn is not installed" >&2; exit 1; }
    ;;
  *) echo "run.sh: --target is agent or coturn, not '$target'" >&2; exit 2 ;;
esac

ns=relay-browser-$$
work=$(mktemp -d /tmp/relay-browser.XXXXXX)
cleanup() {
  local pids
  # Everything still running in the namespace was started by this test.
  pids=$(ip netns pids "$ns" 2>/dev/null || true)
  if [ -n "$pids" ]; then
    kill -KILL $pids 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  if [ "${RELAY_BROWSER_KEEP:-}" = 1 ]; then
    echo "browser test: logs kept in $work"
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# The scene: loopback for the relay and the page, and the relay's public IP on a veth pair
# whose both ends stay in the namespace, so relayed traffic never leaves it.
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add relay0 type veth peer name relay1
ip netns exec "$ns" sysctl -qw net.ipv6.conf.relay0.disable_ipv6=1 net.ipv6.conf.relay1.disable_ipv6=1
ip -n "$ns" addr add "$public_ip/15" dev relay0
ip -n "$ns" link set relay0 up
ip -n "$ns" link set relay1 up

status=0
RELAY_BROWSER_TARGET=$target RELAY_BROWSER_TRANSPORT=$transport RELAY_AGENT_BIN=$agent \
  RELAY_CONTROL_PLANE=$control_plane RELAY_PUBLIC_IP=$public_ip RELAY_WORK_DIR=$work HOME=$work \
  timeout -k 10 200 ip netns exec "$ns" node "$here/webrtc_relay.mjs" || status=$?
exit "$status"
