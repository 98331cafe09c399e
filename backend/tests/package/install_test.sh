#!/usr/bin/env bash
# Installs the Debian package with apt as a user would, starts `ravlin` from
# PATH, and removes the package again. Needs root; anyone else skips it
# (exit status 77).
# Usage: install_test.sh CPACK_CONFIG CLOSE_WINDOW
set -euo pipefail
cpack_config=$1 close_window=$2
scratch=$(mktemp -d)
installed=
cleanup() {
  stop_program
  [[ -z $installed ]] || remove_package || echo "could not remove the package ravlin: $(cat "$scratch/apt.log")" >&2
  rm -rf "$scratch"
}
trap cleanup EXIT
. "$(dirname "$0")/package_lib.sh"

if ((EUID != 0)); then
  echo "skipped: installing a package needs root"
  exit 77
fi
# One install at a time on the machine, whichever suite or checkout runs it.
exec {machine_lock}>/tmp/ravlin-package-install.lock
flock --wait 300 "$machine_lock" || fail "another package test held /tmp/ravlin-package-install.lock for 300 s"
# Another package of that name is someone's; this test neither replaces nor
# removes it.
state=$(dpkg-query -W -f='${db:Status-Status}' ravlin 2>/dev/null) || true
[[ -z $state || $state == not-installed ]] ||
  fail "the package ravlin is already on this machine ($state); remove it to run this test"

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -o DPkg::Lock::Timeout=120 "$@" >>"$scratch/apt.log" 2>&1
}
installed_packages() {
  dpkg-query -W -f='${db:Status-Abbrev}${binary:Package}\n' | awk '$1 == "ii" {print $2}' | sort
}
# Purges what the installation added: the package and any dependency that was
# missing before, so the machine is left as it was.
remove_package() {
  local added
  mapfile -t added < <(installed_packages | comm -13 "$scratch/before" -)
  ((${#added[@]} == 0)) || apt_get purge "${added[@]}" || return 1
  installed=
}

make_packages "$cpack_config"
# apt reads the file as its own unprivileged user.
chmod a+rx "$scratch" "$scratch/out"
chmod a+r "$deb"

installed_packages >"$scratch/before"
installed=yes
(cd "$scratch/out" && apt_get install --no-install-recommends "./$deb_name") ||
  fail "apt-get install ./$deb_name failed: $(cat "$scratch/apt.log")"
[[ $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' ravlin) == "ii $version" ]] ||
  fail "after apt-get install: $(dpkg-query -W -f='${db:Status-Abbrev}${Version}' ravlin)"
[[ $(command -v ravlin) == /usr/bin/ravlin ]] || fail "ravlin on PATH is $(command -v ravlin)"
gate=/usr/libexec/ravlin/ravlin-step
[[ $(stat -c '%U:%G %a' "$gate" 2>&1) == "root:root 755" ]] || fail "$gate: $(stat -c '%U:%G %a' "$gate" 2>&1)"

added=$(installed_packages | comm -13 "$scratch/before" - | paste -sd' ')
run_until_closed ravlin "$(sed -n 's/^StartupWMClass=//p' "/usr/share/applications/$app_id.desktop")"

remove_package || fail "apt-get purge ravlin failed: $(cat "$scratch/apt.log")"
[[ $(dpkg-query -W -f='${db:Status-Status}' ravlin 2>/dev/null || true) =~ ^(not-installed)?$ ]] ||
  fail "ravlin is still known to dpkg after the purge"
for path in /usr/bin/ravlin /usr/libexec/ravlin /usr/share/polkit-1/actions/$app_id.policy /usr/share/doc/ravlin; do
  [[ ! -e $path ]] || fail "the purge left $path behind"
done
echo "ok: apt-get installed $deb_name (added: $added), ravlin ran from PATH, and apt-get purged what was added"
