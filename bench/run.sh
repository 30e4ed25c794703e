#!/usr/bin/env bash
# The relay data-path benchmark, in one command (as root):
#
#   bench/run.sh [--quick] [--rounds N] [--scenarios a,b,c,ap,bp,cp,d,e] [--targets agent,coturn,forwarder]
#
# Builds the optimised tree build/bench (relay-agent, relay-load, bench-echo, bench-forwarder)
# unless BENCH_BUILD names a ready one, then runs bench/run.py, which prints every run as it
# ends and the medians and ratios at the end. See bench/README.md.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${BENCH_BUILD:-build/bench}
if [ -z "${BENCH_BUILD:-}" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  fi
  cmake --build "$BUILD" -j "${JOBS:-2}" --target bench_all >/dev/null
fi
exec /usr/bin/python3 bench/run.py --build "$BUILD" "$@"
