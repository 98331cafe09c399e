#!/usr/bin/env bash
# The program as a screen reader's user meets it: the real program on the
# stand-in kit, driven by the keyboard alone, with Orca listening in the
# speech kit (speech_kit.sh); each step checks what Orca says.
# Usage: screen_reader_test.sh LANGUAGE RAVLIN      (LANGUAGE: zh or en)
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
standins=$(cd -- "$here/../../../scripts/standins" && pwd)
. "$here/../window_lib.sh"

# The texts that Orca says, in the desktop's language, which the page and
# Orca both follow.
declare -A say
set_language() {
  case $1 in
  zh)
    desktop_locale=zh_CN.UTF-8
    say=([window]="系统备份清理" [start]="现在开始查找吧！" [button]="按钮" [count4]="系统内查到有 4 个备份" [list]="列表" [selected]="已选中" [count3]="系统内查到有 3 个备份"
      [active]="v23.0.4.20241130，当前版本，不能删除" [first]="v23.0.1.20240318，最早的备份，不能删除"
      [refused]="v23.0.1.20240318 是系统最早的备份，不能删除" [confirm]="确认删除"
      [checks]="正在删除 v23.0.3.20240927：先向系统备份服务确认"
      [step1]="正在删除 v23.0.3.20240927：第 1/4 步，删除备份引用"
      [step2]="正在删除 v23.0.3.20240927：第 2/4 步，清理系统仓库"
      [step3]="正在删除 v23.0.3.20240927：第 3/4 步，删除快照目录"
      [step4]="正在删除 v23.0.3.20240927：第 4/4 步，更新启动菜单"
      [listing_refused]="未能查找备份：未获授权" [finish]="完成清理"
      [outcome]="第 4/4 步（更新启动菜单）未完成：你取消了身份验证"
      [offer]="上次删除未完成：v23.0.3.20240927 的引用已删除，还需更新启动菜单"
      [finish_checks]="正在完成清理：先向系统备份服务确认"
      [finish_step4]="正在完成清理：第 4/4 步，更新启动菜单" [space]="可用空间 64.0 GB，/boot 可用 1.5 GB"
      [measure]="计算可释放空间" [frees]="，可释放 " [selection2]="删除所选 2 个备份可释放 ")
    ;;
  en)
    desktop_locale=en_US.UTF-8
    say=([window]="Snapshot Sweeper" [start]="Find my backups now!" [button]="push button" [count4]="Found 4 backups on this system" [list]="List" [selected]="selected"
      [count3]="Found 3 backups on this system" [active]="v23.0.4.20241130, active version, cannot be deleted"
      [first]="v23.0.1.20240318, first backup, cannot be deleted"
      [refused]="v23.0.1.20240318 is the system's first backup and cannot be deleted" [confirm]="Confirm deletion"
      [checks]="Deleting v23.0.3.20240927: checking with the system's backup service first"
      [step1]="Deleting v23.0.3.20240927: step 1 of 4, deleting the backup's reference"
      [step2]="Deleting v23.0.3.20240927: step 2 of 4, cleaning the system repository"
      [step3]="Deleting v23.0.3.20240927: step 3 of 4, removing the snapshot folder"
      [step4]="Deleting v23.0.3.20240927: step 4 of 4, updating the boot menu"
      [listing_refused]="Could not look for backups: it was not authorized" [finish]="Finish cleanup"
      [outcome]="Step 4 of 4 (updating the boot menu) did not complete: you cancelled the authentication"
      [offer]="Unfinished deletion of v23.0.3.20240927; still to do: boot menu update"
      [finish_checks]="Finishing cleanup: checking with the system's backup service first"
      [finish_step4]="Finishing cleanup: step 4 of 4, updating the boot menu" [space]="Free space: 64.0 GB, /boot: 1.5 GB"
      [measure]="Measure space" [frees]=", frees " [selection2]="2 selected, freeing ")
    ;;
  *) fail "unknown language $1" ;;
  esac
}

if [[ ${1-} != --in-kit ]]; then
  language=$1 ravlin=$2
  set_language "$language"
  scratch=${KEEP_SCRATCH:-$(mktemp -d)}
  [[ -n ${KEEP_SCRATCH-} ]] || trap 'rm -rf -- "$scratch"' EXIT
  # The page reads the first of these that is set, and Orca its locale.
  unset LANGUAGE LC_ALL LC_MESSAGES
  export LANG=$desktop_locale
  mkdir "$scratch/speech"
  status=0
  "$here/speech_kit.sh" "$scratch/speech" "$here/screen_reader_test.sh" --in-kit "$language" "$ravlin" "$scratch" ||
    status=$?
  if ((status != 0)); then
    for log in "$scratch"/ravlin.stderr "$scratch"/speech/orca.log; do
      [[ -s $log ]] && printf '%s:\n%s\n' "$log" "$(tail -n 40 "$log")" >&2
    done
  fi
  exit "$status"
