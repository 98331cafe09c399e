#!/usr/bin/env bash
# The program killed in the middle of a deletion, as a crash, a power cut or
# the end of the desktop session would stop it: the step under way runs to its
# end all the same, the record in the data folder tells the next start what
# is left, and that start finishes it.
# Usage: killed_test.sh CASE RAVLIN CLOSE_WINDOW
#   CASE: step-2, step-3 (killed while that step's pkexec is held) or step-4
#   (killed while a slow update-grub prints)
set -euo pipefail
. "$(dirname "$0")/../window_lib.sh"
# In a network namespace and on an X server of the case's own, where its keys
# and clicks reach its window alone.
[[ ${1-} == --own-network ]] || in_own_network "$0" "$@"
shift
case_name=$1 ravlin=$2 close_window=$3
export NO_AT_BRIDGE=1
scratch=$(mktemp -d)
session_bus=
cleanup() {
  [[ -n ${pid-} ]] && kill -KILL "$pid" 2>/dev/null
  [[ -n $session_bus ]] && kill "$session_bus" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT

set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

xdo() {
  timeout 20 xdotool "$@" || fail "xdotool $* did not complete within 20 s"
}

# Waits up to SECONDS for COMMAND to succeed; fails with WHAT otherwise.
#   await SECONDS WHAT COMMAND...
await() {
  local seconds=$1 what=$2 deadline=$((SECONDS + $1))
  shift 2
  until "$@"; do
    ((SECONDS < deadline)) || fail "$what: not within $seconds s"
    sleep 0.1
  done
}

lines() { if [[ -f $1 ]]; then wc -l <"$1"; else echo 0; fi; }
at_least() { (($(lines "$1") >= $2)); }
gone() { ! kill -0 "$1" 2>/dev/null; }
missing() { [[ ! -e $1 ]]; }

kit=$scratch/kit
standins=$(cd -- "$(dirname -- "$0")/../../../scripts/standins" && pwd)
"$standins/make-kit" "$kit"
# Listed newest first: the deletion takes the first item, the newest.
"$standins/make-repo" "$kit" v23.0.1.20240318 v23.0.2.20240602 v23.0.3.20240927
deleted=v23.0.3.20240927
own_session_bus "$scratch"
data=$scratch/data
record=$data/com.qzr.ravlin/removals.json

start_on_kit() {
  env PATH="$kit/bin:$PATH" XDG_DATA_HOME="$data" "$ravlin" 2>>"$scratch/stderr" &
  pid=$!
  window=$(window_of "$pid") || fail "no window appeared: $(cat "$scratch/stderr" 2>/dev/null)"
}

# Presses the start button by the keyboard until the listing (pkexec call
# CALL) is asked for; keys sent before the page is ready are lost.
list_backups() {
  local call=$1 deadline=$((SECONDS + 60))
  xdo windowfocus --sync "$window"
  until at_least "$kit/pkexec.log" "$call"; do
    ((SECONDS < deadline)) || fail "the start button never sent the listing"
    xdo key Tab Return
    sleep 0.5
  done
}

# The step that pkexec call N asked the gate for, as a JSON array: its
# arguments after the gate's path ("gate?" when the first was not the gate).
call() { sed -n "${1}p" "$kit/pkexec.log" | jq -c 'if (.[0] | endswith("/ravlin-step")) then .[1:] else ["gate?"] + . end'; }
expect_call() {
  [[ $(call "$1") == "$2" ]] || fail "pkexec call $1: $(call "$1"), expected $2"
}

# Presses the finish button until the finish's first pkexec call (call
# FIRST) comes; it is there only once the listing has told what is left.
press_finish() {
  local first=$1 deadline=$((SECONDS + 60))
  until at_least "$kit/pkexec.log" "$first"; do
    ((SECONDS < deadline)) || fail "the finish button never ran the finish"
    xdo mousemove --sync --window "$window" "$finish_x" "$finish_y" click 1
    sleep 0.5
  done
}
finish_x=498 finish_y=475

# The first run: list, pick the newest backup and confirm.
case $case_name in
step-2) held=3 ;;
step-3) held=4 ;;
step-4)
  held=
  echo 3 >"$kit/update-grub.seconds"
  ;;
*) fail "unknown case $case_name" ;;
esac
[[ -n $held ]] && echo "$held" >"$kit/pkexec.hold"
start_on_kit
list_backups 1
deadline=$((SECONDS + 60))
until at_least "$kit/pkexec.log" 2; do
  ((SECONDS < deadline)) || fail "the deletion never started"
  xdo mousemove --sync --window "$window" 200 54 click 1 mousemove --sync --window "$window" 650 475 click 1
  sleep 0.5
