"""A long transmission goes on in new files, and tagged files carry their fields.

    /usr/bin/python3 file_rotation.py --kestrova build/kestrova [--keep]

One null sink of a private PulseAudio daemon, at 22050 Hz, carries 150 s of
steady, ever-changing tones on both sides.  Three channels record it:
"rot" (left, WAV, maxFileMinutes=1, tags=1), "whole" (left, WAV, no limit,
no tags) and "Новый канал 1" (right, MP3, maxFileMinutes=1, tags=1).  The
sound runs in real time: the capture is a real PulseAudio stream.

The check: "rot" and the MP3 channel each leave three files, named for their
starts a minute apart (the first two exactly 60 s of sound); the samples of
the three WAV files put end to end are those of "whole", with no sample lost
or doubled at the splits; each tagged file carries the channel's name, its
info text and its own start, read by the parsers below (RIFF LIST/INFO,
ID3v2.3), and the MP3 files are whole frames behind their tags.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import datetime
import signal
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 22050
LEAD_S = 0.5
SOUND_S = 150.0
# Silence after the tones, so that every recording ends: longer than the
# hang time, which in turn bridges a player that stalls for a moment on a
# busy machine.
TAIL_S = 7.0
BLOCK = RATE // 4     # samples in one 250 ms block
MP3_NAME = "Новый канал 1"
MP3_INFO = "Пост 3, 145.500 МГц"
WAV_INFO = "Tower"
TOOLS = ["pulseaudio", "pactl", "paplay", "mpg123"]


def riff_chunks(raw: bytes):
    """[(id, body)] of a RIFF/WAVE file whose every size must agree with it."""
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError("not RIFF/WAVE")
    if int.from_bytes(raw[4:8], "little") != len(raw) - 8:
        raise ValueError(f"RIFF size {int.from_bytes(raw[4:8], 'little')} in a file of {len(raw)} bytes")
    chunks, at = [], 12
    while at < len(raw):
        cid, size = raw[at:at + 4].decode("latin-1"), int.from_bytes(raw[at + 4:at + 8], "little")
        if at + 8 + size > len(raw):
            raise ValueError(f"chunk {cid!r} runs past the file")
        chunks.append((cid, raw[at + 8:at + 8 + size]))
        at += 8 + size + (size & 1)
    return chunks


def wav_info(chunks) -> dict[str, str]:
    info = {}
    for cid, body in chunks:
        if cid == "LIST" and body[:4] == b"INFO":
            at = 4
            while at + 8 <= len(body):
                sid, size = body[at:at + 4].decode("latin-1"), int.from_bytes(body[at + 4:at + 8], "little")
                info[sid] = body[at + 8:at + 8 + size].rstrip(b"\0").decode("utf-8")
                at += 8 + size + (size & 1)
    return info


def id3_text(enc: int, data: bytes) -> str:
    if enc == 0:
        return data.split(b"\0")[0].decode("latin-1")
    if enc == 3:
        return data.split(b"\0")[0].decode("utf-8")
    codec = "utf-16" if enc == 1 else "utf-16-be"
    text = data.decode(codec, errors="strict") if len(data) % 2 == 0 else data[:-1].decode(codec)
    return text.split("\0")[0]


def id3v2(raw: bytes) -> tuple[int, int, dict[str, str]]:
    """(version, length, frames) of the ID3v2 tag at the start of `raw`;
    COMM by its text."""
    if raw[:3] != b"ID3":
        raise ValueError("no ID3v2 tag at the start")
    version = raw[3]
    size = 0
    for b in raw[6:10]:
        size = size << 7 | (b & 0x7F)
    length = 10 + size
    frames, at = {}, 10
    while at + 10 <= length and raw[at] != 0:
        fid = raw[at:at + 4].decode("latin-1")
        n = int.from_bytes(raw[at + 4:at + 8], "big")
        body = raw[at + 10:at + 10 + n]
        if fid.startswith("T"):
            frames[fid] = id3_text(body[0], body[1:])
        elif fid == "COMM":
            enc, rest = body[0], body[4:]
            # an empty description, ended by a NUL of the encoding's width
            if enc in (1, 2):
                end = next(i for i in range(0, len(rest) - 1, 2) if rest[i:i + 2] == b"\0\0")
                frames["COMM"] = id3_text(enc, rest[end + 2:])
            else:
                frames["COMM"] = id3_text(enc, rest[rest.index(b"\0") + 1:])
        at += 10 + n
    return version, length, frames


def start_of(path: Path, prefix: str) -> datetime.datetime:
    """The start a recording's name gives: prefix yyyyMMdd-hhmmss."""
    return datetime.datetime.strptime(path.stem[len(prefix):len(prefix) + 15], "%Y%m%d-%H%M%S")


