#!/usr/bin/env bash
# Developer entry point: ./dev.sh deps | build | windows | test | demo | fuzz [seconds] [datagram|handler|stream] | package | image
#   deps     every package the build, the demo and the tests need
#   build    the programs in the release tree build/release (build packages only)
#   windows  the Windows x64 programs, cross-built in build/windows, zipped into dist/
#   test     the sanitizer trees, the release configuration with every target, and every test
#   demo     the release programs on loopback beside the development control plane
# The trees users build (build, demo, windows, package) do not turn warnings into errors: their
# compiler may not be ours. Every tree `test` builds does (RELAY_WERROR=ON), the release
# configuration included, so that a warning only an optimised build shows fails CI first.
#   package  the Debian package dist/relay-agent_<version>_<arch>.deb, checked with lintian
#   image    the container image localhost/relay-agent:<version>, from that package (see
#            packaging/container/build-image.sh)
set -euo pipefail
cd "$(dirname "$(readlink -f "$0")")"
ROOT=$PWD
JOBS=${JOBS:-$(nproc)}

# Debian packages that building the programs needs.
BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build pkg-config git ca-certificates
  libasio-dev libssl-dev zlib1g-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev
  liburing-dev
)
# What building the tests and the benchmark needs beside them.
TEST_BUILD_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev)
# What the Windows build needs: the MinGW-w64 cross compiler (its POSIX threads variant, for
# std::thread), GoogleTest's sources to build for Windows, the header-only libraries shared with
# the Linux build, and zip; Wine runs the Windows tests.
WINDOWS_PACKAGES=(
  cmake ninja-build g++-mingw-w64-x86-64-posix googletest zip
  libasio-dev libfmt-dev nlohmann-json3-dev
)
WINE_PACKAGES=(wine wine64)
# What the demo needs beside the build: the development control plane is a python3 script, the
# run's keys come from openssl, and the probe's peer namespace from iproute2.
DEMO_PACKAGES=(python3 openssl iproute2)
# What building the Debian package needs beside the build packages, and what its test uses:
# debhelper, lintian, and systemd-analyze to check the unit (systemd need not run).
PACKAGE_PACKAGES=(dpkg-dev debhelper lintian systemd)
# What the container image needs beside the package: mmdebstrap makes its root file system
# from Debian's mirror, podman (with runc, which works where crun does not) imports and runs
# it; the container test also parses the Kubernetes example (python3-yaml).
IMAGE_PACKAGES=(mmdebstrap podman runc python3-yaml)
# What only the tests and the benchmark need: the sanitizer and fuzz toolchain, real TURN
# clients and servers, a proxy, network namespaces and a firewall in them, a browser, profilers.
TEST_PACKAGES=(
  "${TEST_BUILD_PACKAGES[@]}"
  clang-16 libclang-rt-16-dev
  python3 python3-aioice coturn tinyproxy iproute2 iptables procps openssl
  chromium
  linux-perf valgrind prometheus
  "${PACKAGE_PACKAGES[@]}" "${IMAGE_PACKAGES[@]}"
)
# Node.js and npm come with the developers' and CI's machines; where npm is missing, Debian's
# npm package brings both (the browser test needs Node.js 20 or newer and skips on older ones).
if ! command -v npm >/dev/null 2>&1; then
  TEST_PACKAGES+=(npm)
fi

log() { printf '== %s\n' "$*" >&2; }

# install <package>...: installs those of the packages that are missing. Nothing here starts or
# stops a service: the tests only run coturn's binaries, so where systemd runs, the packages go
# in under a policy-rc.d that keeps their services from starting (Debian's documented switch),
# and an already running service is left alone.
install() {
  local missing=() p
  for p in "$@"; do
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
    local policy=/usr/sbin/policy-rc.d ours=""
    if [ -d /run/systemd/system ] && [ ! -e "$policy" ]; then
      printf '#!/bin/sh\n# dev.sh: no service starts while it installs packages\nexit 101\n' >"$policy"
      chmod 755 "$policy"
      ours=$policy
      trap 'rm -f "$ours"' EXIT
    fi
    apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}"
    if [ -n "$ours" ]; then
      rm -f "$ours"
      trap - EXIT
    fi
  fi
}

