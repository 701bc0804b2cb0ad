#!/usr/bin/env bash
# Runs the desktop probe under its own X server (xvfb-run picks a free display) and its own session
# bus, with fresh configuration and data folders, so it never meets another program's display,
# bus or files.
#   run-scenario.sh <probe> <steps...>   each step: "scenario[:arg,arg]"; steps share the folders.
#   A step "file:NAME=JSON" writes NAME into the configuration folder first.
set -euo pipefail
probe=$1; shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME=$home XDG_CONFIG_HOME=$home/config XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache
export XDG_RUNTIME_DIR=$home/runtime
mkdir -p "$XDG_RUNTIME_DIR" "$XDG_CONFIG_HOME/korvane/config" && chmod 700 "$XDG_RUNTIME_DIR"
export TOVAN_PROBE_SELF=$probe
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# Leaks inside GTK and WebKit are not ours to report.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0}:detect_leaks=0
for step in "$@"; do
  if [[ $step == file:* ]]; then
    spec=${step#file:}
    printf '%s' "${spec#*=}" > "$XDG_CONFIG_HOME/korvane/config/${spec%%=*}"
    continue
  fi
  scenario=${step%%:*}
  args=()
  [[ $step == *:* ]] && IFS=, read -r -a args <<< "${step#*:}"
  echo "== $scenario ${args[*]:-}"
  status=0
  timeout 60 xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session -- "$probe" "$scenario" "${args[@]}" || status=$?
  if [ "$status" -ne 0 ]; then echo "== $scenario ended with status $status"; exit "$status"; fi
done
