#!/usr/bin/env bash
# Pictures of the real program for the README: the main window (three
# channels: recording, idle, device missing, and the missing device's hint)
# with the status bar, and every dialog and the close question, on a virtual X screen with a window manager, written to
# docs/ (or the folder given). Installs what it needs and lacks.
#   scripts/screenshots.sh [build-dir] [output-dir]
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
out=${2:-$repo/docs}
# shellcheck source=packages.sh
source "$repo/scripts/packages.sh"
install_missing openbox x11-utils xvfb xauth xdotool imagemagick \
  pulseaudio pulseaudio-utils libasound2-plugins python3 python3-numpy
if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja
fi
cmake --build "$build" --target kestrova -j2
mkdir -p "$out"
/usr/bin/python3 "$repo/scripts/screenshots.py" "$build/kestrova" "$out"
