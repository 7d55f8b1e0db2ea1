#!/usr/bin/env bash
# Installs what Kestrova needs to build, run and test (Debian 12, as root),
# then configures and builds it. Safe to run again: packages already present
# are not touched and the build is incremental.
#
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
shift || true

packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  portaudio19-dev libpulse-dev libmp3lame-dev libsimpleini-dev
  libgtest-dev libgmock-dev
  pulseaudio pulseaudio-utils libasound2-plugins alsa-utils
  espeak-ng sox libsox-fmt-all mpg123
  xvfb xauth
  python3 python3-numpy xdotool imagemagick
  clang libclang-rt-14-dev llvm-14
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ $status == "install ok installed" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$build" -j"$(nproc)"
