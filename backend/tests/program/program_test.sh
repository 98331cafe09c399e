#!/usr/bin/env bash
# The program as a user starts it: exit statuses and its one window.
# Usage: program_test.sh CASE RAVLIN CLOSE_WINDOW
set -euo pipefail
case_name=$1 ravlin=$2 close_window=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

case $case_name in
no-display)
  status=0
  env -u DISPLAY -u WAYLAND_DISPLAY "$ravlin" 2>"$scratch/stderr" || status=$?
  [[ $status == 101 ]] || fail "exit status $status, expected 101"
  grep -q '^error while running the ravlin shell: .' "$scratch/stderr" || fail "stderr: $(cat "$scratch/stderr")"
  ;;
closed)
  # Arguments change nothing.
  "$ravlin" --help -v --display=nowhere extra &
  pid=$!
  window=$(timeout 30 xdotool search --sync --onlyvisible --pid "$pid" --class ravlin | head -n1) ||
    fail "no window appeared"
  [[ $(xdotool getwindowname "$window") == "" ]] || fail "the title is not empty"
  "$close_window" "$window"
  status=0
  timeout 30 tail --pid="$pid" -f /dev/null || fail "still running after the window was closed"
  wait "$pid" || status=$?
  [[ $status == 0 ]] || fail "exit status $status, expected 0"
  ;;
*)
  fail "unknown case $case_name"
  ;;
esac
echo "ok: $case_name"
