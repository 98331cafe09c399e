# What the shell-script tests of the program share: a failure, the program's
# window on the shared display, and a bounded wait for the program's end.
# Sourced.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Prints the visible window of process PID, waiting for it up to 90 s; false if
# none appears by then or the process ends first. --all: xdotool otherwise
# takes a window that matches the class alone, such as another test's program
# on the shared display. Its own --sync may die on a window that goes away
# while it looks, so look again until the time is up.
#   window_of PID
window_of() {
  local pid=$1 window deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    window=$(timeout 10 xdotool search --all --onlyvisible --pid "$pid" --class ravlin 2>/dev/null | head -n1) || true
    [[ -n $window ]] && { echo "$window"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Waits for a background process of this shell to end, at most SECONDS, and
# sets `status` to its exit status; kills it and fails with WHAT when it is
# still running then.
#   wait_for_exit PID SECONDS WHAT
wait_for_exit() {
  local pid=$1 seconds=$2 what=$3
  if ! timeout "$seconds" tail --pid="$pid" -f /dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    fail "$what: still running ${seconds} s later"
  fi
  status=0
  wait "$pid" || status=$?
}
