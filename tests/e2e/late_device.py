"""Devices that are not there when the program starts, and a pulse-plugin
PCM whose source goes away.

    /usr/bin/python3 late_device.py --kestrova build/kestrova [--keep]

A private PulseAudio daemon starts with one null sink, "other". The program
(headless) has three channels whose devices do not exist yet:
- "P" on the PulseAudio source "late.monitor";
- "A" on the ALSA PCM "lateA" of the pulse plugin (~/.asoundrc), which
  records from "lateA.monitor".

- "B" on the ALSA PCM "lateB" of the pulse plugin, on the sink "lateB",
  which exists, but ~/.asoundrc does not define the PCM yet.

The session:
- the log tells of the three devices once each, as missing at start;
- "lateB" is defined in ~/.asoundrc: the device list is read again and the
  device picked up, and a burst into its sink is recorded;
- the sinks "late" and "lateA" are loaded 4 s after start: both devices
  are picked up without a restart, and a tone burst into each is recorded;
- "lateA" is unloaded: through the pulse plugin its stream would go on from
  another source, so the device must be reported lost, and a burst played
  into "other" meanwhile must not be recorded on channel A;
- "lateA" is loaded again: the device comes back and the next burst is
  recorded.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
TRACK_S = 6.0
BURST = (1.0, 3.0)
TOOLS = ["pulseaudio", "pactl", "paplay"]


def pactl(pulse: h.PulseAudio, *words) -> str:
    return subprocess.run(["pactl", *words], env=pulse.env, check=True, capture_output=True,
                          text=True, timeout=10).stdout


def load_sink(pulse: h.PulseAudio, sink: str) -> str:
    return pactl(pulse, "load-module", "module-null-sink", f"sink_name={sink}", f"rate={RATE}",
                 "channels=2").strip()


def session(args, root: Path, faults: list[str]):
    track = root / "burst.wav"
    h.write_burst_track(track, RATE, TRACK_S, [BURST], hz=700)
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    keys = dict(level=-30, timeOn=1, timeOff=8, removeSilence=0, preRecTime=0, minDuration=1, recMode=0)
    channels = [h.channel_settings("P", "late.monitor", 0, path="RecP", **keys),
                h.channel_settings("A", "lateA", 0, path="RecA", **keys),
                h.channel_settings("B", "lateB", 0, path="RecB", **keys)]
    h.write_settings(work / "settings.ini",
                     devices=[("late.monitor", RATE, 0, 0), ("lateA", RATE, 0, 0), ("lateB", RATE, 0, 0)],
                     channels=channels, port=port, access_code=h.make_access_code())

    def files(folder: str) -> list[Path]:
        return sorted((work / folder).rglob("*.wav"))

    with h.PulseAudio({"other": RATE, "lateB": RATE}, root / "pulse", alsa_pcms=False) as pulse:
        asoundrc = Path(pulse.env["HOME"]) / ".asoundrc"
        asoundrc.write_text('pcm.lateA {\n    type pulse\n    device "lateA.monitor"\n}\n', encoding="utf-8")
        program = h.Kestrova(args.kestrova, work, pulse.env, headless=True)
        ticks = work / "ticks.txt"
        program.args += ["--tick-trace", str(ticks)]
        with program:
            program.wait_listening(port, 30)

            def wait_log(text: str, timeout: float, count: int = 1) -> bool:
                try:
                    h.wait_until(lambda: program.stderr_text().count(text) >= count, timeout, 0.2, text)
                    return True
                except Exception:  # noqa: BLE001
                    faults.append(f"no {text!r} in the log within {timeout:.0f} s")
                    return False

            def play(sink: str):
                player = pulse.play(sink, track)
                player.wait(TRACK_S + 10)

            wait_log("Устройство «late.monitor» недоступно при запуске", 10)
            wait_log("Устройство «lateA» недоступно при запуске", 10)
            wait_log("Устройство «lateB» недоступно при запуске", 10)
            time.sleep(2.0)
            with open(asoundrc, "a", encoding="utf-8") as rc:
                rc.write('pcm.lateB {\n    type pulse\n    device "lateB.monitor"\n}\n')
            log("lateB defined")
            if not wait_log("Устройство «lateB» доступно в", 10):
                return
            time.sleep(1.0)
            play("lateB")
            time.sleep(2.0)
            load_sink(pulse, "late")
            module_a = load_sink(pulse, "lateA")
            log("late and lateA loaded")
            if not (wait_log("Устройство «late.monitor» доступно в", 10)
                    and wait_log("Устройство «lateA» доступно в", 10)):
                return
            time.sleep(1.0)
            play("late")
            play("lateA")
            h.wait_until(lambda: files("RecP") and files("RecA") and files("RecB"), 15, 0.2,
                         "a recording on P, A and B")

            pactl(pulse, "unload-module", module_a)
            log("lateA unloaded")
            if not wait_log("Устройство «lateA» потеряно", 10):
                return
            play("other")
            time.sleep(3.0)
            if len(files("RecA")) != 1:
                faults.append(f"channel A recorded while its source was away: {files('RecA')}")
            load_sink(pulse, "lateA")
            log("lateA loaded again")
            if not wait_log("Устройство «lateA» снова доступно", 10):
                return
            time.sleep(1.0)
            play("lateA")
            try:
                h.wait_until(lambda: len(files("RecA")) >= 2, 15, 0.2, "a second recording on A")
            except Exception:  # noqa: BLE001
                faults.append("no recording on A after its source came back")
            status = program.stop()
            if status != 0:
                faults.append(f"exit status {status} after SIGTERM")
        text = program.stderr_text()

    for folder, want in (("RecP", 1), ("RecA", 2), ("RecB", 1)):
        found = files(folder)
        if len(found) != want:
            faults.append(f"{folder}: {len(found)} recordings, expected {want}")
        for f in found:
            seconds = h.wav_seconds(f)
            log(f"{f.relative_to(work)}: {seconds:.2f} s")
            if abs(seconds - (BURST[1] + 2.0)) > 0.8:
                faults.append(f"{f.name} holds {seconds:.2f} s, expected about {BURST[1] + 2.0:.1f}")
    if "Error BASS" in text:
        faults.append("a device could not be freed: its number moved")
    # For the record (timing is the benchmarks' business): the longest tick,
    # which is the one that read the device list again.
    lengths = [int(line.split()[1]) for line in ticks.read_text().splitlines() if len(line.split()) == 2]
    if not lengths:
        faults.append("no tick trace")
    else:
        log(f"{len(lengths)} ticks, longest {max(lengths) / 1e6:.1f} ms")
    for phrase in ("недоступно при запуске", "потеряно"):
        log(f"log lines with {phrase!r}: {text.count(phrase)}")
    if text.count("недоступно при запуске") != 3:
        faults.append("the missing devices were not told exactly once each")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-late-device-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
