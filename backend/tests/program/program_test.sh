#!/usr/bin/env bash
# The program as a user starts it: exit statuses and its one window.
# Usage: program_test.sh CASE RAVLIN CLOSE_WINDOW
set -euo pipefail
. "$(dirname "$0")/../window_lib.sh"
# In a network namespace and on an X server of the case's own, where its keys
# and clicks reach its window alone.
[[ ${1-} == --own-network ]] || in_own_network "$0" "$@"
shift
case_name=$1 ravlin=$2 close_window=$3
# A scratch home directory would otherwise host an accessibility bus that
# outlives it, for every later program on the display.
export NO_AT_BRIDGE=1
scratch=$(mktemp -d)
# The programs that a failed case left running end with it, so that none
# holds on to the test's output; so does its session bus.
session_bus=
trap 'for p in $(jobs -p) $session_bus; do kill -KILL "$p" 2>/dev/null || true; done; rm -rf "$scratch"' EXIT

# Each case, and every program it starts, is on a session bus of the case's
# own, as a program on a desktop is on its session's: the program is one
# instance per session bus, and the cases run side by side.
# On a bus they shared (whoever runs the tests may have one, and without one
# GLib may start one for the display with dbus-launch) one case's program
# would hand its start over to another case's window. The GUI tests open the
# shell in their own process, without the application: nothing of theirs is
# on any bus for a program to find.
own_session_bus "$scratch"
# A command that fails outside a check still says which one it was.
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

# xdotool, which may wait for a pointer move or a focus change that never
# comes, for 20 s at most.
xdo() {
  timeout 20 xdotool "$@" || fail "xdotool $* did not complete within 20 s"
}

# Runs COMMAND in the foreground, at most SECONDS, with its standard error to
# FILE (not this script's, which says why it failed), and sets `status`.
#   run_bounded SECONDS FILE COMMAND...
run_bounded() {
  local seconds=$1 errors=$2
  shift 2
  status=0
  timeout -k 5 "$seconds" "$@" 2>"$errors" || status=$?
  ((status != 124 && status != 137)) || fail "$* did not end within $seconds s: $(cat "$errors")"
}

# Starts COMMAND in the background, its stderr to $scratch/stderr, and waits
# for its window; sets pid and window.
start_program() {
  "$@" 2>>"$scratch/stderr" &
  pid=$!
  window=$(window_of "$pid") || { kill "$pid" 2>/dev/null || true; fail "no window appeared: $(cat "$scratch/stderr" 2>/dev/null)"; }
}

# Starts the program with the given environment changes, waits for its window,
# closes it and expects exit status 0.
start_and_close() {
  start_program env "$@" "$ravlin"
  "$close_window" "$window"
  wait_for_exit "$pid" 30 "the program, after its window was closed"
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
}

data_dir=com.qzr.ravlin
home=$scratch/home
mkdir "$home"

# Waits up to $1 seconds for process $2, which need not be ours, to end; false
# if it is still running.
ended_within() {
  local pid=$2 deadline=$((SECONDS + $1))
  while kill -0 "$pid" 2>/dev/null; do
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# The stand-in kit with real backups, first on the program's PATH; pkexec
# holds the calls listed in $kit/pkexec.hold until the test releases them.
kit=$scratch/kit
standins=$(cd -- "$(dirname -- "$0")/../../../scripts/standins" && pwd)
with_kit() {
  "$standins/make-kit" "$kit"
  "$standins/make-repo" "$kit" deepin-snapshot-2024-03-18 deepin-snapshot-2024-06-02
  printf '%s\n' "$@" >"$kit/pkexec.hold"
}
release() { : >"$kit/pkexec.release-$1"; }
wait_held() {
  local deadline=$((SECONDS + 60))
  until [[ -s $kit/pkexec.held-$1 ]]; do
    ((SECONDS < deadline)) || fail "pkexec call $1 never came"
    sleep 0.1
  done
}
lines() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }

# Starts the program on the kit and waits for its window; sets pid and window.
start_on_kit() {
  # The data folder, with the record of the program's deletions, is the
  # test's own: a deletion cut short must leave nothing in the home folder.
  start_program env PATH="$kit/bin:$PATH" XDG_DATA_HOME="$scratch/data" "$ravlin"
}

