#!/usr/bin/env bash
# Builds the program alone (installing only what it needs, Debian 12, as
# root) and starts it in its working folder, where its settings.ini and
# Records/ live: $KESTROVA_WORKDIR, or ~/Kestrova, made if missing. Never in
# the source tree. Arguments go to the program.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$repo/build-run

source "$repo/scripts/packages.sh"
install_missing "${program_packages[@]}" >&2

if [[ ! -f $build/build.ninja ]]; then
  cmake -S "$repo" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROVA_TESTS=OFF >&2
fi
cmake --build "$build" -j"$(nproc)" --target kestrova >&2

workdir=${KESTROVA_WORKDIR:-$HOME/Kestrova}
mkdir -p "$workdir"
cd "$workdir"
exec "$build/kestrova" "$@"
