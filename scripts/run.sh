#!/usr/bin/env bash
# Builds Kestrova and starts it in the current folder, where its settings.ini
# and Records/ live.
set -euo pipefail
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$repo/scripts/setup.sh" "$repo/build" >&2
exec "$repo/build/kestrova" "$@"
