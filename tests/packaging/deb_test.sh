#!/usr/bin/env bash
# `cpack -G DEB` builds a package of the installed files whose dependencies
# are the distribution's runtime libraries; the program runs from the
# package's contents extracted into a throwaway folder, and, as root on a
# machine where no kestrova package is installed yet, `dpkg -i` installs it
# (and it is removed again).
#
#   deb_test.sh <build dir> <version>
set -euo pipefail
build=$1
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-deb.XXXXXX")
installed=0
cleanup() {
  if ((installed)); then dpkg -r kestrova > /dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" > "$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(find "$work/out" -maxdepth 1 -name 'kestrova_*.deb' | head -n 1)
[[ -n $deb ]] || fail "no package made"
echo "package: $(basename "$deb")"

depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libqt6widgets6 libportaudio2 libmp3lame0 libssl3 libc6; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib"
done
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version"
contents=$(dpkg-deb -c "$deb" | awk '{print $NF}')
echo "contents:"
sed 's/^/  /' <<< "$contents"
grep -qx '\./usr/bin/kestrova' <<< "$contents" || fail "no program in the package"

dpkg-deb -x "$deb" "$work/root"
got=$("$work/root/usr/bin/kestrova" --version)
[[ $got == *"$version"* ]] || fail "--version printed '$got'"
"$work/root/usr/bin/kestrova" --list-devices > "$work/devices.txt" 2> "$work/devices.err" || fail "--list-devices failed"
echo "--list-devices: $(wc -l < "$work/devices.txt") device(s)"

if [[ $(id -u) == 0 ]] && ! dpkg-query -W -f='${Status}' kestrova 2>/dev/null | grep -q 'install ok'; then
  dpkg -i "$deb" > "$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }
  installed=1
  [[ $(/usr/bin/kestrova --version) == *"$version"* ]] || fail "the installed program"
  dpkg -r kestrova > /dev/null
  installed=0
  echo "dpkg -i and -r: ok"
else
  echo "note: dpkg -i left out (not root, or a kestrova package is installed already)"
fi
echo "ok"
