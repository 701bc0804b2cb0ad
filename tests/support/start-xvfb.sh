# Sourced by the test runners: start_xvfb <folder> starts an X server for this run, sets xvfb_pid
# and exports DISPLAY; the caller kills xvfb_pid when it ends.
# The display number is random and far above the ones other X servers take (they count up from 0 or
# 99): a short-lived server on a low number that exits while ours starts could remove the socket file
# ours made, and the sandboxed web process reaches the server only through that file.
start_xvfb() {
  local folder=$1 n
  for _ in $(seq 20); do
    n=$((RANDOM % 800 + 200))
    [ -e "/tmp/.X$n-lock" ] && continue
    : >"$folder/display"
    Xvfb ":$n" -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp 5>"$folder/display" 2>/dev/null &
    xvfb_pid=$!
    for _ in $(seq 200); do
      { [ -s "$folder/display" ] || ! kill -0 "$xvfb_pid" 2>/dev/null; } && break
      sleep 0.05
    done
    if [ -s "$folder/display" ] && kill -0 "$xvfb_pid" 2>/dev/null; then
      export DISPLAY=":$n"
      return 0
    fi
    kill "$xvfb_pid" 2>/dev/null || true
    xvfb_pid=
  done
  echo "Xvfb did not start"
  return 1
}