build_deps() { install "${BUILD_PACKAGES[@]}"; }

test_deps() {
  install "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
  if [ "$RELAY_TEST_WINDOWS" = 1 ]; then
    install "${WINDOWS_PACKAGES[@]}" "${WINE_PACKAGES[@]}"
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

# The release configuration: what `build` and `demo` build (the programs only, in
# build/release, warnings not fatal), and what `test` builds in full with warnings fatal
# (build/release-check, every target) and runs the demo's self-check against.
RELEASE_ARGS=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
RELEASE_TARGETS=(relay-agent relay-probe)

build_release() {
  configure build/release "${RELEASE_ARGS[@]}" -DBUILD_TESTING=OFF -DRELAY_WERROR=OFF
  cmake --build build/release -j "$JOBS" --target "${RELEASE_TARGETS[@]}"
}

build_release_check() {
  configure build/release-check "${RELEASE_ARGS[@]}" -DRELAY_WERROR=ON
  cmake --build build/release-check -j "$JOBS"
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

# The Windows tree: the shipped programs at -O2 without debug information, the test binaries at
# -O1 (see relay_tests), all statically linked.
WINDOWS_TARGETS=(relay-agent relay-probe)
WINDOWS_TEST_TARGETS=(textutil_test crypto_test relayturn_test turn_test relay_agent_test
  relay_probe_test winhttp_transport_test console-event)

# build_windows <tree> <ON|OFF> [targets...]: the programs and the given targets, with warnings
# as errors or not: `windows` builds build/windows without, `test` build/windows-test with.
build_windows() {
  local tree=$1 werror=$2
  shift 2
  configure "$tree" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_BUILD_TYPE=Release "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g0 -DNDEBUG" "-DRELAY_WERROR=$werror"
  cmake --build "$tree" -j "$JOBS" --target "${WINDOWS_TARGETS[@]}" "$@"
}

# dist/relay-agent-<version>-windows-x64.zip: both programs, stripped, and the operators' README.
cmd_windows() {
  install "${WINDOWS_PACKAGES[@]}"
  build_windows build/windows OFF
  local version stage zipfile
  version=$(sed -n 's/^project(relay_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  stage=build/windows/dist/relay-agent-$version-windows-x64
  zipfile=$ROOT/dist/relay-agent-$version-windows-x64.zip
  rm -rf "$stage"
  mkdir -p "$stage" dist
  x86_64-w64-mingw32-strip -o "$stage/relay-agent.exe" build/windows/cmd/relay-agent/relay-agent.exe
  x86_64-w64-mingw32-strip -o "$stage/relay-probe.exe" build/windows/tools/relay-probe/relay-probe.exe
  sed 's/$/\r/' packaging/windows/README.txt >"$stage/README.txt"
  rm -f "$zipfile"
  (cd "$(dirname "$stage")" && zip -q -X -r "$zipfile" "$(basename "$stage")")
  log "wrote dist/$(basename "$zipfile")"
}

# Whether `test` also cross-builds the Windows tree and runs its tests under Wine (label
# `windows`); RELAY_TEST_WINDOWS=0 ./dev.sh test leaves them out for a quicker local run.
RELAY_TEST_WINDOWS=${RELAY_TEST_WINDOWS:-1}

build_asan() {
  local windows_dir=""
  if [ "$RELAY_TEST_WINDOWS" = 1 ]; then
    windows_dir=$ROOT/build/windows-test
  fi
  configure build/asan -DCMAKE_BUILD_TYPE=None -DRELAY_WERROR=ON \
    "-DCMAKE_CXX_FLAGS=-fsanitize=address,undefined -fno-sanitize-recover=undefined $TEST_FLAGS" \
    "-DRELAY_TSAN_DIR=$ROOT/build/tsan" "-DRELAY_FUZZ_DIR=$ROOT/build/fuzz" \
    "-DRELAY_WINDOWS_DIR=$windows_dir" "-DRELAY_RELEASE_DIR=$ROOT/build/release-check"
  cmake --build build/asan -j "$JOBS"
}

cmd_build() {
  build_deps
  build_release
}

cmd_test() {
  test_deps
  log "ThreadSanitizer build"
  build_tsan
  log "fuzz build"
  build_fuzz
  if [ "$RELAY_TEST_WINDOWS" = 1 ]; then
    log "Windows build (MinGW-w64)"
    build_windows build/windows-test ON "${WINDOWS_TEST_TARGETS[@]}"
  fi
  log "release configuration, every target"
  build_release_check
  log "AddressSanitizer + UndefinedBehaviorSanitizer build"
  build_asan
  log "running every test"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  ctest --test-dir build/asan --output-on-failure -j "$JOBS" --timeout 900
}

# fuzz [seconds] [datagram|handler|stream]: one fuzzer (the datagram path by default) from its
# committed seeds, growing its corpus in build/ between runs.
cmd_fuzz() {
  install "${BUILD_PACKAGES[@]}" "${TEST_BUILD_PACKAGES[@]}" clang-16 libclang-rt-16-dev
  build_fuzz
  local secs=${1:-300} which=${2:-datagram} seeds corpus
  case "$which" in
    datagram) seeds=turn/fuzz/fuzz_corpus corpus=build/fuzz-corpus ;;
    handler) seeds=turn/fuzz/handler_fuzz_corpus corpus=build/handler-fuzz-corpus ;;
    stream) seeds=turn/fuzz/stream_fuzz_corpus corpus=build/stream-fuzz-corpus ;;
    *) echo "usage: ./dev.sh fuzz [seconds] [datagram|handler|stream]" >&2; exit 2 ;;
  esac
  mkdir -p "$corpus"
  cp -n "$seeds"/* "$corpus"/ 2>/dev/null || true
  "build/fuzz/turn/${which}_fuzz" -max_total_time="$secs" -print_final_stats=1 "$corpus"
}

cmd_demo() {
  install "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}"
  build_release
  exec tools/dev-control-plane/run-demo.sh "$ROOT/build/release"
}

# The package is built by packaging/build-deb.sh from a copy of the tree in a temporary
# directory; only dist/ is written here.
cmd_package() {
  install "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}"
  local deb
  deb=$(JOBS=$JOBS packaging/build-deb.sh "$ROOT/dist")
  log "lintian $deb"
  lintian --fail-on error,warning "$deb"
  log "built $deb"
}

# The image is built from dist/'s package, built first when there is none or a source file is
# newer than it. Podman runs with the project's containers.conf (runc, ulimits that fit here).
cmd_image() {
  install "${BUILD_PACKAGES[@]}" "${PACKAGE_PACKAGES[@]}" "${IMAGE_PACKAGES[@]}"
  local version arch deb image start
  version=$(sed -n 's/^project(relay_agent VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
  arch=$(dpkg --print-architecture)
  deb=dist/relay-agent_${version}_${arch}.deb
  if [ ! -f "$deb" ] || [ -n "$(find CMakeLists.txt cmake cmd internal turn tools \
    packaging/debian packaging/man packaging/*.* -type f -newer "$deb" -print -quit)" ]; then
    cmd_package
  fi
  export CONTAINERS_CONF=$ROOT/packaging/container/containers.conf
  start=$(date +%s)
  image=$(packaging/container/build-image.sh "$deb")
  log "built $image in $(($(date +%s) - start)) s, $(podman image inspect --format '{{.Size}}' \
    "$image") bytes"
}

case "${1:-}" in
  deps)
    install "${BUILD_PACKAGES[@]}" "${DEMO_PACKAGES[@]}" "${TEST_PACKAGES[@]}" \
      "${WINDOWS_PACKAGES[@]}" "${WINE_PACKAGES[@]}"
    browser_deps
    ;;
  build) cmd_build ;;
  windows) cmd_windows ;;
  test) cmd_test ;;
  demo) cmd_demo ;;
  fuzz) shift; cmd_fuzz "$@" ;;
  package) cmd_package ;;
  image) cmd_image ;;
  *)
    echo "usage: ./dev.sh deps | build | windows | test | demo | fuzz [seconds] [datagram|handler|stream] | package | image" >&2
    exit 2
    ;;
esac
