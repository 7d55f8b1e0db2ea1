#!/usr/bin/env bash
# Pictures of the settings dialogs as a user sees them, taken on a virtual X
# display, written to docs/dialog-*.png (or to the folder given).
#   scripts/dialog_screenshots.sh [build-dir] [output-dir]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
out=${2:-$repo/docs}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja
fi
cmake --build "$build" --target dialog_shots -j2
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$build/tests/dialog_shots" "$out"
