#!/bin/sh
# A running kestrova (offscreen) with its input devices dialog open ends on
# SIGTERM, SIGINT or SIGHUP within a few seconds, with status 0, after the full
# shut-down: the settings file then holds the window bounds taken at close.
#
# usage: MainWindowSignalShutdown.sh <kestrova binary> <TERM|INT|HUP>
set -u
bin=$1
sig=${2:-TERM}

work=$(mktemp -d)
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1

fail() {
    echo "FAIL: $*"
    echo "--- output"; cat out.log
    echo "--- settings.ini"; cat settings.ini 2>/dev/null
    exit 1
}

# No device configured, so the input devices dialog opens by itself at
# start. Remote control off: the test must not take a port. The stored size
# is below the window's minimum, so the size written at shut-down (the
# minimum) differs from what the program saves before opening the dialog.
cat > settings.ini <<'INI'
[mainForm]
top=40
left=30
width=100
height=50

[remoteCtl]
enable=0
INI

# Under ASan: the sound stack's plugins, which PortAudio loads and unloads,
# leave allocations behind in modules that are gone by the leak check; the
# program's own objects are leak-checked by the in-process GUI tests.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
    QT_QPA_PLATFORM=offscreen "$bin" > out.log 2>&1 &
pid=$!
sleep 2
kill -0 "$pid" 2>/dev/null || fail "kestrova ended before the signal"
kill -"$sig" "$pid"

i=0
while kill -0 "$pid" 2>/dev/null; do
    i=$((i + 1))
    [ "$i" -gt 50 ] && fail "still running 5 s after SIG$sig"
    sleep 0.1
done
wait "$pid"
rc=$?
pid=
[ "$rc" -eq 0 ] || fail "exit status $rc"
[ -f settings.ini ] || fail "no settings.ini"
grep -q '^width=470' settings.ini || fail "bounds from close not saved"
grep -q '^height=182' settings.ini || fail "bounds from close not saved"
echo "ok: SIG$sig ended kestrova with status 0 and saved the settings"
