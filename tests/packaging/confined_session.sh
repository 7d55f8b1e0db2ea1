#!/usr/bin/env bash
# The headless end-to-end session (a tone burst from a PulseAudio server
# recorded into a WAV file, the remote control listening) with the program
# run under the confinement of the system unit as far as it can be had
# without systemd: see confined.py for what that covers and what it leaves
# out. Skipped (77) where the confinement or the session cannot be set up.
#
#   confined_session.sh <kestrova binary>
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bin=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-confined.XXXXXX")
trap 'rm -rf "$work"' EXIT

status=0
(cd "$work" && /usr/bin/python3 "$here/confined.py" -- /bin/true) || status=$?
((status == 0)) || exit "$status"

# The session starts the program by a path; this one confines it first.
cat > "$work/kestrova" <<SH
#!/bin/sh
exec /usr/bin/python3 "$here/confined.py" -- "$bin" "\$@"
SH
chmod +x "$work/kestrova"
exec /usr/bin/python3 "$here/../e2e/headless_session.py" --kestrova "$work/kestrova"
