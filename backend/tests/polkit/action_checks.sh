#!/usr/bin/env bash
# The package's polkit action as the real polkitd reads it, and what it
# answers for a process of the user in a logind session in each state, as
# pkexec asks. Run by polkit_kit.sh --session --as-root (root may ask about
# another process).
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

action=com.qzr.ravlin.run-step
failures=0
check() {
  local what=$1 said=$2 expected=$3
  if [[ $said != "$expected" ]]; then
    echo "FAIL: $what: \"$said\", expected \"$expected\"" >&2
    failures=$((failures + 1))
  fi
}

# What polkitd read: the defaults, and the gate that pkexec finds the action
# by (the package's own path, here the case's copy of the gate).
described=$(pkaction --action-id "$action" --verbose) || fail "polkitd does not know $action"
field() { sed -n "s/^  $1: *//p" <<<"$described"; }
check "implicit any" "$(field 'implicit any')" auth_admin
check "implicit inactive" "$(field 'implicit inactive')" auth_admin
check "implicit active" "$(field 'implicit active')" auth_admin_keep
check annotation "$(field annotation)" "org.freedesktop.policykit.exec.path -> $RAVLIN_POLKIT_GATE"
check vendor "$(field vendor)" "Snapshot Sweeper"
check icon "$(field icon)" com.qzr.ravlin
check message "$(field message)" "Authentication is required to delete system backups or list them"

# "keep": polkit asks for an administrator and keeps the authentication
# (pkcheck prints polkit.retains_authorization_after_challenge); "ask": it
# asks and keeps nothing.
verdict() {
  local out status=0
  out=$(pkcheck --action-id "$action" --process "$RAVLIN_POLKIT_SUBJECT" 2>&1) || status=$?
  if ((status == 2)) && grep -q '^polkit\\56retains_authorization_after_challenge=1$' <<<"$out"; then
    echo keep
  elif ((status == 2)); then
    echo ask
  else
    echo "status $status: $out"
  fi
}

# Every check goes to the action's defaults, past the test's own rule.
echo defaults >"$RAVLIN_POLKIT_DIR/polkit.answers"
session=/run/systemd/sessions/$RAVLIN_POLKIT_SESSION
user_state=$(grep -l "^SESSIONS=$RAVLIN_POLKIT_SESSION\$" /run/systemd/users/* | head -n 1)
[[ -f $session && -f $user_state ]] || fail "the case has no session; run it with polkit_kit.sh --session"
for file in "$session" "$user_state"; do cp -- "$file" "$file.whole"; done
# Each case: what polkit does, and the change to the session's state (sed):
# none (the desktop at the screen), not active (another user's session in
# front: logind then calls the user "online"), not local (no seat: ssh).
cases=(
  'keep|'
  'ask|s/^ACTIVE=1$/ACTIVE=0/; s/^STATE=active$/STATE=online/; s/^ACTIVE_SESSIONS=.*/ACTIVE_SESSIONS=/'
  'ask|s/^SEAT=seat0$//; s/^REMOTE=0$/REMOTE=1/; s/^SEATS=seat0$/SEATS=/'
)
for case in "${cases[@]}"; do
  IFS='|' read -r expected change <<<"$case"
  for file in "$session" "$user_state"; do sed -e "$change" "$file.whole" >"$file"; done
  check "a session changed by \"${change:-nothing}\"" "$(verdict)" "$expected"
done
for file in "$session" "$user_state"; do mv -- "$file.whole" "$file"; done

((failures == 0)) || fail "$failures of the action's checks"
echo "ok: the action's description and ${#cases[@]} session states checked"
