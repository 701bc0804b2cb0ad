#!/usr/bin/env bash
# Runs the end-to-end program on its own X server, its own session
# bus with an unlocked Secret Service, and a throw-away home for the program's folders.
#   run-e2e.sh <test program> <tovan-chat> <artifact folder> [test program arguments...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program=$1 chat=$2 artifacts=$3; shift 3
home=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$home" 2>/dev/null || true
}
trap cleanup EXIT
mkdir -p "$artifacts"
export HOME=$home
export TOVAN_E2E_HOME=$home TOVAN_E2E_CHAT=$chat TOVAN_E2E_ARTIFACTS=$artifacts
export WEBKIT_DISABLE_COMPOSITING_MODE=1
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0

# A random display number far above the ones other X servers on this machine take (they count up from
# 0 or 99): a short-lived server on a low number that exits while ours starts could remove the socket
# file ours made, and the sandboxed web process reaches the server only through that file.
display=
for _ in $(seq 20); do
  n=$((RANDOM % 800 + 200))
  [ -e "/tmp/.X$n-lock" ] && continue
  : >"$home/display"
  Xvfb ":$n" -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$home/display" 2>/dev/null &
  xvfb_pid=$!
  for _ in $(seq 200); do
    { [ -s "$home/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; } && break
    sleep 0.05
  done
  if [ -s "$home/display" ] && kill -0 "$xvfb_pid" 2>/dev/null; then display=$n; break; fi
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
[ -n "$display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$display"

dbus-run-session -- "$root/scripts/lib/with-keyring" "$program" "$@"
