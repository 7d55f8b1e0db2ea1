#!/usr/bin/env bash
# Builds Kestrova with its tests and runs every test.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh" "$repo/build"
cd "$repo/build"
ctest --output-on-failure -j2 --timeout 600
