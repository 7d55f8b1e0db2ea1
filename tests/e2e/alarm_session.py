"""Alarms through real capture: a lost device and a quiet channel.

    /usr/bin/python3 alarm_session.py --kestrova build/kestrova [--keep]

Two null sinks of a private PulseAudio daemon, "radioA" and "radioB", each
feed a channel through its monitor source: "A" (VOX on, silenceAlarmMinutes=1) and "B" (VOX off, no
limits).  [alarms] enable=1 with deviceLostSeconds=30, and onAlarm a script
that appends its KESTROVA_ variables to a file.  A remote client watches.

The session:
- 5 s after start the sink "radioB" is unloaded, and loaded again 40 s
  later: the watcher gets `alarm "device_lost" "radioB.monitor" ...` 30 to
  40 s after the unload, and `cleared "device_lost" "radioB.monitor"` once
  it captures again;
- channel A hears nothing: `alarm "silence" "A" "Нет передач 1 мин"`
  comes about 60 s after start (58 to 66 s), and "get alarms" lists it then;
- a tone burst is played into "radioA": `cleared "silence" "A"` follows
  within seconds.

The alarm command ran four times, in the order of the watch lines, each
with the kind, subject, text, state and raise time of its alarm.  The
overrun alarm is off, so that a slow machine adds no run.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import re
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
from watch_events import fields  # noqa: E402

log = h.log

RATE = 11025
TOOLS = ["pulseaudio", "pactl", "paplay"]
SILENCE_TEXT = "Нет передач 1 мин"
DEVICE_TEXT = "Устройство недоступно дольше 30 с"
DEVICE_B = "radioB.monitor"  # the PulseAudio source, which goes with its sink
ISO = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")


def pactl(pulse: h.PulseAudio, *words) -> str:
    return subprocess.run(["pactl", *words], env=pulse.env, check=True, capture_output=True,
                          text=True, timeout=10).stdout


def sink_module(pulse: h.PulseAudio, sink: str) -> str:
    for line in pactl(pulse, "list", "short", "modules").splitlines():
        parts = line.split("\t")
        if len(parts) >= 3 and parts[1] == "module-null-sink" and f"sink_name={sink}" in parts[2]:
            return parts[0]
    raise RuntimeError(f"no module for sink {sink}")


def read_runs(path: Path) -> list[dict[str, str]]:
    runs: list[dict[str, str]] = []
    if not path.exists():
        return runs
    for line in path.read_text(encoding="utf-8").splitlines():
        if line == "--- run":
            runs.append({})
        elif "=" in line and runs:
            key, value = line.split("=", 1)
            runs[-1][key] = value
    return runs


def session(args, root: Path, faults: list[str]):
    track = root / "burst.wav"
    h.write_burst_track(track, RATE, 6.0, [(0.5, 3.0)])
    work = root / "work"
    work.mkdir()
    runs_file = root / "alarm-runs.txt"
    script = root / "on-alarm.sh"
    script.write_text("#!/bin/sh\n"
                      "{ echo '--- run'; env | grep '^KESTROVA_' | LC_ALL=C sort; } >> \"$1\"\n")
    script.chmod(0o755)
    port = h.free_tcp_port()
    code = h.make_access_code()
    a = h.channel_settings("A", "radioA.monitor", 0, level=-30, timeOn=1, timeOff=2, removeSilence=0,
                           preRecTime=0, minDuration=10, path="Records", silenceAlarmMinutes=1)
    b = h.channel_settings("B", "radioB.monitor", 0, recVox=0, path="Records")
    settings = work / "settings.ini"
    h.write_settings(settings, devices=[("radioA.monitor", RATE, 0, 0), ("radioB.monitor", RATE, 0, 0)],
                     channels=[a, b], port=port, access_code=code)
    with open(settings, "a", encoding="utf-8") as out:
        out.write("\n[alarms]\nenable=1\ndeviceLostSeconds=30\noverrunAlarm=0\n"
                  f"onAlarm={script} {runs_file}\n")

    watched: list[tuple[float, list[str]]] = []  # (seconds since start, fields)
    listed = None
    with h.PulseAudio({"radioA": RATE, "radioB": RATE}, root / "pulse", alsa_pcms=False) as pulse, \
            h.Kestrova(args.kestrova, work, pulse.env) as program:
        program.wait_listening(port, 30)
        t0 = time.monotonic()
        with h.RemoteClient(port) as watcher, h.RemoteClient(port) as asker:
            for client in (watcher, asker):
                if not client.login(code):
                    raise RuntimeError("login refused")
            if watcher.command("watch") != "OK":
                raise RuntimeError("watch not answered with OK")

            def collect(until: float, stop=None):
                """Alarm lines until `until` s after start, or until `stop` holds."""
                while time.monotonic() - t0 < until:
                    line = watcher.read_line(0.3)
                    if line is None:
                        continue
                    parsed = fields(line)
                    if parsed is None:
                        faults.append(f"malformed watch line {line!r}")
                        continue
                    if parsed[0] in ("alarm", "cleared"):
                        at = time.monotonic() - t0
                        log(f"{at:6.1f} s: {line}")
                        watched.append((at, parsed))
                        if stop and stop(parsed):
                            return True
                return False

            collect(5.0)
            module = sink_module(pulse, "radioB")
            pactl(pulse, "unload-module", module)
            t_unload = time.monotonic() - t0
            log(f"{t_unload:6.1f} s: radioB unloaded")
            collect(t_unload + 40.0)
            pactl(pulse, "load-module", "module-null-sink", "sink_name=radioB", f"rate={RATE}", "channels=2")
            log(f"{time.monotonic() - t0:6.1f} s: radioB loaded again")
            if not collect(t_unload + 55.0, lambda p: p[:3] == ["cleared", "device_lost", DEVICE_B]):
                faults.append("no cleared line for radioB within 15 s of its return")
            if not collect(70.0, lambda p: p[:3] == ["alarm", "silence", "A"]):
                faults.append("no silence alarm for A within 70 s of start")
            listed = asker.listing("get alarms")
            log(f"get alarms: {listed}")
            player = pulse.play("radioA", track)
            t_play = time.monotonic() - t0
            if not collect(t_play + 10.0, lambda p: p[:3] == ["cleared", "silence", "A"]):
                faults.append("no cleared line for A within 10 s of the burst")
            try:
                player.wait(10)
            except subprocess.TimeoutExpired:
                faults.append("the player did not finish its track")
            # The command has had its turn for the last edge.
            h.wait_until(lambda: len(read_runs(runs_file)) >= 4, 10, 0.2, "four alarm runs")
            time.sleep(1.0)

    lines = watched
    expected = [["alarm", "device_lost", DEVICE_B, DEVICE_TEXT], ["cleared", "device_lost", DEVICE_B],
                ["alarm", "silence", "A", SILENCE_TEXT], ["cleared", "silence", "A"]]
    if [p for _, p in lines] != expected:
        faults.append(f"watch lines {[p for _, p in lines]}, expected {expected}")
    else:
        lost_after = lines[0][0] - t_unload
        if not 30.0 <= lost_after <= 40.0:
            faults.append(f"device_lost came {lost_after:.1f} s after the unload, not 30-40 s")
        silence_at = lines[2][0]
        if not 58.0 <= silence_at <= 66.0:
            faults.append(f"the silence alarm came {silence_at:.1f} s after start, not 60-66 s")

    if not listed or len(listed) != 1:
        faults.append(f"get alarms answered {listed}")
    else:
        got = fields(listed[0])
        if got is None or got[:3] != ["silence", "A", SILENCE_TEXT] or len(got) != 5 \
                or not re.match(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d$", got[3]) or got[4] != "0":
            faults.append(f"get alarms line {listed[0]!r}")

    runs = read_runs(runs_file)
    want = [("device_lost", DEVICE_B, DEVICE_TEXT, "raised"), ("device_lost", DEVICE_B, DEVICE_TEXT, "cleared"),
            ("silence", "A", SILENCE_TEXT, "raised"), ("silence", "A", SILENCE_TEXT, "cleared")]
    got_runs = [(r.get("KESTROVA_ALARM_KIND"), r.get("KESTROVA_ALARM_SUBJECT"), r.get("KESTROVA_ALARM_TEXT"),
                 r.get("KESTROVA_ALARM_STATE")) for r in runs]
    if got_runs != want:
        faults.append(f"alarm command runs {got_runs}, expected {want}")
    for i in range(0, min(len(runs), 4), 2):
        since = runs[i].get("KESTROVA_ALARM_SINCE", "")
        if not ISO.match(since) or runs[i + 1].get("KESTROVA_ALARM_SINCE") != since:
            faults.append(f"KESTROVA_ALARM_SINCE {since!r} / {runs[i + 1].get('KESTROVA_ALARM_SINCE')!r}")
    for run in runs:
        stray = sorted(k for k in run if not k.startswith("KESTROVA_ALARM_"))
        if stray:
            faults.append(f"an alarm run had {stray}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-alarms-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