fi

# In the speech kit, which ends whatever this starts.
shift
language=$1 ravlin=$2 scratch=$3
set_language "$language"
. "$here/speech_lib.sh"
set -E
trap 'echo "FAIL: line $LINENO: $BASH_COMMAND exited with $?" >&2' ERR

# xdotool, which may wait for a focus change that never comes, for 20 s at most.
xdo() {
  timeout 20 xdotool "$@" || fail "xdotool $* did not complete within 20 s"
}

# The stand-in kit with real backups named by the system's scheme, and the
# backup service's stand-in on a bus of the kit's own, which the program gets
# as its system bus.
kit=$scratch/kit
"$standins/make-kit" "$kit"
"$standins/make-repo" "$kit" v23.0.1.20240318 v23.0.2.20240602 v23.0.3.20240927 v23.0.4.20241130
echo '{"mode": "normal", "active": "v23.0.4.20241130", "running": false}' >"$kit/backup-service.json"
coproc system_bus { exec "$standins/private-bus" "$kit" 2>>"$scratch/private-bus.log"; }
read -r -t 20 -u "${system_bus[0]}" system_bus_address || fail "the kit's bus did not start: $(cat "$scratch/private-bus.log")"

# The program, on the kit, with a data folder of the test's own.
env PATH="$kit/bin:$PATH" XDG_DATA_HOME="$scratch/data" DBUS_SYSTEM_BUS_ADDRESS="$system_bus_address" \
  "$ravlin" 2>>"$scratch/ravlin.stderr" &
pid=$!
window=$(window_of "$pid") || fail "no window of the program appeared"

# Waits up to SECONDS for the program to show an object with that role (as
# AT-SPI names it) whose name holds NAME, on the accessibility bus whence
# Orca reads it.
#   await_showing ROLE NAME SECONDS
await_showing() {
  timeout $(($3 + 30)) "$here/a11y_tree.py" showing "$pid" "$1" "$2" "$3" ||
    fail_spoken "the program did not show the $1 \"$2\" within $3 s: $(timeout 30 "$here/a11y_tree.py" dump "$pid" 2>&1)"
}

# The steps of the session, in order: each waits until the page shows what
# it acts on (a key that comes earlier is lost), presses keys, and awaits
# what Orca says.

# The window, focused once the program is on the accessibility bus (Orca
# hears no focus that comes before), is said by its name, as the menu entry
# names the program in the desktop's language; Tab reaches the start button,
# which Orca says with its role.
step_start_button() {
  await_showing "push button" "${say[start]}" 60
  xdo windowfocus --sync "$window"
  await_spoken "${say[window]}" 30
  xdo key Tab
  await_spoken "${say[start]} ${say[button]}" 10
}

# Enter on it asks for the listing, which pkexec refuses the first time:
# the refusal is heard whole. Enter again asks anew; the list shows with the
# focus on it, and Orca says its name (the count) and what it is.
step_listing() {
  echo 1 >"$kit/pkexec.deny"
  xdo key Return
  await_heard "${say[listing_refused]}" 30
  xdo key Return
  local deadline=$((SECONDS + 30))
  until (($(wc -l <"$kit/pkexec.log") >= 2)); do
    ((SECONDS < deadline)) || fail_spoken "Enter on the start button did not ask for the listing again"
    sleep 0.2
  done
  await_spoken "${say[count4]}" 30
  await_spoken "${say[list]}" 10
}

# Once the backup service has told which backups it stands on, Down goes
# into the list and through the backups, each said with its mark, to the
# first one, which cannot be deleted.
step_items() {
  await_showing "list item" "${say[active]}" 30
  xdo key Down
  await_spoken "${say[active]}" 10
  xdo key Down
  await_spoken v23.0.3.20240927 10
  xdo key Down
  await_spoken v23.0.2.20240602 10
  xdo key Down
  await_spoken "${say[first]}" 10
}

# Space on it is refused. Held down for a while, as a person may, it is
# refused once: the repeats of the key add nothing (Orca itself stops
# speaking at each). Pressed again, it is refused again, heard whole.
step_refused_pick() {
  xdo keydown space
  sleep 1.5
  xdo keyup space
  await_spoken "${say[refused]}" 10
  local held=$spoken_seen
  xdo key space
  await_heard "${say[refused]}" 10
  local again
  again=$(spoken_count "${say[refused]}" "$held" "$spoken_seen")
  ((again == 0)) || fail_spoken "the held key's refusal was said $((again + 1)) times"
}

