#!/usr/bin/env bash
# The system unit's exposure as `systemd-analyze security` rates it, offline
# (no running systemd needed): 2.0 at most, and each of the restrictions the
# recorder is meant to run under is in force. Skipped (77) without
# systemd-analyze.
#
#   unit_security_test.sh <build dir>
set -euo pipefail
build=$1
unit=$build/packaging/kestrova.service
fail() { echo "FAIL: $*"; exit 1; }

if ! command -v systemd-analyze > /dev/null; then
  echo "SKIP: systemd-analyze is not installed"
  exit 77
fi
[[ -f $unit ]] || fail "no $unit (configure the build first)"

report=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1) || fail "systemd-analyze security:"$'\n'"$report"
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<< "$report")
[[ -n $score ]] || fail "no score in:"$'\n'"$report"
echo "exposure: $score"
# The threshold is the score times ten; systemd-analyze fails above it.
systemd-analyze security --offline=yes --threshold=20 "$unit" > /dev/null 2>&1 ||
  fail "exposure $score is above 2.0:"$'\n'"$(grep '✗' <<< "$report")"

# The settings a lower score would not show missing on its own.
for line in 'CapabilityBoundingSet=' 'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ReadWritePaths=/var/lib/kestrova' \
  'DevicePolicy=closed' 'DeviceAllow=char-alsa rw' 'MemoryDenyWriteExecute=yes' 'SystemCallFilter=@system-service' \
  'RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6' 'UMask=0027'; do
  grep -qxF -- "$line" "$unit" || fail "the system unit lacks $line"
done
for name in PrivateDevices PrivateNetwork PrivateUsers; do
  # Each would take away the sound devices, the remote control or the
  # audio group.
  grep -q "^$name=yes" "$unit" && fail "the system unit has $name=yes"
done
echo "ok"
