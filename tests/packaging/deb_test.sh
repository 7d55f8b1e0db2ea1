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
for example in kestrova-alerts.yml kestrova-dashboard.json; do
  grep -qx "\./usr/share/kestrova/$example" <<< "$contents" || fail "no $example in the package"
done

dpkg-deb -x "$deb" "$work/root"
# Built hardened: PIE, full RELRO with immediate binding, stack protector
# and fortified calls.
bin=$work/root/usr/bin/kestrova
header=$(readelf -hW "$bin")
segments=$(readelf -lW "$bin")
dynamic=$(readelf -dW "$bin")
symbols=$(readelf --dyn-syms -W "$bin")
grep -Eq 'Type:[[:space:]]+DYN' <<< "$header" || fail "the program is no PIE"
grep -q GNU_RELRO <<< "$segments" || fail "no RELRO segment"
grep -Eq '\(BIND_NOW\)|\(FLAGS_1\).*NOW' <<< "$dynamic" || fail "no BIND_NOW"
grep -q '__stack_chk_fail' <<< "$symbols" || fail "no stack protector"
fortified=$(grep -o '__[a-z_]*_chk\b' <<< "$symbols" | grep -v '^__stack_chk' | sort -u | tr '\n' ' ' || true)
[[ -n $fortified ]] || fail "no fortified calls"
echo "hardened: PIE, RELRO, BIND_NOW, stack protector, fortified: $fortified"
if command -v hardening-check > /dev/null; then
  hardening-check "$bin" || fail "hardening-check"
else
  echo "note: hardening-check not installed"
fi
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
