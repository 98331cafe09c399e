# What the shell-script tests of the program share: a failure, an X server of
# their own, the program's window on it, and a bounded wait for the
# program's end. Sourced.

fail() { echo "FAIL: $*" >&2; exit 1; }

# Starts an X server of the caller's own and makes it the display of every
# program the caller starts from then on; sets own_display to the server's
# process, for the caller to end. A test that presses keys and clicks
# through the X server needs one: on a shared display its pointer would land
# on whatever window lies under it, such as another test's, each centred on
# the screen. What the server says is in DIR/xvfb.log.
#   own_display DIR
own_display() {
  local dir=$1 number
  exec {own_display_out}< <(exec Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>&1 >>"$dir/xvfb.log" 2>&1)
  own_display=$!
  read -r -t 30 -u "$own_display_out" number || fail "no X server within 30 s: $(cat "$dir/xvfb.log")"
  exec {own_display_out}<&-
  export DISPLAY=:$number
}

# Runs SCRIPT again, with --own-network before its ARGs, in a network
# namespace of its own (as another user than root, in a user namespace of
# its own where it keeps its uid), on an X server of its own (own_display)
# started out here, and exits with its status. The program's lock of
# deletions is an abstract socket, one a network namespace: cases side by
# side (and a Ravlin of whoever runs the tests) never hold each other's. An X
# server started in the namespace would see none of the others' abstract
# sockets, take a display number in use, and put its socket in
# /tmp/.X11-unix in the place of theirs.
#   in_own_network SCRIPT ARG...
in_own_network() {
  local script=$1 dir status=0 as_user=()
  shift
  dir=$(mktemp -d)
  own_display "$dir"
  ((EUID == 0)) || as_user=(--user --map-current-user)
  unshare "${as_user[@]}" --net -- "$script" --own-network "$@" || status=$?
  kill "$own_display" 2>/dev/null || true
  rm -rf "$dir"
  exit "$status"
}

# Prints the visible window of process PID, waiting for it up to 90 s; false if
# none appears by then or the process ends first. --all: xdotool otherwise
# takes a window that matches the class alone, such as another test's program
# on the shared display. Its own --sync may die on a window that goes away
# while it looks, so look again until the time is up.
#   window_of PID
window_of() {
  local pid=$1 window deadline=$((SECONDS + 90))
  while ((SECONDS < deadline)); do
    window=$(timeout 10 xdotool search --all --onlyvisible --pid "$pid" --class ravlin 2>/dev/null | head -n1) || true
    [[ -n $window ]] && { echo "$window"; return 0; }
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.2
  done
  return 1
}

# Waits for a background process of this shell to end, at most SECONDS, and
# sets `status` to its exit status; kills it and fails with WHAT when it is
# still running then.
#   wait_for_exit PID SECONDS WHAT
wait_for_exit() {
  local pid=$1 seconds=$2 what=$3
  if ! timeout "$seconds" tail --pid="$pid" -f /dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    fail "$what: still running ${seconds} s later"
  fi
  status=0
  wait "$pid" || status=$?
}

# Starts a session bus of the caller's own and makes it the session bus of
# every program the caller starts from then on; sets session_bus to the bus's
# process, for the caller to end. The program is one instance per session
# bus: on a bus it shared, a program under test would hand its start over to
# any ravlin running there (a user's, or another test's on the shared
# display) and open no window of its own. The bus starts no services: on a
# desktop's session bus WebKit has the accessibility bus started, which puts
# its address on the display for every later program there, and outlives
# the caller. Its configuration, socket and messages are in DIR.
#   own_session_bus DIR
own_session_bus() {
  local dir=$1 address
  cat >"$dir/session-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/session-bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  exec {session_bus_out}< <(exec dbus-daemon --config-file="$dir/session-bus.conf" --nofork --nosyslog \
    --print-address=3 3>&1 >>"$dir/session-bus.log" 2>&1)
  session_bus=$!
  read -r -t 20 -u "$session_bus_out" address || fail "no session bus within 20 s: $(cat "$dir/session-bus.log")"
  exec {session_bus_out}<&-
  export DBUS_SESSION_BUS_ADDRESS=$address
}
