#!/usr/bin/env bash
# The relay data-path benchmark, in one command (as root):
#
#   bench/run.sh [--baseline-rev REV | --baseline BINARY] [--agent BINARY] [--quick] [--rounds N]
#                [--scenarios a,b,c,ap,bp,cp,d,e,f] [--targets agent,coturn,forwarder,baseline]
#   bench/run.sh --scenarios bt,btls,ct,ctls,bpt,bptls,cpt,cptls --targets agent,coturn  # TCP, TLS
#
# Builds the optimised tree build/bench (relay-agent, relay-load, bench-echo, bench-forwarder)
# unless BENCH_BUILD names a ready one, then runs bench/run.py, which prints every run as it
# ends and the medians and ratios at the end. See bench/README.md.
#
# --baseline-rev REV builds relay-agent as of the git revision REV (in a work tree of its own
# under build/bench-baseline) and runs it as the target "baseline" beside "agent", so that a
# change shows as the ratio agent/baseline measured in one run.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${BENCH_BUILD:-build/bench}
CONFIG=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)

args=()
baseline_rev=""
while (($#)); do
  case "$1" in
    --baseline-rev) baseline_rev=${2:?--baseline-rev needs a revision}; shift 2 ;;
    --baseline-rev=*) baseline_rev=${1#*=}; shift ;;
    *) args+=("$1"); shift ;;
  esac
done

if [ -z "${BENCH_BUILD:-}" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" "${CONFIG[@]}" >/dev/null
  fi
  cmake --build "$BUILD" -j "${JOBS:-2}" --target bench_all >/dev/null
fi

if [ -n "$baseline_rev" ]; then
  rev=$(git rev-parse --verify "$baseline_rev^{commit}")
  src=build/bench-baseline/src
  if [ -d "$src" ]; then
    git -C "$src" checkout -q --detach "$rev"
  else
    git worktree add -q --detach "$src" "$rev"
  fi
  cmake -S "$src" -B build/bench-baseline/build "${CONFIG[@]}" >/dev/null
  cmake --build build/bench-baseline/build -j "${JOBS:-2}" --target relay-agent >/dev/null
  args+=(--baseline "build/bench-baseline/build/cmd/relay-agent/relay-agent")
  echo "bench: baseline relay-agent built from ${rev:0:12}" >&2
fi
exec /usr/bin/python3 bench/run.py --build "$BUILD" "${args[@]}"
