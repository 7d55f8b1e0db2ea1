"""The program as a service runs it records without any GUI.

    /usr/bin/python3 headless_session.py --kestrova build/kestrova [--keep]

kestrova --headless starts with no display and no Qt platform in its
environment. One null sink of a private PulseAudio daemon feeds one
voice-operated WAV channel, and a track with one tone burst is played in
real time.

The checks: the program records the burst into one finished file of about
its length; while it runs it has loaded no Qt platform plugin (a widget
cannot exist without one: a QCoreApplication refuses to make one and ends
the process); its log has
the recording's "started" and "finished" lines; SIGTERM ends it with
status 0 and the settings saved.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
BURST = (1.0, 4.0)  # start and length in seconds of the track
TRACK_S = 9.0
TOOLS = ["pulseaudio", "pactl", "paplay"]
# What a QGuiApplication loads (a platform plugin: offscreen, xcb, wayland
# ...) and a QCoreApplication never does. X client libraries are no sign:
# libpulse links them.
GUI_LIBRARIES = ["/platforms/libq", "libQt6XcbQpa", "libQt6WaylandClient"]


def session(args, root: Path, faults: list[str]):
    track = root / "track.wav"
    h.write_burst_track(track, RATE, TRACK_S, [BURST], hz=800)
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    channel = h.channel_settings("Tower", "radio1", 0, level=-30, timeOn=1, timeOff=8,
                                 removeSilence=0, preRecTime=0, minDuration=10,
                                 path="Records", prefix="tw_", recMode=0)
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=[channel],
                     port=port, access_code=h.make_access_code())

    with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse:
        program = h.Kestrova(args.kestrova, work, pulse.env, headless=True)
        with program:
            program.wait_listening(port, 30)
            time.sleep(1.0)  # capture settles
            player = pulse.play("radio1", track)
            records = work / "Records"
            h.wait_until(lambda: any(records.rglob("*.wav")), TRACK_S + 15, what="a finished recording")
            maps = Path(f"/proc/{program.pid}/maps").read_text()
            for library in GUI_LIBRARIES:
                if library in maps:
                    faults.append(f"the headless program has {library} loaded")
            player.wait(TRACK_S + 5)  # played out: a killed player can take the daemon down
            status = program.stop()
            if status != 0:
                faults.append(f"exit status {status} after SIGTERM")
        text = program.stderr_text()

    files = sorted((work / "Records").rglob("*.wav"))
    if len(files) != 1:
        faults.append(f"recordings {files}, expected one")
    else:
        seconds = h.wav_seconds(files[0])
        log(f"{files[0].name}: {seconds:.2f} s")
        # The burst plus the hang time (8 blocks of 250 ms), give or take a block.
        expected = BURST[1] + 2.0
        if abs(seconds - expected) > 0.6:
            faults.append(f"{files[0].name} holds {seconds:.2f} s, expected about {expected:.1f}")
    if list((work / "Records").rglob("*.tmp")):
        faults.append("a file left under its temporary name")
    for line in ("Recording started: channel \"Tower\"", "Recording finished: "):
        if line not in text:
            faults.append(f"no {line!r} line in the log")
    if "QWidget" in text:
        faults.append("the log mentions a widget")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-headless-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