# Awaits TEXT, the start of the step whose pkexec call N the kit holds, and
# then lets that call go on: the step's dialog is answered.
#   await_step TEXT N
await_step() {
  await_spoken "$1" 20
  touch "$kit/pkexec.release-$2"
}

# Up twice and Space pick a backup, which is said to be selected; Tab goes
# on to the measure button (polkit keeps nothing here), and Enter on it
# measures what each backup frees: the focus goes back to the selected
# backup, said with its figure, and so is the next one. Picked too with
# Ctrl+Space, the selection's figure is heard; Space on the first picks it
# alone again. Tab goes on to the confirm button, and Enter on it deletes
# the backup: each step is
# said as it starts, and the focus goes from the backup whose reference is
# deleted to the one that takes its place. Each step's authentication is
# open, as a dialog is, until the step's start has been said (a step that
# ended at once would come with its end, and the page rightly says only
# what came last); the person dismisses the last one: the outcome is heard
# whole, and with it what is left to finish.
step_deletion() {
  xdo key Up
  await_spoken v23.0.2.20240602 10
  xdo key Up
  await_spoken v23.0.3.20240927 10
  xdo key space
  await_spoken "${say[selected]}" 10
  xdo key Tab
  await_spoken v23.0.2.20240602 10
  xdo key Tab
  await_spoken v23.0.1.20240318 10
  xdo key Tab
  await_spoken "${say[measure]} ${say[button]}" 10
  xdo key Return
  await_heard "v23.0.3.20240927${say[frees]}" 30
  xdo key Down
  await_spoken "v23.0.2.20240602${say[frees]}" 10
  xdo key ctrl+space
  await_heard "${say[selection2]}" 20
  xdo key Up
  await_spoken "v23.0.3.20240927${say[frees]}" 10
  xdo key space Tab
  await_spoken "v23.0.2.20240602${say[frees]}" 10
  xdo key Tab
  await_spoken v23.0.1.20240318 10
  xdo key Tab
  await_spoken "${say[confirm]} ${say[button]}" 10
  # The deletion's four calls follow the two listings' and the measuring
  # (4 to 7); the fourth updates the boot menu.
  printf '%s\n' 4 5 6 7 >"$kit/pkexec.hold"
  echo 7 >"$kit/pkexec.refuse"
  xdo key Return
  await_spoken "${say[checks]}" 20
  await_step "${say[step1]}" 4
  # The focus's move, as step 1 ends, and step 2's start come close
  # together: Orca says them in either order.
  await_spoken_both v23.0.2.20240602 "${say[step2]}" 20
  touch "$kit/pkexec.release-5"
  await_step "${say[step3]}" 6
  await_step "${say[step4]}" 7
  await_heard "${say[outcome]}" 20
  await_heard_rest "${say[offer]}" 30
}

# The finish button is the next stop of Tab after the last backup; Enter on
# it finishes the cleanup, said as it starts, and its outcome (the count and
# the free space) is heard whole. The finish lists the refs, then updates
# the boot menu, whose authentication is open until its start has been said.
step_finish() {
  local boot_menu=$(($(wc -l <"$kit/pkexec.log") + 2))
  echo "$boot_menu" >"$kit/pkexec.hold"
  xdo key Tab
  await_spoken "${say[first]}" 10
  xdo key Tab
  await_spoken "${say[finish]} ${say[button]}" 10
  xdo key Return
  await_spoken "${say[finish_checks]}" 20
  await_spoken "${say[finish_step4]}" 20
  local deadline=$((SECONDS + 20))
  until [[ -e $kit/pkexec.held-$boot_menu ]]; do
    ((SECONDS < deadline)) || fail_spoken "pkexec call $boot_menu, the boot menu's update, was not made: $(cat "$kit/pkexec.log")"
    sleep 0.1
  done
  [[ $(sed -n "${boot_menu}p" "$kit/pkexec.log") == *'"update-grub"]' ]] ||
    fail_spoken "pkexec call $boot_menu is not the boot menu's update: $(cat "$kit/pkexec.log")"
  touch "$kit/pkexec.release-$boot_menu"
  await_heard "${say[count3]}" 20
  await_heard_rest "${say[space]}" 20
}

steps=(step_start_button step_listing step_items step_refused_pick step_deletion step_finish)
for step in "${steps[@]}"; do
  "$step"
done
echo "Orca said:"
show_spoken
echo "ok: $language"
