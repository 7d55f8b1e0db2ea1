"""A soak of the real program: hours of traffic on 16 channels under faults.

    python3 bench/soak.py --kestrova build/kestrova --hours 1 [--seed N] [--keep]
    python3 bench/soak.py --kestrova build/kestrova --minutes 5

Runs `kestrova --headless` in a fresh folder under /tmp with 8 null sinks of
a private PulseAudio daemon as its sources and both sides of each as 16
channels (WAV and MP3, a minute a file, old recordings deleted by age), and
plays a known schedule of transmissions into them: tones of random pitch and
espeak-ng speech, 1.5 to 20 s, at set levels, each one different from every
other, one side of a sink at a time, with pauses longer than the hang time
on each channel; blips shorter than the minimum length, which the program
must delete; a few transmissions longer than a minute, which it must split.

Meanwhile faults come on their own schedule (each kind at least once):
a sink unloaded and loaded again, the PulseAudio daemon killed and started
again, the program killed (SIGKILL) and started again, stopped (SIGTERM)
and started, stopped and started with its devices rewritten in another
order (the devices dialog rebuilds the channel set from settings.ini; only
the window can ask for that, so this is the nearest path without one), the
file system of four channels (a tmpfs) filled and freed, and channels'
names and VOX changed from the remote protocol.  All along, 50 remote
clients log in and out, switch VOX, change the info text and watch, and
strangers hold sockets open without logging in.

At the end every transmission is looked for in the recordings by
cross-correlation and accounted for: found once at its time and level, or
lost, cut or doubled with the fault window that explains it; files whose
sound is no transmission; the program's memory and descriptors over time;
crashes the harness did not cause.  The detail goes to account.tsv in the
run folder, the summary to the console as Markdown.

Exit status: 0 when nothing is unexplained, 1 otherwise, 77 when a tool is
missing.
"""

from __future__ import annotations

import argparse
import bisect
import contextlib
import datetime as dt
import heapq
import json
import math
import os
import random
import re
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness as h  # noqa: E402

TOOLS = ["pulseaudio", "pactl", "paplay", "mpg123", "espeak-ng", "sox", "mount", "umount"]

SINKS = {f"src{i + 1}": (16000 if i >= 6 else 22050) for i in range(8)}
BLOCK_S = 0.25
PRE_REC_MS = 200
TIME_OFF_BLOCKS = 8            # hang time: 8 quiet blocks
HANG_S = (TIME_OFF_BLOCKS + 1) * BLOCK_S
MIN_TENTHS = 20                # minimum length 2.0 s
VOX_DB = -30
MP3_KBPS = 64
MP3_DELAY = 1105               # LAME's encoder delay and mpg123's decoder delay, samples
LEAD_S = 0.1                   # silence before each transmission in its file
TMPFS_SINKS = ("src7", "src8") # their four channels record onto the small file system
CONTROL_CHANNEL = 15           # no traffic: the clients' VOX and info switch
N_CLIENTS = 50
N_STRANGERS = 10
MARGIN_S = 1.0                 # what a fault window is widened by on each side
RETRY_HOLD_S = 16 * BLOCK_S    # a channel whose file failed waits this long
TIME_WANTED_S = 0.1            # a transmission's start in its file against the player's
TIME_SLACK_S = 0.35            # ... and what the started event's own spread allows


def now() -> float:
    return time.time()


def log(*parts):
    print(time.strftime("%H:%M:%S"), *parts, flush=True)


# ----------------------------------------------------------------- the plan

@dataclass
class Channel:
    index: int
    name: str
    sink: str
    side: int
    fmt: str          # wav | mp3
    folder: str       # relative to the working folder
    rate: int

    @property
    def on_tmpfs(self):
        return self.sink in TMPFS_SINKS


@dataclass
class Tx:
    id: int
    channel: int
    kind: str         # tone | speech | blip | long
    planned: float    # seconds after the traffic starts
    length: float     # seconds of sound (speech: known once made)
    level_db: float
    text: str = ""
    played: float | None = None   # wall time the player was started
    play_status: str = ""         # ok | failed (rc) | not played
    ref: Path | None = None       # mono reference (speech)

    @property
    def short(self):
        return self.kind == "blip"


def make_channels() -> list[Channel]:
    chans = []
    for i in range(16):
        sink = f"src{i // 2 + 1}"
        side = i % 2
        fmt = "mp3" if i % 4 in (1, 2) else "wav"
        base = "tmpfs" if sink in TMPFS_SINKS else "Records"
        name = f"ch{i + 1:02d}"
        chans.append(Channel(i, name, sink, side, fmt, f"{base}/{name}", SINKS[sink]))
    return chans


WORDS = ("alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike november "
         "oscar papa quebec romeo sierra tango uniform victor whiskey xray yankee zulu tower ground "
         "runway holding taxi cleared approach contact frequency wind heading altitude climb descend "
         "traffic report position unit base mobile patrol sector north south east west").split()


