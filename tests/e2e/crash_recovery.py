"""A recording in progress survives a kill of the program.

    /usr/bin/python3 crash_recovery.py --kestrova build/kestrova [--keep]

One null sink of a private PulseAudio daemon, at 22050 Hz, carries a stereo
track of steady, ever-changing tones: its left side feeds a WAV channel, its
right side an MP3 channel.  Some 13 s into the sound, in the middle of both
recordings, the program gets SIGKILL: it can neither finish nor rename
anything, and the recordings stand under their ".tmp" names.  The sound is
stopped and the program started again in the same folder; it completes the
leftovers before it opens its devices, and is shut down cleanly.

The check: at the kill, the WAV file's header was less than 5 s behind its
data; after the restart no ".tmp" is left; one WAV and one MP3 file under their final names;
the WAV header's sizes agree with the file, the MP3 file is whole frames and
decodes; each recording is the source without a gap, second by second, from
its start near the beginning of the sound up to at most 5 s before the kill.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import os
import re
import signal
import sys
import time
import wave
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 22050
LEAD_S = 0.5          # silence before the tones
TONES_S = 24.0
KILL_AT_S = 13.3      # after the player starts; not on a 4 s boundary
MAX_LOSS_S = 5.0
MP3_DELAY = 1105      # LAME's encoder delay (576) and the decoder's (529), in samples
TOOLS = ["pulseaudio", "pactl", "paplay", "mpg123"]


def check_recording(name, rec, source, kill_pos, log):
    """rec: the recording's samples (float), source: the side's track.
    Returns a list of faults."""
    import numpy as np
    faults = []
    second = RATE
    if len(rec) < 2 * second:
        return [f"{name}: only {len(rec) / RATE:.2f} s recorded"]
    # Where the recording starts in the source: its first second.
    lag, score = h.ncc(source, rec[:second])
    log(f"{name}: starts at {lag / RATE:.3f} s of the track (match {score:.3f}), "
        f"{len(rec) / RATE:.2f} s long")
    if score < 0.8:
        return [f"{name}: its first second is not in the source (best match {score:.3f})"]
    if lag > (LEAD_S + 1.0) * RATE:
        faults.append(f"{name}: starts {lag / RATE:.2f} s into the track, later than the first second of sound")
    # Every whole second sits where it follows from the start: nothing is
    # missing in between.
    worst = 1.0
    for i in range(len(rec) // second):
        chunk = rec[i * second:(i + 1) * second]
        at = lag + i * second
        window = source[max(at - 200, 0):at + second + 200]
        k, s = h.ncc(window, chunk)
        k += max(at - 200, 0)
        worst = min(worst, s)
        if abs(k - at) > 2 or s < 0.8:
            faults.append(f"{name}: second {i} found at {k / RATE:.4f} s (match {s:.3f}), "
                          f"expected at {at / RATE:.4f} s")
    end = lag + len(rec)
    loss = (kill_pos - end) / RATE
    log(f"{name}: every second in place (worst match {worst:.3f}); ends {loss:.2f} s before the kill")
    if loss > MAX_LOSS_S:
        faults.append(f"{name}: ends {loss:.2f} s before the kill, more than {MAX_LOSS_S} s")
    if loss < -0.5:
        faults.append(f"{name}: ends {-loss:.2f} s after the kill")
    return faults


def session(args, root: Path, faults: list[str]):
    track = root / "track.wav"
    left, right = h.write_tone_track(track, RATE, LEAD_S, TONES_S)

    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    common = dict(level=-30, timeOn=1, timeOff=20, removeSilence=0, preRecTime=0,
                  minDuration=20, path="Records", addDate=1)
    channels = [h.channel_settings("wav", "radio1", 0, recMode=0, prefix="wav_", **common),
                h.channel_settings("mp3", "radio1", 1, recMode=1, mp3BitRate=32, prefix="mp3_",
                                   **common)]
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=channels,
                     port=port, access_code=h.make_access_code())
    records = work / "Records"

    with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse:
        program = h.Kestrova(args.kestrova, work, pulse.env)
        player = again = None
        try:
            program.start()
            program.wait_listening(port, 30)
            time.sleep(1.0)  # capture settles
            t0 = time.monotonic()
            # The player keeps a quarter of a second ahead of the sink. With
            # 30 ms a busy machine now and then starved it (about 1 run in
            # 10), the sink played silence in the gap, and the check below
            # found every later second a few milliseconds early.
            player = h.spawn(["paplay", "--latency-msec=250", "-d", "radio1", track], env=pulse.env)
            time.sleep(max(0.0, t0 + KILL_AT_S - time.monotonic()))
            os.kill(program.pid, signal.SIGKILL)
            killed = time.monotonic()
            program.proc.wait(10)
            kill_pos = int((killed - t0) * RATE)
            h.stop_process(player, signal.SIGKILL, 5)
            player = None
            left_over = sorted(p.relative_to(records) for p in records.rglob("*.tmp"))
            log(f"killed {killed - t0:.2f} s after the sound started; left: "
                + ", ".join(f"{p} ({(records / p).stat().st_size} bytes)" for p in left_over))
            if len(left_over) != 2:
                faults.append(f"expected two recordings in progress at the kill, found {left_over}")
            # Playable as it stands: its header was brought up to date a
            # few seconds before.
            for p in left_over:
                if p.name.endswith(".wav.tmp"):
                    raw = (records / p).read_bytes()
                    behind = (len(raw) - 44 - int.from_bytes(raw[40:44], "little")) / 2 / RATE
                    log(f"{p.name}: its header is {behind:.2f} s behind its data")
                    if not 0 <= behind < MAX_LOSS_S:
                        faults.append(f"{p.name}: header {behind:.2f} s behind its data at the kill")

            # Started again without sound: it completes the leftovers and
            # records nothing new.
            again = h.Kestrova(args.kestrova, work, pulse.env)
            again.stdout = work / "kestrova-again.stdout"
            again.stderr = work / "kestrova-again.stderr"
            again.start()
            again.wait_listening(port, 30)
            status = again.stop(timeout=30)
            if status != 0:
                faults.append(f"the second start ended with status {status}: {again.stderr_text()}")
        finally:
            h.stop_process(player, signal.SIGKILL, 5)
            program.kill()
            if again is not None:
                again.kill()

    files = sorted(p for p in records.rglob("*") if p.is_file())
    log("after the restart: " + ", ".join(str(p.relative_to(records)) for p in files))
    tmp = [p for p in files if p.name.endswith(".tmp")]
    if tmp:
        faults.append(f"left under temporary names: {tmp}")
    wavs = [p for p in files if p.suffix == ".wav"]
    mp3s = [p for p in files if p.suffix == ".mp3"]
    if len(wavs) != 1 or len(mp3s) != 1:
        faults.append(f"expected one WAV and one MP3 file, found {[p.name for p in files]}")
    for p in wavs + mp3s:
        if not re.fullmatch(r"(wav|mp3)_\d{8}-\d{6}\.(wav|mp3)", p.name) or \
                not re.fullmatch(r"\d{4}_\d{2}_\d{2}", p.parent.name):
            faults.append(f"unexpected name {p.relative_to(records)}")

    if wavs:
        wav = wavs[0]
        raw = wav.read_bytes()
        riff, data = int.from_bytes(raw[4:8], "little"), int.from_bytes(raw[40:44], "little")
        if riff != len(raw) - 8 or data != len(raw) - 44 or data % 2:
            faults.append(f"{wav.name}: header sizes {riff}/{data} for a file of {len(raw)} bytes")
        with wave.open(str(wav), "rb") as w:
            if (w.getnchannels(), w.getsampwidth(), w.getframerate()) != (1, 2, RATE):
                faults.append(f"{wav.name}: not mono 16-bit at {RATE} Hz")
        rate, samples = h.read_wav(wav)
        faults += check_recording("WAV", samples[:, 0].astype(float), left, kill_pos, log)
    if mp3s:
        mp3 = mp3s[0]
        try:
            frames = h.mp3_frames(mp3)
            log(f"{mp3.name}: {len(frames)} whole frames, {frames[0]['bitrate']} kbit/s at {frames[0]['rate']} Hz")
            rate, decoded = h.decode_mp3(mp3, root)
            if rate != RATE:
                faults.append(f"{mp3.name}: decoded at {rate} Hz")
            faults += check_recording("MP3", decoded[MP3_DELAY:].astype(float), right, kill_pos, log)
        except (ValueError, RuntimeError) as e:
            faults.append(f"{mp3.name}: {e}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-crash-", TOOLS, session, argv)


if __name__ == "__main__":
    sys.exit(main())
