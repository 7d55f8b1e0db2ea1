"""Every recording is found again in the call index, with a hash that proves it.

    /usr/bin/python3 recall_session.py --kestrova build/kestrova [--keep]

kestrova --headless records two channels of one null sink of a private
PulseAudio daemon (WAV on the left, MP3 on the right) while a track with
three tone bursts is played in real time, then stops. The call index is
left as the program keeps it by default (calls.db in the working folder).

The checks: `kestrova --find --format json` lists exactly the recordings on
disk, each with the SHA-256 of its file and its length; `--find --channel`
narrows to one channel; `kestrova --verify` passes (status 0); one byte
changed in one recording makes it fail (status 1) and name that file, and
no other.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import hashlib
import json
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
BURSTS = [(1.0, 3.0), (8.0, 2.5), (14.0, 3.5)]
TRACK_S = 21.0
TOOLS = ["pulseaudio", "pactl", "paplay"]


def run(exe, work: Path, *args) -> subprocess.CompletedProcess:
    return subprocess.run([str(exe), "--workdir", str(work), *args], capture_output=True, text=True, timeout=60)


def session(args, root: Path, faults: list[str]):
    track = root / "track.wav"
    # The same bursts on both sides: one file per burst on each channel.
    h.write_burst_track(track, RATE, TRACK_S, BURSTS)
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    common = dict(level=-30, timeOn=1, timeOff=8, removeSilence=0, preRecTime=0, minDuration=10, path="Records")
    channels = [h.channel_settings("Tower", "radio1", 0, prefix="tw_", recMode=0, **common),
                h.channel_settings("Ground", "radio1", 0, prefix="gr_", recMode=1, **common)]
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=channels,
                     port=port, access_code=h.make_access_code())

    with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse:
        program = h.Kestrova(args.kestrova, work, pulse.env, headless=True)
        with program:
            program.wait_listening(port, 30)
            time.sleep(1.0)  # capture settles
            player = pulse.play("radio1", track)
            player.wait(TRACK_S + 10)  # played out: a killed player can take the daemon down
            time.sleep(3.0)  # the last hang time
            status = program.stop()
            if status != 0:
                faults.append(f"exit status {status} after SIGTERM")

    on_disk = {p.relative_to(work).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
               for p in (work / "Records").rglob("*") if p.suffix in (".wav", ".mp3")}
    log(f"on disk: {sorted(on_disk)}")
    if len(on_disk) != 2 * len(BURSTS):
        faults.append(f"{len(on_disk)} recordings on disk, expected {2 * len(BURSTS)}")

    found = run(args.kestrova, work, "--find", "--format", "json")
    if found.returncode != 0:
        faults.append(f"--find exited {found.returncode}: {found.stderr.strip()}")
        return
    calls = json.loads(found.stdout)
    listed = {c["path"]: c["sha256"] for c in calls if c["state"] == "kept"}
    if listed != on_disk:
        faults.append(f"--find lists {listed}, the disk holds {on_disk}")
    for c in calls:
        if c["format"] == "wav" and c["path"] in on_disk:
            seconds = h.wav_seconds(work / c["path"])
            if abs(float(c["seconds"]) - seconds) > 0.05:
                faults.append(f"{c['path']}: {c['seconds']} s in the index, {seconds:.3f} s in the file")
    tower = run(args.kestrova, work, "--find", "--channel", "Tower", "--format", "json")
    if tower.returncode != 0 or {c["channel"] for c in json.loads(tower.stdout or "[]")} != {"Tower"}:
        faults.append(f"--find --channel Tower: {tower.returncode} {tower.stdout[:200]!r}")

    verified = run(args.kestrova, work, "--verify")
    if verified.returncode != 0:
        faults.append(f"--verify on untouched files exited {verified.returncode}: {verified.stdout.strip()}")
    if not on_disk:
        return
    altered = sorted(on_disk)[0]
    data = bytearray((work / altered).read_bytes())
    data[len(data) // 2] ^= 0x01
    (work / altered).write_bytes(bytes(data))
    verified = run(args.kestrova, work, "--verify")
    log(f"--verify after one byte of {altered}: {verified.returncode} {verified.stdout.strip()!r}")
    if verified.returncode != 1:
        faults.append(f"--verify exited {verified.returncode} after a byte of {altered} was changed")
    named = [line for line in verified.stdout.splitlines() if line.strip()]
    if len(named) != 1 or altered not in named[0]:
        faults.append(f"--verify named {named}, expected only {altered}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-recall-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
