#!/usr/bin/env bash
# Runs one command where a screen reader hears it, and writes down what the
# screen reader says instead of saying it:
#
#   speech_kit.sh DIR COMMAND [ARG...]
#
# COMMAND runs on an X server of the kit's own (Xvfb), with a session bus of
# its own, the accessibility bus and its registry on it, a speech-dispatcher
# of the kit's own whose only synthesizer appends each utterance to
# DIR/spoken.txt as one line (UTF-8; no sound), and Orca started with the
# settings of orca-user-settings.conf (speech through that speech-dispatcher,
# no braille, no sounds, no key echo). What Orca said while it started is in
# DIR/orca-start.txt; spoken.txt is empty when COMMAND starts. COMMAND gets
# SPOKEN (the path of spoken.txt), DISPLAY, DBUS_SESSION_BUS_ADDRESS and
# SPEECHD_ADDRESS; its locale, and that of Orca, is the caller's (LANG,
# LC_ALL, LC_MESSAGES, LANGUAGE), and a locale that the system lacks is made
# in DIR/locales for the run. HOME and the XDG folders are in DIR/home.
#
# Orca refuses to start beside another Orca of the same user, and it and the
# services stay as long as they are let: everything but the X server runs in
# a process namespace of the kit's own, as root (or, for another user, as root
# of a user namespace of its own), and ends with COMMAND. The kit exits with
# COMMAND's status, or 1 when a service did not come up, saying which; the
# logs of the services are in DIR. It has a network namespace of its own, and
# no network.
set -euo pipefail
here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)

# Its standard error, which a check's own may not be.
exec {kit_stderr}>&2
kit_fail() {
  echo "FAIL: speech kit: $*" >&"$kit_stderr"
  exit 1
}

# Runs COMMAND until it succeeds, every 0.2 s, for SECONDS at most; fails,
# naming WHAT and showing LOG, when it never did.
#   await WHAT SECONDS LOG COMMAND...
await() {
  local what=$1 seconds=$2 log=$3 deadline
  shift 3
  deadline=$((SECONDS + seconds))
  until "$@" >/dev/null 2>&1; do
    if ((SECONDS >= deadline)); then
      kit_fail "$what within $seconds s$( [[ -s $log ]] && printf '; %s says:\n%s' "$log" "$(tail -n 30 "$log")")"
    fi
    sleep 0.2
  done
}

