#!/usr/bin/env bash
# Builds Kestrova with its tests and runs every test.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh" "$repo/build"
cd "$repo/build"
ctest --output-on-failure -j2 --timeout 900
# The same tests built with ASan+UBSan, and the threaded parts with TSan.
# (scripts/check-sanitizers.sh alone also runs the end-to-end tests so built.)
KESTROVA_SANITIZE_E2E=0 "$repo/scripts/check-sanitizers.sh"