done
expect_call 2 "[\"ostree\",\"refs\",\"--repo\",\"/osroot/repo\",\"--delete\",\"$deleted\"]"

if [[ -n $held ]]; then
  await 60 "pkexec call $held held" test -s "$kit/pkexec.held-$held"
  step_pid=$(cat "$kit/pkexec.held-$held")
else
  await 60 "update-grub started" at_least "$kit/update-grub.log" 1
fi
# The record says what runs now, before it ends.
step=${case_name#step-}
[[ -s $record ]] || fail "no record of the run in the data folder"
jq -e --arg name "$deleted" --argjson step "$step" \
  '.runs == [{names: [$name], steps: (["succeeded", "succeeded", "succeeded", "succeeded"][:$step - 1]
     + ["started"] + ["pending", "pending", "pending"][:4 - $step])}]' "$record" >/dev/null ||
  fail "the record does not say that step $step runs: $(cat "$record")"

# The run holds the system-wide lock of deletions, which any other Ravlin
# process (a second window without a session bus, another user's) is
# refused by; it is free again the moment the program ends.
locked() { grep -q ' @com.qzr.ravlin/deletion$' /proc/net/unix; }
locked || fail "the run does not hold the deletion lock"

kill -KILL "$pid"
wait "$pid" 2>/dev/null || true
pid=
! locked || fail "the deletion lock outlived the program"

# The step under way runs to its end without the program.
if [[ -n $held ]]; then
  : >"$kit/pkexec.release-$held"
  await 60 "the held step's end after the program was killed" gone "$step_pid"
  if [[ $step == 3 ]]; then
    missing "$kit/osroot/snapshot/$deleted" || fail "the snapshot folder's removal did not run to its end"
  fi
else
  await 60 "update-grub's end after the program was killed" at_least "$kit/update-grub.ended" 1
fi
calls_before=$(lines "$kit/pkexec.log")

# The next start: the listing tells what is left, and the finish runs it.
: >"$kit/pkexec.hold"
start_on_kit
list_backups $((calls_before + 1))
# The finish lists the refs afresh before it acts on the record, and again
# before the snapshot folders go when the prune ran in between.
expected=('["ostree","refs","--repo","/osroot/repo"]')
((step <= 2)) && expected+=('["ostree","prune","--repo","/osroot/repo","--refs-only"]' '["ostree","refs","--repo","/osroot/repo"]')
((step <= 3)) && expected+=("[\"rm\",\"-rf\",\"/osroot/snapshot/$deleted\"]")
expected+=('["update-grub"]')
first=$((calls_before + 2))
if ((step == 4)); then
  : >"$kit/update-grub.seconds"
fi
press_finish "$first"
last=$((first + ${#expected[@]} - 1))
await 120 "the finish's steps" at_least "$kit/pkexec.log" "$last"
for ((i = 0; i < ${#expected[@]}; i++)); do
  expect_call $((first + i)) "${expected[i]}"
done
await 60 "the record's end after the finish" missing "$record"
(($(lines "$kit/pkexec.log") == last)) || fail "more pkexec calls than the finish: $(tail -n +"$first" "$kit/pkexec.log")"

missing "$kit/osroot/snapshot/$deleted" || fail "the snapshot folder of $deleted is still there"
refs=$(ostree refs --repo "$kit/osroot/repo" | sort | tr '\n' ' ')
[[ $refs == "v23.0.1.20240318 v23.0.2.20240602 " ]] || fail "refs: $refs"
ostree fsck --repo "$kit/osroot/repo" >/dev/null 2>&1 || fail "the repository is damaged"
runs=$(lines "$kit/update-grub.ended") wanted=1
((step == 4)) && wanted=2
((runs == wanted)) || fail "update-grub ran to its end $runs times, expected $wanted"

# The record goes before the finish's job has ended (it still syncs, then
# answers), and a close meanwhile is refused as the run's own: the window is
# closed again until the program ends.
deadline=$((SECONDS + 30))
while ! gone "$pid"; do
  ((SECONDS < deadline)) || fail "the program, after its window was closed: still running 30 s later"
  "$close_window" "$window" 2>/dev/null || true
  timeout 2 tail --pid="$pid" -f /dev/null || true
done
wait_for_exit "$pid" 5 "the program, after its window was closed"
pid=
[[ $status == 0 ]] || fail "exit status $status, expected 0"
echo "ok: $case_name"
