#!/usr/bin/env bash
# Builds the tests with ASan+UBSan and with TSan and runs them.
#   scripts/check-sanitizers.sh [address|thread]...   (default: both)
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kinds=("$@")
((${#kinds[@]})) || kinds=(address thread)
for kind in "${kinds[@]}"; do
  build=$repo/build-$kind
  "$repo/scripts/setup.sh" "$build" -DKESTROVA_SANITIZE="$kind" -DCMAKE_BUILD_TYPE=Debug
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  labels=""
  # TSan covers the parts with threads of their own.
  [[ $kind == thread ]] && labels="-L capture|channels|remote"
  (cd "$build" && ctest --output-on-failure -j2 --timeout 900 $labels)
done
