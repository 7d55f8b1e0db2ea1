"""Looking after recordings, end to end: deletion by age at start-up, the
daily call log and the command run for each finished recording.

    /usr/bin/python3 storage_session.py --kestrova build/kestrova [--keep]

Before the start, the two channels' folders hold recordings whose times are
set 40 days back (keepDays is 30), a recent one, and files that only look
like recordings: another extension, a partial name, a nested folder, a file
outside the folders with a link to it.  The program must delete the old
recordings, and the day folder they leave empty, and nothing else.

Then one null sink of a private PulseAudio daemon carries tone bursts: on
the left side two long ones and a blip shorter than the minimum length, on
the right one long one.  After SIGTERM, the call log beside the channel
folders must hold one line per recording (the blip as "deleted (short)"),
each with the file's own duration, its start matching the time in its name;
the command must have run once per kept recording with the recording's
fields in its environment.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import csv
import datetime as dt
import io
import os
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
HANG_S = 1.5         # what follows a burst in its file with timeOff 4 and removeSilence 0, block-aligned
TOOLS = ["pulseaudio", "pactl", "paplay"]
# (side, start s, length s) of each burst of tone.
BURSTS = [(0, 1.0, 3.0), (0, 7.0, 0.3), (0, 10.5, 4.0), (1, 2.0, 5.0)]
TRACK_S = 17.0
ISO = re.compile(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d")


def track():
    import numpy as np
    n = int(TRACK_S * RATE)
    sides = np.zeros((n, 2))
    t = np.arange(n) / RATE
    for side, start, length in BURSTS:
        a, b = int(start * RATE), int((start + length) * RATE)
        sides[a:b, side] = 0.316 * 32767 * np.sin(2 * np.pi * 1000 * t[a:b])
    return sides.round().astype("<i2")


def set_age(path: Path, days: float):
    when = time.time() - days * 86400
    os.utime(path, (when, when), follow_symlinks=False)


def session(args, root: Path, faults: list[str]):
        work = root / "work"
        records = work / "Records"
        tower, ground = records / "tower", records / "ground"
        hooks = root / "hooks"
        hooks.mkdir()
        hook = root / "hook.sh"
        hook.write_text('#!/bin/sh\nenv > "$1/$$.env"\n')
        hook.chmod(0o755)

        # What lies in the folders before the start.
        old_day = dt.date.today() - dt.timedelta(days=40)
        old_folder, old_date = old_day.strftime("%Y_%m_%d"), old_day.strftime("%Y%m%d")
        old = [tower / old_folder / f"t_{old_date}-101010.wav",
               tower / old_folder / f"t_{old_date}-101010-2.wav",
               ground / f"{old_date}-235959.mp3"]
        kept = [tower / old_folder / f"t_{old_date}-101010.wav.part",
                tower / old_folder / "notes.txt",
                tower / f"t_{old_date}-1010.wav",
                tower / "archive" / f"t_{old_date}-101010.wav",
                records / "elsewhere" / f"t_{old_date}-101010.wav",
                ground / f"{old_date}-235959.ogg",
                work / f"t_{old_date}-101010.wav"]
        recent = ground / f"{old_date}-120000.wav"
        for p in old + kept + [recent]:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(b"RIFF" + bytes(100))
        link = tower / f"t_{old_date}-111111.wav"
        link.symlink_to(records / "elsewhere" / f"t_{old_date}-101010.wav")
        kept.append(link)
        empty_old_day = ground / old_folder
        empty_old_day.mkdir()
        for p in old + kept:
            set_age(p, 40)
        set_age(recent, 2)

        port = h.free_tcp_port()
        common = dict(level=-30, timeOn=1, timeOff=4, removeSilence=0, preRecTime=0, minDuration=20,
                      recMode=0)
        channels = [h.channel_settings("Tower", "radio1", 0, path="Records/tower", prefix="t_", addDate=1,
                                       **common),
                    h.channel_settings("Ground, 2", "radio1", 1, path="Records/ground", addDate=1, **common)]
        settings = work / "settings.ini"
        work.mkdir(parents=True, exist_ok=True)
        h.write_settings(settings, devices=[("radio1", RATE, 0, 0)], channels=channels, port=port,
                         access_code=h.make_access_code())
        with open(settings, "a", encoding="utf-8") as f:
            f.write(f"\n[storage]\nkeepDays=30\ncallLog=1\nonFinished='{hook}' '{hooks}'\n")

        wav = root / "track.wav"
        h.write_wav(wav, RATE, track())
        with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse:
            program = h.Kestrova(args.kestrova, work, pulse.env)
            try:
                program.start()
                program.wait_listening(port, 30)
                try:
                    h.wait_until(lambda: not any(p.exists() for p in old), 10, 0.1, "old recordings deleted")
                except TimeoutError as e:
                    faults.append(str(e))
                time.sleep(1.0)  # capture settles
                player = pulse.play("radio1", wav)
                player.wait(TRACK_S + 30)
                time.sleep(2.5)  # the last hang time runs out
                status = program.stop(timeout=30)
                if status != 0:
                    faults.append(f"kestrova ended with status {status}: {program.stderr_text()}")
            finally:
                program.kill()
        stderr = program.stderr.read_text(errors="replace")

        # Deletion at start.
        for p in old:
            if p.exists():
                faults.append(f"old recording {p.relative_to(work)} not deleted")
            elif f"Recording deleted as older than 30 days" not in stderr or str(p.name) not in stderr:
                faults.append(f"deletion of {p.name} not logged")
        for p in kept + [recent]:
            if not os.path.lexists(p):
                faults.append(f"{p.relative_to(work)} deleted, though no old recording")
        if not (tower / old_folder).is_dir():
            faults.append("the old day folder that still holds other files was deleted")
        if empty_old_day.exists():
            faults.append("the empty old day folder was kept")

        # Recordings of this session and the call log beside their folders.
        new = sorted(p for p in records.rglob("*.wav")
                     if p.is_file() and not p.is_symlink() and p.stat().st_mtime > time.time() - 600
                     and p not in kept and p != recent)
        log("recordings: " + ", ".join(f"{p.relative_to(records)} ({h.wav_seconds(p):.2f} s)" for p in new))
        logs = sorted(records.glob("calls-*.csv"))
        if len(logs) != 1:
            faults.append(f"expected one call log in {records}, found {logs}")
            return
        text = logs[0].read_text(encoding="utf-8")
        log(text)
        rows = list(csv.reader(io.StringIO(text)))
        if rows[0] != ["channel", "start", "end", "seconds", "file", "peak_db"]:
            faults.append(f"header {rows[0]}")
        rows = rows[1:]
        finished = [r for r in rows if r[4] != "deleted (short)"]
        short = [r for r in rows if r[4] == "deleted (short)"]
        if len(finished) != 3 or len(new) != 3:
            faults.append(f"expected 3 recordings and 3 lines for them, found {len(new)} and {len(finished)}")
        if len(short) != 1 or (short and short[0][0] != "Tower"):
            faults.append(f"expected one short recording of Tower, found {short}")
        by_file = {Path(r[4]): r for r in finished}
        expected_lengths = sorted([3.0 + HANG_S, 4.0 + HANG_S, 5.0 + HANG_S])
        lengths = []
        for p in new:
            row = by_file.get(p.resolve())
            if row is None:
                faults.append(f"no call log line for {p}")
                continue
            channel = "Tower" if p.is_relative_to(tower) else "Ground, 2"
            seconds = float(row[3])
            lengths.append(seconds)
            if row[0] != channel:
                faults.append(f"{p.name}: channel {row[0]!r}, expected {channel!r}")
            if abs(seconds - h.wav_seconds(p)) > 0.1:
                faults.append(f"{p.name}: {seconds} s in the log, {h.wav_seconds(p):.2f} s in the file")
            if not ISO.fullmatch(row[1]) or not ISO.fullmatch(row[2]):
                faults.append(f"{p.name}: times {row[1]} {row[2]}")
            else:
                start = dt.datetime.fromisoformat(row[1])
                end = dt.datetime.fromisoformat(row[2])
                if start.strftime("%H%M%S") not in p.name or abs((end - start).total_seconds() - seconds) > 1:
                    faults.append(f"{p.name}: start {row[1]}, end {row[2]} do not fit its name and length")
            if not -15 <= int(row[5]) <= 0:
                faults.append(f"{p.name}: peak {row[5]} dB for a tone at -10 dBFS")
        for got, want in zip(sorted(lengths), expected_lengths):
            if abs(got - want) > 0.5:
                faults.append(f"a recording of {got} s where about {want} s belong")

        # The command, once per kept recording, with its fields.
        envs = []
        for f in sorted(hooks.glob("*.env")):
            env = dict(line.split("=", 1) for line in f.read_text().splitlines() if "=" in line)
            envs.append(env)
        if len(envs) != len(finished):
            faults.append(f"the command ran {len(envs)} times for {len(finished)} recordings")
        for env in envs:
            row = by_file.get(Path(env.get("KESTROVA_FILE", "")))
            if row is None:
                faults.append(f"the command got KESTROVA_FILE={env.get('KESTROVA_FILE')!r}, no recording")
                continue
            got = [env.get(k) for k in ("KESTROVA_CHANNEL", "KESTROVA_START", "KESTROVA_END",
                                        "KESTROVA_SECONDS", "KESTROVA_FILE", "KESTROVA_PEAK_DB")]
            if got != row:
                faults.append(f"the command's environment {got} differs from the log's {row}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-storage-", TOOLS, session, argv)


if __name__ == "__main__":
    sys.exit(main())
