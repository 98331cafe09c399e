#!/usr/bin/env bash
# The program as a user starts it: exit statuses and its one window.
# Usage: program_test.sh CASE RAVLIN CLOSE_WINDOW
set -euo pipefail
case_name=$1 ravlin=$2 close_window=$3
# A scratch home directory would otherwise host an accessibility bus that
# outlives it, for every later program on the shared display.
export NO_AT_BRIDGE=1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
# A command that fails outside a check still says which one it was.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

# The visible window of a process. --all: xdotool otherwise takes a window
# that matches the class alone, such as another test's program on the shared
# display. Its own --sync may die on a window that goes away while it looks,
# so look again until the time is up.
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

# Waits for a background process to end, at most SECONDS, and sets `status`
# to its exit status; fails with WHAT when it is still running then.
wait_for_exit() {
  local pid=$1 seconds=$2 what=$3
  if ! timeout "$seconds" tail --pid="$pid" -f /dev/null; then
    kill -KILL "$pid" 2>/dev/null
    fail "$what: still running ${seconds} s later"
  fi
  status=0
  wait "$pid" || status=$?
}

# Runs the program in the foreground, at most SECONDS, and sets `status`.
run_bounded() {
  local seconds=$1
  shift
  status=0
  timeout -k 5 "$seconds" "$@" || status=$?
  ((status != 124 && status != 137)) || fail "$* did not end within $seconds s"
}

# Starts the program with the given environment changes, waits for its window,
# closes it and expects exit status 0.
start_and_close() {
  env "$@" "$ravlin" 2>>"$scratch/stderr" &
  local pid=$! window
  window=$(window_of "$pid") || { kill "$pid" 2>/dev/null || true; fail "no window appeared: $(cat "$scratch/stderr" 2>/dev/null)"; }
  "$close_window" "$window"
  wait_for_exit "$pid" 30 "the program, after its window was closed"
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
}

data_dir=com.qzr.ravlin
home=$scratch/home
mkdir "$home"

case $case_name in
no-display)
  run_bounded 30 env -u DISPLAY -u WAYLAND_DISPLAY "$ravlin" 2>"$scratch/stderr"
  [[ $status == 101 ]] || fail "exit status $status, expected 101"
  grep -q '^error while running the ravlin shell: .' "$scratch/stderr" || fail "stderr: $(cat "$scratch/stderr")"
  ;;
closed)
  # Arguments change nothing.
  "$ravlin" --help -v --display=nowhere extra 2>"$scratch/stderr" &
  pid=$!
  window=$(window_of "$pid") || { kill "$pid" 2>/dev/null || true; fail "no window appeared: $(cat "$scratch/stderr" 2>/dev/null)"; }
  [[ $(xdotool getwindowname "$window") == "" ]] || fail "the title is not empty"
  "$close_window" "$window"
  wait_for_exit "$pid" 30 "the program, after its window was closed"
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
  ! grep -E 'WARNING|CRITICAL' "$scratch/stderr" || fail "warnings on the way out"
  ;;
data-dir)
  # First start: made with its missing parents, and WebKit keeps its files there.
  start_and_close -u XDG_DATA_HOME HOME="$home"
  [[ -d $home/.local/share/$data_dir ]] || fail "no data directory under the home directory"
  [[ -n $(ls -A "$home/.local/share/$data_dir") ]] || fail "WebKit put nothing in the data directory"
  strays=$(find "$home" -path "$home/.local/share/$data_dir" -prune -o -type f -print |
    grep -i -E 'webkit|hsts|salt|storage|localstorage|indexeddb' || true)
  [[ -z $strays ]] || fail "WebKit files outside the data directory: $strays"

  # Later starts reuse it unchanged.
  touch "$home/.local/share/$data_dir/kept"
  start_and_close -u XDG_DATA_HOME HOME="$home"
  [[ -e $home/.local/share/$data_dir/kept ]] || fail "the data directory was not reused"

  # An absolute XDG_DATA_HOME moves it; a relative one is ignored.
  other=$scratch/elsewhere/data
  rm -rf "$home/.local"
  start_and_close HOME="$home" XDG_DATA_HOME="$other"
  [[ -d $other/$data_dir ]] || fail "XDG_DATA_HOME was not used"
  [[ ! -e $home/.local/share/$data_dir ]] || fail "made under the home directory despite XDG_DATA_HOME"
  (cd "$scratch" && start_and_close HOME="$home" XDG_DATA_HOME=relative/data)
  [[ ! -e $scratch/relative ]] || fail "a relative XDG_DATA_HOME was used"
  [[ -d $home/.local/share/$data_dir ]] || fail "no data directory under the home directory"
  ;;
data-dir-unwritable)
  # A parent that cannot hold directories: a file, or, for a user other than
  # root, a folder without write permission.
  parents=("$scratch/a-file/data")
  touch "$scratch/a-file"
  if ((EUID != 0)); then
    mkdir "$scratch/locked" && chmod 555 "$scratch/locked"
    parents+=("$scratch/locked/data")
  fi
  for parent in "${parents[@]}"; do
    run_bounded 30 env HOME="$home" XDG_DATA_HOME="$parent" "$ravlin" 2>"$scratch/stderr"
    [[ $status == 101 ]] || fail "exit status $status, expected 101"
    grep -q "^error while running the ravlin shell: .*$data_dir" "$scratch/stderr" || fail "stderr: $(cat "$scratch/stderr")"
  done
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