def make_plan(chans: list[Channel], duration: float, rng: random.Random) -> list[Tx]:
    """Per channel, transmissions with pauses longer than the hang time."""
    txs: list[Tx] = []
    longs_wanted = max(2, int(duration // 600) * 2)
    long_channels = [0, 3, 4, 10]  # WAV, WAV, WAV, MP3 (ch11 is index 10: 10 % 4 == 2 -> mp3)
    long_times = sorted(rng.uniform(0.1, 0.75) * duration for _ in range(longs_wanted))
    for ch in chans:
        if ch.index == CONTROL_CHANNEL:
            continue
        t = rng.uniform(0.5, 6.0)
        my_longs = [lt for k, lt in enumerate(long_times) if long_channels[k % len(long_channels)] == ch.index]
        while t < duration - 3:
            if my_longs and t >= my_longs[0] and t + 75 < duration:
                my_longs.pop(0)
                kind, length = "long", rng.uniform(66, 78)
            else:
                r = rng.random()
                if r < 0.07:
                    kind, length = "blip", 0.3
                elif r < 0.37:
                    kind, length = "speech", rng.uniform(2.0, 10.0)
                else:
                    kind, length = "tone", rng.uniform(1.5, 20.0)
            if t + length > duration:
                length = max(1.5, duration - t)
                if kind == "long":
                    kind = "tone"
            # The switch measures the mean of short peaks, which for speech
            # lies some 12 dB under its peak: speech stays well above it.
            level = rng.choice([-6.0, -9.0, -12.0] if kind == "speech" else [-6.0, -9.0, -12.0, -15.0, -18.0])
            tx = Tx(len(txs), ch.index, kind, t, length, level)
            if kind == "speech":
                n = max(3, int(length * 2.4))
                tx.text = f"unit {tx.id} " + " ".join(rng.choice(WORDS) for _ in range(n)) + " over"
            txs.append(tx)
            # Pause: more than the hang time and the trailing quiet blocks.
            t += length + LEAD_S + rng.uniform(HANG_S + 1.5, HANG_S + 9.0)
    txs.sort(key=lambda x: x.planned)
    for i, tx in enumerate(txs):
        tx.id = i
        if tx.kind == "speech":
            tx.text = re.sub(r"^unit \d+", f"unit {i}", tx.text)
    return txs


def tone_samples(tx: Tx, rate: int):
    """A transmission's tones, as float samples: 60 ms pieces at random
    pitches, phase-continuous, faded in and out, peak at its level."""
    import numpy as np
    rng = np.random.default_rng(1000003 + tx.id)
    piece = int(0.06 * rate)
    n = int(tx.length * rate)
    freqs = np.repeat(rng.uniform(300, min(3000, rate * 0.4), n // piece + 1), piece)[:n]
    amp = 10 ** (tx.level_db / 20) * 32767
    y = amp * np.sin(2 * np.pi * np.cumsum(freqs) / rate)
    fade = int(0.005 * rate)
    ramp = np.linspace(0, 1, fade)
    y[:fade] *= ramp
    y[-fade:] *= ramp[::-1]
    return y


def block_level_db(block) -> int:
    """A block's level as the switch sees it: the mean of the positive
    peaks of its whole 100-sample sub-blocks, in whole dB."""
    import numpy as np
    n = len(block) // 100
    if n == 0:
        return -60
    peaks = np.maximum(block[:n * 100].reshape(n, 100).max(axis=1), 0)
    mean = float(peaks.mean())
    return max(-60, round(20 * math.log10(mean / 32768))) if mean > 0 else -60


def vox_head(x, rate: int) -> int:
    """How much of a transmission's beginning the recording may lack: the
    file starts with the pre-record before the first block loud enough to
    fire the switch, and where the blocks fall is chance; the worst of their
    placements 50 samples apart, in samples of x."""
    import numpy as np
    block = rate // 4
    pre = int(PRE_REC_MS / 1000 * rate)
    head = np.concatenate([np.zeros(block), x[:3 * rate]])
    worst = 0
    for phase in range(0, block, 50):
        start = phase
        while start + block <= len(head):
            if block_level_db(head[start:start + block]) >= VOX_DB:
                worst = max(worst, start - pre - block)
                break
            start += block
    return max(0, worst)


def longest_quiet_s(x, rate: int) -> float:
    """The longest run of quiet blocks inside a transmission, between its
    first and its last loud block, over the placements of the blocks 50
    samples apart, in seconds: a run longer than the hang time ends the file
    and loses what the switch holds back."""
    block = rate // 4
    best = 0
    for phase in range(0, block, 50):
        quiet = [block_level_db(x[i:i + block]) < VOX_DB for i in range(phase, len(x) - block + 1, block)]
        loud = [i for i, q in enumerate(quiet) if not q]
        if not loud:
            continue
        run = 0
        for q in quiet[loud[0]:loud[-1] + 1]:
            run = run + 1 if q else 0
            best = max(best, run)
    return best * BLOCK_S


def reference(tx: Tx, rate: int):
    import numpy as np
    if tx.kind == "speech":
        _, data = h.read_wav(tx.ref)
        return data[:, 0].astype(float)
    return np.round(tone_samples(tx, rate))


FAULT_KINDS = ["sink", "pulse", "kill", "term", "rebuild", "disk", "remote"]
PROGRAM_KINDS = ("kill", "term", "rebuild")


def make_fault_plan(duration: float, rng: random.Random) -> list[tuple[float, str]]:
    """(seconds after the traffic starts, kind). Every kind once; in longer
    runs the device, disk and remote faults come again every couple of
    minutes, while the program's restarts stay in the first 40 %, so that
    the rest shows its memory over a long stretch."""
    slots = max(len(FAULT_KINDS), round(duration / 150))
    span = duration * 0.9
    if slots == len(FAULT_KINDS):
        kinds = FAULT_KINDS[:]
        rng.shuffle(kinds)
        return [(span * (i + 0.5) / slots + duration * 0.03, k) for i, k in enumerate(kinds)]
    times = [span * (i + 0.5) / slots + duration * 0.03 for i in range(slots)]
    plan = []
    program_slots = [i for i, t in enumerate(times) if t < 0.4 * duration]
    chosen = set(program_slots[1::max(1, len(program_slots) // 3)][:3])
    kinds = list(PROGRAM_KINDS)
    others = ["sink", "disk", "remote", "pulse"]
    k = 0
    for i, t in enumerate(times):
        if i in chosen and kinds:
            plan.append((t, kinds.pop(0)))
        else:
            plan.append((t, others[k % len(others)]))
            k += 1
    for kind in kinds:  # too few slots before 40 %: squeeze them in
        plan.append((0.05 * duration, kind))
    return sorted(plan)


# ----------------------------------------------------------------- events

def parse_fields(line: str) -> list[str]:
    """The quoted fields of a line the program sends (\\\\ and \\xHH escapes)."""
    out = []
    for m in re.finditer(r'"((?:[^"\\]|\\.)*)"', line):
        s = m.group(1)
        s = re.sub(r"\\x([0-9A-F]{2})", lambda mm: chr(int(mm.group(1), 16)), s)
        out.append(s.replace("\\\\", "\\"))
    return out


class Client(h.RemoteClient):
    """A remote client from a loopback address of its own: the program lets
    only a few connections of one address wait for the access code."""

    def __init__(self, port, source="127.0.0.1", timeout=5.0):
        super().__init__(port, timeout=timeout, source=source)


class Journal:
    """Timestamped happenings of the run, for the account."""

    def __init__(self, path: Path):
        self.lock = threading.Lock()
        self.f = open(path, "a", encoding="utf-8")
        self.events: list[tuple[float, str, str]] = []

    def add(self, kind: str, text: str, when: float | None = None):
        when = now() if when is None else when
        with self.lock:
            self.events.append((when, kind, text))
            self.f.write(f"{when:.3f}\t{kind}\t{text}\n")
            self.f.flush()


# ----------------------------------------------------------------- the run

class Soak:
    def __init__(self, args, root: Path):
        self.args = args
        self.root = root
        self.work = root / "work"
        self.work.mkdir(parents=True)
        self.rng = random.Random(args.seed)
        self.duration = args.minutes * 60 if args.minutes else args.hours * 3600
        self.chans = make_channels()
        self.txs = make_plan(self.chans, self.duration, self.rng)
        self.faults = make_fault_plan(self.duration, self.rng)
        self.port = h.free_tcp_port()
        self.code = h.make_access_code()
        self.journal = Journal(root / "journal.tsv")
        self.stop = threading.Event()
        self.pulse: h.PulseAudio | None = None
        self.program: h.Kestrova | None = None
        self.incarnation = 0
        self.expect_exit = False
        self.program_up = threading.Event()
        self.windows: list[dict] = []   # fault windows
        self.crashes: list[str] = []
        self.samples: list[tuple] = []  # (t, incarnation, rss, fds_other, fds_sockets, threads)
        self.client_stats = {"logins": 0, "commands": 0, "no_reply": 0, "refused": 0,
                             "stranger_sockets": 0, "watch_lines": 0, "no_reply_detail": []}
        self.stats_lock = threading.Lock()
        self.started_at: dict[str, float] = {}   # file base name -> wall time of its "started"
        self.t0 = None
        self.threads: list[threading.Thread] = []
        self.tmpfs = self.work / "tmpfs"
        self.tmpfs_mounted = False
        self.refs = root / "refs"
        self.refs.mkdir()
        self.tracks = root / "tracks"
        self.tracks.mkdir()
        self.ready: dict[int, Path] = {}
        self.ready_cv = threading.Condition()
        self.rng_speech = random.Random(args.seed + 17)
        self.planted: list[Path] = []
        self.final_status = None
        # Players by sink, and sinks that take no new player: PulseAudio
        # moves a stream whose sink goes away onto another sink, where it
        # would be heard on the wrong channels.
        self.play_lock = threading.Lock()
        self.playing: dict[str, list] = {}
        self.blocked: set[str] = set()
        # A tap on each sink's monitor, independent of the program: whether a
        # transmission that the program missed was on the sink at all.
        self.taps: dict[str, subprocess.Popen] = {}
        self.tap_files: list[tuple[str, float, str]] = []  # (sink, wall time of its first sample, path)
        (self.root / "taps").mkdir()

    # ---- set-up

    def settings(self):
        devices = [(name, rate, 0, 0) for name, rate in SINKS.items()]
        channels = []
        for c in self.chans:
            channels.append(h.channel_settings(
                c.name, c.sink, c.side, path=c.folder, prefix=f"{c.name}_", recMode=int(c.fmt == "mp3"),
                mp3BitRate=MP3_KBPS, level=VOX_DB, timeOn=1, timeOff=TIME_OFF_BLOCKS, removeSilence=1,
                preRecTime=PRE_REC_MS, minDuration=MIN_TENTHS, addDate=1, maxFileMinutes=1,
                info=f"soak {c.name}"))
        h.write_settings(self.work / "settings.ini", devices=devices, channels=channels, port=self.port,
                         access_code=self.code, max_conn=N_CLIENTS + N_STRANGERS + 40)
        with open(self.work / "settings.ini", "a", encoding="utf-8") as f:
            f.write("\n[storage]\nkeepDays=30\n")

    def mount_tmpfs(self):
        # Enough for the run's WAV and MP3 sound on its four channels, twice.
        mb = max(96, int(self.duration * 4 * 0.5 * 44100 * 2 / 1e6))
        self.tmpfs.mkdir()
        h.run_tool(["mount", "-t", "tmpfs", "-o", f"size={mb}m", "soak-tmpfs", self.tmpfs])
        self.tmpfs_mounted = True
        self.tmpfs_mb = mb

    def plant_old(self):
        """Recordings 40 days old in two channels' folders: retention must
        delete them at the start."""
        day = dt.date.today() - dt.timedelta(days=40)
        for c in (self.chans[1], self.chans[13]):
            p = self.work / c.folder / day.strftime("%Y_%m_%d") / f"{c.name}_{day:%Y%m%d}-101010.{c.fmt}"
            p.parent.mkdir(parents=True, exist_ok=True)
            p.write_bytes(b"RIFF" + bytes(100))
            when = now() - 40 * 86400
            os.utime(p, (when, when))
            self.planted.append(p)

    # ---- the program

    def start_program(self, why: str):
        self.incarnation += 1
        n = self.incarnation
        prog = h.Kestrova(self.args.kestrova, self.work, self.pulse.env, headless=True)
        prog.stdout = self.root / f"kestrova-{n}.stdout"
        prog.stderr = self.root / f"kestrova-{n}.stderr"
        self.expect_exit = False
        prog.start()
        self.program = prog
        self.journal.add("program", f"start #{n} pid {prog.pid} ({why})")
        prog.wait_listening(self.port, 60)
        self.wait_channels_ready(60)
        self.program_up.set()
        self.journal.add("program", f"ready #{n}")

    def status(self, client=None):
        with h.RemoteClient(self.port, timeout=5) as c:
            if not c.login(self.code):
                return None
            return c.listing("get status", timeout=5)

    def wait_channels_ready(self, timeout):
        """Until no channel reports a device that is not ready."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            with contextlib.suppress(OSError):
                last = self.status()
                if last is not None and len(last) == len(self.chans) and \
                        not any(" error " in line for line in last):
                    return True
            time.sleep(0.3)
        self.journal.add("warning", f"channels not ready after {timeout} s: {last}")
        return False

    def stop_program(self, sig):
        self.program_up.clear()
        self.expect_exit = True
        prog = self.program
        self.journal.add("program", f"signal {signal.Signals(sig).name} to #{self.incarnation}")
        status = prog.stop(timeout=60, sig=sig)
        self.journal.add("program", f"exit #{self.incarnation} status {status}")
        if sig == signal.SIGTERM and status != 0:
            self.crashes.append(f"#{self.incarnation}: SIGTERM ended with status {status}")
        return status

    def watch_program(self):
        """An exit nobody asked for is a crash; the program is started
        again, as its service manager would."""
        prog = self.program
        if prog is None or self.expect_exit or prog.running():
            return
        rc = prog.proc.returncode
        self.program_up.clear()
        text = f"#{self.incarnation} exited on its own with status {rc}"
        self.crashes.append(text)
        self.journal.add("crash", text)
        t = now()
        time.sleep(2)
        self.start_program("after a crash")
        self.windows.append(dict(kind="crash", start=t, end=now(), channels="all"))

    # ---- sound

    def producer(self):
        """Makes each transmission's stereo file some time ahead of it."""
        try:
            for tx in self.txs:
                if self.stop.is_set():
                    return
                ch = self.chans[tx.channel]
                while self.t0 is None or now() < self.t0 + tx.planned - 90:
                    if self.stop.wait(0.5):
                        return
                self.make_track(tx, ch)
        except Exception as e:  # noqa: BLE001
            self.journal.add("error", f"producer: {type(e).__name__}: {e}")

    def make_track(self, tx: Tx, ch: Channel):
        import numpy as np
        rate = ch.rate
        if tx.kind == "speech":
            ref = self.refs / f"tx{tx.id:05d}.wav"
            words = tx.text.split()
            for attempt in range(6):
                h.speak(" ".join(words), ref, rate, level_db=tx.level_db, speed=170)
                # Cut to the first and last sound above the channel's threshold
                # (plus 6 dB): a quieter tail is silence to the recorder, which
                # leaves it out.
                _, data = h.read_wav(ref)
                loud = np.nonzero(np.abs(data[:, 0].astype(float)) > 10 ** ((VOX_DB + 6) / 20) * 32768)[0]
                mono = data[loud[0]:loud[-1] + 1, 0]
                # Speech whose pauses the switch could take for the end of
                # the transmission is said again in other words.
                if longest_quiet_s(mono.astype(float), rate) < 4 * BLOCK_S:
                    break
                words = words[:2] + [self.rng_speech.choice(WORDS) for _ in words[2:]]
            tx.text = " ".join(words)
            h.write_wav(ref, rate, mono)
            tx.ref = ref
            mono = reference(tx, rate)
            tx.length = len(mono) / rate
        else:
            mono = reference(tx, rate)
        lead = np.zeros(int(LEAD_S * rate))
        tail = np.zeros(int(0.3 * rate))
        side = np.concatenate([lead, mono, tail])
        st = np.zeros((len(side), 2))
        st[:, ch.side] = side
        path = self.tracks / f"tx{tx.id:05d}.wav"
        h.write_wav(path, rate, st.astype("<i2"))
        with self.ready_cv:
            self.ready[tx.id] = path
            self.ready_cv.notify_all()

    def player(self):
        """Starts each transmission at its time, from this one thread (its
        children die with it)."""
        running: list[tuple[subprocess.Popen, Tx, Path]] = []
        last_end = {}
        try:
            for tx in self.txs:
                ch = self.chans[tx.channel]
                with self.ready_cv:
                    while tx.id not in self.ready and not self.stop.is_set():
                        self.ready_cv.wait(0.5)
                if self.stop.is_set():
                    break
                due = self.t0 + tx.planned
                # A late file never shortens the pause on its channel.
                due = max(due, last_end.get(tx.channel, 0) + HANG_S + 1.5)
                while now() < due - 0.002:
                    if self.stop.wait(min(0.2, max(0.0, due - now() - 0.002))):
                        break
                    running = self.reap(running)
                path = self.ready.pop(tx.id)
                with self.play_lock:
                    if ch.sink in self.blocked:
                        tx.played = now() + LEAD_S
                        tx.play_status = "sink away"
                        last_end[tx.channel] = tx.played + tx.length
                        with contextlib.suppress(OSError):
                            path.unlink()
                        continue
                    tx.played = now() + LEAD_S
                    p = h.spawn(["paplay", "-d", ch.sink, path], env=self.pulse.env, stderr=subprocess.PIPE)
                    self.playing.setdefault(ch.sink, []).append(p)
                running.append((p, tx, path))
                last_end[tx.channel] = tx.played + tx.length
            while running and not self.stop.is_set():
                running = self.reap(running)
                time.sleep(0.2)
        except Exception as e:  # noqa: BLE001
            self.journal.add("error", f"player: {type(e).__name__}: {e}")
        finally:
            for p, tx, path in running:
                h.stop_process(p, signal.SIGKILL, 2)
                tx.play_status = tx.play_status or "stopped"

    def reap(self, running):
        keep = []
        for p, tx, path in running:
            if p.poll() is None:
                keep.append((p, tx, path))
                continue
            with self.play_lock:
                for lst in self.playing.values():
                    if p in lst:
                        lst.remove(p)
            err = p.stderr.read().decode(errors="replace").strip() if p.stderr else ""
            err = " ".join(err.split())
            tx.play_status = "ok" if p.returncode == 0 else f"player failed ({p.returncode}: {err[:60]})"
            with contextlib.suppress(OSError):
                path.unlink()
        return keep

    # ---- remote clients

    def monitor(self):
        """A client that watches all the time: every started file's wall time,
        devices lost and restored."""
        while not self.stop.is_set():
            try:
                with h.RemoteClient(self.port, timeout=5) as c:
                    if not c.login(self.code) or c.command("watch") != "OK":
                        raise OSError("no login")
                    self.journal.add("monitor", "watching")
                    c.sock.settimeout(1.0)
                    buf = c.buffer
                    closed = False
                    while not self.stop.is_set() and not closed:
                        if b"\r\n" not in buf:
                            try:
                                chunk = c.sock.recv(65536)
                            except socket.timeout:
                                continue
                            if not chunk:
                                closed = True
                            buf += chunk
                            continue
                        raw, buf = buf.split(b"\r\n", 1)
                        line = raw.decode("utf-8", errors="replace")
                        t = now()
                        f = parse_fields(line)
                        word = line.split(" ", 1)[0]
                        if word == "started" and len(f) >= 2:
                            self.started_at[os.path.basename(f[1]).removesuffix(".tmp")] = t
                        self.journal.add("event", line, t)
            except OSError:
                pass
            self.stop.wait(0.1)

    def client(self, k: int):
        rng = random.Random(self.args.seed * 1000 + k)
        ctl = self.chans[CONTROL_CHANNEL]
        while not self.stop.is_set():
            if not self.program_up.is_set():
                self.stop.wait(rng.uniform(0.5, 2))
                continue
            try:
                conn_inc = self.incarnation
                with Client(self.port, f"127.0.1.{k + 1}", timeout=5) as c:
                    if not c.login(self.code):
                        with self.stats_lock:
                            self.client_stats["refused"] += 1
                        raise OSError("login refused")
                    with self.stats_lock:
                        self.client_stats["logins"] += 1
                    watching = False
                    for _ in range(rng.randint(3, 12)):
                        if self.stop.is_set() or c.eof:
                            break
                        r = rng.random()
                        up = self.program_up.is_set()
                        inc = self.incarnation
                        if r < 0.2:
                            reply = c.listing("get status")
                        elif r < 0.3:
                            reply = c.listing("get chan list")
                        elif r < 0.4:
                            reply = c.command("test")
                        elif r < 0.65:
                            reply = c.command(f'set chan "{ctl.name}"')
                            if reply == "OK":
                                reply = c.command(f'set vox "{rng.randint(0, 1)}"')
                        elif r < 0.8:
                            reply = c.command(f'set chan "{ctl.name}"')
                            if reply == "OK":
                                reply = c.command(
                                    f'set param2 "{ctl.folder}" "{ctl.name}_" "" "info {k}.{rng.randint(0, 999)}"')
                        elif r < 0.9:
                            reply = c.command("unwatch" if watching else "watch")
                            watching = not watching
                        else:
                            reply = c.listing("get alarms")
                        with self.stats_lock:
                            self.client_stats["commands"] += 1
                            if reply is None and c.eof:
                                self.client_stats["closed"] = self.client_stats.get("closed", 0) + 1
                            elif reply is None and up and self.program_up.is_set() and \
                                    inc == self.incarnation == conn_inc:
                                self.client_stats["no_reply"] += 1
                                if len(self.client_stats["no_reply_detail"]) < 20:
                                    self.client_stats["no_reply_detail"].append(
                                        f"{time.strftime('%H:%M:%S')} client {k}: {c.transcript[-1:]}")
                        # Watching clients drain their events meanwhile.
                        end = time.monotonic() + rng.uniform(0.1, 1.5)
                        while time.monotonic() < end:
                            line = c.read_line(timeout=max(0.01, end - time.monotonic()))
                            if line is not None:
                                with self.stats_lock:
                                    self.client_stats["watch_lines"] += 1
                    if rng.random() < 0.5:
                        c.send_line("exit")
            except OSError:
                pass
            self.stop.wait(rng.uniform(0.2, 3))

    def stranger(self, k: int):
        rng = random.Random(self.args.seed * 7000 + k)
        while not self.stop.is_set():
            try:
                # Five to an address: one more than it may have waiting.
                s = socket.create_connection(("127.0.0.1", self.port), timeout=3,
                                             source_address=(f"127.0.2.{k % 2 + 1}", 0))
                with self.stats_lock:
                    self.client_stats["stranger_sockets"] += 1
                if rng.random() < 0.3:
                    s.sendall(b"half a line without its end")
                self.stop.wait(rng.uniform(5, 40))
                s.close()
            except OSError:
                pass
            self.stop.wait(rng.uniform(0.5, 3))

    # ---- figures

    def sampler(self):
        while not self.stop.is_set():
            prog = self.program
            if prog is not None and prog.running() and self.program_up.is_set():
                try:
                    pid = prog.pid
                    rss = prog.rss_kib()
                    links = []
                    for fd in os.listdir(f"/proc/{pid}/fd"):
                        with contextlib.suppress(OSError):
                            links.append(os.readlink(f"/proc/{pid}/fd/{fd}"))
                    sockets = sum(1 for x in links if x.startswith("socket:"))
                    anon = sum(1 for x in links if x.startswith(("anon_inode:", "pipe:")))
                    recs = sum(1 for x in links if x.endswith(".tmp"))
                    files = len(links) - sockets - anon - recs
                    threads = len(os.listdir(f"/proc/{pid}/task"))
                    self.samples.append((now(), self.incarnation, rss, files, sockets, threads, anon, recs))
                except (OSError, RuntimeError):
                    pass
            self.stop.wait(10)

    # ---- faults

    def window(self, kind, start, end, channels, note=""):
        self.windows.append(dict(kind=kind, start=start, end=end, channels=channels, note=note))
        self.journal.add("window", f"{kind} {start:.2f}..{end:.2f} {channels} {note}")

    def device_restored_after(self, device: str, since: float, timeout: float) -> float | None:
        deadline = now() + timeout
        while now() < deadline:
            for t, kind, text in list(self.journal.events):
                if kind == "event" and t >= since and text.startswith("restored") and \
                        parse_fields(text)[:1] == [device]:
                    return t
            time.sleep(0.2)
        return None

    def start_taps(self, sinks=None):
        """parec on the monitors (started from the main thread)."""
        for sink in sinks or list(SINKS):
            old = self.taps.pop(sink, None)
            if old is not None:
                h.stop_process(old, signal.SIGKILL, 5)
            path = self.root / "taps" / f"{sink}-{len(self.tap_files):03d}.raw"
            with open(path, "wb") as out:
                p = h.spawn(["parec", "-d", f"{sink}.monitor", f"--rate={SINKS[sink]}", "--channels=2",
                             "--format=s16le", "--raw", "--latency-msec=50"], env=self.pulse.env, stdout=out)
            self.taps[sink] = p
            self.tap_files.append((sink, now(), str(path)))

    def pactl(self, *args):
        r = subprocess.run(["pactl", *args], env=self.pulse.env, capture_output=True, text=True, timeout=20)
        if r.returncode != 0:
            raise RuntimeError(f"pactl {' '.join(args)}: {r.stderr.strip()}")
        return r.stdout

    def fault_sink(self):
        sink = self.rng.choice(list(SINKS))
        mods = self.pactl("list", "short", "modules")
        idx = next(line.split()[0] for line in mods.splitlines()
                   if "module-null-sink" in line and f"sink_name={sink} " in line + " ")
        with self.play_lock:
            self.blocked.add(sink)
            cut = [p for p in self.playing.get(sink, []) if p.poll() is None]
            for p in cut:
                with contextlib.suppress(ProcessLookupError):
                    p.kill()
            self.playing[sink] = []
        for p in cut:
            p.wait(5)
        start = now()
        self.pactl("unload-module", idx)
        self.journal.add("fault", f"sink {sink} unloaded ({len(cut)} players stopped first)")
        time.sleep(8)
        self.pactl("load-module", "module-null-sink", f"sink_name={sink}", f"rate={SINKS[sink]}", "channels=2")
        back = now()
        with self.play_lock:
            self.blocked.discard(sink)
        self.start_taps([sink])
        self.journal.add("fault", f"sink {sink} loaded again")
        restored = self.device_restored_after(sink, start, 60)
        if restored is None:
            self.journal.add("finding", f"device {sink} not reported restored within 60 s")
            self.wait_channels_ready(30)
            restored = now()
        chans = [c.index for c in self.chans if c.sink == sink]
        self.window("device away", start, restored, chans, f"{sink}; loaded again after {back - start:.1f} s")

    def fault_pulse(self):
        start = now()
        os.kill(self.pulse.proc.pid, signal.SIGKILL)
        self.pulse.proc.wait(10)
        self.journal.add("fault", "pulseaudio killed")
        time.sleep(4)
        self.pulse.start()
        self.start_taps()
        self.journal.add("fault", "pulseaudio started again")
        ok = True
        for sink in SINKS:
            if self.device_restored_after(sink, start, 60) is None:
                ok = False
                self.journal.add("finding", f"device {sink} not reported restored within 60 s of the daemon's restart")
        self.wait_channels_ready(30)
        self.window("sound server down", start, now(), "all", "" if ok else "not every device reported restored")

    def fault_kill(self):
        start = now()
        self.stop_program(signal.SIGKILL)
        time.sleep(2)  # RestartSec
        self.start_program("after SIGKILL")
        self.window("program killed", start, now(), "all")

    def fault_term(self):
        start = now()
        self.stop_program(signal.SIGTERM)
        time.sleep(2)
        self.start_program("after SIGTERM")
        self.window("program stopped", start, now(), "all")

    def fault_rebuild(self):
        """The devices written in another order and the channel set built
        again from settings.ini: what the devices dialog does, by the only
        path there is without a window (a stop and a start)."""
        start = now()
        self.stop_program(signal.SIGTERM)
        reorder_devices(self.work / "settings.ini")
        self.journal.add("fault", "settings.ini: devices in reverse order")
        self.start_program("devices rewritten")
        self.window("channel set rebuilt", start, now(), "all")

    def fault_disk(self):
        filler = self.tmpfs / "filler.bin"
        start = now()
        st = os.statvfs(self.tmpfs)
        with open(filler, "wb") as f:
            with contextlib.suppress(OSError):
                os.posix_fallocate(f.fileno(), 0, st.f_bavail * st.f_frsize)
            f.seek(0, os.SEEK_END)
            chunk = bytes(65536)
            while True:
                try:
                    f.write(chunk)
                    f.flush()
                except OSError:
                    break
        self.journal.add("fault", f"tmpfs full ({os.statvfs(self.tmpfs).f_bavail} blocks free)")
        time.sleep(15)
        filler.unlink()
        freed = now()
        self.journal.add("fault", "tmpfs freed")
        chans = [c.index for c in self.chans if c.on_tmpfs]
        self.window("disk full", start, freed + RETRY_HOLD_S, chans)

    def fault_remote(self):
        """From the remote protocol: one channel's folder, prefix and info
        changed, another's VOX off for 12 s."""
        targets = [c for c in self.chans if c.index != CONTROL_CHANNEL]
        a, b = self.rng.sample(targets, 2)
        with Client(self.port, "127.0.3.1", timeout=5) as c:
            if not c.login(self.code):
                self.journal.add("finding", "admin login refused")
                return
            n = sum(1 for w in self.windows if w["kind"] == "VOX off") + 1
            new_folder = f"{a.folder.split('/')[0]}/{a.name}-r{n}"
            r1 = c.command(f'set chan "{a.name}"')
            r2 = c.command(f'set param2 "{new_folder}" "{a.name}r{n}_" "" "changed {n}"')
            self.journal.add("fault", f"{a.name}: folder {new_folder}, prefix {a.name}r{n}_ ({r1}, {r2})")
            if r2 != "OK":
                self.journal.add("finding", f"set param2 on {a.name} answered {r2!r}")
            r3 = c.command(f'set chan "{b.name}"')
            start = now()
            r4 = c.command('set vox "0"')
            self.journal.add("fault", f"{b.name}: VOX off ({r3}, {r4})")
            time.sleep(12)
            r5 = c.command('set vox "1"')
            end = now()
            self.journal.add("fault", f"{b.name}: VOX on ({r5})")
            if r4 != "OK" or r5 != "OK":
                self.journal.add("finding", f"set vox on {b.name} answered {r4!r}, {r5!r}")
        self.window("VOX off", start, end, [b.index])

    # ---- the whole

    def run(self):
        import numpy as np  # noqa: F401

        self.settings()
        self.mount_tmpfs()
        self.plant_old()
        log(f"run folder {self.root}; {len(self.txs)} transmissions over {self.duration / 60:.1f} min, "
            f"faults: {', '.join(f'{k}@{t:.0f}s' for t, k in self.faults)}")
        self.pulse = h.PulseAudio({k: v for k, v in SINKS.items()}, self.root / "pulse")
        self.pulse.start()
        self.start_taps()
        try:
            self.start_program("first start")
            for target, args in [(self.monitor, ()), (self.sampler, ())] + \
                    [(self.client, (k,)) for k in range(N_CLIENTS)] + \
                    [(self.stranger, (k,)) for k in range(N_STRANGERS)] + [(self.producer, ())]:
                t = threading.Thread(target=target, args=args, daemon=True)
                t.start()
                self.threads.append(t)
            self.t0 = now() + 20  # the producer gets a head start
            self.journal.add("traffic", f"t0 {self.t0:.3f}")
            player = threading.Thread(target=self.player, daemon=True)
            player.start()
            faults = list(self.faults)
            last_report = now()
            while now() < self.t0 + self.duration + 8 or player.is_alive():
                if faults and now() >= self.t0 + faults[0][0]:
                    _, kind = faults.pop(0)
                    log(f"fault: {kind}")
                    try:
                        getattr(self, f"fault_{kind}")()
                    except Exception as e:  # noqa: BLE001
                        self.journal.add("error", f"fault {kind}: {type(e).__name__}: {e}")
                        log(f"fault {kind} failed: {type(e).__name__}: {e}")
                        if self.program is None or not self.program.running():
                            with contextlib.suppress(Exception):
                                self.start_program("after a failed fault")
                self.watch_program()
                if now() - last_report > 300:
                    last_report = now()
                    s = self.samples[-1] if self.samples else None
                    log(f"{(now() - self.t0) / 60:.1f} min; sample {s}")
                if now() > self.t0 + self.duration + 120:
                    self.journal.add("error", "the player did not finish")
                    break
                time.sleep(0.2)
            # The last files finish.
            time.sleep(HANG_S + 2)
            self.stop.set()
            self.program_up.clear()
            for t in self.threads:
                t.join(15)
            self.expect_exit = True
            self.final_status = self.program.stop(timeout=60)
            self.journal.add("program", f"final SIGTERM: status {self.final_status}")
            if self.final_status != 0:
                self.crashes.append(f"#{self.incarnation}: the final SIGTERM ended with status {self.final_status}")
        finally:
            self.stop.set()
            if self.program is not None:
                self.program.kill()
            for p in self.taps.values():
                h.stop_process(p, signal.SIGKILL, 5)
            self.pulse.stop()


STATE_KEYS = ("t0", "windows", "crashes", "samples", "client_stats", "started_at", "incarnation",
              "tmpfs_mb", "final_status", "tap_files")


def save_state(soak: Soak):
    state = {k: getattr(soak, k, None) for k in STATE_KEYS}
    state["seed"] = soak.args.seed
    state["duration"] = soak.duration
    state["planted"] = [str(p) for p in soak.planted]
    state["txs"] = [dict(id=t.id, played=t.played, play_status=t.play_status, length=t.length,
                         ref=str(t.ref) if t.ref else None) for t in soak.txs]
    (soak.root / "state.json").write_text(json.dumps(state))


def load_state(args, root: Path) -> Soak:
    """A finished run's folder, for the account again (--analyse)."""
    state = json.loads((root / "state.json").read_text())
    soak = Soak.__new__(Soak)
    soak.args = args
    soak.args.seed = state["seed"]
    soak.root = root
    soak.work = root / "work"
    soak.duration = state["duration"]
    soak.chans = make_channels()
    soak.txs = make_plan(soak.chans, soak.duration, random.Random(state["seed"]))
    for tx, saved in zip(soak.txs, state["txs"]):
        tx.played, tx.play_status, tx.length = saved["played"], saved["play_status"], saved["length"]
        tx.ref = Path(saved["ref"]) if saved["ref"] else None
    for k in STATE_KEYS:
        setattr(soak, k, state.get(k))
    soak.samples = [tuple(x) for x in soak.samples]
    soak.planted = [Path(p) for p in state["planted"]]
    soak.journal = Journal(root / "journal-reread.tsv")
    for line in (root / "journal.tsv").read_text(encoding="utf-8").splitlines():
        t, kind, text = line.split("\t", 2)
        soak.journal.events.append((float(t), kind, text))
    return soak


def reorder_devices(path: Path):
    """The [devices] list and the [device-N] sections of settings.ini in
    reverse order, the rest of the file as it was."""
    sections: list[tuple[str, list[str]]] = []
    for line in path.read_text(encoding="utf-8").splitlines():
        m = re.fullmatch(r"\s*\[(.*)\]\s*", line)
        if m:
            sections.append((m.group(1), []))
        elif sections:
            sections[-1][1].append(line)
        else:
            sections.append(("", [line]))
    by = {name.lower(): body for name, body in sections}
    names = [l.split("=", 1) for l in by.get("devices", []) if "=" in l]
    count = len(names)
    order = list(range(count))[::-1]
    new_devices = [f"name{i}={names[j][1]}" for i, j in enumerate(order)]
    bodies = [by.get(f"device-{j}", []) for j in order]
    out = []
    for name, body in sections:
        low = name.lower()
        if low == "devices":
            body = new_devices + [""]
        elif low.startswith("device-") and low[7:].isdigit() and int(low[7:]) < count:
            body = bodies[int(low[7:])]
        if name:
            out.append(f"[{name}]")
        out += body
    path.write_text("\n".join(out) + "\n", encoding="utf-8")


# ----------------------------------------------------------------- the account

@dataclass
class Rec:
    path: Path
    rel: str
    channel: int | None
    fmt: str
    rate: int = 0
    n: int = 0
    start: float | None = None    # wall time of the first sample
    start_by: str = ""            # event | name | part
    state: str = ""               # index state
    recording_id: str = ""
    part: int = 0
    matched: list = field(default_factory=list)


class Account:
    def __init__(self, soak: Soak):
        self.s = soak
        self.work = soak.work
        self.rows = []            # per transmission
        self.findings: list[str] = []
        self.unmatched: list[str] = []
        self.unmatched_explained: list[str] = []
        self.onsets: dict[str, list] = {}
        self.heads: dict[int, int] = {}
        self.cache: dict[str, object] = {}

    # ---- files

    def collect(self):
        s = self.s
        index = {}
        db = self.work / "calls.db"
        if db.exists():
            con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
            for path, channel, state, rid, part, start_utc, seconds in con.execute(
                    "SELECT path, channel, state, recording_id, part, start_utc, seconds FROM calls"):
                index[path] = (channel, state, rid, part, start_utc, seconds)
            con.close()
        else:
            self.findings.append("no call index (calls.db) in the working folder")
        self.index = index
        by_name = {c.name: c.index for c in s.chans}
        recs = []
        tmp_left = []
        for p in sorted(self.work.rglob("*")):
            if not p.is_file():
                continue
            if p.name.endswith(".tmp"):
                tmp_left.append(str(p.relative_to(self.work)))
                continue
            if p.suffix not in (".wav", ".mp3") or p in s.planted:
                continue
            rel = str(p.relative_to(self.work))
            row = index.get(rel)
            ch = by_name.get(row[0]) if row else None
            if ch is None:
                m = re.search(r"(ch\d\d)", rel)
                ch = by_name.get(m.group(1)) if m else None
                if row is None:
                    self.findings.append(f"{rel}: on disk, not in the call index")
            r = Rec(p, rel, ch, p.suffix[1:])
            if row:
                r.state, r.recording_id, r.part = row[1], row[2], row[3]
            recs.append(r)
        if tmp_left:
            self.findings.append(f"left under temporary names: {tmp_left}")
        for p in s.planted:
            if p.exists():
                self.findings.append(f"retention: {p.relative_to(self.work)} (40 days old) not deleted")
        self.deleted_short = [(by_name.get(v[0]), v[4], v[5]) for k, v in index.items() if v[1] == "deleted_short"]
        for r in recs:
            try:
                rate, data = self.load(r)
                r.rate, r.n = rate, len(data)
            except Exception as e:  # noqa: BLE001
                self.findings.append(f"{r.rel}: unreadable ({type(e).__name__}: {e})")
                r.n = 0
        self.recs = [r for r in recs if r.n > 0]
        # The wall time of each file's first sample. A channel takes its
        # sound in blocks of 250 ms, counted from where its capture began, and
        # a file starts with the pre-record before the block that fired the
        # switch: the started event comes a little after that block's end.
        # The event comes when the capture hands the block over, which it
        # does in bursts: its time is known to about a block, and the name
        # gives only the second.
        snapped = dict(s.started_at)
        self.residuals = []
        by_id = {}
        for r in sorted(self.recs, key=lambda r: (r.recording_id, r.part)):
            ev = snapped.get(r.path.name)
            if ev is not None:
                r.start = ev - PRE_REC_MS / 1000 - BLOCK_S
                r.start_by = "event"
                if r.part > 1:  # a rotated part starts where the last one ended
                    r.start_by = "event-part"
            elif r.part > 1 and r.recording_id in by_id:
                prev = by_id[r.recording_id]
                r.start = prev.start + prev.n / prev.rate if prev.start else None
                r.start_by = "part"
            if r.start is None:
                m = re.search(r"(\d{8}-\d{6})", r.path.name)
                if m:
                    r.start = time.mktime(time.strptime(m.group(1), "%Y%m%d-%H%M%S")) + 0.5 - \
                        PRE_REC_MS / 1000 - BLOCK_S
                    r.start_by = "name"
            if r.recording_id:
                by_id[r.recording_id] = r

    def load(self, r: Rec):
        key = str(r.path)
        if key in self.cache:
            return self.cache[key]
        if r.fmt == "wav":
            rate, data = h.read_wav(r.path)
            y = data[:, 0].astype(float)
        else:
            rate, data = h.decode_mp3(r.path, self.s.root)
            y = data[MP3_DELAY:]
            want = self.s.chans[r.channel].rate if r.channel is not None else rate
            if rate != want:
                # The encoder's output rate follows its own table (16000 Hz
                # goes out at 22050): back to the device's rate for the
                # comparison with what was played.
                a = self.s.root / "resample-in.wav"
                b = self.s.root / "resample-out.wav"
                h.write_wav(a, rate, y)
                h.run_tool(["sox", a, "-r", want, b, "rate", "-v"])
                rate, data = h.read_wav(b)
                y = data[:, 0]
                a.unlink()
                b.unlink()
            y = y.astype(float)
        if len(self.cache) > 400:
            self.cache.clear()
        self.cache[key] = (rate, y)
        return rate, y

    # ---- transmissions

    def find(self, tx: Tx, x, r: Rec, y):
        """Where x lies in y: ("whole", k, score) or ("part", k, chunks
        present, chunk count) or None."""
        import numpy as np
        rate = r.rate
        if len(y) >= len(x):
            k, score = h.ncc(y, x)
            if score >= 0.9:
                return ("whole", k, score)
        c = int(0.5 * rate)
        nchunks = max(1, len(x) // c)
        needed = set()
        head = self.heads.setdefault(tx.id, vox_head(x, rate))
        for j in range(nchunks):
            if np.max(np.abs(x[j * c:(j + 1) * c])) >= 10 ** ((VOX_DB + 6) / 20) * 32768 and j * c >= head:
                needed.add(j)
        if len(y) < c:
            return None
        # Where the transmission lies, from the first chunk found (the first,
        # the last, then every eighth, then the rest), and the other chunks
        # checked in place.
        order = sorted(needed)
        probes = order[:1] + order[-1:] + order[::8] + order
        offset = None
        seen = set()
        for j in probes:
            if j in seen:
                continue
            seen.add(j)
            k, score = h.ncc(y, x[j * c:(j + 1) * c])
            if score >= 0.85:
                offset = k - j * c
                break
        if offset is None:
            return None
        present = set()
        for j in order:
            chunk = x[j * c:(j + 1) * c]
            best = 0.0
            for d in range(-3, 4):
                at = offset + j * c + d
                if at < 0 or at + c > len(y):
                    continue
                seg = y[at:at + c]
                den = math.sqrt(float(np.dot(seg, seg)) * float(np.dot(chunk, chunk))) + 1e-9
                best = max(best, float(np.dot(seg, chunk)) / den)
            if best >= 0.85:
                present.add(j)
        if not present:
            return None
        return ("part", offset, present, len(needed), needed)

    def tap_heard(self, tx: Tx, x) -> str:
        """Whether the tap on the sink's monitor heard the whole transmission:
        its 0.5 s chunks looked for around the time it was played."""
        import numpy as np
        ch = self.s.chans[tx.channel]
        rate = ch.rate
        a = tx.played
        for sink, t_file, path in reversed(self.s.tap_files or []):
            if sink != ch.sink or t_file > a:
                continue
            first = max(0, int((a - 3 - t_file) * rate))
            count = int((tx.length + 6) * rate)
            with open(path, "rb") as f:
                f.seek(first * 4)
                raw = f.read(count * 4)
            y = np.frombuffer(raw[:len(raw) // 4 * 4], dtype="<i2").reshape(-1, 2)[:, ch.side].astype(float)
            if len(y) < rate:
                return "no tap there"
            c = rate // 2
            needed = heard = 0
            for j in range(len(x) // c):
                chunk = x[j * c:(j + 1) * c]
                if np.max(np.abs(chunk)) < 10 ** ((VOX_DB + 6) / 20) * 32768 or \
                        j * c < self.heads.setdefault(tx.id, vox_head(x, rate)):
                    continue
                needed += 1
                if len(y) >= len(chunk) and h.ncc(y, chunk)[1] >= 0.85:
                    heard += 1
            return f"{'whole on the sink' if heard == needed else 'not whole on the sink'} ({heard}/{needed} chunks)"
        return "no tap there"

    def windows_for(self, tx: Tx, a: float, b: float):
        out = []
        for w in self.s.windows:
            if w["channels"] != "all" and tx.channel not in w["channels"]:
                continue
            if a < w["end"] + MARGIN_S and b > w["start"] - MARGIN_S:
                out.append(w["kind"])
        return out

    def mp3_chain_db(self) -> float:
        """What LAME and mpg123 alone do to the level of a tone like ours
        (about -0.45 dB), so that the MP3 files are held to the program's
        own part."""
        import numpy as np
        tone = np.round(tone_samples(Tx(0, 0, "tone", 0, 6.0, -12.0), 22050))
        a, b = self.s.root / "chain.wav", self.s.root / "chain.mp3"
        h.write_wav(a, 22050, tone.astype("<i2"))
        try:
            h.run_tool(["sox", a, "-C", f"{MP3_KBPS}.2", b])
            _, data = h.decode_mp3(b, self.s.root)
        except RuntimeError as e:
            self.findings.append(f"no MP3 reference chain ({e}); MP3 levels taken as they are")
            return 0.0
        finally:
            a.unlink()
            with contextlib.suppress(OSError):
                b.unlink()
        y = data.astype(float)
        k, _ = h.ncc(y, tone)
        seg = y[k:k + len(tone)]
        return 20 * math.log10(float(np.dot(seg, tone) / np.dot(tone, tone)))

    def run(self):
        import numpy as np
        s = self.s
        self.chain_db = {"wav": 0.0, "mp3": self.mp3_chain_db()}
        self.collect()
        by_chan: dict[int, list[Rec]] = {}
        for r in self.recs:
            by_chan.setdefault(r.channel, []).append(r)
        for lst in by_chan.values():
            lst.sort(key=lambda r: r.start or 0)
        errs: dict[tuple, list] = {}
        pending_time = []
        for tx in sorted(s.txs, key=lambda t: (t.channel, t.planned)):
            ch = s.chans[tx.channel]
            row = dict(id=tx.id, channel=ch.name, fmt=ch.fmt, kind=tx.kind, length=round(tx.length, 2),
                       level=tx.level_db, planned=round(tx.planned, 2),
                       played=round(tx.played - s.t0, 3) if tx.played else None, play=tx.play_status,
                       outcome="", files="", dt_ms="", onset_ms="", level_err_db="", explained="", note="",
                       tap="")
            self.rows.append(row)
            if tx.played is None or (tx.kind == "speech" and tx.ref is None):
                row["outcome"] = "not played"
                row["explained"] = "harness: " + (tx.play_status or "never started")
                continue
            a, b = tx.played, tx.played + tx.length
            wins = self.windows_for(tx, a, b)
            if wins:
                row["note"] = "overlaps " + ", ".join(sorted(set(wins)))
            x = reference(tx, ch.rate)
            hits = []
            for r in by_chan.get(tx.channel, []):
                if r.start is None:
                    continue
                span_end = r.start + r.n / r.rate
                m = 2.0 if r.start_by.startswith("event") else 3.0
                if r.start - m > b or span_end + m < a:
                    continue
                _, y = self.load(r)
                got = self.find(tx, x, r, y)
                if got:
                    hits.append((r, got))
            for r, got in hits:
                r.matched.append(tx.id)
            row["files"] = " ".join(r.rel for r, _ in hits)
            whole = [(r, g) for r, g in hits if g[0] == "whole"]
            parts = [(r, g) for r, g in hits if g[0] == "part"]
            covered = set()
            for _, g in parts:
                covered |= g[2]
            nchunks = parts[0][1][3] if parts else 0
            rotated = len(parts) >= 2 and len({r.recording_id for r, _ in parts}) == 1 and \
                parts[0][0].recording_id and len(covered) >= nchunks - 1 and not whole
            if not whole and len(parts) == 1 and parts[0][1][4] and parts[0][1][2] >= parts[0][1][4]:
                # Every chunk with sound in one file: whole, bar a quiet
                # edge that the recorder leaves out.
                whole, parts = [(parts[0][0], ("whole", parts[0][1][1], 1.0))], []
            if len(whole) == 1 and not parts:
                r, (_, k, score) = whole[0]
                row["outcome"] = "found"
                t_found = r.start + k / r.rate
                if tx.kind == "blip":
                    row["outcome"] = "found (short, kept)"
                    self.findings.append(f"tx {tx.id} ({ch.name}, blip of {tx.length} s) kept in {r.rel}; "
                                         f"expected deleted as shorter than {MIN_TENTHS / 10} s")
                y_seg = self.load(r)[1][max(k, 0):k + len(x)]
                x_seg = x[max(-k, 0):max(-k, 0) + len(y_seg)]
                g = float(np.dot(y_seg, x_seg) / np.dot(x_seg, x_seg))
                row["level_err_db"] = round(20 * math.log10(max(g, 1e-9)) - self.chain_db[r.fmt], 2)
                # The sound begins in the block that fired the switch, after
                # the pre-record.
                if r.start_by == "event" and not r.part > 1 and not self.heads.get(tx.id):
                    row["onset_ms"] = round(k / r.rate * 1000)
                    self.onsets.setdefault(r.fmt, []).append(k / r.rate)
                pending_time.append((row, r, t_found - a, bool(wins)))
                if r.start_by.startswith("event") and not wins:
                    errs.setdefault((r.fmt, r.rate), []).append(t_found - a)
            elif rotated:
                row["outcome"] = "found (rotated)"
                r, g = parts[0]
                pending_time.append((row, r, r.start + g[1] / r.rate - a, bool(wins)))
            elif len(whole) >= 2 or (whole and parts):
                row["outcome"] = "found twice"
            elif parts:
                row["outcome"] = f"cut ({len(covered)}/{nchunks} s-chunks)" if len(parts) == 1 else \
                    f"split over {len(parts)} files ({len(covered)}/{nchunks} chunks)"
            else:
                row["outcome"] = "lost"
                if tx.kind == "blip":
                    near = [d for d in self.deleted_short if d[0] == tx.channel and abs(d[1] - a) < 5]
                    row["outcome"] = "deleted (short)" if near else "lost (short)"
            ok_outcomes = ("found", "found (rotated)", "deleted (short)")
            if self.heads.get(tx.id):
                row["note"] = (row["note"] + "; " if row["note"] else "") + \
                    f"the switch may leave out its first {self.heads[tx.id] / ch.rate:.2f} s"
            if row["outcome"] not in ok_outcomes and not wins and tx.kind != "blip":
                row["tap"] = self.tap_heard(tx, x)
            if row["outcome"] not in ok_outcomes:
                if wins:
                    row["explained"] = ", ".join(sorted(set(wins)))
                elif tx.kind == "blip" and row["outcome"] in ("lost (short)", "found (short, kept)"):
                    row["explained"] = "blip under the minimum length"
                elif row["outcome"].startswith("found (short"):
                    row["explained"] = "blip"
                elif tx.play_status.startswith("player failed"):
                    row["explained"] = "harness: " + tx.play_status
                elif row.get("tap", "").startswith("not whole on the sink"):
                    row["explained"] = "sound server: " + row["tap"]
                elif tx.kind == "speech" and longest_quiet_s(x, ch.rate) >= HANG_S - BLOCK_S and \
                        row["outcome"].startswith(("split", "cut")):
                    row["explained"] = (f"a pause of {longest_quiet_s(x, ch.rate):.2f} s under the threshold "
                                        f"inside the speech")
        # Times: against the run's own latency of the started event, per format.
        self.bias = {f: float(np.median(v)) for f, v in errs.items()}
        for row, r, err, near_fault in pending_time:
            d = err - self.bias.get((r.fmt, r.rate), 0.0)
            if near_fault:
                # The player's own start is no clock next to a fault.
                row["dt_ms"] = f"{round(d * 1000)} (near a fault)"
            elif r.start_by.startswith("event"):
                row["dt_ms"] = round(d * 1000)
                if abs(d) > TIME_SLACK_S:
                    row["note"] = (row["note"] + "; " if row["note"] else "") + "time off"
            else:
                row["dt_ms"] = f"{round(d * 1000)} (by name)"
                if abs(d) > 0.7:
                    row["note"] = (row["note"] + "; " if row["note"] else "") + "time off (by name)"
            if row["level_err_db"] != "" and abs(row["level_err_db"]) > 0.5:
                row["note"] = (row["note"] + "; " if row["note"] else "") + "level off"
        # Files with sound that no transmission explains.
        for r in self.recs:
            if r.matched:
                continue
            _, y = self.load(r)
            peak = 20 * math.log10(max(float(np.max(np.abs(y))) if len(y) else 0, 1) / 32768)
            text = f"{r.rel} ({r.n / r.rate:.2f} s, peak {peak:.1f} dBFS, start by {r.start_by})"
            near = []
            if r.start is not None and r.channel is not None:
                probe = Tx(-1, r.channel, "", 0, 0, 0)
                near = self.windows_for(probe, r.start - 2, r.start + r.n / r.rate + 2)
            if near:
                self.unmatched_explained.append(text + " near " + ", ".join(sorted(set(near))))
            else:
                self.unmatched.append(text)

    # ---- the report

    def memory(self):
        """Per incarnation, after the warm-up: start, end, max, growth."""
        s = self.s
        warm = min(120.0, 0.2 * s.duration)
        out = []
        segs = {}
        for t, inc, rss, files, socks, thr, *more in s.samples:
            anon, recs = more if more else (0, 0)
            segs.setdefault(inc, []).append((t, rss, files, socks, thr, anon, recs))
        for inc, pts in segs.items():
            t_start = pts[0][0]
            after = [p for p in pts if p[0] - t_start >= warm]
            out.append((inc, pts, after))
        return warm, out

    def report(self) -> int:
        s = self.s
        tsv = s.root / "account.tsv"
        keys = list(self.rows[0].keys()) if self.rows else []
        with open(tsv, "w", encoding="utf-8") as f:
            f.write("\t".join(keys) + "\n")
            for row in sorted(self.rows, key=lambda r: r["id"]):
                f.write("\t".join(" ".join(str(row[k]).split()) for k in keys) + "\n")
        with open(s.root / "windows.json", "w") as f:
            json.dump([dict(w, start=w["start"] - s.t0, end=w["end"] - s.t0) for w in s.windows], f, indent=1)

        fails = []
        counts: dict[str, int] = {}
        for row in self.rows:
            key = row["outcome"].split(" (")[0] if row["outcome"].startswith(("cut", "split")) else row["outcome"]
            expl = "explained" if row["explained"] else ("ok" if row["outcome"] in (
                "found", "found (rotated)", "deleted (short)") else "UNEXPLAINED")
            counts[(key, expl)] = counts.get((key, expl), 0) + 1
            if expl == "UNEXPLAINED":
                fails.append(f"tx {row['id']} {row['channel']} {row['kind']} {row['length']} s at "
                             f"{row['played']} s: {row['outcome']} {row['files']}; tap: {row['tap']}")
        time_off = [r for r in self.rows if "time off" in r["note"]]
        level_off = [r for r in self.rows if "level off" in r["note"]]
        timed = [r["dt_ms"] for r in self.rows if isinstance(r["dt_ms"], int)]
        levels = [r["level_err_db"] for r in self.rows if r["level_err_db"] != ""]

        print("\n## Soak account\n")
        print(f"Run folder `{s.root}`; per-transmission detail in `{tsv}`; journal `{s.root / 'journal.tsv'}`.\n")
        print(f"{len(s.txs)} transmissions on {len(s.chans) - 1} channels over {s.duration / 60:.1f} min "
              f"(seed {s.args.seed}), {len(self.recs)} recording files, program started {s.incarnation} times.\n")
        print("| outcome | status | transmissions |\n|---|---|---|")
        for (k, e), n in sorted(counts.items()):
            print(f"| {k} | {e} | {n} |")
        print()
        print("| fault window | count | total s |\n|---|---|---|")
        kinds = {}
        for w in s.windows:
            c, tot = kinds.get(w["kind"], (0, 0.0))
            kinds[w["kind"]] = (c + 1, tot + w["end"] - w["start"])
        for k, (c, tot) in sorted(kinds.items()):
            print(f"| {k} | {c} | {tot:.1f} |")
        print()
        print("| check | figure |\n|---|---|")
        if timed:
            within = sum(1 for t in timed if abs(t) <= TIME_WANTED_S * 1000)
            print(f"| start time: file start (started event) + place in the file, less the median offset | "
                  f"{len(timed)} timed away from faults, {min(timed)} .. {max(timed)} ms; {within} within "
                  f"+-{TIME_WANTED_S * 1000:.0f} ms, {len(time_off)} beyond +-{TIME_SLACK_S * 1000:.0f} ms |")
        for f, v in sorted(self.onsets.items()):
            print(f"| sound's place in its file ({f}; pre-record {PRE_REC_MS} ms + up to a block) | "
                  f"{min(v) * 1000:.0f} .. {max(v) * 1000:.0f} ms over {len(v)} files |")
        print("| median offset (found less played), by format and rate | " + ", ".join(
            f"{f} {rate}: {b * 1000:.0f} ms" for (f, rate), b in sorted(self.bias.items())) + " |")
        if levels:
            print(f"| level against the played one (MP3: less {self.chain_db['mp3']:+.2f} dB of LAME and mpg123 "
                  f"themselves) | {min(levels):+.2f} .. {max(levels):+.2f} dB, {len(level_off)} beyond +-0.5 dB |")
        print(f"| files matching no transmission | {len(self.unmatched)} unexplained, "
              f"{len(self.unmatched_explained)} next to a fault window |")
        cs = s.client_stats
        print(f"| remote clients | {cs['logins']} logins, {cs['commands']} commands, {cs['no_reply']} "
              f"unanswered while up, {cs.get('closed', 0)} closed by the program (restarts), {cs['refused']} refused, "
              f"{cs['watch_lines']} watch lines; "
              f"{cs['stranger_sockets']} stranger sockets |")
        warm, segs = self.memory()
        grow_fail = []
        print()
        print(f"| program run | minutes sampled | RSS start / end / max (KiB) | after {warm:.0f} s of warm-up: "
              f"RSS growth; growth of the lowest descriptor counts (files / sockets / pipes and events) | "
              f"files start / end / max | sockets max | pipes and events max | threads max |")
        print("|---|---|---|---|---|---|---|---|")
        for inc, pts, after in segs:
            rss = [p[1] for p in pts]
            files = [p[2] for p in pts]
            growth = "-"
            minutes = (pts[-1][0] - pts[0][0]) / 60
            if len(after) >= 6:
                span_min = (after[-1][0] - after[0][0]) / 60
                a0 = sorted(p[1] for p in after[:3])[1]
                a1 = sorted(p[1] for p in after[-3:])[1]
                third = max(2, len(after) // 3)
                # The lowest counts of the first and the last third: a leak
                # raises the floor, clients coming and going do not.
                lows = [min(p[i] for p in after[-third:]) - min(p[i] for p in after[:third]) for i in (2, 3, 5)]
                growth = (f"{a1 - a0:+d} KiB in {span_min:.1f} min ({(a1 - a0) / a0 * 100:+.1f}%); "
                          f"{lows[0]:+d} / {lows[1]:+d} / {lows[2]:+d}")
                if span_min >= 10 and (a1 - a0) > max(0.05 * a0, 4096):
                    grow_fail.append(f"run #{inc}: RSS {a0} -> {a1} KiB over {span_min:.1f} min")
                if span_min >= 3 and (lows[0] > 3 or lows[1] > 10 or lows[2] > 10):
                    grow_fail.append(f"run #{inc}: descriptor floor up by {lows} (files, sockets, pipes and "
                                     f"events) over {span_min:.1f} min")
            print(f"| #{inc} | {minutes:.1f} | {rss[0]} / {rss[-1]} / {max(rss)} | {growth} | "
                  f"{files[0]} / {files[-1]} / {max(files)} | {max(p[3] for p in pts)} | "
                  f"{max(p[5] for p in pts)} | {max(p[4] for p in pts)} |")
        print()

        crashes = list(s.crashes)
        for p in sorted(s.root.glob("kestrova-*.stderr")):
            text = p.read_text(errors="replace")
            for pat in ("AddressSanitizer", "LeakSanitizer", "UndefinedBehaviorSanitizer", "runtime error:",
                        "ThreadSanitizer", "Aborted", "terminate called", "Segmentation fault", "core dumped"):
                if pat in text:
                    crashes.append(f"{p.name}: '{pat}'")
        for p in s.work.glob("core*"):
            crashes.append(f"core file {p}")
        errors = [t for _, k, t in s.journal.events if k == "error"]
        findings = self.findings + [t for _, k, t in s.journal.events if k == "finding"]

        for title, items in (("Crashes not caused by the harness", crashes), ("Harness errors", errors),
                             ("Unexplained", fails), ("Growth", grow_fail), ("Findings", findings),
                             ("Files matching no transmission", self.unmatched),
                             ("Files matching no transmission, next to a fault", self.unmatched_explained),
                             (f"Start time off by more than {TIME_SLACK_S * 1000:.0f} ms", [f"tx {r['id']} {r['channel']} {r['fmt']} "
                                                                    f"{r['dt_ms']} ms" for r in time_off]),
                             ("Level off by more than 0.5 dB", [f"tx {r['id']} {r['channel']} {r['fmt']} "
                                                               f"{r['level_err_db']} dB" for r in level_off]),
                             ("Remote replies missing while the program was up", cs["no_reply_detail"])):
            if items:
                print(f"### {title} ({len(items)})\n")
                for it in items[:60]:
                    print(f"- {it}")
                if len(items) > 60:
                    print(f"- ... {len(items) - 60} more")
                print()
        bad = bool(fails or crashes or grow_fail or errors or self.unmatched)
        print("**FAILED**" if bad else "**PASSED**")
        return 1 if bad else 0


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--hours", type=float, default=1.0)
    ap.add_argument("--minutes", type=float, default=None)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--keep", action="store_true", help="keep the run folder when it passes")
    ap.add_argument("--analyse", type=Path, help="only the account of a kept run folder")
    args = ap.parse_args(argv)
    if args.analyse:
        soak = load_state(args, args.analyse.resolve())
        account = Account(soak)
        account.run()
        return account.report()
    if args.seed is None:
        args.seed = random.randrange(1, 1_000_000)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    missing = h.missing_tools(TOOLS)
    if missing or not h.alsa_pulse_plugin_present():
        print(f"SKIP: missing {missing or 'the ALSA pulse plugin'}")
        return 77
    try:
        import numpy  # noqa: F401
    except ImportError:
        print("SKIP: python3-numpy missing")
        return 77
    if os.geteuid() != 0:
        print("SKIP: mounting the small file system needs root")
        return 77
    args.kestrova = args.kestrova.resolve()

    root = Path(tempfile.mkdtemp(prefix="kestrova-soak."))
    soak = Soak(args, root)
    status = 1
    try:
        try:
            soak.run()
        except Exception as e:  # noqa: BLE001
            soak.journal.add("error", f"run: {type(e).__name__}: {e}")
            log(f"run failed: {type(e).__name__}: {e}")
            import traceback
            traceback.print_exc()
        with contextlib.suppress(Exception):
            save_state(soak)
        log("analysing the recordings")
        account = Account(soak)
        account.run()
        status = account.report()
        return status
    finally:
        if soak.tmpfs_mounted:
            # Its recordings stay in the folder, where the file system was.
            keep = root / "tmpfs-copy"
            with contextlib.suppress(Exception):
                subprocess.run(["cp", "-a", f"{soak.tmpfs}/.", str(keep)], timeout=600)
            subprocess.run(["umount", "-l", str(soak.tmpfs)], timeout=60)
            with contextlib.suppress(Exception):
                subprocess.run(["cp", "-a", f"{keep}/.", str(soak.tmpfs)], timeout=600)
                import shutil
                shutil.rmtree(keep)
        if status == 0 and not args.keep:
            import shutil
            shutil.rmtree(root, ignore_errors=True)
        else:
            print(f"run folder kept: {root}")


if __name__ == "__main__":
    sys.exit(main())
