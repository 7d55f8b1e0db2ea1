"""A remote client that watches sees every recording start and finish.

    /usr/bin/python3 watch_events.py --kestrova build/kestrova [--keep]

One null sink of a private PulseAudio daemon feeds one voice-operated WAV
channel whose name holds a blank.  A track with two tone bursts, apart by
more than the hang time, is played in real time.  Three clients are logged
in: one sends "watch", one never does, and one asks "get status" while the
first recording runs.

The check: the watcher gets exactly "started", "finished", "started",
"finished", in that order, each naming the channel and a file; each
"finished" names the file its "started" named, that file exists under its
final name, and its length in the WAV header is the one the line gives, to
one decimal.  While recording, "get status" shows the channel recording
that same file.  The client that did not ask for events gets none: its
"test" is answered by "OK" alone.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import signal
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
CHANNEL = "Tower 1"
# (start, length) of each burst in seconds of the track; the hang time is
# 2.25 s, so each burst is a recording of its own.
BURSTS = [(1.0, 3.0), (9.0, 2.5)]
TRACK_S = 16.0
TOOLS = ["pulseaudio", "pactl", "paplay"]


def fields(line: str) -> list[str] | None:
    """Bare words and quoted fields of a line, the escapes \\\\ and \\xHH
    undone; None when the line is malformed."""
    out, i = [], 0
    while i < len(line):
        if out:
            if line[i] != " ":
                return None
            i += 1
        if i < len(line) and line[i] == '"':
            i += 1
            value = bytearray()
            while True:
                if i >= len(line):
                    return None
                c = line[i]
                if c == '"':
                    i += 1
                    break
                if c == "\\" and line[i + 1:i + 2] == "\\":
                    value += b"\\"
                    i += 2
                elif c == "\\" and line[i + 1:i + 2] == "x":
                    value.append(int(line[i + 2:i + 4], 16))
                    i += 4
                else:
                    value += c.encode("utf-8")
                    i += 1
            out.append(value.decode("utf-8", errors="replace"))
        else:
            j = i
            while j < len(line) and line[j] not in ' "':
                j += 1
            if j == i:
                return None
            out.append(line[i:j])
            i = j
    return out


def session(args, root: Path, faults: list[str]):
    track = root / "track.wav"
    h.write_burst_track(track, RATE, TRACK_S, BURSTS)
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    code = h.make_access_code()
    channel = h.channel_settings(CHANNEL, "radio1", 0, level=-30, timeOn=1, timeOff=8,
                                 removeSilence=0, preRecTime=0, minDuration=10,
                                 path="Records", prefix="tw_", recMode=0)
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=[channel],
                     port=port, access_code=code)

    with h.PulseAudio({"radio1": RATE}, root / "pulse") as pulse, \
            h.Kestrova(args.kestrova, work, pulse.env) as program:
        program.wait_listening(port, 30)
        time.sleep(1.0)  # capture settles
        with h.RemoteClient(port) as watcher, h.RemoteClient(port) as plain, \
                h.RemoteClient(port) as asker:
            for client in (watcher, plain, asker):
                if not client.login(code):
                    raise RuntimeError("login refused")
            if watcher.command("watch") != "OK":
                raise RuntimeError("watch not answered with OK")

            player = pulse.play("radio1", track)
            t_play = time.monotonic()
            events: list[list[str]] = []
            status_seen = None
            deadline = time.monotonic() + TRACK_S + 15
            while time.monotonic() < deadline and len(events) < 4:
                line = watcher.read_line(0.5)
                if line is None:
                    continue
                parsed = fields(line)
                log(f"event: {line}")
                if parsed is None:
                    faults.append(f"malformed event line {line!r}")
                    continue
                events.append(parsed)
                if parsed[0] == "started" and status_seen is None:
                    status_seen = asker.listing("get status")
            # The player plays its track out: a paplay killed mid-stream once
            # brought this PulseAudio down ("Assertion 'pa_atomic_load(
            # &b->pool->stat.n_imported) > 0' failed"), and the program then
            # rightly reported the device lost, which is not this test's
            # business.
            try:
                player.wait(max(1.0, t_play + TRACK_S + 5 - time.monotonic()))
            except subprocess.TimeoutExpired:
                faults.append("the player did not finish its track")
            h.stop_process(player, signal.SIGKILL, 5)
            extra = watcher.read_line(1.0)
            if extra is not None:
                faults.append(f"an event line more than expected: {extra!r}")

            if plain.command("test") != "OK":
                faults.append("the client without watch did not get OK for test")
            stray = plain.read_line(0.5)
            if stray is not None:
                faults.append(f"the client without watch got {stray!r}")

    kinds = [e[0] for e in events]
    if kinds != ["started", "finished", "started", "finished"]:
        faults.append(f"event lines {kinds}, expected two started/finished pairs")
    for started, finished in zip(events[0::2], events[1::2]):
        if len(started) != 3 or len(finished) != 4 or started[0] != "started" \
                or finished[0] != "finished":
            continue
        if started[1] != CHANNEL or finished[1] != CHANNEL:
            faults.append(f"channel named {started[1]!r} / {finished[1]!r}")
        if started[2] != finished[2]:
            faults.append(f"finished {finished[2]!r}, but started {started[2]!r}")
        path = Path(finished[2])
        if not path.is_absolute():
            path = work / path
        if not path.is_file():
            faults.append(f"{path} does not exist")
            continue
        seconds = h.wav_seconds(path)
        log(f"{path.name}: {seconds:.3f} s in its header, {finished[3]} in the line")
        if finished[3] != f"{seconds:.1f}":
            faults.append(f"{path.name}: {finished[3]} s in the line, {seconds:.3f} s in the file")

    log(f"status while recording: {status_seen}")
    if not status_seen or len(status_seen) != 1:
        faults.append(f"get status answered {status_seen}")
    elif events:
        parsed = fields(status_seen[0])
        if parsed is None or parsed[:3] != [CHANNEL, "recording", events[0][2]] \
                or len(parsed) != 4:
            faults.append(f"status line {status_seen[0]!r} while {events[0][2]} records")
    left_over = list((work / "Records").rglob("*.tmp"))
    if left_over:
        faults.append(f"left under temporary names: {left_over}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-watch-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
