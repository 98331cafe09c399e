# What the screen-reader tests share: waiting for what Orca says, as the
# speech kit (speech_kit.sh) writes it down in $SPOKEN. Sourced, after
# window_lib.sh.

# speech-dispatcher's generic module passes full-width ！：，（） on as their
# ASCII forms: a text and what was said are compared with those made ASCII.
spoken_normal() { sed -e 's/！/!/g; s/：/:/g; s/，/,/g; s/（/(/g; s/）/)/g'; }

# The lines of $SPOKEN that the awaits so far went past.
spoken_seen=0

# Whether utterance N (a line number of $SPOKEN) was heard to its end, was
# cut off (Orca went on to another, or stopped, before its time was up), or
# is still being spoken: heard, cut or speaking. Only the last can still be
# spoken, while a speak_line runs, which writes its line down as it ends:
# the process is looked for first, so that one just ended counts as heard.
utterance_state() {
  if (($(wc -l <"$SPOKEN") == $1)) && pgrep -f "/speak_line $SPOKEN " >/dev/null; then
    echo speaking
  elif grep -qx -- "$1" "$SPOKEN.heard"; then
    echo heard
  else
    echo cut
  fi
}

# How many utterances between lines FROM and TO (neither counted) say TEXT.
#   spoken_count TEXT FROM TO
spoken_count() {
  local text
  text=$(printf '%s' "$1" | spoken_normal)
  head -n "$(($3 - 1))" "$SPOKEN" | tail -n +"$(($2 + 1))" | spoken_normal | grep -c -F -- "$text" || true
}

# Prints what Orca said, line by line, each marked "(cut)" when it was cut
# off before its end, with a mark after the last line that an await went past.
show_spoken() {
  local number=0 line mark
  while IFS= read -r line; do
    number=$((number + 1))
    mark=
    [[ $(utterance_state "$number") == cut ]] && mark='  (cut)'
    printf '  %3d  %s%s\n' "$number" "$line" "$mark"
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

# As await_spoken for two texts that two changes close together bring, which
# Orca may say in either order; goes past the later of the two.
#   await_spoken_both TEXT TEXT SECONDS
await_spoken_both() {
  local from=$spoken_seen first
  await_spoken "$1" "$3"
  first=$spoken_seen
  spoken_seen=$from
  await_spoken "$2" "$3"
  ((spoken_seen >= first)) || spoken_seen=$first
}

# As await_spoken, and then waits for that utterance to be heard to its end;
# fails when Orca cut it off.
#   await_heard TEXT SECONDS
await_heard() {
  await_spoken "$1" "$2"
  local number=$spoken_seen deadline=$((SECONDS + 30)) state
  while :; do
    state=$(utterance_state "$number")
    case $state in
    heard) return 0 ;;
    cut) fail_spoken "Orca cut off \"$1\" (line $number) before it was heard whole" ;;
    esac
    ((SECONDS < deadline)) || fail_spoken "\"$1\" (line $number) was not heard to its end within 30 s"
    sleep 0.1
  done
}

# The rest of what the utterance that the last await went past began: TEXT,
# in that utterance or in those after it (Orca says each sentence of an
# English notification as an utterance of its own), every one of them heard
# to its end.
#   await_heard_rest TEXT SECONDS
await_heard_rest() {
  local text from=$spoken_seen number
  text=$(printf '%s' "$1" | spoken_normal)
  sed -n "${spoken_seen}p" "$SPOKEN" | spoken_normal | grep -q -F -- "$text" && return 0
  await_heard "$1" "$2"
  for ((number = from + 1; number < spoken_seen; number++)); do
    [[ $(utterance_state "$number") == heard ]] ||
      fail_spoken "Orca cut off line $number, between the start of \"$1\" and its end"
  done
}
