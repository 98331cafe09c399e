# What the package tests share: the packages made by cpack, and the program
# started until its window is closed. Sourced by a test that has set scratch
# and whose EXIT trap calls stop_program.

. "$(dirname "${BASH_SOURCE[0]}")/../window_lib.sh"

app_id=com.qzr.ravlin
version=0.1.2
deb_name=ravlin_${version}_$(dpkg --print-architecture).deb

# No accessibility bus on the test display.
export NO_AT_BRIDGE=1

# Makes the packages in $scratch/out and sets deb. Under a tight umask, as
# anything in a package whose mode follows the packer's umask shows up then.
make_packages() {
  local cpack_config=$1
  (umask 077 && cpack --config "$cpack_config" -B "$scratch/out") >"$scratch/cpack.log" 2>&1 ||
    fail "cpack failed: $(cat "$scratch/cpack.log")"
  deb=$scratch/out/$deb_name
  [[ -f $deb ]] || fail "no $deb; made: $(ls "$scratch/out")"
}

program_pid=
session_bus=
stop_program() {
  [[ -z $program_pid ]] || kill "$program_pid" 2>/dev/null || true
  [[ -z $session_bus ]] || kill "$session_bus" 2>/dev/null || true
}

# Starts PROGRAM (a path, or a name looked up on PATH), waits for its window,
# checks that the window's class is WM_CLASS, closes the window and expects
# exit status 0. The web view's data goes to the scratch directory, not the
# user's.
run_until_closed() {
  local program=$1 wm_class=$2 window classes
  # On a session bus of its own: on the desktop's, a ravlin already running
  # there would take the start and this program would open no window.
  [[ -n $session_bus ]] || own_session_bus "$scratch"
  XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache "$program" &
  program_pid=$!
  if ! window=$(window_of "$program_pid"); then
    kill -0 "$program_pid" 2>/dev/null || fail "$program ended before its window appeared"
    fail "no window of $program appeared"
  fi
  # Desktops match StartupWMClass against the window's WM_CLASS.
  classes=$(xprop -id "$window" WM_CLASS)
  grep -Fq "\"$wm_class\"" <<<"$classes" || fail "StartupWMClass=$wm_class, the window has $classes"
  "$close_window" "$window"
  wait_for_exit "$program_pid" 90 "$program, after its window was closed"
  program_pid=
  [[ $status == 0 ]] || fail "$program: exit status $status, expected 0"
}
