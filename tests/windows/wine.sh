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
exec 9>&-
exec "$wine" "$@"
