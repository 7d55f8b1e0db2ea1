"""A scripted radio session recorded by the real program, checked file by file.

    /usr/bin/python3 radio_session.py --kestrova build/kestrova [--display xvfb|offscreen]
                                      [--keep]

Two null sinks of a private PulseAudio daemon stand for two stereo sound-card
inputs, radio1 at 11025 Hz and radio2 at 22050 Hz (with 6 dB of software
gain on its left side).  Four channels record their sides: two in WAV, two
in MP3, each with its own threshold, attack, release, pre-record, minimum
length and silence handling.  One stereo track per sink is made from
espeak-ng speech and played in real time with paplay, so every
transmission's place in the source is known to the sample.  The script has
a transmission at the very start, a pair closer than the hang time, blips
shorter than the minimum length, and a silent side.

While it plays, a remote client logs in, lists the channels, switches one
channel's VOX off and on (a transmission in between must be left out),
moves that channel's files to another folder and prefix, records another
channel by hand, and at the end starts a manual recording on the silent
side that only the stop ends.  A user, by mouse and keyboard on the real
window under Xvfb (xdotool), switches the silent channel's VOX off and drags
its threshold to the bottom and nudges it up with the arrow keys; the row's
deferred save must write both while the program runs.  Then the program
gets SIGTERM, which must finish the open file and save the settings.

The check finds every transmission in the recordings by normalised
cross-correlation with its source: in exactly one file of its own channel,
none left out, none where none belongs, at the level the input's gain
gives.  The file's start and end, measured against the source, must lie
within one analysis block of what the switch's rules give (pre-record,
attack, release, silence handling).  Names and folders (and each name's
clock against the moment its ".tmp" appeared), WAV headers, MP3 frames and
decoding, leftover ".tmp" files and the saved settings are checked too.
The log ends with a table per channel.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import argparse
import datetime as dt
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

BLOCK_MS = 250
TICK_MS = 90
MP3_DELAY = 1105      # LAME's encoder delay (576) and the decoder's (529), in samples
MP3_FRAME = 576       # samples per frame at 11025 and 22050 Hz

TOOLS = ["pulseaudio", "pactl", "paplay", "espeak-ng", "sox", "mpg123"]


# --------------------------------------------------------------- the script

@dataclass
class Channel:
    name: str
    sink: str
    side: int
    fmt: str                 # "wav" or "mp3"
    level: int
    time_on: int
    time_off: int
    pre_rec: int             # ms
    min_tenths: int
    remove_silence: bool
    path: str
    prefix: str = ""
    suffix: str = ""
    add_date: bool = True
    bitrate: int = 24

    def settings(self, device):
        return h.channel_settings(
            self.name, device, self.side, level=self.level, timeOn=self.time_on,
            timeOff=self.time_off, preRecTime=self.pre_rec, minDuration=self.min_tenths,
            removeSilence=int(self.remove_silence), path=self.path, prefix=self.prefix,
            suffix=self.suffix, addDate=int(self.add_date), recMode=int(self.fmt == "mp3"),
            mp3BitRate=self.bitrate, info=f"{self.fmt} side {self.side}")

    @property
    def quiet_written(self):
        """Quiet blocks that reach the file before the release."""
        return min(3, self.time_off + 1) if self.remove_silence else self.time_off + 1

    @property
    def release_s(self):
        return (self.time_off + 1) * BLOCK_MS / 1000


@dataclass
class Tx:
    name: str
    channel: str
    text: str | None          # None: a short chirp
    pitch: int = 50
    start: float = 0.0        # seconds into the session, set by the layout
    length: float = 0.0
    expect: str = "file"      # file, short (no file), vox-off (no file), manual
    group: str | None = None  # transmissions that share one file
    samples: object = None    # mono int16 source at the device rate

    @property
    def end(self):
        return self.start + self.length


SINKS = {"radio1": 11025, "radio2": 22050}
# Software gain (left, right) in dB per input; radio2's left side is played
# 6 dB quieter and must be recorded 6 dB louder.
GAINS = {"radio2": (6, 0)}


def make_channels():
    return [
        Channel("Radio 1 left", "radio1", 0, "wav", level=-35, time_on=1, time_off=8,
                pre_rec=500, min_tenths=20, remove_silence=True, path="Records/Радио один",
                prefix="r1l_", suffix="_a"),
        Channel("Radio 1 right", "radio1", 1, "mp3", level=-30, time_on=2, time_off=12,
                pre_rec=1000, min_tenths=50, remove_silence=False, path="recB", prefix="b_old_",
                add_date=False, bitrate=32),
        Channel("Radio 2 left", "radio2", 0, "mp3", level=-40, time_on=3, time_off=4,
                pre_rec=200, min_tenths=10, remove_silence=True, path="recC", bitrate=24),
        Channel("Radio 2 right", "radio2", 1, "wav", level=-45, time_on=2, time_off=20,
                pre_rec=2000, min_tenths=10, remove_silence=True, path="recD"),
    ]


NEW_B_PATH = "rec B2"
WINDOW_LEVEL = "-57"   # the silent channel's threshold after the user's drag and keys
NEW_B_PREFIX = "b_new_"


@dataclass
class Action:
    at: float
    what: str               # a label for the log
    kind: str               # "remote" or "window"
    args: tuple = ()
    done_walls: list = field(default_factory=list)  # wall clock of each reply
    last_only: bool = False  # only in the last playing of the session


@dataclass
class Session:
    channels: list
    txs: list
    actions: list
    length: float
    tracks: dict = field(default_factory=dict)   # sink -> stereo wav
    manual: dict = field(default_factory=dict)   # channel -> (rec on action, rec off action)
    problems: list = field(default_factory=list)  # seen while the session ran
    through_stop: Action | None = None   # manual recording that SIGTERM ends
    stop_wall: float = 0.0                # when SIGTERM was sent


def make_session(work: Path) -> Session:
    channels = make_channels()
    by = {c.name: c for c in channels}
    A, B, C = (c.name for c in channels[:3])
    # Sentences without commas: the switch should see one stretch of speech.
    txs = {
        "A1": Tx("A1", A, "Radio one left calling control at the very first second"),
        "A2": Tx("A2", A, "Control this is radio one left message number two", pitch=40),
        "A3": Tx("A3", A, "Radio one left here with the first half of a pair", pitch=60),
        "A4": Tx("A4", A, "and here comes the second half right after it", pitch=45),
        "A-blip": Tx("A-blip", A, None, expect="short"),
        "A5": Tx("A5", A, "Radio one left signing off now goodbye", pitch=55),
        "B1": Tx("B1", B, "Bravo on the right side of radio one reporting in clear", pitch=30),
        "B2": Tx("B2", B, "This bravo call goes out while the switch is off", pitch=35,
                 expect="vox-off"),
        "B3": Tx("B3", B, "Bravo again now filed under a brand new folder and prefix", pitch=25),
        "B-blip": Tx("B-blip", B, None, expect="short"),
        "B4": Tx("B4", B, "Bravo with the last long message of the session", pitch=32),
        "C1": Tx("C1", C, "Charlie on radio two checking the signal strength", pitch=70),
        "C2": Tx("C2", C, "Charlie calling with a longer report about the weather up north "
                          "and the roads down south", pitch=65),
        "C3": Tx("C3", C, "Charlie standing by on this frequency", pitch=75),
        "C4": Tx("C4", C, "Charlie speaking while the operator records by hand", pitch=68,
                 expect="manual"),
        "C5": Tx("C5", C, "Charlie back on the automatic switch", pitch=72),
    }
    txs["A3"].group = txs["A4"].group = "A3+A4"
    for tx in txs.values():
        ch = by[tx.channel]
        rate = SINKS[ch.sink]
        out = work / f"{tx.name}.wav"
        if tx.text:
            h.speak(tx.text, out, rate, pitch=tx.pitch, level_db=-4 - gain_db(ch))
        else:
            h.run_tool(["sox", "-n", "-r", rate, "-b", 16, "-c", 1, out, "synth", 0.3, "sine",
                        "500-2500", "fade", 0.01, 0.3, 0.01, "gain", "-n", -4 - gain_db(ch)])
        _, data = h.read_wav(out)
        tx.samples = data[:, 0].copy()
        tx.length = len(tx.samples) / rate

    def after(name, prev, gap):
        txs[name].start = round(txs[prev].end + gap, 3)

    # Capture runs in chunks that the sinks' playback starts in step with, so
    # the program's 250 ms block grid would always fall at the same place in
    # the script; a random lead-in moves it, so that runs see transmissions
    # start and end at other places in a block.
    lead = round(random.uniform(0, BLOCK_MS / 1000), 3)
    # Radio 1 left: starts at once (the pre-record reaches back before the
    # session), a pair closer than the hang time, a blip under the minimum.
    # "At once" is 0.3 s after the player starts: a sound that began within
    # 0.1 s of its player's start now and then came out about 0.2 dB low
    # (2 runs of the test command), as much as if its first tenth of a
    # second or more had been silent. The program had been capturing that
    # monitor for seconds by then; we put it down to the null sink taking
    # in the new player, which a receiver wired to a card never does.
    txs["A1"].start = round(0.3 + lead, 3)
    after("A2", "A1", 5.0)
    after("A3", "A2", 5.0)
    after("A4", "A3", 1.0)        # release is 2.25 s: one file
    after("A-blip", "A4", 5.0)
    after("A5", "A-blip", 5.0)
    # Radio 1 right: VOX off around B2, new folder and prefix before B3.
    txs["B1"].start = 3.0 + lead
    vox_off = txs["B1"].end + by[B].release_s + 1.5
    txs["B2"].start = round(vox_off + 2.0, 3)
    vox_on = txs["B2"].end + 1.5
    renamed = vox_on + 0.5
    txs["B3"].start = round(vox_on + 2.5, 3)
    after("B-blip", "B3", by[B].release_s + 3.0)
    after("B4", "B-blip", by[B].release_s + 3.0)
    # Radio 2 left: a manual recording around C4.
    txs["C1"].start = 1.5 + lead
    after("C2", "C1", 4.0)
    after("C3", "C2", 4.0)
    rec_on = txs["C3"].end + by[C].release_s + 1.5
    txs["C4"].start = round(rec_on + 2.5, 3)
    rec_off = txs["C4"].end + 2.5
    txs["C5"].start = round(rec_off + by[C].release_s + 3.0, 3)

    actions = [
        Action(0.5, "log in, list channels", "remote", ("login",)),
        Action(vox_off, f"{B}: set vox 0", "remote", ("select+", B, 'set vox "0"')),
        Action(vox_on, f"{B}: set vox 1", "remote", ("select+", B, 'set vox "1"')),
        Action(renamed, f"{B}: set path, set prefix", "remote",
               ("select+", B, f'set path "{NEW_B_PATH}"', f'set prefix "{NEW_B_PREFIX}"')),
        Action(rec_on, f"{C}: set rec 1", "remote", ("select+", C, 'set rec "1"')),
        Action(rec_off, f"{C}: set rec 0", "remote", ("select+", C, 'set rec "0"')),
        # Late, so that the silent side listens with its switch on for most
        # of the session.
        Action(30.0, "window: VOX of the silent channel off", "window", ("vox", 3)),
        Action(31.5, "window: threshold of the silent channel down, then up 3", "window",
               ("slider", 3)),
        # The row's deferred save (200 row refreshes after the slider, 50
        # ticks with four rows: 4.5 s) writes them while the program runs.
        Action(36.0, "settings.ini saved what the window changed?", "window", ("saved", 3)),
    ]
    actions.sort(key=lambda a: a.at)
    length = max(tx.end + by[tx.channel].release_s for tx in txs.values()) + 2.0
    session = Session(channels, list(txs.values()), actions, length)
    session.lead = lead
    session.manual[C] = (next(a for a in actions if a.what.endswith("set rec 1")),
                         next(a for a in actions if a.what.endswith("set rec 0")))
    # The silent side records by hand from shortly before the end until the
    # program is stopped: shutting down must finish that file.
    D = channels[3].name
    session.through_stop = Action(length - 3.0, f"{D}: set rec 1 (until the stop)", "remote",
                                  ("select+", D, 'set rec "1"'), last_only=True)
    session.actions.append(session.through_stop)
    check_layout(session)
    return session


def check_layout(session: Session):
    """The script itself must honour the rules it tests: the speech of one
    side never overlaps, and separate files are further apart than the
    release, the pair nearer."""
    by = {c.name: c for c in session.channels}
    for ch in session.channels:
        own = sorted((t for t in session.txs if t.channel == ch.name), key=lambda t: t.start)
        for a, b in zip(own, own[1:]):
            gap = b.start - a.end
            if a.expect == "vox-off":
                continue   # nothing records it, so nothing is released
            if a.group and a.group == b.group:
                assert gap < ch.release_s - 2 * BLOCK_MS / 1000, (a.name, b.name, gap)
            else:
                assert gap > by[ch.name].release_s + 1.0, (a.name, b.name, gap)


def build_tracks(session: Session, work: Path, repeat=1):
    import numpy as np
    for sink, rate in SINKS.items():
        n = int(round(session.length * rate))
        track = np.zeros((n * repeat, 2), dtype=np.int16)
        for tx in session.txs:
            ch = next(c for c in session.channels if c.name == tx.channel)
            if ch.sink != sink:
                continue
            for r in range(repeat):
                at = int(round(tx.start * rate)) + r * n
                track[at:at + len(tx.samples), ch.side] = tx.samples
        path = work / f"session-{sink}.wav"
        h.write_wav(path, rate, track)
        session.tracks[sink] = path


# --------------------------------------------------------------- the user

class WindowUser:
    """Mouse and keyboard on the real window under Xvfb, through xdotool
    (XTEST events, as a user's).  Rows are found in a picture of the window:
    the grey frame lines that the rows draw, 32 pixels apart."""

    FRAME = (144, 144, 144)

    def __init__(self, env: dict, workdir: Path):
        self.env = env
        self.workdir = workdir
        self.window = None
        self.panel = None   # (x, y, width) of the channel panel on the screen

    def xdo(self, *args, timeout=10):
        r = subprocess.run(["xdotool", *map(str, args)], env=self.env, capture_output=True,
                           text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"xdotool {args}: {r.stderr}")
        return r.stdout.strip()

    def find(self, timeout=20):
        def search():
            r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Kestrova"],
                               env=self.env, capture_output=True, text=True, timeout=5)
            return r.stdout.split()[0] if r.returncode == 0 and r.stdout.split() else None
        self.window = h.wait_until(search, timeout, 0.2, "the main window")
        geo = subprocess.run(["xdotool", "getwindowgeometry", self.window], env=self.env,
                             capture_output=True, text=True, timeout=5).stdout
        x, y = map(int, re.search(r"Position: (\d+),(\d+)", geo).groups())
        w, hgt = map(int, re.search(r"Geometry: (\d+)x(\d+)", geo).groups())
        self.panel = self.locate_panel(x, y, w, hgt)

    def locate_panel(self, x, y, w, hgt):
        import numpy as np
        def frame_rows():
            raw = subprocess.run(["import", "-silent", "-window", "root", "-crop",
                                  f"{w}x{hgt}+{x}+{y}", "-depth", "8", "rgb:-"],
                                 env=self.env, capture_output=True, timeout=20).stdout
            if len(raw) != w * hgt * 3:
                return None
            img = np.frombuffer(raw, dtype=np.uint8).reshape(hgt, w, 3)
            grey = np.all(img == self.FRAME, axis=2).sum(axis=1)
            rows = np.nonzero(grey > w * 0.8)[0]
            return list(rows) if len(rows) >= 2 else None
        rows = h.wait_until(frame_rows, 20, 0.5, "the channel rows drawn")
        return (x, y + int(rows[0]), w)

    def click(self, px, py):
        self.xdo("mousemove", "--sync", px, py)
        self.xdo("click", "1")

    def row_point(self, row, dx, dy):
        x, y, width = self.panel
        return (x + (dx if dx >= 0 else width + dx), y + row * 32 + dy)

    def vox(self, row):
        # VOX: W-71 .. W-37 from the panel's left, 4 .. 28 below the row's top.
        self.click(*self.row_point(row, -54, 16))

    def slider(self, row, level):
        """Press on the thumb, drag it past the left end (-60), release,
        then three presses of the right arrow key: -57."""
        x, y, width = self.panel
        track = width - 229
        thumb = 15
        tx = x + 100 + round((level + 60) / 60 * (track - thumb)) + thumb // 2
        ty = y + row * 32 + 15
        self.xdo("mousemove", "--sync", tx, ty)
        self.xdo("mousedown", "1")
        for step_x in (tx - 20, tx - 60, x + 60):
            self.xdo("mousemove", "--sync", step_x, ty)
            time.sleep(0.05)
        self.xdo("mouseup", "1")
        for _ in range(3):
            self.xdo("key", "Right")
            time.sleep(0.05)


# --------------------------------------------------------------- running it

class ProgramClock:
    """How far the program's handling of the sound runs behind the script's
    clock (t0 + seconds into the script): PulseAudio's and the capture's
    latency, a late start of the players, a main thread that the machine
    starves.  A remote command or a click takes effect at the block that
    the program is working on, so the actions are timed by this clock, not
    by the wall clock.  Each file that the switch starts tells it: its
    ".tmp" shows up when the program has handled the trigger block."""

    def __init__(self, session, work: Path, t0: float, repeat: int, initial=0.3):
        self.s = session
        self.t0 = t0
        self.lag = initial
        self.used = []          # lag at each action
        self.known = set()
        self.manual_until = {}  # channel -> wall clock before which its .tmp is a manual one
        self.triggers = {}      # folder -> (channel, [script time of each expected trigger])
        for ch in session.channels:
            times = []
            for r in range(repeat):
                for tx in session.txs:
                    # Blips start files too, which the minimum length
                    # then deletes.
                    if (tx.channel == ch.name and tx.expect in ("file", "short")
                            and (tx.group is None or tx is min(
                                (t for t in session.txs if t.group == tx.group),
                                key=lambda t: t.start))):
                        times.append(r * session.length + tx.start + ch.time_on * BLOCK_MS / 1000)
            folders = [ch.path] + ([NEW_B_PATH] if ch is session.channels[1] else [])
            for folder in folders:
                self.triggers[str(work / folder)] = (ch.name, sorted(times))

    def manual_started(self, channel: str):
        self.manual_until[channel] = time.time() + 3.0

    def update(self):
        for path, (before, after) in list(self.s.watcher.seen.items()):
            if path in self.known:
                continue
            self.known.add(path)
            root = next((r for r in self.triggers if path.startswith(r + os.sep)), None)
            if root is None:
                continue
            channel, times = self.triggers[root]
            seen = (before + after) / 2
            if not times or seen < self.manual_until.get(channel, 0):
                continue
            lags = [seen - (self.t0 + t) for t in times if seen - (self.t0 + t) > -0.5]
            if lags:
                self.lag = min(lags, key=lambda lag: abs(lag - self.lag))

    def wait_for(self, script_time: float, idle=None):
        """Sleeps until the program has come to `script_time`."""
        while True:
            self.update()
            if idle:
                idle()
            left = self.t0 + script_time + self.lag - time.time()
            if left <= 0:
                self.used.append(self.lag)
                return
            time.sleep(min(left, 0.05))


def run_session(session: Session, kestrova: Path, root: Path, display_mode: str, repeat=1,
                log=print, on_start=None, on_played=None):
    """Plays the session (repeat times, back to back) into a running program
    and stops it.  on_start(program, t0) runs as the sound starts,
    on_played(program) once it has been played and the last file released.
    Returns (work dir, t0 wall clock, exit status, remote transcript)."""
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    code = h.make_access_code()
    devices = [(sink, rate, *GAINS.get(sink, (0, 0))) for sink, rate in SINKS.items()]
    h.write_settings(work / "settings.ini", devices=devices,
                     channels=[c.settings(c.sink) for c in session.channels], port=port,
                     access_code=code, window=(0, 0, 590, 238))
    session.port, session.code = port, code
    names = [c.name for c in session.channels]

    with h.PulseAudio(SINKS, root / "pulse") as pulse, \
            (h.Xvfb() if display_mode == "xvfb" else _Null()) as xvfb:
        env = xvfb.env(pulse.env) if display_mode == "xvfb" else pulse.env
        user = WindowUser(env, work) if display_mode == "xvfb" else None
        program = h.Kestrova(kestrova, work, pulse.env,
                             display=xvfb.display if display_mode == "xvfb" else None)
        client = None
        watcher = session.watcher = h.FileWatcher(work, ".tmp")
        try:
            program.start()
            program.wait_listening(port, 30)
            if user:
                user.find()
                log(f"window found; channel panel at {user.panel[:2]}, {user.panel[2]} px wide")
            time.sleep(1.0)   # capture settles before the first sound
            t0 = time.time()
            watcher.start()
            players = [pulse.play(sink, session.tracks[sink]) for sink in SINKS]
            total = session.length * repeat
            if on_start:
                on_start(program, t0)
            clock = session.clock = ProgramClock(session, work, t0, repeat)
            probes = session.probes = []

            def poll():
                for probe in list(probes):
                    if probe():
                        probes.remove(probe)

            for r in range(repeat):
                for a in session.actions:
                    if a.kind == "window" and (user is None or r > 0):
                        continue
                    if a.last_only and r != repeat - 1:
                        continue
                    clock.wait_for(r * session.length + a.at, poll)
                    client = do_action(a, client, user, port, code, names, log, session,
                                       first=(r == 0), lag=clock.lag)
                    a.done_walls.append(time.time())
                    if 'set rec "1"' in a.args:
                        clock.manual_started(a.args[1])
            # Played, and every channel's last file released by the program.
            clock.wait_for(total + 1.0, poll)
            for probe in probes:
                probe(final=True)
            for p in players:
                p.wait(timeout=max(30, total - (time.time() - t0) + 30))
                if p.returncode != 0:
                    raise RuntimeError(f"paplay failed: {p.stderr.read().decode(errors='replace')}")
            session.play_overrun = time.time() - t0 - total
            if on_played:
                on_played(program)
            transcript = client.transcript if client else []
            if client:
                client.command("exit", timeout=0.5)
                client.close()
                client = None
            session.stop_wall = time.time()
            status = program.stop(timeout=30)
            return work, t0, status, transcript
        finally:
            if client:
                client.close()
            program.stop(timeout=10)
            watcher.stop()


class _Null:
    display = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        pass


def do_action(a: Action, client, user, port, code, names, log, session, first=True, lag=0.0):
    problems = session.problems
    if a.kind == "window":
        if a.args[0] == "vox":
            user.vox(a.args[1])
        elif a.args[0] == "saved":
            # The row's deferred save counts ticks; a starved program ticks
            # late, so watch until the program stops rather than at a time.
            name = make_channels()[a.args[1]].name
            slider = next(x for x in session.actions if x.args[:1] == ("slider",))
            def probe(final=False):
                saved = h.settings_channel(h.read_settings(user.workdir / "settings.ini"), name)
                got = (saved or {}).get("recvox"), (saved or {}).get("level")
                if got == ("0", WINDOW_LEVEL):
                    log(f"          the deferred save wrote the window's changes "
                        f"{time.time() - slider.done_walls[0]:.1f} s after the slider moved")
                    return True
                if final:
                    problems.append(f"{a.what}: recVox, level are {got} while the program "
                                    f"ran, expected ('0', '{WINDOW_LEVEL}')")
                return False
            if not probe():
                session.probes.append(probe)
        else:
            ch = a.args[1]
            user.slider(ch, make_channels()[ch].level)
        log(f"{a.at:7.2f} s +{lag:.2f}  {a.what}")
        return client
    if a.args[0] == "login":
        if client is None:
            client = h.RemoteClient(port)
            if not client.login(code):
                raise AssertionError("remote login refused")
        listed = client.listing("get chan list")
        if listed != names:
            problems.append(f"get chan list gave {listed}, expected {names}")
        if first:
            log(f"{a.at:7.2f} s +{lag:.2f}  remote: logged in, channels {listed}")
        return client
    _, channel, *lines = a.args
    if client is None:
        raise AssertionError("remote client not logged in")
    replies = [client.command(f'set chan "{channel}"')]
    replies += [client.command(line) for line in lines]
    if any(r != "OK" for r in replies):
        problems.append(f"{a.what}: replies {replies}, expected all OK")
    if first:
        log(f"{a.at:7.2f} s +{lag:.2f}  remote: {a.what} -> {replies}")
    return client


# --------------------------------------------------------------- checking

@dataclass
class Rec:
    path: Path
    channel: str
    rate: int
    samples: object = None
    offset: int = 0          # samples of decoder delay before the content
    content: int = 0         # content length in samples
    content_tol: int = 0     # uncertainty of the content's end, in samples
    trigger_wall: float = 0  # wall clock when the switch's last block was played
    hits: list = field(default_factory=list)


def ncc_best(y, x):
    """Best normalised cross-correlation of template x in y, with y padded by
    len(x) on both sides so partial overlaps show too; (lag, score)."""
    import numpy as np
    m = len(x)
    yp = np.concatenate([np.zeros(m), y, np.zeros(m)])
    n = len(yp) + m
    nfft = 1 << (n - 1).bit_length()
    c = np.fft.irfft(np.fft.rfft(yp, nfft) * np.conj(np.fft.rfft(x, nfft)), nfft)
    c = c[:len(yp) - m + 1]
    e = np.concatenate([[0.0], np.cumsum(yp * yp)])
    win = e[m:] - e[:-m]
    score = c / (np.sqrt(np.maximum(win, 1e-9)) * np.linalg.norm(x) + 1e-9)
    k = int(np.argmax(score))
    return k - m, float(score[k])


class Checker:
    def __init__(self, session: Session, work: Path, t0: float, repeat=1):
        self.s = session
        self.work = work
        self.t0 = t0
        self.repeat = repeat
        self.failures = list(session.problems)
        self.by = {c.name: c for c in session.channels}
        self.rows = {}
        self.jitter_ms = []
        self.latency_ms = []
        self.details = []
        self.stamps = []
        self.level_err = {}
        self.start_lag = []
        self.window_used = False

    def fail(self, msg):
        self.failures.append(msg)

    def run(self):
        import numpy as np
        leftovers = [p for p in self.work.rglob("*") if p.name.endswith(".tmp")]
        if leftovers:
            self.fail(f"temporary files left: {[str(p.relative_to(self.work)) for p in leftovers]}")
        recs = self.collect()
        # Every transmission against every file: it must be in exactly the
        # files that the script says (one, or none), and nowhere else.
        for rec in recs:
            y = rec.samples.astype(np.float64)
            for tx in self.s.txs:
                ch = self.by[tx.channel]
                if h_rate(ch) != rec.rate:
                    continue
                lag, score = ncc_best(y, tx.samples.astype(np.float64))
                if score >= 0.6:
                    rec.hits.append((tx, lag - rec.offset, score))
                    self.level_check(rec, y, tx, lag)
        for ch in self.s.channels:
            self.check_channel(ch, [r for r in recs if r.channel == ch.name])
        self.check_name_clocks()
        self.check_settings()

    def check_name_clocks(self):
        """A name carries the clock read as its file was started, so the
        ".tmp" came into being within the second that the name gives.  How
        long after the trigger block's last sound was played that was
        (capture latency, tick, any backlog) is measured, not judged."""
        for stamp, rec in self.stamps:
            seen = self.s.watcher.seen.get(str(rec.path) + ".tmp")
            if seen is None:
                self.fail(f"{rec.channel}: {rec.path.name} was never seen as .tmp")
                continue
            before, after = seen
            self.start_lag.append((before + after) / 2 - rec.trigger_wall)
            if not (after >= stamp and before < stamp + 1):
                self.fail(f"{rec.channel}: {rec.path.name}: its .tmp came into being "
                          f"{before - stamp:+.2f} .. {after - stamp:+.2f} s from the second "
                          f"in its name")

    def level_check(self, rec, y, tx, lag):
        """The recorded sound's level against the source's: the input's gain
        exactly for WAV (the samples are rounded once); for MP3 down to 1 dB
        less, since quantisation at these low bit rates drops about half a
        decibel of the speech's energy (so does libmp3lame on its own with
        the same settings)."""
        import numpy as np
        x = tx.samples.astype(np.float64)
        # Only the file's content: not the decoder's lead-in of an MP3.
        begin = max(lag, rec.offset)
        seg = y[begin:min(lag + len(x), rec.offset + rec.content)]
        if len(seg) < len(x) // 2:
            return
        src = x[begin - lag:begin - lag + len(seg)]
        diff = 20 * np.log10(np.sqrt(np.mean(seg ** 2)) / np.sqrt(np.mean(src ** 2)))
        ch = self.by[rec.channel]
        err = diff - gain_db(self.by[tx.channel])
        self.level_err.setdefault(ch.name, []).append(err)
        low, high = (-0.05, 0.05) if rec.path.suffix == ".wav" else (-1.0, 0.1)
        if tx.channel == ch.name and not low <= err <= high:
            self.fail(f"{ch.name}: {tx.name} in {rec.path.name} is {diff:+.2f} dB against its "
                      f"source, expected {gain_db(ch) + low:+.2f} .. {gain_db(ch) + high:+.2f} dB")

    def collect(self):
        roots = {c.name: [self.work / c.path] for c in self.s.channels}
        roots[self.s.channels[1].name].append(self.work / NEW_B_PATH)
        recs = []
        claimed = set()
        for ch in self.s.channels:
            for root in roots[ch.name]:
                for p in sorted(root.rglob("*")) if root.exists() else []:
                    if p.is_file():
                        claimed.add(p)
                        recs.append(self.load(p, ch))
        stray = [p for p in self.work.rglob("*") if p.is_file() and p not in claimed
                 and p.suffix in (".wav", ".mp3") ]
        if stray:
            self.fail(f"recordings outside the channels' folders: {stray}")
        return [r for r in recs if r is not None]

    def load(self, p: Path, ch: Channel):
        rate = h_rate(ch)
        rec = Rec(p, ch.name, rate)
        size = p.stat().st_size
        if p.suffix == ".wav":
            head = p.read_bytes()[:44]
            import struct
            (riff, riff_size, wave_, fmt, fmt_len, pcm, chans, srate, bps, align, bits, data,
             data_size) = struct.unpack("<4sI4s4sIHHIIHH4sI", head)
            want = (b"RIFF", size - 8, b"WAVE", b"fmt ", 16, 1, 1, rate, rate * 2, 2, 16, b"data",
                    size - 44)
            got = (riff, riff_size, wave_, fmt, fmt_len, pcm, chans, srate, bps, align, bits, data,
                   data_size)
            if got != want:
                self.fail(f"{p.name}: WAV header {got}, expected {want}")
            _, data_ = h.read_wav(p)
            rec.samples = data_[:, 0]
            rec.content = len(rec.samples)
        elif p.suffix == ".mp3":
            frames = h.mp3_frames(p)
            want_rate = 11025 if (rate == 11025 and ch.bitrate <= 64) else 22050
            bad = [f for f in frames if (f["rate"], f["bitrate"], f["mono"], f["crc"],
                                         f["copyright"], f["original"])
                   != (want_rate, ch.bitrate, True, False, True, True)]
            if not frames or bad:
                self.fail(f"{p.name}: {len(bad)} of {len(frames)} frames not "
                          f"{ch.bitrate} kbit/s mono {want_rate} Hz, no CRC, (c) and original")
            first = p.read_bytes()[:frames[0]["offset"] + 200] if frames else b""
            if b"Xing" in first or b"Info" in first:
                self.fail(f"{p.name}: has a VBR header")
            dec_rate, samples = h.decode_mp3(p, self.work.parent)
            if dec_rate != want_rate:
                self.fail(f"{p.name}: decodes at {dec_rate} Hz, expected {want_rate}")
            rec.samples = samples
            rec.offset = MP3_DELAY
            # The encoder pads the end to whole frames: the content ends
            # 1152 samples before the decoded end, less up to one frame.
            rec.content = len(samples) - MP3_DELAY - 47 - MP3_FRAME // 2
            rec.content_tol = MP3_FRAME // 2
        else:
            self.fail(f"{p.name}: not a recording of this program")
            return None
        return rec

    def expected_files(self, ch: Channel):
        """Groups of transmissions that each make one file, in order."""
        groups, seen = [], set()
        for tx in sorted((t for t in self.s.txs if t.channel == ch.name), key=lambda t: t.start):
            if tx.expect in ("short", "vox-off"):
                continue
            key = tx.group or tx.name
            if key not in seen:
                seen.add(key)
                groups.append([t for t in self.s.txs if (t.group or t.name) == key])
        return groups

    def check_stopped_recording(self, ch: Channel, recs: list):
        """The silent side's manual recording, finished by the shutdown: one
        file of silence from the 'set rec' up to the stop, with its
        pre-record; each end lands on the next block after its moment,
        a tick late at most."""
        on = self.s.through_stop
        if len(recs) != 1:
            self.fail(f"{ch.name}: {len(recs)} files, expected the one recorded until the stop")
            self.rows[ch.name] = dict(expected=0, found=0, files=len(recs), start=None, end=None)
            return
        rec = recs[0]
        loud = int(abs(rec.samples.astype(int)).max()) if len(rec.samples) else 0
        if loud > 1:
            self.fail(f"{ch.name}: {rec.path.name} is not silent (peak {loud})")
        dur = rec.content * 1000 / rec.rate
        want = (self.s.stop_wall - on.done_walls[-1]) * 1000 + ch.pre_rec
        err = dur - want
        allow = BLOCK_MS + 2 * TICK_MS
        self.details.append(f"{rec.path.relative_to(self.work)}: manual until the stop, silent, "
                            f"length {err:+.0f} ms")
        if abs(err) > allow:
            self.fail(f"{ch.name}: {rec.path.name} holds {dur:.0f} ms, expected {want:.0f} "
                      f"+- {allow}")
        stamp = self.check_name(ch, rec, None)
        if stamp is not None:
            rec.trigger_wall = on.done_walls[-1]
            self.stamps.append((stamp, rec))
        self.rows[ch.name] = dict(expected=0, found=0, files=1, start=None, end=err)

    def check_channel(self, ch: Channel, recs: list):
        if ch is self.s.channels[3] and self.s.through_stop in self.s.actions:
            return self.check_stopped_recording(ch, recs)
        groups = self.expected_files(ch)
        expected_tx = sum(len(g) for g in groups) * self.repeat
        start_err, end_err = [], []
        per_tx = {}
        for rec in recs:
            for tx, lag, score in rec.hits:
                if tx.channel != ch.name:
                    self.fail(f"{tx.name} of {tx.channel} found in {ch.name}'s file {rec.path.name}")
                else:
                    per_tx.setdefault(tx.name, []).append((rec, lag, score))
        found = 0
        for tx in (t for t in self.s.txs if t.channel == ch.name):
            hits = per_tx.get(tx.name, [])
            want = 0 if tx.expect in ("short", "vox-off") else self.repeat
            if len(hits) != want:
                where = [f"{r.path.name}@{lag / r.rate:.2f}s ({s:.2f})" for r, lag, s in hits]
                self.fail(f"{ch.name}: {tx.name} ({tx.expect}) in {len(hits)} files, "
                          f"expected {want}: {where}")
            if want:
                found += min(len(hits), want)
        if len(recs) != len(groups) * self.repeat:
            self.fail(f"{ch.name}: {len(recs)} files, expected {len(groups) * self.repeat}: "
                      f"{[r.path.name for r in recs]}")
        for rec in recs:
            own = sorted(((tx, lag) for tx, lag, _ in rec.hits if tx.channel == ch.name),
                         key=lambda x: x[1])
            if not own:
                self.fail(f"{ch.name}: {rec.path.name} holds no transmission")
                continue
            first, last = own[0][0], own[-1][0]
            stamp = self.check_name(ch, rec, first)
            # Which playing of the session this file is from, by its name's
            # clock (the sessions are far longer than any clock error).
            rep = 0
            if stamp is not None and self.repeat > 1:
                rep = max(0, min(self.repeat - 1, round(
                    (stamp - self.t0 - first.start) / self.s.length)))
            base = rep * self.s.length * 1000
            rate = rec.rate
            # Source time (ms) of the file's first sample, from each
            # transmission in it; they differ only if capture slipped.
            starts = [base + tx.start * 1000 - lag * 1000 / rate for tx, lag in own]
            self.jitter_ms.append(max(starts) - min(starts))
            file_start = starts[0]
            if first.expect == "manual":
                on, off = self.s.manual[ch.name]
                on_ms = (on.done_walls[rep] - self.t0) * 1000
                off_ms = (off.done_walls[rep] - self.t0) * 1000
                dur = rec.content * 1000 / rate
                want_dur = off_ms - on_ms + ch.pre_rec + ch.quiet_written * BLOCK_MS
                # Each end lands on the next block boundary after its
                # command, a tick late at most.
                allow = BLOCK_MS + 2 * TICK_MS + rec.content_tol * 1000 / rate
                err = dur - want_dur
                end_err.append(err)
                self.details.append(f"{rec.path.relative_to(self.work)}: manual, "
                                    f"{'+'.join(got_names_of(own))}, length {err:+.0f} ms")
                if abs(err) > allow:
                    self.fail(f"{ch.name}: manual file {rec.path.name} holds {dur:.0f} ms, "
                              f"expected {want_dur:.0f} +- {allow:.0f}")
                self.latency_ms.append(on_ms - file_start - ch.pre_rec)
                trigger_wall = on.done_walls[rep]
            else:
                ref_start = base + first.start * 1000 - ch.pre_rec + (ch.time_on - 1) * BLOCK_MS
                ref_end = base + last.end * 1000 + ch.quiet_written * BLOCK_MS
                s_err = file_start - ref_start
                e_err = file_start + rec.content * 1000 / rate - ref_end
                tol_end = BLOCK_MS + rec.content_tol * 1000 / rate
                start_err.append(s_err)
                end_err.append(e_err)
                self.details.append(f"{rec.path.relative_to(self.work)}: {'+'.join(got_names_of(own))}"
                                    f", start {s_err:+.0f} ms, end {e_err:+.0f} ms")
                if not -BLOCK_MS <= s_err <= BLOCK_MS:
                    self.fail(f"{ch.name}: {rec.path.name} starts {s_err:+.0f} ms from "
                              f"{first.name}'s start less pre-record plus attack")
                if abs(e_err) > tol_end:
                    self.fail(f"{ch.name}: {rec.path.name} ends {e_err:+.0f} ms from "
                              f"{last.name}'s end plus the quiet blocks written")
                want_names = [t.name for t in self.expected_group(first)]
                got_names = [t.name for t, _ in own]
                if got_names != want_names:
                    self.fail(f"{ch.name}: {rec.path.name} holds {got_names}, expected {want_names}")
                # The switch fires once the block after the pre-record is in.
                trigger_wall = self.t0 + (file_start + ch.pre_rec + BLOCK_MS) / 1000
            if stamp is not None:
                rec.trigger_wall = trigger_wall
                self.stamps.append((stamp, rec))
        self.rows[ch.name] = dict(expected=expected_tx, found=found, files=len(recs),
                                  start=max(start_err, key=abs, default=None),
                                  end=max(end_err, key=abs, default=None))

    def expected_group(self, tx):
        return sorted((t for t in self.s.txs if (t.group or t.name) == (tx.group or tx.name)),
                      key=lambda t: t.start)

    def check_name(self, ch, rec, first):
        """Folder and name; returns the name's clock as a timestamp."""
        renamed = ch is self.s.channels[1] and rec.path.is_relative_to(self.work / NEW_B_PATH)
        path = NEW_B_PATH if renamed else ch.path
        prefix = NEW_B_PREFIX if renamed else ch.prefix
        add_date = True if renamed else ch.add_date
        rel = rec.path.relative_to(self.work / path)
        m = re.fullmatch(re.escape(prefix) + (r"(\d{8})-" if add_date else "") + r"(\d{6})" +
                         re.escape(ch.suffix) + r"\." + ch.fmt, rel.name)
        if len(rel.parts) != 2 or not m:
            self.fail(f"{ch.name}: {rec.path.relative_to(self.work)} is not "
                      f"{path}/yyyy_MM_dd/{prefix}{'yyyyMMdd-' if add_date else ''}hhmmss"
                      f"{ch.suffix}.{ch.fmt}")
            return None
        day = dt.datetime.strptime(rel.parts[0], "%Y_%m_%d").date()
        if add_date and m.group(1) != day.strftime("%Y%m%d"):
            self.fail(f"{rec.path.name}: date part and folder differ")
        clock = dt.datetime.strptime(m.group(m.lastindex), "%H%M%S").time()
        stamp = dt.datetime.combine(day, clock).timestamp()
        # Files before the remote change keep the old folder and prefix.
        if ch is self.s.channels[1]:
            changed_at = self.renamed_at()
            if renamed != (stamp > changed_at):
                self.fail(f"{ch.name}: {rec.path.relative_to(self.work)} started "
                          f"{'after' if stamp > changed_at else 'before'} the remote change")
        return stamp

    def renamed_at(self):
        a = next(a for a in self.s.actions if "set path" in a.what)
        return a.done_walls[0]

    def check_settings(self):
        st = h.read_settings(self.work / "settings.ini")
        if st.get("remotectl", {}).get("accesscode") != self.s.code:
            self.fail("settings.ini lost the access code")
        for ch in self.s.channels:
            sect = h.settings_channel(st, ch.name)
            if sect is None:
                self.fail(f"settings.ini has no channel {ch.name}")
                continue
            want = {k.lower(): str(v) for k, v in ch.settings(ch.sink).items() if k != "info"}
            if ch is self.s.channels[1]:
                # What the remote client changed; "set vox" leaves recVox alone.
                want.update(path=NEW_B_PATH, prefix=NEW_B_PREFIX, adddate="1")
            if ch is self.s.channels[3] and self.window_used:
                want.update(recvox="0", level=WINDOW_LEVEL)
            diff = {k: (sect.get(k), v) for k, v in want.items() if sect.get(k) != v}
            if diff:
                self.fail(f"settings.ini, {ch.name}: (saved, expected) {diff}")

    def table(self):
        lines = ["",
                 f"{'channel':<16}{'format':>7}{'tx expected':>13}{'tx found':>10}{'files':>7}"
                 f"{'start err ms':>14}{'end err ms':>12}"]
        for ch in self.s.channels:
            r = self.rows.get(ch.name, {})
            fmt = lambda v: "-" if v is None else f"{v:+.0f}"
            lines.append(f"{ch.name:<16}{ch.fmt:>7}{r.get('expected', 0):>13}"
                         f"{r.get('found', 0):>10}{r.get('files', 0):>7}"
                         f"{fmt(r.get('start')):>14}{fmt(r.get('end')):>12}")
        return "\n".join(lines)


