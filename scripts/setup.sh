#!/usr/bin/env bash
# Installs what Kestrova needs to build, run and test (Debian 12, as root),
# then configures and builds it with every test. Safe to run again: packages
# already present are not touched and the build is incremental.
#
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$repo/build}
shift || true

source "$repo/scripts/packages.sh"
install_missing "${program_packages[@]}" "${test_packages[@]}"

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
fi
cmake --build "$build" -j"$(nproc)"
