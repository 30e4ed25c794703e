#!/usr/bin/env bash
# wine.sh TREE PROGRAM.exe [ARGS...]: runs a Windows program of the Windows build tree TREE under
# Wine, in a Wine prefix of that tree's own (TREE/wineprefix), which the first caller creates
# while later ones wait. Every wait is bounded; the program's own run is bounded by its caller.
set -euo pipefail
tree=$(cd "$1" && pwd)
shift
export WINEDEBUG=${WINEDEBUG:--all}
export WINEPREFIX=$tree/wineprefix
# No Mono or Gecko installer dialogs: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
if [ ! -x "$wine" ]; then
  wine=$(command -v wine64 || command -v wine || true)
fi
if [ -z "$wine" ]; then
  echo "wine.sh: no wine64 (install Debian's wine64)" >&2
  exit 1
fi
exec 9>"$tree/wineprefix.lock"
if ! flock -w 300 9; then
  echo "wine.sh: the Wine prefix stayed locked for 300 s" >&2
  exit 1
fi
if [ ! -f "$WINEPREFIX/.relay-ready" ]; then
  # A prefix left half made (its creator was stopped) goes, with its server.
  if [ -d "$WINEPREFIX" ]; then
    wineserver=$(dirname "$wine")/wineserver
    [ -x "$wineserver" ] && timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
  fi
  if ! out=$(timeout 300 "$wine" wineboot --init 2>&1); then
    printf '%s\nwine.sh: wineboot failed or took more than 300 s\n' "$out" >&2
    exit 1
  fi
  touch "$WINEPREFIX/.relay-ready"
fi
# Wine creates a program's sockets in its server, so a server left running in another network
# namespace (a test's scene, since deleted, or the host's) would open this program's sockets
# there: its peers would be unreachable. Such a server goes before the program starts; the
# program then starts one of its own, here.
ours=$(readlink /proc/self/ns/net)
for pid in $(pgrep -x wineserver; pgrep -x wineserver64); do
  if tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -qxF "WINEPREFIX=$WINEPREFIX" &&
     [ "$(readlink "/proc/$pid/ns/net" 2>/dev/null)" != "$ours" ]; then
    wineserver=$(dirname "$wine")/wineserver
    timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
    for _ in $(seq 100); do
      [ -d "/proc/$pid" ] || break
      sleep 0.1
    done
  fi
done
exec 9>&-
exec "$wine" "$@"