def session(args, root: Path, faults: list[str]):
    import numpy as np

    track = root / "track.wav"
    left, right = h.write_tone_track(track, RATE, LEAD_S, SOUND_S, TAIL_S)

    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    common = dict(level=-30, timeOn=1, timeOff=20, removeSilence=0, preRecTime=200,
                  minDuration=20, path="Records", addDate=1)
    channels = [
        h.channel_settings("rot", "radio1", 0, recMode=0, prefix="rot_", info=WAV_INFO,
                           maxFileMinutes=1, tags=1, **common),
        h.channel_settings("whole", "radio1", 0, recMode=0, prefix="whole_", **common),
        h.channel_settings(MP3_NAME, "radio1", 1, recMode=1, mp3BitRate=32, prefix="mp3_",
                           info=MP3_INFO, maxFileMinutes=1, tags=1, **common),
    ]
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=channels,
                     port=port, access_code=h.make_access_code())
    records = work / "Records"

    with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse:
        program = h.Kestrova(args.kestrova, work, pulse.env)
        player = None
        try:
            program.start()
            program.wait_listening(port, 30)
            time.sleep(1.0)  # capture settles
            player = h.spawn(["paplay", "--latency-msec=30", "-d", "radio1", track], env=pulse.env)
            player.wait(SOUND_S + LEAD_S + TAIL_S + 30)
            # The last blocks, the hang time and the finish.
            h.wait_until(lambda: not list(records.rglob("*.tmp")), 15, 0.2, "every recording finished")
            status = program.stop(timeout=30)
            if status != 0:
                faults.append(f"kestrova ended with status {status}: {program.stderr_text()}")
        finally:
            h.stop_process(player, signal.SIGKILL, 5)
            program.kill()

    files = sorted(p for p in records.rglob("*") if p.is_file())
    log("recorded: " + ", ".join(f"{p.relative_to(records)} ({p.stat().st_size} bytes)" for p in files))
    rot = sorted(p for p in files if p.name.startswith("rot_"))
    whole = [p for p in files if p.name.startswith("whole_")]
    mp3s = sorted(p for p in files if p.name.startswith("mp3_"))
    if len(rot) != 3 or len(whole) != 1 or len(mp3s) != 3:
        faults.append(f"expected 3 rot_, 1 whole_ and 3 mp3_ files, found {[p.name for p in files]}")

    # WAV: a minute a file, each tagged with its own start, end to end
    # the same samples as the recording that was not split.
    parts = []
    for i, p in enumerate(rot):
        try:
            chunks = riff_chunks(p.read_bytes())
        except ValueError as e:
            faults.append(f"{p.name}: {e}")
            continue
        ids = [c for c, _ in chunks]
        if ids != ["fmt ", "LIST", "data"]:
            faults.append(f"{p.name}: chunks {ids}")
        data = np.frombuffer(dict(chunks)["data"], dtype="<i2")
        parts.append(data)
        log(f"{p.name}: {len(data)} samples ({len(data) / RATE:.3f} s)")
        if i < 2 and len(data) != 60 * RATE:
            faults.append(f"{p.name}: {len(data)} samples, not a minute's {60 * RATE}")
        info = wav_info(chunks)
        when = start_of(p, "rot_")
        expected = {"INAM": "rot", "ICMT": WAV_INFO, "ICRD": when.strftime("%Y-%m-%d %H:%M:%S")}
        if info != expected:
            faults.append(f"{p.name}: LIST/INFO {info}, expected {expected}")
        if i > 0 and parts and len(rot) == 3:
            gap = (when - start_of(rot[i - 1], "rot_")).total_seconds()
            if gap != 60:
                faults.append(f"{p.name}: starts {gap} s after the file before it")
    if parts and whole:
        joined = np.concatenate(parts)
        rate, ref = h.read_wav(whole[0])
        ref = ref[:, 0]
        # The two channels may have been bound a capture period apart:
        # the same sound, shifted by less than a block.
        probe = 4000
        shift = None
        for a, b, sign in ((ref, joined, 1), (joined, ref, -1)):
            for d in range(0, BLOCK + 1):
                if d + probe <= len(a) and np.array_equal(a[d:d + probe], b[:probe]):
                    shift = sign * d
                    break
            if shift is not None:
                break
        if shift is None:
            faults.append("the split files do not start within a block of the whole recording")
        else:
            a, b = (ref[shift:], joined) if shift >= 0 else (ref, joined[-shift:])
            n = min(len(a), len(b))
            differ = int(np.count_nonzero(a[:n] != b[:n]))
            log(f"split {len(joined)} samples, whole {len(ref)}; shifted {shift}; "
                f"{n} samples compared, {differ} differ")
            if differ:
                first = int(np.argmax(a[:n] != b[:n]))
                faults.append(f"{differ} samples differ, the first at {first / RATE:.4f} s")
            if n < len(joined) - 2 * BLOCK or n < len(ref) - 2 * BLOCK:
                faults.append(f"only {n} of {len(joined)} / {len(ref)} samples overlap")

    # MP3: each file an ID3v2.3 tag with its own start, then whole frames.
    for i, p in enumerate(mp3s):
        raw = p.read_bytes()
        try:
            version, length, frames = id3v2(raw)
        except (ValueError, StopIteration, UnicodeDecodeError) as e:
            faults.append(f"{p.name}: {e}")
            continue
        when = start_of(p, "mp3_")
        expected = {"TIT2": MP3_NAME, "COMM": MP3_INFO, "TYER": when.strftime("%Y"),
                    "TDAT": when.strftime("%d%m"), "TIME": when.strftime("%H%M")}
        got = {k: frames.get(k) for k in expected}
        if version != 3 or got != expected:
            faults.append(f"{p.name}: ID3v2.{version} {got}, expected {expected}")
        body = root / (p.name + ".frames")
        body.write_bytes(raw[length:])
        try:
            n = sum(f["samples"] for f in h.mp3_frames(body))
            rate, decoded = h.decode_mp3(p, root)
            log(f"{p.name}: tag of {length} bytes, {n} samples in frames, {len(decoded)} decoded")
            if i < 2 and not 60 * RATE <= len(decoded) - 1105 < 60 * RATE + 2 * 576:
                faults.append(f"{p.name}: {len(decoded)} samples decoded for a minute")
        except (ValueError, RuntimeError) as e:
            faults.append(f"{p.name}: {e}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-rotation-", TOOLS, session, argv)


if __name__ == "__main__":
    sys.exit(main())
