#!/usr/bin/env bash
# Which of pkexec's command lines the package's polkit rule keeps the
# authentication for, asked of the real polkitd for a process of the user in a
# logind session, as pkexec asks. Run by polkit_kit.sh --session --as-root
# (root may pass an action's details to polkitd).
#
# "keep": polkit asks for an administrator and keeps the authentication
# (pkcheck prints polkit.retains_authorization_after_challenge); "ask": it
# asks and keeps nothing, as the system's own policy for pkexec does.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each case: what polkit does, pkexec's target user, and the command line
# (printf %b: "\n" is a line break).
cases=(
  'keep|root|/usr/bin/ostree refs --repo /osroot/repo'
  'keep|root|/usr/bin/ostree refs --repo /osroot/repo --delete v23.0.3.20240927'
  'keep|root|/usr/bin/ostree refs --repo /osroot/repo --delete v23.0.3.20240927 v23.0.2.20240602 my_backup-2.x'
  'keep|root|/usr/bin/ostree prune --repo /osroot/repo --refs-only'
  'keep|root|/usr/bin/rm -rf /osroot/snapshot/v23.0.3.20240927'
  'keep|root|/usr/bin/rm -rf /osroot/snapshot/v23.0.3.20240927 /osroot/snapshot/v23.0.2.20240602'
  'keep|root|/usr/sbin/update-grub'
  # As another user than root.
  'ask|daemon|/usr/bin/ostree refs --repo /osroot/repo'
  # Names that are options, hidden, paths or none at all.
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete -x'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete v1 --repo /etc'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete .hidden'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete deepin/snapshot'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete v1  v2'
  'ask|root|/usr/bin/ostree refs --repo /osroot/repo --delete v1 '
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/..'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/../../etc'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/v1/../..'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/v1 /etc'
  'ask|root|/usr/bin/rm -rf /osroot/snapshot/-v1'
  'ask|root|/usr/bin/rm -rf --no-preserve-root /'
  # Another repository, other programs, more arguments, another line.
  'ask|root|/usr/bin/ostree refs --repo /tmp/repo'
  'ask|root|/usr/bin/ostree prune --repo /osroot/repo --refs-only --depth=0'
  'ask|root|/usr/local/bin/ostree refs --repo /osroot/repo'
  'ask|root|/bin/rm -rf /osroot/snapshot/v1'
  'ask|root|/usr/sbin/update-grub --help'
  'ask|root|/usr/sbin/update-grub\n/usr/bin/bash'
  'ask|root|/usr/bin/bash'
)

# What polkit does with `line` for `user`: keep, ask, or what else it said.
verdict() {
  local user=$1 line=$2 out status=0
  out=$(pkcheck --action-id org.freedesktop.policykit.exec --process "$RAVLIN_POLKIT_SUBJECT" \
    --detail user "$user" --detail program "${line%% *}" --detail command_line "$line" 2>&1) || status=$?
  if ((status == 2)) && grep -q '^polkit\\56retains_authorization_after_challenge=1$' <<<"$out"; then
    echo keep
  elif ((status == 2)); then
    echo ask
  else
    echo "status $status: $out"
  fi
}

# Every check of these goes to the rules after the test's own.
echo rule >"$RAVLIN_POLKIT_DIR/polkit.answers"
failures=0
for case in "${cases[@]}"; do
  IFS='|' read -r expected user line <<<"$case"
  line=$(printf '%b' "$line")
  said=$(verdict "$user" "$line")
  if [[ $said != "$expected" ]]; then
    echo "FAIL: $user: $(printf '%q' "$line"): $said, expected $expected" >&2
    failures=$((failures + 1))
  fi
done

# The same command line from a session that is not active (another user's
# at the screen: logind then calls the user "online"), or not local (no seat:
# ssh): the system's policy.
session=/run/systemd/sessions/$RAVLIN_POLKIT_SESSION
user_state=$(grep -l "^SESSIONS=$RAVLIN_POLKIT_SESSION\$" /run/systemd/users/* | head -n 1)
[[ -f $session && -f $user_state ]] || fail "the case has no session; run it with polkit_kit.sh --session"
for file in "$session" "$user_state"; do cp -- "$file" "$file.whole"; done
changes=(
  's/^ACTIVE=1$/ACTIVE=0/; s/^STATE=active$/STATE=online/; s/^ACTIVE_SESSIONS=.*/ACTIVE_SESSIONS=/'
  's/^SEAT=seat0$//; s/^REMOTE=0$/REMOTE=1/; s/^SEATS=seat0$/SEATS=/'
)
for change in "${changes[@]}"; do
  for file in "$session" "$user_state"; do sed -e "$change" "$file.whole" >"$file"; done
  said=$(verdict root '/usr/bin/ostree refs --repo /osroot/repo')
  if [[ $said != ask ]]; then
    echo "FAIL: a session changed by \"$change\": $said, expected ask" >&2
    failures=$((failures + 1))
  fi
done
for file in "$session" "$user_state"; do mv -- "$file.whole" "$file"; done

((failures == 0)) || fail "$failures of the rule's cases"
echo "ok: ${#cases[@]} command lines and two sessions checked"
