#!/bin/sh
# A second kestrova started in the working folder of a running one says so
# and leaves with a non-zero status, without touching settings.ini or
# Records; a copy in another folder starts as usual.
#
# usage: SecondCopy.sh <kestrova binary>
set -u
bin=$1

work=$(mktemp -d)
pids=
cleanup() {
    for p in $pids; do kill -KILL "$p" 2>/dev/null; done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*"
    for f in "$work"/*.log; do echo "--- $f"; cat "$f"; done
    exit 1
}

settings() {
    mkdir -p "$1"
    # A channel without a device: the folder is ready to record, and the
    # program has no reason to open a dialog. Remote control off: no port.
    cat > "$1/settings.ini" <<'INI'
[remoteCtl]
enable=0

[devices]
name0=none

[channels]
index0=0

[channel-0]
name=one
device-name=none
path=Records
INI
}

start() { # folder log
    (cd "$1" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
        QT_QPA_PLATFORM=offscreen exec "$bin" > "$2" 2>&1) &
    last=$!
    pids="$pids $last"
}

settings "$work/a"
settings "$work/b"

start "$work/a" "$work/first.log"
first=$last
i=0
until [ -s "$work/a/.kestrova.lock" ]; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && fail "the first copy took no lock"
    sleep 0.1
done
sleep 1
kill -0 "$first" 2>/dev/null || fail "the first copy ended by itself"
before=$(find "$work/a" -printf "%p %s %T@\\n" | sort; cat "$work/a/settings.ini")

start "$work/a" "$work/second.log"
second=$last
i=0
while kill -0 "$second" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 100 ] && fail "the second copy still runs after 10 s"
    sleep 0.1
done
wait "$second"
rc=$?
[ "$rc" -ne 0 ] || fail "the second copy ended with status 0"
grep -q "уже запущена" "$work/second.log" || fail "the second copy did not say why"
grep -q "$first" "$work/second.log" || fail "the second copy did not name the first"
after=$(find "$work/a" -printf "%p %s %T@\\n" | sort; cat "$work/a/settings.ini")
[ "$before" = "$after" ] || fail "the second copy touched the folder"

start "$work/b" "$work/other.log"
other=$last
sleep 2
kill -0 "$other" 2>/dev/null || fail "a copy in another folder did not start"
kill -0 "$first" 2>/dev/null || fail "the first copy ended"

for p in $first $other; do kill -TERM "$p"; done
for p in $first $other; do
    wait "$p"
    rc=$?
    [ "$rc" -eq 0 ] || fail "a copy ended with status $rc on SIGTERM"
done
pids=
echo "ok: the second copy left with status != 0 and the folder untouched"
