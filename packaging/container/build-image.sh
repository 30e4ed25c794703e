#!/usr/bin/env bash
# Builds the container image of relay-agent from Debian packages alone, with no registry: a
# minimal Debian 12 root file system made by mmdebstrap (the essential variant, merged /usr),
# the runtime libraries the package depends on, CA certificates for an https control plane,
# and the package itself, without documentation; imported into podman's local storage as
# localhost/relay-agent:<package version>.
#
#   packaging/container/build-image.sh DEB
#
# Needs root, mmdebstrap and podman, and Debian's mirror (the suite's packages are downloaded).
# Set CONTAINERS_CONF to packaging/container/containers.conf on hosts where podman's defaults
# do not work (./dev.sh image does). The build's output goes to standard error, the image's
# name to standard output. The image carries the package's SHA-256 in the label
# relay-agent.deb-sha256 and this script's in relay-agent.build-sha256, so that a caller can
# tell whether an image was built from a package the way this script builds it now.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
deb=$(readlink -f "${1:?usage: packaging/container/build-image.sh DEB}")
version=$(dpkg-deb -f "$deb" Version)
sha=$(sha256sum "$deb" | cut -d' ' -f1)
build_sha=$(sha256sum "$here/build-image.sh" | cut -d' ' -f1)
image=localhost/relay-agent:$version
# The user the agent runs as: no login, no home, a number outside the ranges Debian gives to
# system and regular users, so that it names nobody on the host either.
uid=10001

work=$(mktemp -d "${TMPDIR:-/tmp}/relay-agent-image.XXXXXX")
trap 'rm -rf "$work"' EXIT
# mmdebstrap hands the package to apt inside the new root; its path must be plain.
cp "$deb" "$work/relay-agent.deb"
chmod 644 "$work/relay-agent.deb"

hooks=/usr/share/mmdebstrap/hooks
# Documentation is kept out as dpkg unpacks (copyright notices stay, as Debian's licences
# ask); so are manual pages, info pages and translations, which nothing in the image reads.
# What a maintainer script writes there itself (base-files' FAQ) and the links from one
# package's documentation folder to another's go in a hook at the end.
# dpkg's unsafe I/O skips the syncs after every file, which made the build take minutes on a
# busy disk: a half-written root file system is thrown away anyway.
# mmdebstrap's filter for those paths (mmtarfilter, run once per package) is a python3 script
# found on PATH: the system's, started directly, not one a version manager's shim starts, which
# took seconds a package on a busy machine.
PATH=/usr/sbin:/usr/bin:/sbin:/bin mmdebstrap --variant=essential --mode=root --format=tar \
  --hook-dir="$hooks/merged-usr" --hook-dir="$hooks/file-mirror-automount" \
  --dpkgopt='force-unsafe-io' \
  --dpkgopt='path-exclude=/usr/share/doc/*' --dpkgopt='path-include=/usr/share/doc/*/copyright' \
  --dpkgopt='path-exclude=/usr/share/man/*' --dpkgopt='path-exclude=/usr/share/info/*' \
  --dpkgopt='path-exclude=/usr/share/locale/*' --dpkgopt='path-exclude=/usr/share/lintian/*' \
  --include="ca-certificates,$work/relay-agent.deb" \
  --customize-hook="printf 'relay-agent:x:$uid:$uid:relay-agent:/nonexistent:/usr/sbin/nologin\n' >>\"\$1/etc/passwd\"" \
  --customize-hook="printf 'relay-agent:x:$uid:\n' >>\"\$1/etc/group\"" \
  --customize-hook="printf 'relay-agent:!:::::::\n' >>\"\$1/etc/shadow\"" \
  --customize-hook='rm -f "$1"/var/log/*.log "$1"/var/log/apt/* "$1"/var/cache/debconf/*-old "$1"/var/lib/dpkg/*-old "$1"/usr/share/info/dir' \
  --customize-hook='find "$1/usr/share/doc" -mindepth 1 ! -type d ! -name copyright -delete' \
  --customize-hook='find "$1/usr/share/doc" -mindepth 1 -type d -empty -delete' \
  bookworm "$work/rootfs.tar" >&2

# The image this one replaces under the same tag, removed afterwards so that rebuilds do not
# pile up untagged copies.
old=$(podman image inspect --format '{{.Id}}' "$image" 2>/dev/null || true)

# The agent is the entry point (no shell between it and the runtime: it gets SIGTERM itself);
# settings come as arguments after the image name or as VORN_* variables.
podman import \
  --change "USER $uid:$uid" \
  --change 'ENTRYPOINT ["/usr/bin/relay-agent"]' \
  --change 'WORKDIR /' \
  --change 'STOPSIGNAL SIGTERM' \
  --change 'EXPOSE 3478/udp' \
  --change "LABEL org.opencontainers.image.title=relay-agent" \
  --change "LABEL org.opencontainers.image.version=$version" \
  --change "LABEL relay-agent.deb-sha256=$sha" \
  --change "LABEL relay-agent.build-sha256=$build_sha" \
  --message "relay-agent $version from $(basename "$deb")" \
  "$work/rootfs.tar" "$image" >&2
new=$(podman image inspect --format '{{.Id}}' "$image")
if [ -n "$old" ] && [ "$old" != "$new" ]; then
  podman rmi "$old" >/dev/null 2>&1 || true  # still in use by a container: left alone
fi
echo "$image"
