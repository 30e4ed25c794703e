#!/usr/bin/env bash
# The relay soak, in one command (as root):
#
#   bench/soak.sh [--minutes M] [--rate PER_SECOND] [--client-ip IP] [--out DIR]
#
# Builds the Release tree build/soak (relay-agent, relay-soak, bench-echo) unless
# SOAK_BUILD names a ready one, then runs bench/soak.py: 30 minutes of allocation churn by
# default, one line a minute. See bench/README.md.
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")/.."
BUILD=${SOAK_BUILD:-build/soak}
if [ -z "${SOAK_BUILD:-}" ]; then
  if [ ! -f "$BUILD/build.ninja" ]; then
    cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  fi
  cmake --build "$BUILD" -j "${JOBS:-2}" --target relay-agent relay-soak bench-echo >/dev/null
fi
exec /usr/bin/python3 bench/soak.py --build "$BUILD" "$@"
