#!/usr/bin/env bash
# Runs one case of the polkit tests against the system's real pkexec and
# polkitd, with the program run as an ordinary user under an X server of its
# own. As root, in a mount namespace of its own, so that nothing outside sees
# any of it:
#   /run/dbus              a system bus of its own, with the real polkitd on it
#   /etc/polkit-1/rules.d  one rules file, which logs every check of the
#                          package's action and of pkexec's own to
#                          DIR/polkitd.log ("check N: {json}") and answers
#                          check N with line N of DIR/polkit.answers ("yes",
#                          "no", "ask", or "defaults": the action's own;
#                          the last line for any later check)
#   /etc/passwd, group, shadow  with one more user, whose password is in
#                          DIR/password (readable by that user alone)
#   /osroot                DIR/kit/osroot, which the case lays out as a kit
#   /usr/sbin/update-grub  runs the kit's stand-in, DIR/kit/bin/update-grub
#   /usr/share/polkit-1/actions  also the package's action, naming the gate
#                          DIR/libexec/ravlin/ravlin-step (a copy of GATE,
#                          root's) where the package names its own
#   /run/ravlin            a folder of its own, for the gate's lock
#   /run/systemd           logind's state of its own: no session at all, or
#                          (--session) one local, active session of the user
#                          on seat0, whose scope the case then runs in
#   the group sudo         has the user in it, as a desktop's first user is:
#                          polkit's administrator here
# The case runs with DIR in RAVLIN_POLKIT_DIR, the gate's copy in
# RAVLIN_POLKIT_GATE, the stand-in kit's scripts in RAVLIN_TEST_STANDINS, and
# the PATH that Debian gives an ordinary user.
#
#   polkit_kit.sh --gate GATE [--terminal] [--session] TESTS FILTER
#     TESTS    the polkit test program; FILTER the gtest filter of the case
#     --gate GATE  the built gate, ravlin-step
#     --terminal  the case runs with a terminal as its controlling terminal,
#                 as from a terminal emulator or an ssh session
#     --session   the case runs in a logind session of the user (its id in
#                 RAVLIN_POLKIT_SESSION), as from the desktop's menu
#     --program RAVLIN  the built program, for the case to start:
#                 DIR/bin/ravlin, which finds the gate beside it as the
#                 installed one does
#     --without-action  no action names the gate, as for a build run from
#                 its source folder
#     --as-root   TESTS is a script, run as root with FILTER as its argument,
#                 that asks polkitd itself about RAVLIN_POLKIT_SUBJECT: a
#                 process of the user (in the session with --session)
#
# Exits 77 (a skip) only when it is not run as root or pkexec is not setuid
# root, since then there is no real pkexec to test, or, for --session, when
# the machine's cgroups take no new group.
set -euo pipefail

skip() {
  echo "SKIP: $*"
  exit 77
}
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

arguments=("$@")
terminal=false
session=
as_root=false
program=
gate=
with_action=true
while [[ ${1-} == --* ]]; do
  case $1 in
    --terminal) terminal=true ;;
    --session) session=c1 ;;
    --as-root) as_root=true ;;
    --without-action) with_action=false ;;
    --program | --gate)
      [[ -n ${2-} ]] || fail "$1 takes a path"
      if [[ $1 == --gate ]]; then gate=$2; else program=$2; fi
      shift
      ;;
    *) fail "unknown option $1" ;;
  esac
  shift