# Presses the start button by the keyboard until the listing is asked for.
# Keys that come before the page is ready are lost, and each Tab moves on,
# so the presses repeat until pkexec hears of it.
start_listing() {
  local deadline=$((SECONDS + 60))
  xdo windowfocus --sync "$window"
  until (($(lines "$kit/pkexec.log") >= 1)); do
    ((SECONDS < deadline)) || fail "the start button never sent the listing"
    xdo key Tab Return
    sleep 0.5
  done
}

# Lists the backups, then clicks the first item and the confirm button until
# the deletion's first pkexec call (call 2) is being held.
start_deletion() {
  start_listing
  local deadline=$((SECONDS + 60))
  until [[ -s $kit/pkexec.held-2 ]]; do
    ((SECONDS < deadline)) || fail "the deletion never started"
    xdo mousemove --sync --window "$window" 200 54 click 1 mousemove --sync --window "$window" 650 475 click 1
    sleep 0.5
  done
}

# Starts a program on a fresh kit, holds its deletion's first step and sends
# it SIGTERM, then gives it a second to act on the signal.
term_during_first_step() {
  with_kit 2
  start_on_kit
  start_deletion
  kill -s TERM "$pid"
  sleep 1
}

# After a whole deletion: the first listed ref is gone, its snapshot folder too,
# and the boot menu was updated.
expect_deleted() {
  local refs
  refs=$(ostree refs --repo "$kit/osroot/repo")
  [[ $(wc -l <<<"$refs") == 1 ]] || fail "refs left: $refs"
  local deleted
  deleted=$(jq -r '.[6]' <(sed -n 2p "$kit/pkexec.log"))
  [[ ! -e $kit/osroot/snapshot/$deleted ]] || fail "the snapshot folder of $deleted is still there"
  (($(lines "$kit/pkexec.log") == 5)) || fail "pkexec calls: $(cat "$kit/pkexec.log")"
  (($(lines "$kit/update-grub.log") == 1)) || fail "update-grub did not run once"
}

case $case_name in
no-display)
  run_bounded 30 "$scratch/stderr" env -u DISPLAY -u WAYLAND_DISPLAY "$ravlin"
  [[ $status == 101 ]] || fail "exit status $status, expected 101"
  grep -q '^error while running the ravlin shell: .' "$scratch/stderr" || fail "stderr: $(cat "$scratch/stderr")"
  ;;
closed)
  # Arguments change nothing.
  start_program "$ravlin" --help -v --display=nowhere extra
  [[ $(xdo getwindowname "$window") == "" ]] || fail "the title is not empty"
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
    run_bounded 30 "$scratch/stderr" env HOME="$home" XDG_DATA_HOME="$parent" "$ravlin"
    [[ $status == 101 ]] || fail "exit status $status, expected 101"
    grep -q "^error while running the ravlin shell: .*$data_dir" "$scratch/stderr" || fail "stderr: $(cat "$scratch/stderr")"
  done
  ;;
ending-idle)
  # With no deletion running, each of these signals ends the program at once.
  for signal in TERM INT HUP; do
    with_kit
    start_on_kit
    kill -s "$signal" "$pid"
    wait_for_exit "$pid" 10 "the program, after SIG$signal"
    [[ $status == 0 ]] || fail "exit status $status after SIG$signal, expected 0"
    rm -rf "$kit"
  done
  # A listing waiting for its authentication is abandoned, and its pkexec ended.
  with_kit 1
  start_on_kit
  start_listing
  wait_held 1
  held=$(cat "$kit/pkexec.held-1")
  "$close_window" "$window"
  wait_for_exit "$pid" 10 "the program, after its window was closed"
  [[ $status == 0 ]] || fail "exit status $status after the close, expected 0"
  ended_within 10 "$held" || { release 1; fail "the listing's pkexec was left running"; }
  ;;
