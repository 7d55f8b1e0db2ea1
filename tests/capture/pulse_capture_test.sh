#!/usr/bin/env bash
# Real capture without sound hardware: a private PulseAudio daemon with two
# null sinks, whose monitors ALSA's pulse plugin offers as the capture PCMs
# "radio1" and "radio2". Known speech is played into each sink while
# the PortAudio layer captures both through the capture set, radio1 at
# 11025 Hz and radio2 at 22050 Hz with +6 dB on its right side; the probe
# then compares levels, silence and rates.
#
#   pulse_capture_test.sh <capture_pulse_probe>
#
# Exit 77 (skipped) when a sound tool is missing; scripts/setup.sh installs
# them all. Works as root: the daemon only warns about it. Everything lives
# in a temporary HOME, and the daemon goes on every way out.
set -euo pipefail

probe=$(realpath "$1")
for tool in pulseaudio pactl paplay espeak-ng sox; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool not installed" >&2
    exit 77
  fi
done
if [[ ! -e /usr/lib/$(uname -m)-linux-gnu/alsa-lib/libasound_module_pcm_pulse.so ]] &&
   ! compgen -G "/usr/lib/*/alsa-lib/libasound_module_pcm_pulse.so" >/dev/null; then
  echo "SKIP: ALSA pulse plugin (libasound2-plugins) not installed" >&2
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrova-pulse.XXXXXX")
daemon=
watchdog=
cleanup() {
  if [[ -n $watchdog ]]; then
    kill "$watchdog" 2>/dev/null || true
    wait "$watchdog" 2>/dev/null || true
  fi
  if [[ -n $daemon ]] && kill -0 "$daemon" 2>/dev/null; then
    kill "$daemon" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$daemon" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$daemon" 2>/dev/null || true
    wait "$daemon" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A session of our own: nothing of the caller's sound setup is read, and no
# client may reach or spawn another daemon.
export HOME=$work/home
export XDG_RUNTIME_DIR=$work/run
export XDG_CONFIG_HOME=$HOME/.config
export PULSE_RUNTIME_PATH=$XDG_RUNTIME_DIR/pulse
export PULSE_SERVER=unix:$PULSE_RUNTIME_PATH/native
unset PULSE_SINK PULSE_SOURCE PULSE_COOKIE ALSA_CONFIG_PATH DBUS_SESSION_BUS_ADDRESS DISPLAY
mkdir -p "$HOME" "$XDG_CONFIG_HOME/pulse" "$PULSE_RUNTIME_PATH"
chmod 700 "$XDG_RUNTIME_DIR" "$PULSE_RUNTIME_PATH"
echo "autospawn = no" >"$XDG_CONFIG_HOME/pulse/client.conf"

# One capture PCM per sink monitor. PortAudio's ALSA host lists every PCM
# defined at the top level of the configuration under its own name, so no
# device hints are needed for these to show up.
cat >"$HOME/.asoundrc" <<'ASOUND'
pcm.radio1 {
    type pulse
    device "radio1.monitor"
}
pcm.radio2 {
    type pulse
    device "radio2.monitor"
}
ASOUND

# Sources: speech band-limited below 4 kHz, so that capturing at 11025 Hz
# keeps all of it, with short silences around. radio1 speaks on the left,
# radio2 on the right; the other side is digital silence.
espeak-ng -w "$work/say1.wav" "Radio one calling base. Radio one calling base, over."
espeak-ng -w "$work/say2.wav" -p 30 "Base to radio two, message received, out."
sox -D "$work/say1.wav" -b 16 "$work/src1.wav" lowpass 4000 gain -n -6 pad 0.2 0.3 remix 1 0
sox -D "$work/say2.wav" -b 16 "$work/src2.wav" lowpass 4000 gain -n -10 pad 0.2 0.3 remix 0 1
for n in 1 2; do
  sox -D "$work/src$n.wav" -t raw -e signed-integer -b 16 -L "$work/src$n.raw"
done

# -n: no default script, so only what is loaded here exists (no hardware
# probing, no X11/D-Bus modules).
pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
  --log-target=file:"$work/pulse.log" \
  --load=module-native-protocol-unix \
  --load="module-null-sink sink_name=radio1" \
  --load="module-null-sink sink_name=radio2" &
daemon=$!
# Should this script be killed outright (a test time-out), the daemon still
# goes once the script has gone.
(
  while kill -0 $$ 2>/dev/null; do sleep 1; done
  if [[ $(cat "/proc/$daemon/comm" 2>/dev/null) == pulseaudio ]]; then
    kill "$daemon"
  fi
  sleep 1
  rm -rf "$work"
) </dev/null >/dev/null 2>&1 &
watchdog=$!

for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  if ! kill -0 "$daemon" 2>/dev/null; then
    echo "pulseaudio exited:" >&2
    cat "$work/pulse.log" >&2 || true
    exit 1
  fi
  sleep 0.1
done
if ! pactl info >/dev/null 2>&1; then
  echo "pulseaudio did not come up in 10 s" >&2
  cat "$work/pulse.log" >&2 || true
  exit 1
fi

# Under the thread checker, races inside PulseAudio's own uninstrumented
# client library are not ours to see.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
export TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}suppressions=$here/e2e/sanitizer.supp"

"$probe" missing="No Such Device" \
  "play=radio1:$work/src1.wav:$work/src1.raw" \
  "play=radio2:$work/src2.wav:$work/src2.raw" \
  "capture=radio1@11025:radio1:0:0" \
  "capture=radio2@22050:radio2:0:6"
