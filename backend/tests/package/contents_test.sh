#!/usr/bin/env bash
# Makes the packages with cpack, checks what they hold and what Debian's and
# the desktops' checkers say of them, and starts the program unpacked from the
# Debian package.
# Usage: contents_test.sh CPACK_CONFIG CLOSE_WINDOW
set -euo pipefail
cpack_config=$1 close_window=$2
scratch=$(mktemp -d)
trap 'stop_program; rm -rf "$scratch"' EXIT
. "$(dirname "$0")/package_lib.sh"

make_packages "$cpack_config"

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
# Every privileged step runs through pkexec, which no library of the program names.
grep -Eq '(^|, )pkexec( |,|$)' <<<"$depends" || fail "Depends lacks pkexec: $depends"

# Contents: regular files at the expected paths, and nothing outside /usr.
dpkg-deb -c "$deb" >"$scratch/deb-long"
awk '{print substr($1, 1, 1), $NF}' "$scratch/deb-long" >"$scratch/deb-list"
doc=./usr/share/doc/ravlin
gate=./usr/libexec/ravlin/ravlin-step
policy=./usr/share/polkit-1/actions/$app_id.policy
expected=(
  ./usr/bin/ravlin
  "$gate"
  ./usr/share/man/man1/ravlin.1.gz
  ./usr/share/man/zh_CN/man1/ravlin.1.gz
  "$doc/copyright"
  "$doc/changelog.gz"
  "./usr/share/applications/$app_id.desktop"
  "./usr/share/metainfo/$app_id.metainfo.xml"
  "$policy"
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
# The gate runs as root: root's, and nobody else may change it.
gate_entry=$(awk -v path="$gate" '$NF == path {print $1, $2}' "$scratch/deb-long")
[[ $gate_entry == "-rwxr-xr-x root/root" ]] || fail "$gate is \"$gate_entry\", expected -rwxr-xr-x root/root"
# No polkit rule: a rule that kept pkexec's own action let its holder run anything.
rules=$(grep -F ./usr/share/polkit-1/rules.d/ "$scratch/deb-list" || true)
[[ -z $rules ]] || fail "the package holds a polkit rule: $rules"

# Debian's checker: no error and no warning. What it says below that stays in
# the log.
lintian --info --display-info --display-experimental --pedantic --tag-display-limit 0 "$deb" \
  >"$scratch/lintian.out" 2>"$scratch/lintian.err" ||
  fail "lintian failed: $(cat "$scratch/lintian.out" "$scratch/lintian.err")"
! grep -Eq '^[EW]: ' "$scratch/lintian.out" || fail "lintian: $(grep -E '^[EW]: ' "$scratch/lintian.out")"
if grep -Eq '^[IPX]: ' "$scratch/lintian.out"; then
  echo "lintian, below warnings:"
  grep -E '^[IPX]: ' "$scratch/lintian.out"
else
  echo "lintian: no tag at the informational, pedantic or experimental level"
fi

# The archive holds the bare tree under one top directory, with the licence.
tarballs=("$scratch"/out/ravlin-"$version"-*.tar.gz)
[[ ${#tarballs[@]} == 1 && -f ${tarballs[0]} ]] || fail "no single .tar.gz; made: $(ls "$scratch/out")"
tar -tzf "${tarballs[0]}" >"$scratch/tar-list"
for path in bin/ravlin libexec/ravlin/ravlin-step "share/applications/$app_id.desktop" share/doc/ravlin/copyright share/doc/ravlin/LICENSE; do
  grep -Eqx "[^/]+/$path" "$scratch/tar-list" || fail "the archive lacks $path: $(cat "$scratch/tar-list")"
done

root=$scratch/root
dpkg-deb -x "$deb" "$root"

# The program and its gate are stripped of symbols and of the compilers' version notes.
for program in ./usr/bin/ravlin "$gate"; do
  [[ $(file -b "$root/$program") == *", stripped"* ]] || fail "$program is not stripped: $(file -b "$root/$program")"
  ! readelf -SW "$root/$program" | grep -q ' \.comment ' || fail "$program keeps the section .comment"
done

# The polkit action is valid, and names the gate where the package puts it:
# pkexec asks for it by the program's path.
xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd "$root/$policy" 2>"$scratch/xmllint.err" ||
  fail "$policy: $(cat "$scratch/xmllint.err")"
action() { xmllint --xpath "string(/policyconfig/action[@id='$app_id.run-step']/$1)" "$root/$policy"; }
[[ $(xmllint --xpath 'count(/policyconfig/action)' "$root/$policy") == 1 ]] || fail "$policy: not one action"
[[ $(action "annotate[@key='org.freedesktop.policykit.exec.path']") == "${gate#.}" ]] ||
  fail "$policy: the action names $(action "annotate[@key='org.freedesktop.policykit.exec.path']"), not ${gate#.}"
defaults=$(action defaults/allow_any)/$(action defaults/allow_inactive)/$(action defaults/allow_active)
[[ $defaults == auth_admin/auth_admin/auth_admin_keep ]] || fail "$policy: the defaults are $defaults"
for text in message description; do
  [[ -n $(action "$text[not(@xml:lang)]") && -n $(action "$text[@xml:lang='zh_CN']") ]] ||
    fail "$policy: no $text in English and in Chinese"
done

# Each icon is the image its directory promises.
file_type() { file -b "$root/usr/share/icons/hicolor/$1"; }
for size in 32 128 256; do
  [[ $(file_type "${size}x$size/apps/$app_id.png") == "PNG image data, $size x $size,"* ]] ||
    fail "${size}x$size icon: $(file_type "${size}x$size/apps/$app_id.png")"
done
[[ $(file_type "scalable/apps/$app_id.svg") == SVG* ]] || fail "scalable icon: $(file_type "scalable/apps/$app_id.svg")"

# The compressed documents carry no name and no time, so that the same sources
# make the same bytes: gzip's flag byte is 0 and its time field 0.
for path in "$doc/changelog.gz" ./usr/share/man/man1/ravlin.1.gz ./usr/share/man/zh_CN/man1/ravlin.1.gz; do
  header=$(od -An -tu1 -j3 -N5 "$root/$path" | tr -s ' ')
  [[ $header == " 0 0 0 0 0" ]] || fail "$path: gzip flags and time are$header, expected 0"
done

# Every place that names the version names this one.
zcat "$root/$doc/changelog.gz" >"$scratch/changelog"
changelog_version=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version)
[[ $changelog_version == "$version" ]] || fail "the changelog's latest entry is $changelog_version"
metainfo=$root/usr/share/metainfo/$app_id.metainfo.xml
release=$(grep -om1 '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)
[[ $release == "$version" ]] || fail "the metainfo's latest release is $release"

# The copyright file is machine-readable, and each licence that a Files
# paragraph names has its own License paragraph.
copyright=$root/$doc/copyright
[[ $(head -n1 "$copyright") == "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ]] ||
  fail "copyright: not in the machine-readable format: $(head -n1 "$copyright")"
unmatched=$(awk '
  /^$/ { files = 0; next }
  /^Files:/ { files = 1 }
  /^License:/ { name = substr($0, 10); if (files) used[name] = 1; else given[name] = 1 }
  END { for (name in used) if (!(name in given)) print name }' "$copyright")
[[ -z $unmatched ]] || fail "copyright: no License paragraph for $unmatched"

# The desktop entry names the installed program and icon, in one main
# category, in English and Chinese.
entry=$root/usr/share/applications/$app_id.desktop
key() { awk -v key="$1=" 'index($0, key) == 1 { print substr($0, length(key) + 1) }' "$entry"; }
[[ $(key Type) == Application ]] || fail "Type=$(key Type)"
[[ $(key Name) == "Snapshot Sweeper" ]] || fail "Name=$(key Name)"
[[ $(key 'Name[zh_CN]') == 系统备份清理 ]] || fail "Name[zh_CN]=$(key 'Name[zh_CN]')"
for name in GenericName Comment Keywords; do
  [[ -n $(key "$name") && -n $(key "$name[zh_CN]") ]] || fail "$name or $name[zh_CN] is missing"
done
[[ $(key Categories) == "System;" ]] || fail "Categories=$(key Categories)"
exec_program=$(key Exec)
[[ -x $root/usr/bin/$exec_program ]] || fail "Exec=$exec_program is not an installed program"
icon=$(key Icon)
for path in 32x32/apps/"$icon".png 128x128/apps/"$icon".png 256x256/apps/"$icon".png scalable/apps/"$icon".svg; do
  [[ -f $root/usr/share/icons/hicolor/$path ]] || fail "Icon=$icon is not installed as $path"
done
wm_class=$(key StartupWMClass)
[[ -n $wm_class ]] || fail "no StartupWMClass"
report=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $report"
[[ -z $report ]] || fail "desktop-file-validate: $report"

# The AppStream metadata, alone and with the desktop entry it launches: no
# issue, not even a pedantic one.
for check in "validate $metainfo" "validate-tree $root"; do
  report=$(appstreamcli $check --no-net --pedantic --strict 2>&1) || fail "appstreamcli $check: $report"
  ! grep -Eq '^ *[EWIP]: ' <<<"$report" || fail "appstreamcli $check: $report"
done

# The packaged program opens its window and exits with 0 when it is closed.
run_until_closed "$root/usr/bin/$exec_program" "$wm_class"
echo "ok: packages $(basename "$deb") and $(basename "${tarballs[0]}")"