done
(($# == 2)) ||
  fail "usage: $0 --gate GATE [--terminal] [--session] [--program RAVLIN] [--without-action] [--as-root] TESTS FILTER"
[[ -x $gate ]] || fail "--gate names no program: ${gate:-nothing}"
tests=$1 filter=$2

if [[ -z ${RAVLIN_POLKIT_DIR-} ]]; then
  ((EUID == 0)) || skip "the real pkexec and polkitd are set up as root, and this runs as uid $EUID"
  pkexec=$(command -v pkexec) || skip "pkexec is not installed"
  [[ -u $pkexec && $(stat -c %u "$pkexec") == 0 ]] || skip "$pkexec is not setuid root"
  [[ -x /usr/lib/polkit-1/polkitd ]] || fail "polkitd is not installed (scripts/setup --test installs it)"

  # One case at a time on the machine, whichever suite runs it: the mount
  # points made here are shared, and removing one detaches the mounts of
  # every namespace that holds it.
  exec {lock}>/tmp/ravlin-polkit.lock
  flock --wait 200 "$lock" || fail "another polkit case held /tmp/ravlin-polkit.lock for 200 s"

  dir=$(mktemp -d /tmp/ravlin-polkit-XXXXXX)
  chmod 755 "$dir"
  made=()
  cleanup() {
    # The namespace's mounts went with its last process; the mount points
    # made for them go too.
    for point in "${made[@]}"; do rmdir "$point" 2>/dev/null || true; done
    rm -rf "$dir"
  }
  trap cleanup EXIT
  for point in /osroot /run/dbus /run/ravlin; do
    if [[ ! -e $point ]]; then
      mkdir -p "$point"
      made+=("$point")
    fi
  done
  export RAVLIN_POLKIT_DIR=$dir
  status=0
  unshare --mount --propagation private -- "$0" "${arguments[@]}" {lock}>&- || status=$?
  exit "$status"
fi

# In the namespace from here on.
dir=$RAVLIN_POLKIT_DIR
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
package_policy=$here/../../packaging/com.qzr.ravlin.policy
standins=$(cd -- "$here/../../../scripts/standins" && pwd)
daemons=()
uid=
finish() {
  # The web view's processes, the agent and the helpers of the case's user may
  # outlive the case, and write in DIR; nothing of the case outlives this.
  if [[ -n $uid ]]; then
    pkill -KILL -u "$uid" 2>/dev/null || true
    for ((tries = 0; tries < 100; tries++)); do
      pgrep -u "$uid" >/dev/null || break
      sleep 0.1
    done
  fi
  for pid in "${daemons[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${daemons[@]}"; do wait "$pid" 2>/dev/null || true; done
  # The cgroups are the machine's, not the namespace's: the deepest first.
  for ((i = ${#groups[@]} - 1; i >= 0; i--)); do rmdir "${groups[i]}" 2>/dev/null || true; done
}
groups=()
trap finish EXIT

# The user: the first free uid from 4711.
user=sweeper
uid=4711
while getent passwd "$uid" >/dev/null || getent group "$uid" >/dev/null; do uid=$((uid + 1)); done
mkdir -p "$dir/etc" "$dir/home/.cache"
cp /etc/passwd /etc/group /etc/shadow "$dir/etc/"
password=$(head -c 18 /dev/urandom | base64)
echo "$user:x:$uid:$uid:Snapshot Sweeper test:$dir/home:/bin/bash" >>"$dir/etc/passwd"
echo "$user:x:$uid:" >>"$dir/etc/group"
grep -q '^sudo:' "$dir/etc/group" || fail "the machine has no group sudo"
awk -F: -v OFS=: -v user="$user" '$1 == "sudo" { $4 = $4 == "" ? user : $4 "," user } 1' "$dir/etc/group" \
  >"$dir/etc/group.new"
mv "$dir/etc/group.new" "$dir/etc/group"
echo "$user:$(openssl passwd -6 -stdin <<<"$password"):19000:0:99999:7:::" >>"$dir/etc/shadow"
chmod 640 "$dir/etc/shadow"
for file in passwd group shadow; do mount --bind "$dir/etc/$file" "/etc/$file"; done
printf '%s\n' "$password" >"$dir/password"
chmod 600 "$dir/password"

# What the user's process runs and reads: a copy that the user may run,
# since the build may lie where only root can reach, or be made under a
# strict umask (as the package test makes it).
install -m 755 -- "$tests" "$dir/polkit_tests"
cp -r -- "$standins" "$dir/standins"
cp -- "$here/agent.py" "$dir/agent.py"
[[ -z $program ]] || install -D -m 755 -- "$program" "$dir/bin/ravlin"
# The gate as the package installs it, root's; pkexec runs it as root and
# polkitd names it by its real path.
install -D -o root -g root -m 755 -- "$gate" "$dir/libexec/ravlin/ravlin-step"
gate=$(realpath -- "$dir/libexec/ravlin/ravlin-step")
sanitizer_options=()
for name in ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS; do
  value=${!name-}
  [[ -n $value ]] || continue
  if [[ $value =~ suppressions=([^:]+) ]]; then
    cp -- "${BASH_REMATCH[1]}" "$dir/$name.supp"
    value=${value/${BASH_REMATCH[1]}/$dir/$name.supp}
  fi
  sanitizer_options+=("$name=$value")
done

mkdir -p "$dir/kit/osroot"
echo no >"$dir/polkit.answers"
: >"$dir/polkitd.log"
chown -R "$uid:$uid" "$dir/home" "$dir/kit" "$dir/password" "$dir/polkit.answers"
mount --bind "$dir/kit/osroot" /osroot

# update-grub in /usr/sbin, where the gate runs it; here the kit's stand-in.
mkdir -p "$dir/sbin-upper" "$dir/sbin-work"
printf '#!/bin/sh\nexec %q "$@"\n' "$dir/kit/bin/update-grub" >"$dir/sbin-upper/update-grub"
chmod 755 "$dir/sbin-upper/update-grub"
mount -t overlay overlay -o "lowerdir=/usr/sbin,upperdir=$dir/sbin-upper,workdir=$dir/sbin-work" /usr/sbin
mount -t tmpfs -o mode=755 tmpfs /run/ravlin

# The system bus, which pkexec finds at its fixed place whatever its
# caller's environment says.
mount -t tmpfs -o mode=755 tmpfs /run/dbus
cat >"$dir/bus.conf" <<'XML'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=/run/dbus/system_bus_socket</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
XML
dbus-daemon --config-file="$dir/bus.conf" --nofork --nopidfile 2>"$dir/bus.log" &
daemons+=($!)

mkdir -p "$dir/rules"
cat >"$dir/rules/00-sweeper-test.rules" <<RULES
// Logs every check of the package's action and of pkexec's own, and answers
// it as the case says ("defaults": leaves it to the action's own).
var checks = 0;
var results = {yes: polkit.Result.YES, no: polkit.Result.NO, ask: polkit.Result.AUTH_SELF,
               defaults: polkit.Result.NOT_HANDLED};
polkit.addRule(function(action, subject) {
  if (action.id != "com.qzr.ravlin.run-step" && action.id != "org.freedesktop.policykit.exec") {
    return polkit.Result.NOT_HANDLED;
  }
  checks++;
  var answers = polkit.spawn(["/bin/cat", "$dir/polkit.answers"]).split("\n").filter(function(line) {
    return line.length > 0;
  });
  var answer = answers[Math.min(checks, answers.length) - 1];
  polkit.log("check " + checks + ": " + JSON.stringify({
    action: action.id, user: subject.user, program: action.lookup("program"),
    command_line: action.lookup("command_line"), answer: answer}));
  return answer in results ? results[answer] : polkit.Result.NO;
});
RULES
chmod -R a+rX "$dir/rules"
mount --bind "$dir/rules" /etc/polkit-1/rules.d
# The package's action beside the system's own, naming the gate here.
mkdir -p "$dir/actions"
cp -- /usr/share/polkit-1/actions/* "$dir/actions/"
if $with_action; then
  grep -qF '>/usr/libexec/ravlin/ravlin-step<' "$package_policy" || fail "$package_policy names no installed gate"
  sed "s|>/usr/libexec/ravlin/ravlin-step<|>$gate<|" "$package_policy" >"$dir/actions/com.qzr.ravlin.policy"
fi
chmod -R a+rX "$dir/actions"
mount --bind "$dir/actions" /usr/share/polkit-1/actions

# logind's state as polkitd reads it: logind runs (seats/ is there), and the
# user has no session, or one on seat0 that is active.
mount -t tmpfs -o mode=755 tmpfs /run/systemd
mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users
if [[ -n $session ]]; then
  scope=user.slice/user-$uid.slice/session-$session.scope
  printf '%s\n' IS_SEAT0=1 CAN_MULTI_SESSION=1 CAN_TTY=1 CAN_GRAPHICAL=1 "ACTIVE=$session" "ACTIVE_UID=$uid" \
    "SESSIONS=$session" "UIDS=$uid" >/run/systemd/seats/seat0
  printf '%s\n' "UID=$uid" "USER=$user" ACTIVE=1 IS_DISPLAY=1 STATE=active REMOTE=0 TYPE=x11 \
    ORIGINAL_TYPE=x11 CLASS=user "SCOPE=session-$session.scope" SEAT=seat0 VTNR=1 >"/run/systemd/sessions/$session"
  printf '%s\n' "NAME=$user" STATE=active "DISPLAY=$session" "SESSIONS=$session" SEATS=seat0 \
    "ACTIVE_SESSIONS=$session" "ONLINE_SESSIONS=$session" >"/run/systemd/users/$uid"
  # The session's scope in each hierarchy that may name a process's unit:
  # the unified one (alone, or beside the legacy ones) and systemd's own.
  roots=()
  for root in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [[ -f $root/cgroup.procs && $(stat -f -c %T "$root") == cgroup2fs || -f $root/cgroup.procs && $root == */systemd ]] ||
      continue
    roots+=("$root")
  done
  ((${#roots[@]})) || skip "no cgroup hierarchy that names a process's systemd unit"
  for root in "${roots[@]}"; do
    path=$root
    for part in ${scope//\// }; do
      path=$path/$part
      if [[ ! -d $path ]]; then
        mkdir "$path" 2>/dev/null || skip "cannot make the cgroup $path"
        groups+=("$path")
      fi
    done
  done
fi
for ((tries = 0; ; tries++)); do
  [[ -S /run/dbus/system_bus_socket ]] && break
  ((tries < 100)) || fail "the system bus did not start within 10 s: $(cat "$dir/bus.log")"
  sleep 0.1
done
# Line by line, so that a case reads each check as soon as it is made.
stdbuf -oL -eL /usr/lib/polkit-1/polkitd >>"$dir/polkitd.log" 2>&1 &
daemons+=($!)
for ((tries = 0; ; tries++)); do
  grep -q 'Acquired the name org.freedesktop.PolicyKit1' "$dir/polkitd.log" && break
  ((tries < 100)) || fail "polkitd did not start within 10 s: $(cat "$dir/polkitd.log")"
  sleep 0.1
done

as_user=(setpriv --reuid="$uid" --regid="$uid" --clear-groups
         env -i HOME="$dir/home" USER="$user" LOGNAME="$user" LANG=C.UTF-8
         PATH=/usr/local/bin:/usr/bin:/bin:/usr/games
         RAVLIN_POLKIT_DIR="$dir" RAVLIN_POLKIT_GATE="$gate" RAVLIN_TEST_STANDINS="$dir/standins"
         "${sanitizer_options[@]}")
run=(xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" "$dir/polkit_tests" --gtest_filter="$filter")
[[ -z $session ]] || as_user+=(RAVLIN_POLKIT_SESSION="$session")
# Runs the case, in the session's scope with all it starts when it has one.
run_case() {
  if [[ -n $session ]]; then
    for root in "${roots[@]}"; do
      echo "$BASHPID" >"$root/$scope/cgroup.procs" || skip "cannot join the cgroup $root/$scope"
    done
  fi
  exec "$@"
}
status=0
if $as_root; then
  (run_case "${as_user[@]}" sleep 3600) </dev/null &
  subject=$!
  disown  # finish ends it
  env RAVLIN_POLKIT_DIR="$dir" RAVLIN_POLKIT_GATE="$gate" RAVLIN_POLKIT_SUBJECT="$subject" \
    RAVLIN_POLKIT_SESSION="$session" \
    "$tests" "$filter" </dev/null || status=$?
elif $terminal; then
  # script gives the case a terminal of its own as its controlling terminal.
  (run_case "${as_user[@]}" script --quiet --return --command "$(printf '%q ' "${run[@]}")" \
    "$dir/home/terminal.log") </dev/null || status=$?
else
  (run_case "${as_user[@]}" "${run[@]}") </dev/null || status=$?
fi
echo "--- the case exited with status $status; what polkit logged:"
grep -E 'check [0-9]+:|Registered Authentication Agent|FAILED to authenticate' "$dir/polkitd.log" || true
exit "$status"
