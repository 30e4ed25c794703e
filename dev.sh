#!/usr/bin/env bash
# Developer entry point: ./dev.sh deps | build | test | demo | fuzz [seconds]
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

# Every Debian package the build, the tests, the demo and the benchmarks need.
APT_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates openssl
  libasio-dev libssl-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev
  python3 python3-aioice coturn tinyproxy iproute2 procps
  chromium
  linux-perf valgrind
)
# Node.js and npm come with the developers' and CI's machines; where npm is missing, Debian's
# npm package brings both (the browser test needs Node.js 20 or newer and skips on older ones).
if ! command -v npm >/dev/null 2>&1; then
  APT_PACKAGES+=(npm)
fi

log() { printf '== %s\n' "$*" >&2; }

deps() {
  local missing=() p
  for p in "${APT_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if ((${#missing[@]})); then
    log "installing: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      echo "dev.sh: run as root to install packages" >&2
      exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -qq
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
  fi
  # coturn's package may start its own server; this project only runs its binaries.
  if command -v systemctl >/dev/null 2>&1 && systemctl is-active --quiet coturn 2>/dev/null; then
    systemctl stop coturn || true
  fi
  browser_deps
}

# The browser test's npm packages (playwright-core drives Debian's Chromium and downloads no
# browser of its own): installed again only when package-lock.json has changed.
browser_deps() {
  local dir=tests/browser want
  want=$(sha256sum "$dir/package-lock.json" | cut -d' ' -f1)
  if [ "$(cat "$dir/node_modules/.package-lock.sha256" 2>/dev/null)" != "$want" ]; then
    log "npm ci in $dir"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
    printf '%s\n' "$want" >"$dir/node_modules/.package-lock.sha256"
  fi
}

# configure <dir> <cmake args...>: configures a build tree once, again when arguments change.
configure() {
  local dir=$1
  shift
  local sig="$*"
  if [ ! -f "$dir/build.ninja" ] || [ "$(cat "$dir/.dev-args" 2>/dev/null)" != "$sig" ]; then
    cmake -S "$ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    printf '%s' "$sig" >"$dir/.dev-args"
  fi
}

build_release() {
  configure build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_WERROR=ON
  cmake --build build/release -j "$JOBS"
}

# The test trees keep line tables (-g1) for sanitizer reports and skip full debug information,
# which costs more compile time than it is worth here.
TEST_FLAGS="-O1 -g1 -fno-omit-frame-pointer"

# What the ThreadSanitizer tree runs (`ctest -L tsan`): the concurrency-bearing suites only.
TSAN_TARGETS=(relay-agent turn_test relay_agent_test process_test control_plane_test
  process_control_plane_test)

build_tsan() {
  configure build/tsan -DCMAKE_BUILD_TYPE=None -DRELAY_WERROR=ON "-DCMAKE_CXX_FLAGS=-fsanitize=thread $TEST_FLAGS"
  cmake --build build/tsan -j "$JOBS" --target "${TSAN_TARGETS[@]}"
}

build_fuzz() {
  configure build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DRELAY_FUZZ=ON -DRELAY_WERROR=ON \
    -DCMAKE_CXX_COMPILER=clang++-16 \
    "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer"
  cmake --build build/fuzz -j "$JOBS" --target fuzz_targets
}

build_asan() {
  configure build/asan -DCMAKE_BUILD_TYPE=None -DRELAY_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined $TEST_FLAGS" \
    "-DRELAY_TSAN_DIR=$ROOT/build/tsan" "-DRELAY_FUZZ_DIR=$ROOT/build/fuzz"
  cmake --build build/asan -j "$JOBS"
}

cmd_build() {
  deps
  build_release
}

cmd_test() {
  deps
  log "ThreadSanitizer build"
  build_tsan
  log "fuzz build"
  build_fuzz
  log "AddressSanitizer + UndefinedBehaviorSanitizer build"
  build_asan
  log "running every test"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 900
}

cmd_fuzz() {
  deps
  build_fuzz
  local secs=${1:-300}
  mkdir -p build/fuzz-corpus
  cp -n turn/fuzz_corpus/* build/fuzz-corpus/ 2>/dev/null || true
  build/fuzz/turn/datagram_fuzz -max_total_time="$secs" -print_final_stats=1 build/fuzz-corpus
}

cmd_demo() {
  deps
  build_release
  if [ -x tools/dev-control-plane/run-demo.sh ]; then
    exec tools/dev-control-plane/run-demo.sh "$ROOT/build/release"
  fi
  local key port
  key=$(openssl rand -hex 32)
  port=${VORN_RELAY_UDP_PORT:-3478}
  log "development relay key: generated for this run only"
  log "relay-agent on udp/127.0.0.1:$port; Ctrl+C stops it"
  VORN_TURN_HMAC_KEY=$key exec build/release/cmd/relay-agent/relay-agent \
    -token dev-token -public-ip 127.0.0.1 -udp-port "$port"
}

case "${1:-}" in
  deps) deps ;;
  build) cmd_build ;;
  test) cmd_test ;;
  demo) cmd_demo ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  *)
    echo "usage: ./dev.sh deps | build | test | demo | fuzz [seconds]" >&2
    exit 2
    ;;
esac
