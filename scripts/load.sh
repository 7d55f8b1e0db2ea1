#!/usr/bin/env bash
# The full load run: one minute of eight channels recording while 200 remote
# clients send commands in a loop, then 999 connections against maxConn 999.
#
#   scripts/load.sh [build-dir] [kestrova_load options...]
#
# Builds kestrova_load in build-dir (the normal build, build beside the sources
# unless given; scripts/setup.sh makes it) and runs
#   kestrova_load --seconds 60 --clients 200 --max-conn 999 --strict-timing
# plus whatever options follow. It prints the longest gap between ticks (which
# must stay under 250 ms here), the replies owed and received, the files and
# samples compared with the sound fed, and the connection-limit figures, and
# exits non-zero if any of them is off. The test suite runs a 20 s version
# (CTest: load.LoadRun.ShortRun) that reports the tick gap without holding it to the
# limit. See tests/load/LoadRun.cpp for what each figure means.
#
# The run takes both cores for the minute: run it on a machine that is not
# busy with anything else, or the tick figures measure the other work.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
shift || true
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" --target kestrova_load -j2
exec "$build/tests/kestrova_load" --seconds 60 --clients 200 --max-conn 999 --strict-timing "$@"
