#!/usr/bin/env bash
# Runs the desktop probe on its own X server and its own session bus, with fresh configuration and data folders.
#   run-scenario.sh <probe> <steps...>   each step: "scenario[:arg,arg]"; steps share the folders.
#   A step "file:NAME=JSON" writes NAME into the configuration folder first.
#   A step "refused:scenario" runs with bubblewrap hidden (a private mount namespace binds /dev/null
#   over it): the program must end with a non-zero status after the probe printed PASS.
set -euo pipefail
probe=$1; shift
home=$(mktemp -d)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$home" 2>/dev/null || true
}
trap cleanup EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/korvane/config" && chmod 700 "$XDG_RUNTIME_DIR"
export TOVAN_PROBE_SELF=$probe
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# Leaks inside GTK and WebKit are not ours to report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0

# A random display number far above the ones other X servers take (they count up from 0 or 99): a
# short-lived server on a low number that exits while ours starts could remove the socket file ours
# made, and the sandboxed web process reaches the server only through that file.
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

for step in "$@"; do
  if [[ $step == file:* ]]; then
    spec=${step#file:}
    printf '%s' "${spec#*=}" > "$XDG_CONFIG_HOME/korvane/config/${spec%%=*}"
    continue
  fi
  if [[ $step == refused:* ]]; then
    scenario=${step#refused:}
    echo "== $scenario with bubblewrap hidden on $DISPLAY"
    status=0
    unshare -m sh -c 'mount --bind /dev/null /usr/bin/bwrap && exec "$@"' sh \
      timeout 60 dbus-run-session -- "$probe" "$scenario" > "$home/refused.log" 2>&1 || status=$?
    cat "$home/refused.log"
    if [ "$status" -eq 0 ]; then echo "== $scenario started although the sandbox cannot"; exit 1; fi
    grep -qx PASS "$home/refused.log" || { echo "== $scenario: the probe did not pass"; exit 1; }
    continue
  fi
  scenario=${step%%:*}
  args=()
  if [[ $step == *:* ]]; then IFS=, read -r -a args <<< "${step#*:}"; fi
  echo "== $scenario ${args[*]:-} on $DISPLAY"
  status=0
  timeout 60 dbus-run-session -- "$probe" "$scenario" "${args[@]}" || status=$?
  if [ "$status" -ne 0 ]; then echo "== $scenario ended with status $status"; exit "$status"; fi
done