if [[ ${1-} != --inside ]]; then
  (($# >= 2)) || { echo "usage: $0 DIR COMMAND [ARG...]" >&2; exit 2; }
  dir=$(cd -- "$1" && pwd)
  shift
  # The generic module's command line holds these paths in quotes.
  [[ $dir != *[\'\"\\]* && $here != *[\'\"\\]* ]] || kit_fail "a path with a quote or a backslash: $dir, $here"

  # The X server (own_display), outside the namespaces: another server that
  # finds its lock file takes its process number for one of this system's,
  # and one in a network namespace of its own would take a display number in
  # use.
  . "$here/../window_lib.sh"
  own_display=
  trap '[[ -n $own_display ]] && kill "$own_display" 2>/dev/null; true' EXIT
  own_display "$dir"
  display=${DISPLAY#:}

  as_root=()
  ((EUID == 0)) || as_root=(--user --map-root-user)
  status=0
  # --kill-child: the namespace, and all in it, ends with the kit. A network
  # namespace of its own: the program's lock of deletions is an abstract
  # socket, one a namespace, which another kit's program (or a Ravlin of
  # whoever runs the tests) would hold.
  unshare "${as_root[@]}" --pid --fork --kill-child --mount-proc --net -- \
    "$here/speech_kit.sh" --inside "$dir" ":$display" "$@" || status=$?
  exit "$status"
fi

# Inside the namespace, as its first process: when it ends, so does the rest.
shift
dir=$1 display=$2
shift 2
. "$here/../window_lib.sh"

export DISPLAY=$display
unset WAYLAND_DISPLAY AT_SPI_BUS_ADDRESS SPEECHD_ADDRESS
export XDG_SESSION_TYPE=x11
# GTK and WebKit tell the accessibility bus what the window holds.
export NO_AT_BRIDGE=0 GNOME_ACCESSIBILITY=1
# No desktop's settings daemon: settings live in memory for the run.
export GSETTINGS_BACKEND=memory
export HOME=$dir/home XDG_CONFIG_HOME=$dir/home/.config XDG_CACHE_HOME=$dir/home/.cache \
  XDG_DATA_HOME=$dir/home/.local/share XDG_RUNTIME_DIR=$dir/runtime
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

# The locales named, made when the system has none of that name (Orca says
# nothing in a locale that does not exist). glibc reads them from LOCPATH.
for name in "${LC_ALL-}" "${LC_MESSAGES-}" "${LANG-}"; do
  [[ -n $name && $name != C && $name != C.* && $name != POSIX ]] || continue
  [[ $name =~ ^([a-z]+_[A-Z]+)\.(UTF-8|utf8)$ ]] || kit_fail "locale $name: only LL_CC.UTF-8 is made"
  base=${BASH_REMATCH[1]}
  locale -a 2>/dev/null | grep -x "$base.utf8" >/dev/null && continue
  [[ -e $dir/locales/$name ]] && continue
  mkdir -p "$dir/locales"
  timeout 120 localedef -i "$base" -f UTF-8 "$dir/locales/$name" >>"$dir/localedef.log" 2>&1 ||
    kit_fail "locale $name could not be made: $(cat "$dir/localedef.log")"
  export LOCPATH=$dir/locales
done

# The session bus, and on it the accessibility bus, whose registry that bus
# starts when it is first called.
own_session_bus "$dir"
/usr/libexec/at-spi-bus-launcher --launch-immediately >>"$dir/at-spi.log" 2>&1 &
a11y_address() {
  gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus --method org.a11y.Bus.GetAddress
}
await "the accessibility bus did not come up" 30 "$dir/at-spi.log" a11y_address
address=$(a11y_address | sed -E "s/^\('(.*)',\)$/\1/")
await "the accessibility registry did not answer" 30 "$dir/at-spi.log" \
  gdbus call --address "$address" --dest org.a11y.atspi.Registry \
  --object-path /org/a11y/atspi/accessible/root --method org.freedesktop.DBus.Peer.Ping

# speech-dispatcher, with the one output module that writes down; the audio
# that the module still opens is libao's null device.
export SPOKEN=$dir/spoken.txt
: >"$SPOKEN"
: >"$SPOKEN.heard"
mkdir -p "$dir/speechd/modules" "$dir/speechd-log"
echo default_driver=null >"$HOME/.libao"
cat >"$dir/speechd/speechd.conf" <<CONF
LogLevel 3
LogDir "$dir/speechd-log"
AudioOutputMethod "libao"
AddModule "spoken" "sd_generic" "spoken.conf"
DefaultModule spoken
DefaultLanguage "en"
CONF
cat >"$dir/speechd/modules/spoken.conf" <<CONF
GenericExecuteSynth "'$here/speak_line' '$SPOKEN' \\'\$DATA\\'"
GenericMaxChunkLength 100000
AddVoice "zh" "female1" "zh"
AddVoice "en" "female1" "en"
GenericLanguage "zh" "zh" "utf-8"
GenericLanguage "zh-CN" "zh" "utf-8"
GenericLanguage "zh-cn" "zh" "utf-8"
GenericLanguage "en" "en" "utf-8"
GenericLanguage "en-US" "en" "utf-8"
GenericLanguage "en-us" "en" "utf-8"
CONF
export SPEECHD_ADDRESS=unix_socket:$dir/speechd.sock
speech-dispatcher --run-single --timeout 0 --config-dir "$dir/speechd" --log-dir "$dir/speechd-log" \
  --communication-method unix_socket --socket-path "$dir/speechd.sock" >>"$dir/speechd.log" 2>&1 &
await "speech-dispatcher did not listen" 30 "$dir/speechd-log/speech-dispatcher.log" test -S "$dir/speechd.sock"

# Orca, whose first words say that it is listening.
mkdir -p "$dir/orca"
cp "$here/orca-user-settings.conf" "$dir/orca/user-settings.conf"
orca_debug=()
[[ -n ${SPEECH_KIT_ORCA_DEBUG-} ]] && orca_debug=(--debug-file "$dir/orca-debug.txt")
orca --user-prefs "$dir/orca" "${orca_debug[@]}" >>"$dir/orca.log" 2>&1 &
orca=$!
orca_spoke() {
  kill -0 "$orca" || kit_fail "Orca ended: $(tail -n 30 "$dir/orca.log")"
  [[ -s $SPOKEN ]]
}
await "Orca said nothing" 60 "$dir/orca.log" orca_spoke
# Whatever else it says as it starts, to its end.
sleep 1
speaking() { pgrep -f "$here/speak_line" >/dev/null; }
await "Orca's first words did not end" 30 "$dir/orca.log" eval '! speaking'
mv "$SPOKEN" "$dir/orca-start.txt"
: >"$SPOKEN"
: >"$SPOKEN.heard"

status=0
"$@" || status=$?
exit "$status"
