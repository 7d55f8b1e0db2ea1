#!/usr/bin/env bash
# Pictures of the main window (three channels: recording, idle, device
# missing) and of the channel parameters dialog, taken from a virtual X
# screen, written to docs/main-window.png and docs/channel-dialog.png (or to
# the folder given).
#   scripts/screenshots.sh [build-dir] [output-dir]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
out=${2:-$repo/docs}
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja
fi
cmake --build "$build" --target main_window_shots -j2
mkdir -p "$out"
xvfb-run -a -s "-screen 0 1024x768x24" env QT_QPA_PLATFORM=xcb "$build/tests/main_window_shots" "$out"
