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
# As in a user's home, the data and cache homes exist before the program starts: WebKit's sandbox
# mounts only folders that exist when a web process starts.
mkdir -p "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
export TOVAN_PROBE_SELF=$probe
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# Leaks inside GTK and WebKit are not ours to report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0

# shellcheck source=../support/start-xvfb.sh
. "$(dirname "$0")/../support/start-xvfb.sh"
start_xvfb "$home" || exit 1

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
