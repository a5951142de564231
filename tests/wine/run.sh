#!/bin/sh
# Runs a Windows program of the cross build under Wine: run.sh BIN PROGRAM [ARG...]
# BIN holds git.exe (the shim that starts the Linux git) and is put on the
# program's PATH. The Wine prefix (QOR_WINEPREFIX, by default one per user
# in the temporary directory) is created on first use, with its temporary
# directory on drive Z: (the Linux one): paths the Linux git writes and
# paths the program builds then name the same files the same way.
set -eu
bin=$(cd "$1" && pwd)
shift
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
server="$(dirname "$wine")/wineserver"
[ -x "$server" ] || server=wineserver
tmp="${TMPDIR:-/tmp}"
export WINEPREFIX="${QOR_WINEPREFIX:-$tmp/qor-wine-$(id -u)}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export WINEPATH="Z:$(printf '%s' "$bin" | tr / '\\')"
if [ ! -f "$WINEPREFIX/.qor-ready" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  temp="Z:$(printf '%s' "$tmp" | tr / '\\')"
  flock -o "$WINEPREFIX.lock" sh -c '
    [ -f "$WINEPREFIX/.qor-ready" ] && exit 0
    "$0" wineboot --init >/dev/null 2>&1
    for name in TEMP TMP; do
      "$0" reg add "HKCU\\Environment" /v $name /t REG_SZ /d "$1" /f >/dev/null 2>&1
    done
    "$2" -w 2>/dev/null || true
    touch "$WINEPREFIX/.qor-ready"' "$wine" "$temp" "$server"
fi
# Wine's server and the services it boots keep the standard error of the
# program that started them, and ctest waits for every writer of its pipe.
# Started here with no streams, they hold none of the caller's.
# The server answers 2 when one is running already.
flock -o "$WINEPREFIX.lock" sh -c '
  "$1" -p30 </dev/null >/dev/null 2>&1
  case $? in
    0) "$0" wineboot </dev/null >/dev/null 2>&1 || true ;;
    2) ;;
    *) echo "run.sh: $1 does not start" >&2; exit 1 ;;
  esac' "$wine" "$server"
exec "$wine" "$@"
