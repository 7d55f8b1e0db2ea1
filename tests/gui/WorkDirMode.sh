#!/bin/sh
# `--workdir` makes the folders it names that are missing for the program
# alone (0700 under umask 022); a folder that is there keeps its mode.
#
# usage: WorkDirMode.sh <kestrova binary>
set -u
bin=$1

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    cat "$work/kestrova.log"
    exit 1
}

umask 022
mkdir -m 0755 "$work/there"
wd=$work/there/new/deeper
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$bin" --headless --workdir "$wd" > "$work/kestrova.log" 2>&1 &
pid=$!
i=0
until [ -s "$wd/.kestrova.lock" ]; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && fail "the program took no lock in $wd"
    kill -0 "$pid" 2>/dev/null || fail "the program ended"
    sleep 0.1
done
kill -TERM "$pid"
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "status $rc on SIGTERM"

for f in "$work/there/new:700" "$wd:700" "$work/there:755" "$wd/settings.ini:600"; do
    path=${f%:*}
    want=${f##*:}
    got=$(stat -c %a "$path") || fail "no $path"
    [ "$got" = "$want" ] || fail "$path has mode $got, not $want"
done
echo "ok: the folders made are 0700, the one there kept 0755"
