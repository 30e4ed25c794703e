#!/usr/bin/env bash
# wine.sh TREE PROGRAM.exe [ARGS...]: runs a Windows program of the Windows build tree TREE under
# Wine, in a Wine prefix of that tree's own (TREE/wineprefix), which the first caller creates
# while later ones wait. Every wait is bounded; the program's own run is bounded by its caller.
set -euo pipefail
tree=$1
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
  rm -rf "$WINEPREFIX"
  timeout 300 "$wine" wineboot --init >/dev/null 2>&1 || {
    echo "wine.sh: wineboot did not finish within 300 s" >&2
    exit 1
  }
  touch "$WINEPREFIX/.relay-ready"
fi
exec 9>&-
exec "$wine" "$@"
