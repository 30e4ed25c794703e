#!/usr/bin/env bash
# Builds the Debian package relay-agent_<version>_<arch>.deb into OUTDIR with debhelper, from a
# copy of this source tree in a temporary directory: nothing is written outside that directory
# but the package in OUTDIR. The version is the CMake project version.
#
#   packaging/build-deb.sh OUTDIR
#
# Needs dpkg-dev, debhelper and the build dependencies of packaging/debian/control. JOBS sets
# the parallel build jobs (default: all processors). The build's output goes to standard error,
# the package's path to standard output.
set -euo pipefail
root=$(cd "$(dirname "$(readlink -f "$0")")/.." && pwd)
out=${1:?usage: packaging/build-deb.sh OUTDIR}
jobs=${JOBS:-$(nproc)}

version=$(sed -n 's/^project(relay_agent VERSION \([0-9][0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
if [ -z "$version" ]; then
  echo "build-deb.sh: no project(relay_agent VERSION ...) in CMakeLists.txt" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/relay-agent-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
src=$work/relay-agent-$version
mkdir -p "$src"
# The tree as it is on disk (uncommitted changes included), without build trees and caches.
tar -C "$root" --exclude=./build --exclude=./dist --exclude=./.git --exclude=./debian \
  --exclude=node_modules --exclude=__pycache__ -cf - . | tar -C "$src" -xf -
cp -r "$root/packaging/debian" "$src/debian"

# One changelog entry for the version being built, dated by the last commit so that the same
# tree gives the same package.
when=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)}
maintainer=$(sed -n 's/^Maintainer: //p' "$src/debian/control")
cat >"$src/debian/changelog" <<EOF
relay-agent ($version) unstable; urgency=medium

  * relay-agent $version.

 -- $maintainer  $(LC_ALL=C date -u -R -d "@$when")
EOF

(
  cd "$src"
  DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" dpkg-buildpackage -b -us -uc
) >&2

arch=$(dpkg --print-architecture)
deb=relay-agent_${version}_${arch}.deb
mkdir -p "$out"
cp "$work/$deb" "$out/$deb"
echo "$out/$deb"