def got_names_of(own):
    return [t.name for t, _ in own]


def gain_db(ch: Channel):
    return GAINS.get(ch.sink, (0, 0))[ch.side]


def h_rate(ch: Channel):
    return SINKS[ch.sink]


# --------------------------------------------------------------- main

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--display", choices=["xvfb", "offscreen"], default="xvfb")
    ap.add_argument("--keep", action="store_true", help="keep the working folder")
    args = ap.parse_args(argv)
    # A polite stop (CTest, a terminal) still takes every child down and
    # tidies up through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    tools = TOOLS + (["Xvfb", "xdotool", "import"] if args.display == "xvfb" else [])
    missing = h.missing_tools(tools)
    if missing or not h.alsa_pulse_plugin_present():
        print(f"SKIP: missing {missing or 'the ALSA pulse plugin'} (scripts/setup.sh installs them)")
        return 77
    try:
        import numpy  # noqa: F401  (the checks need it)
    except ImportError:
        print("SKIP: python3-numpy missing (scripts/setup.sh installs it)")
        return 77

    root = Path(tempfile.mkdtemp(prefix="kestrova-e2e."))
    ok = False
    try:
        t = time.monotonic()
        session = make_session(root)
        build_tracks(session, root)
        print(f"script: {len(session.txs)} transmissions, {session.length:.1f} s, "
              f"{session.lead * 1000:.0f} ms lead-in, made in {time.monotonic() - t:.1f} s")
        for tx in sorted(session.txs, key=lambda t: (t.channel, t.start)):
            print(f"  {tx.channel:<14} {tx.name:<7} {tx.start:6.2f} .. {tx.end:6.2f} s  {tx.expect}")
        work, t0, status, transcript = run_session(session, args.kestrova, root, args.display)
        print(f"playback overran its length by {session.play_overrun * 1000:.0f} ms")
        print("remote transcript: " + " | ".join(transcript))
        checker = Checker(session, work, t0)
        checker.window_used = args.display == "xvfb"
        if status != 0:
            checker.fail(f"kestrova exit status {status} after SIGTERM")
        checker.run()
        for lat in checker.latency_ms:
            print(f"manual recording: its sound starts {lat:.0f} ms before the 'set rec' reply "
                  f"(capture latency plus the block in hand)")
        if checker.jitter_ms:
            print(f"capture jitter: the transmissions of one file agree on its start within "
                  f"{max(checker.jitter_ms):.1f} ms")
        for name, errs in checker.level_err.items():
            print(f"level against the source less the input's gain, {name}: "
                  f"{min(errs):+.2f} .. {max(errs):+.2f} dB")
        used = session.clock.used
        print(f"actions were timed by the program's handling of the sound, "
              f"{min(used):.2f} .. {max(used):.2f} s behind the script's clock")
        if checker.start_lag:
            print(f"files started {min(checker.start_lag) * 1000:.0f} .. "
                  f"{max(checker.start_lag) * 1000:.0f} ms after their trigger block's last "
                  f"sound was played (capture latency, tick, backlog)")
        if not args.display == "xvfb":
            print("window actions skipped (off screen): settings.ini is checked for the remote "
                  "changes only")
        for d in checker.details:
            print("  " + d)
        for f in checker.failures:
            print("FAIL: " + f)
        print(checker.table())
        ok = not checker.failures
        print(f"\n{'PASSED' if ok else 'FAILED'}: {len(checker.failures)} problems")
        return 0 if ok else 1
    finally:
        if args.keep or not ok:
            print(f"working folder kept: {root}")
        if not args.keep and ok:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