ending-deletion)
  # A close request during the deletion's first step leaves the program running
  # until all four steps are done; then a close ends it.
  with_kit 2
  start_on_kit
  start_deletion
  "$close_window" "$window"
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "the close ended the program during the deletion"
  release 2
  deadline=$((SECONDS + 60))
  until ! kill -0 "$pid" 2>/dev/null; do
    # Refused for as long as the deletion's answer has not reached the page.
    ((SECONDS < deadline)) || { kill -s KILL "$pid"; fail "still running 60 s after the deletion"; }
    (($(lines "$kit/update-grub.log") == 0)) || "$close_window" "$window" 2>/dev/null || true
    sleep 0.5
  done
  wait_for_exit "$pid" 10 "the program, after the deletion and a close"
  [[ $status == 0 ]] || fail "exit status $status after the close, expected 0"
  expect_deleted
  rm -rf "$kit"

  # SIGTERM during the first step: the deletion runs to its end, then the program exits 0.
  term_during_first_step
  kill -0 "$pid" 2>/dev/null || fail "SIGTERM ended the program during the deletion"
  release 2
  wait_for_exit "$pid" 60 "the program, after SIGTERM and the deletion"
  [[ $status == 0 ]] || fail "exit status $status after SIGTERM, expected 0"
  expect_deleted
  rm -rf "$kit"

  # A second SIGTERM while it waits ends it at once, by the signal.
  term_during_first_step
  kill -s TERM "$pid"
  wait_for_exit "$pid" 10 "the program, after a second SIGTERM"
  [[ $status == 143 ]] || fail "exit status $status after a second SIGTERM, expected 143"
  held=$(cat "$kit/pkexec.held-2")
  release 2
  ended_within 60 "$held" || fail "the deletion's pkexec never ended"
  ;;
single-instance)
  # A second start in the session, whatever its arguments, brings the first
  # window back and ends with 0. It opened no window: a start with a window of
  # its own runs until that is closed; nor a web view: it made no data
  # directory, the web view's first need. Each start has its launcher's
  # startup notification, with whose time stamp the window is presented.
  start_program env HOME="$home" XDG_DATA_HOME="$scratch/first" DESKTOP_STARTUP_ID=first_TIME100 "$ravlin"
  first=$pid first_window=$window
  # Taken off the screen, as a window manager does when it minimises it.
  xdo windowunmap --sync "$first_window"
  run_bounded 30 "$scratch/second.stderr" \
    env HOME="$home" XDG_DATA_HOME="$scratch/second" DESKTOP_STARTUP_ID=second_TIME200 "$ravlin" --help
  [[ $status == 0 ]] || fail "the second start ended with status $status, expected 0: $(cat "$scratch/second.stderr")"
  [[ ! -e $scratch/second ]] || fail "the second start made a data directory: $(find "$scratch/second")"
  ! grep -E 'WARNING|CRITICAL' "$scratch/second.stderr" || fail "warnings from the second start"
  deadline=$((SECONDS + 30))
  until timeout 10 xwininfo -id "$first_window" | grep -q 'Map State: IsViewable'; do
    ((SECONDS < deadline)) || fail "the first window was not brought back within 30 s of the second start"
    sleep 0.1
  done
  windows=$(timeout 10 xdotool search --all --onlyvisible --pid "$first" --class ravlin) || true
  [[ $windows == "$first_window" ]] || fail "the first program's windows: $windows, expected $first_window alone"
  user_time=$(timeout 10 xprop -id "$first_window" -notype _NET_WM_USER_TIME)
  [[ $user_time == "_NET_WM_USER_TIME = 200" ]] || fail "not presented with the second start's time: $user_time"
  "$close_window" "$first_window"
  wait_for_exit "$first" 30 "the first program, after its window was closed"
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
  ! grep -E 'WARNING|CRITICAL' "$scratch/stderr" || fail "warnings from the first program"

  # Without a session bus each start is a program of its own, with its window.
  no_bus=unix:path=$scratch/no-bus
  start_program env DBUS_SESSION_BUS_ADDRESS="$no_bus" "$ravlin"
  first=$pid first_window=$window
  start_program env DBUS_SESSION_BUS_ADDRESS="$no_bus" "$ravlin"
  for started in "$first $first_window" "$pid $window"; do
    read -r pid window <<<"$started"
    "$close_window" "$window"
    wait_for_exit "$pid" 30 "a program without a session bus, after its window was closed"
    [[ $status == 0 ]] || fail "exit status $status without a session bus, expected 0"
  done
  ! grep -E 'WARNING|CRITICAL' "$scratch/stderr" || fail "warnings without a session bus"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
