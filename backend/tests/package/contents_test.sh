#!/usr/bin/env bash
# Makes the packages with cpack, checks what they hold, and starts the program
# unpacked from the Debian package.
# Usage: package_test.sh CPACK_CONFIG CLOSE_WINDOW
set -euo pipefail
cpack_config=$1 close_window=$2
scratch=$(mktemp -d)
pid=
cleanup() {
  [[ -z $pid ]] || kill "$pid" 2>/dev/null || true
  rm -rf "$scratch"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# No accessibility bus on the test display.
export NO_AT_BRIDGE=1

app_id=com.qzr.ravlin
version=0.1.2
deb=$scratch/out/ravlin_${version}_$(dpkg --print-architecture).deb

cpack --config "$cpack_config" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
  fail "cpack failed: $(cat "$scratch/cpack.log")"
[[ -f $deb ]] || fail "no $deb; made: $(ls "$scratch/out")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == ravlin ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" ]] || fail "Version: $(field Version)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
depends=$(field Depends)
[[ -n $depends ]] || fail "empty Depends"
grep -Eq '(^|, )libwebkit2gtk-4\.0-37( |,|$)' <<<"$depends" || fail "Depends lacks libwebkit2gtk-4.0-37: $depends"
grep -Eq '(^|, )libgtk-3-0( |,|$)' <<<"$depends" || fail "Depends lacks libgtk-3-0: $depends"

# Contents: regular files at the expected paths, and nothing outside /usr.
dpkg-deb -c "$deb" | awk '{print substr($1, 1, 1), $NF}' >"$scratch/deb-list"
expected=(
  ./usr/bin/ravlin
  "./usr/share/applications/$app_id.desktop"
  "./usr/share/icons/hicolor/32x32/apps/$app_id.png"
  "./usr/share/icons/hicolor/128x128/apps/$app_id.png"
  "./usr/share/icons/hicolor/256x256/apps/$app_id.png"
  "./usr/share/icons/hicolor/scalable/apps/$app_id.svg"
)
for path in "${expected[@]}"; do
  grep -qxF -- "- $path" "$scratch/deb-list" || fail "the package lacks the file $path"
done
outside=$(awk '$2 != "./" && $2 !~ /^\.\/usr\// {print $2}' "$scratch/deb-list")
[[ -z $outside ]] || fail "files outside /usr: $outside"

# The archive holds the bare tree under one top directory.
tarballs=("$scratch"/out/ravlin-"$version"-*.tar.gz)
[[ ${#tarballs[@]} == 1 && -f ${tarballs[0]} ]] || fail "no single .tar.gz; made: $(ls "$scratch/out")"
tar -tzf "${tarballs[0]}" >"$scratch/tar-list"
grep -Eqx '[^/]+/bin/ravlin' "$scratch/tar-list" || fail "the archive lacks bin/ravlin: $(cat "$scratch/tar-list")"
grep -Eqx "[^/]+/share/applications/$app_id\.desktop" "$scratch/tar-list" || fail "the archive lacks the desktop entry"

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# Each icon is the image its directory promises.
file_type() { file -b "$root/usr/share/icons/hicolor/$1"; }
for size in 32 128 256; do
  [[ $(file_type "${size}x$size/apps/$app_id.png") == "PNG image data, $size x $size,"* ]] ||
    fail "${size}x$size icon: $(file_type "${size}x$size/apps/$app_id.png")"
done
[[ $(file_type "scalable/apps/$app_id.svg") == SVG* ]] || fail "scalable icon: $(file_type "scalable/apps/$app_id.svg")"

# The desktop entry names the installed program and icon.
entry=$root/usr/share/applications/$app_id.desktop
key() { sed -n "s/^$1=//p" "$entry"; }
[[ $(key Type) == Application ]] || fail "Type=$(key Type)"
[[ $(key Name) == "Snapshot Sweeper" ]] || fail "Name=$(key Name)"
[[ $(key Categories) == "System;Utility;" ]] || fail "Categories=$(key Categories)"
exec_program=$(key Exec)
[[ -x $root/usr/bin/$exec_program ]] || fail "Exec=$exec_program is not an installed program"
icon=$(key Icon)
for path in 32x32/apps/"$icon".png 128x128/apps/"$icon".png 256x256/apps/"$icon".png scalable/apps/"$icon".svg; do
  [[ -f $root/usr/share/icons/hicolor/$path ]] || fail "Icon=$icon is not installed as $path"
done
wm_class=$(key StartupWMClass)
[[ -n $wm_class ]] || fail "no StartupWMClass"
if command -v desktop-file-validate >/dev/null; then
  report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
  ! grep -Eq ': (error|warning):' <<<"$report" || fail "desktop-file-validate: $report"
fi

# The packaged program opens its window and exits with 0 when it is closed.
# Its web view data goes to the scratch directory, not the user's.
XDG_DATA_HOME=$scratch/data XDG_CACHE_HOME=$scratch/cache "$root/usr/bin/$exec_program" &
pid=$!
# xdotool dies with BadWindow when a window vanishes while it looks; look again.
window=
deadline=$((SECONDS + 90))
while [[ -z $window ]] && ((SECONDS < deadline)); do
  kill -0 "$pid" 2>/dev/null || fail "the program ended before its window appeared"
  window=$(timeout $((deadline - SECONDS)) xdotool search --sync --onlyvisible --pid "$pid" --class ravlin 2>/dev/null |
    head -n1) || sleep 0.5
done
[[ -n $window ]] || fail "no window appeared"
# Desktops match StartupWMClass against the window's WM_CLASS.
classes=$(xprop -id "$window" WM_CLASS)
grep -Fq "\"$wm_class\"" <<<"$classes" || fail "StartupWMClass=$wm_class, the window has $classes"
"$close_window" "$window"
timeout 90 tail --pid="$pid" -f /dev/null || fail "still running after the window was closed"
status=0
wait "$pid" || status=$?
pid=
[[ $status == 0 ]] || fail "exit status $status, expected 0"
echo "ok: packages $(basename "$deb") and $(basename "${tarballs[0]}")"
