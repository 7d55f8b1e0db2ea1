#!/usr/bin/env bash
# `cmake --install` into a throwaway DESTDIR puts exactly the expected files
# in place, and each is valid of its kind where Debian has a checker.
#
#   install_test.sh <build dir> <version>
set -euo pipefail
build=$1
version=$2
dest=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-install.XXXXXX")
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

DESTDIR=$dest cmake --install "$build" --prefix /usr > /dev/null

expected=(
  usr/bin/kestrova
  usr/lib/systemd/system/kestrova.service
  usr/lib/systemd/user/kestrova.service
  usr/share/applications/org.kestrova.Kestrova.desktop
  usr/share/icons/hicolor/scalable/apps/kestrova.svg
  usr/share/kestrova/kestrova-alerts.yml
  usr/share/kestrova/kestrova-dashboard.json
  usr/share/man/man1/kestrova.1
  usr/share/metainfo/org.kestrova.Kestrova.metainfo.xml
)
actual=$(cd "$dest" && find . -type f -printf '%P\n' | sort)
wanted=$(printf '%s\n' "${expected[@]}" | sort)
[[ $actual == "$wanted" ]] || fail "installed files differ:"$'\n'"$(diff <(echo "$wanted") <(echo "$actual"))"
[[ -x $dest/usr/bin/kestrova ]] || fail "the program is not executable"

system=$dest/usr/lib/systemd/system/kestrova.service
user=$dest/usr/lib/systemd/user/kestrova.service
for unit in "$system" "$user"; do
  grep -qx 'Type=notify' "$unit" || fail "$unit: not Type=notify"
  grep -q '^WatchdogSec=[1-9]' "$unit" || fail "$unit: no watchdog"
  grep -q '^ExecStart=/usr/bin/kestrova --headless --workdir ' "$unit" || fail "$unit: ExecStart"
done
grep -qx 'DynamicUser=yes' "$system" || fail "the system unit does not run as its own user"
grep -qx 'StateDirectory=kestrova' "$system" || fail "the system unit has no folder under /var/lib"
grep -q -- '--workdir /var/lib/kestrova' "$system" || fail "the system unit works elsewhere"
grep -qx 'UMask=0077' "$user" || fail "the user unit leaves its files readable to others"
grep -qx 'NoNewPrivileges=yes' "$user" || fail "the user unit may gain privileges"
if command -v promtool > /dev/null; then
  promtool check rules "$dest/usr/share/kestrova/kestrova-alerts.yml" > /dev/null || fail "promtool check rules"
fi
python3 -m json.tool "$dest/usr/share/kestrova/kestrova-dashboard.json" > /dev/null || fail "the dashboard is no JSON"
if command -v systemd-analyze > /dev/null; then
  # The units name /usr/bin/kestrova, which exists only once installed.
  for unit in "$system" "$user"; do
    sed "s#/usr/bin/kestrova#$dest/usr/bin/kestrova#" "$unit" > "$dest/check.service"
    systemd-analyze verify "$dest/check.service" 2>&1 | grep -v 'Failed to put bus name\|Cannot add dependency' | grep . && fail "$unit: systemd-analyze"
    rm "$dest/check.service"
  done
fi

grep -q "version=\"$version\"" "$dest/usr/share/metainfo/org.kestrova.Kestrova.metainfo.xml" || fail "metainfo lacks the version"
grep -q "Kestrova $version" "$dest/usr/share/man/man1/kestrova.1" || fail "man page lacks the version"
grep -qx 'Icon=kestrova' "$dest/usr/share/applications/org.kestrova.Kestrova.desktop" || fail "desktop entry icon"

if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$dest/usr/share/applications/org.kestrova.Kestrova.desktop" || fail "desktop-file-validate"
else
  echo "note: desktop-file-validate not installed"
fi
if command -v appstreamcli > /dev/null; then
  appstreamcli validate --no-net "$dest/usr/share/metainfo/org.kestrova.Kestrova.metainfo.xml" || fail "appstreamcli validate"
else
  echo "note: appstreamcli not installed"
fi
if command -v xmllint > /dev/null; then
  xmllint --noout "$dest/usr/share/icons/hicolor/scalable/apps/kestrova.svg" || fail "icon is no well-formed SVG"
fi
if command -v groff > /dev/null; then
  warnings=$(groff -man -Tutf8 -ww -z "$dest/usr/share/man/man1/kestrova.1" 2>&1)
  [[ -z $warnings ]] || fail "man page: $warnings"
fi
echo "ok: ${#expected[@]} files installed and checked"
