#!/usr/bin/env bash
# Builds the program and its tests with ASan+UBSan and with TSan and runs them.
#   scripts/check-sanitizers.sh [address|thread]...   (default: both)
#   KESTROVA_SANITIZE_E2E=0 leaves out the end-to-end tests.
#
# address: every test but the package checks (which package the release
#          build). The end-to-end tests run the real program, which loads
#          sound and desktop libraries that keep memory until exit, so leak
#          detection is off for those (and on for everything else).
# thread:  the parts with threads of their own (capture, channel set, the
#          recorders with their MP3 encoding thread, remote,
#          storage keeper, call log and finished-recording commands, the call
#          index and its writer, the web server and its accounts,
#          the window and remote handlers on one configuration, and the load
#          run that drives them together).
# The fuzz targets have their own sanitizer build (scripts/fuzz.sh).
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$repo/tests/lsan.supp
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
for kind in "${kinds[@]}"; do
  build=$repo/build-$kind
  "$repo/scripts/setup.sh" "$build" -DKESTROVA_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
  cd "$build"
  if [[ $kind == address ]]; then
    ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 ctest --output-on-failure -j2 --timeout 900 -LE 'e2e|fuzz|packaging'
    if [[ ${KESTROVA_SANITIZE_E2E:-1} != 0 ]]; then
      ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 ctest --output-on-failure --timeout 900 -L e2e
    fi
  else
    ctest --output-on-failure -j2 --timeout 900 -L 'app|alarms|capture|channels|recording|remote|storage|index|calls|metrics|web|webauth|race|load'
  fi
done
