# What the screen-reader tests share: waiting for what Orca says, as the
# speech kit (speech_kit.sh) writes it down in $SPOKEN. Sourced, after
# window_lib.sh.

# speech-dispatcher's generic module passes full-width ！：，（） on as their
# ASCII forms: a text and what was said are compared with those made ASCII.
spoken_normal() { sed -e 's/！/!/g; s/：/:/g; s/，/,/g; s/（/(/g; s/）/)/g'; }

# The lines of $SPOKEN that the awaits so far went past.
spoken_seen=0

# Prints what Orca said, line by line, with a mark after the last line that
# an await went past.
show_spoken() {
  local number=0 line
  while IFS= read -r line; do
    number=$((number + 1))
    printf '  %3d  %s\n' "$number" "$line"
    ((number == spoken_seen)) && printf '  ---  (awaited up to here)\n'
  done <"$SPOKEN"
  ((number)) || printf '  (nothing)\n'
}

# Fails with MESSAGE and all that Orca said.
fail_spoken() {
  fail "$1; Orca said:
$(show_spoken)"
}

# Waits up to SECONDS for Orca to say TEXT in one utterance, after those
# that earlier awaits went past, and goes past that one; fails, showing all
# that Orca said, when it did not.
#   await_spoken TEXT SECONDS
await_spoken() {
  local text seconds=$2 deadline found
  text=$(printf '%s' "$1" | spoken_normal)
  deadline=$((SECONDS + seconds))
  while :; do
    found=$(tail -n +"$((spoken_seen + 1))" "$SPOKEN" | spoken_normal | grep -n -F -m 1 -- "$text" | cut -d: -f1) || true
    if [[ -n $found ]]; then
      spoken_seen=$((spoken_seen + found))
      return 0
    fi
    ((SECONDS < deadline)) || fail_spoken "Orca did not say \"$1\" within $seconds s"
    sleep 0.2
  done
}
