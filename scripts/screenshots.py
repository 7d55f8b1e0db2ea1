"""Pictures of the real program for the README, taken from a virtual X screen.

    /usr/bin/python3 scripts/screenshots.py <kestrova executable> <output folder>

The program runs in a temporary working folder on a private PulseAudio daemon
(tests/e2e/harness.py), whose null sink "radio1" stands for a stereo
sound-card input: a loud warbling tone on its left side, a faint one on its
right.  Three channels: "Диспетчер" on the left side records, "Борт 12" on
the right side stays idle, "Резерв" names a device that is not there.
A call index with a morning of calls on those channels is there before the
start, for the recordings window.
Xvfb with openbox as the window manager shows the window with its frame.
A user's mouse and keys (xdotool) open every dialog in turn; each picture is
cut from the screen (ImageMagick's import -window root) around the active
window and its frame.  Dialogs are left with Cancel or Escape where that
changes nothing; the close question (Alt+F4 while a channel records) is
answered No.  Last, the web page the program serves on a loopback port,
in headless Chromium (tests/e2e/harness.py), logged in as an operator made
with --add-user, a call playing; the program ends with SIGTERM.

Exit status: 0 all pictures written, 1 something failed.
"""

from __future__ import annotations

import math
import re
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))
import harness as h  # noqa: E402

SINK = "radio1"
RATE = 11025
FRAME_GREY = (144, 144, 144)


class Screen:
    """xdotool, xwininfo, xprop and import on one X display."""

    def __init__(self, env: dict):
        self.env = env

    def run(self, *args, timeout=20) -> str:
        r = subprocess.run([str(a) for a in args], env=self.env, capture_output=True, text=True,
                           timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError(f"{args[0]} {args[1:]}: {r.stderr.strip()}")
        return r.stdout.strip()

    def xdo(self, *args) -> str:
        return self.run("xdotool", *args)

    def active(self) -> tuple[str, str]:
        """(window id, title) of the active window, or ("", "")."""
        try:
            wid = self.xdo("getactivewindow")
            return wid, self.xdo("getwindowname", wid)
        except RuntimeError:
            return "", ""

    def wait_active(self, title: str, timeout=15.0) -> str:
        def found():
            wid, name = self.active()
            return wid if name == title else None
        wid = h.wait_until(found, timeout, 0.1, f'the window "{title}"')
        time.sleep(0.6)  # mapped, painted, the frame drawn
        return wid

    def client_rect(self, wid: str) -> tuple[int, int, int, int]:
        # xwininfo, not xdotool: under a reparenting window manager xdotool
        # counts the frame's offset twice.
        info = self.run("xwininfo", "-id", wid)

        def field(name):
            return int(re.search(rf"{name}:\s*(-?\d+)", info).group(1))
        return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")

    def frame_rect(self, wid: str) -> tuple[int, int, int, int]:
        x, y, w, hgt = self.client_rect(wid)
        extents = self.run("xprop", "-id", wid, "_NET_FRAME_EXTENTS")
        m = re.search(r"=\s*(\d+),\s*(\d+),\s*(\d+),\s*(\d+)", extents)
        left, right, top, bottom = map(int, m.groups()) if m else (0, 0, 0, 0)
        return x - left, y - top, w + left + right, hgt + top + bottom

    def shoot(self, rect, file: Path):
        x, y, w, hgt = rect
        self.run("import", "-silent", "-window", "root", "-crop", f"{w}x{hgt}+{x}+{y}", "+repage",
                 str(file))
        print(f"wrote {file}")

    def pixels(self, rect):
        import numpy as np
        x, y, w, hgt = rect
        raw = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{w}x{hgt}+{x}+{y}",
                              "-depth", "8", "rgb:-"], env=self.env, capture_output=True,
                             timeout=20).stdout
        if len(raw) != w * hgt * 3:
            return None
        return np.frombuffer(raw, dtype=np.uint8).reshape(hgt, w, 3)

    def click(self, x, y, repeat=1):
        self.xdo("mousemove", "--sync", x, y)
        self.xdo("click", "--repeat", repeat, "--delay", 120, 1)

    def keys(self, *names):
        for name in names:
            self.xdo("key", name)
            time.sleep(0.15)


def write_sound(path: Path, seconds: int):
    """Left: a tone that warbles like a voice, loud enough to record;
    right: a faint hum below any sensible threshold."""
    import numpy as np
    t = np.arange(seconds * RATE) / RATE
    left = 11000 * (0.75 + 0.25 * np.sin(2 * math.pi * 3 * t)) * np.sin(2 * math.pi * 700 * t)
    right = 220 * np.sin(2 * math.pi * 400 * t)
    h.write_wav(path, RATE, np.stack([left, right], axis=1).astype("<i2"))


def write_program_settings(work: Path, web_port: int):
    records = work / "Records"
    channels = [
        h.channel_settings("Диспетчер", SINK, 0, level=-35, timeOn=1, timeOff=60, recMode=1,
                           path=records / "Диспетчер", info="145.500 МГц", prefix="rx_"),
        h.channel_settings("Борт 12", SINK, 1, level=-25, path=records / "Борт 12",
                           info="Канал 2", prefix="rx_"),
        h.channel_settings("Резерв", "USB Audio", 0, level=-20, path=records / "Резерв",
                           info="USB-приёмник", prefix="rx_"),
    ]
    # Captured at 22050 Hz, so that the device dialog shows its red warning.
    h.write_settings(work / "settings.ini", devices=[(SINK, 22050, 0, 0)], channels=channels,
                     port=h.free_tcp_port(), access_code=h.make_access_code(),
                     # At the screen's right edge: the lost device's hint,
                     # kept on the screen, then lies over the window. Wide
                     # enough for the whole status bar.
                     window=(60, 1024 - 782, 780, 182))
    with open(work / "settings.ini", "a", encoding="utf-8") as ini:
        ini.write(f"\n[web]\nenable=1\nport={web_port}\nbind=127.0.0.1\n")


WEB_USER = ("dispatcher", "смена-у-пульта")


def add_web_user(kestrova: Path, work: Path):
    name, password = WEB_USER
    subprocess.run([str(kestrova), "--workdir", str(work), "--add-user", name, "--role", "operator"],
                   input=password + "\n", text=True, check=True, capture_output=True, timeout=60)


def web_picture(root: Path, env: dict, web_port: int, out: Path):
    """The page logged in, the call of 08:40:06 on "Борт 12" chosen and playing."""
    with h.Chromium(root, env, sink="speakers", size=(1100, 900)) as b:
        b.driver.get(f"http://127.0.0.1:{web_port}/")
        b.wait(lambda: b.find("#login-view").is_displayed(), 15, "the login form")
        b.login(*WEB_USER)
        b.wait(lambda: len(b.rows()) >= 3 and len(b.finds("#channels .channel")) == 3, 15, "the calls and channels")
        chosen = next(r[0] for r in b.rows() if r[3].endswith("-084006.wav"))
        b.row(chosen).find_element("css selector", "td:nth-child(2)").click()
        b.row(chosen).find_element("css selector", "button[data-play]").click()
        b.wait(lambda: b.js("return document.getElementById('audio').currentTime") > 1.8, 15, "the call playing")
        b.js("document.getElementById('audio').pause()")
        time.sleep(0.5)
        b.driver.save_screenshot(str(out / "web-page.png"))
        print(f"wrote {out / 'web-page.png'}")


# The call index as the program's schema (version 1) has it; the program
# opens and reads it like its own.
CALLS_SCHEMA = """
CREATE TABLE schema_version (version INTEGER NOT NULL);
INSERT INTO schema_version (version) VALUES (1);
CREATE TABLE calls (
 id INTEGER PRIMARY KEY AUTOINCREMENT,
 station TEXT NOT NULL, channel TEXT NOT NULL, device TEXT NOT NULL, side INTEGER NOT NULL,
 start_utc INTEGER NOT NULL, start_offset INTEGER NOT NULL,
 end_utc INTEGER NOT NULL, end_offset INTEGER NOT NULL,
 seconds REAL NOT NULL, peak_db REAL NOT NULL,
 format TEXT NOT NULL, bit_rate INTEGER NOT NULL, sample_rate INTEGER NOT NULL,
 path TEXT NOT NULL, size INTEGER NOT NULL, sha256 TEXT NOT NULL,
 recording_id TEXT NOT NULL, part INTEGER NOT NULL,
 state TEXT NOT NULL, deleted_at INTEGER NOT NULL, protected INTEGER NOT NULL,
 info TEXT NOT NULL DEFAULT '', search_text TEXT NOT NULL,
 UNIQUE (station, path));
CREATE INDEX calls_channel_start ON calls (channel, start_utc);
CREATE INDEX calls_start ON calls (start_utc);
"""


def write_call_index(work: Path):
    """calls.db of a morning's traffic on the three channels, with files."""
    import hashlib
    import numpy as np
    day = time.localtime()
    base = time.mktime((day.tm_year, day.tm_mon, day.tm_mday, 8, 0, 0, 0, 0, -1))
    offset = -time.timezone // 60 if not time.localtime(base).tm_isdst else -time.altzone // 60
    station = socket.gethostname() or "localhost"
    stamp = time.strftime("%Y_%m_%d", time.localtime(base))
    # (minutes after 08:00, channel, seconds, peak dB, under legal hold)
    calls = [(3.2, "Диспетчер", 14, -3.1, False), (4.0, "Борт 12", 6, -8.4, False),
             (11.5, "Диспетчер", 31, -1.2, True), (12.3, "Борт 12", 9, -6.0, True),
             (12.9, "Диспетчер", 4, -4.7, True), (25.0, "Резерв", 18, -12.5, False),
             (31.7, "Диспетчер", 22, -2.2, False), (40.1, "Борт 12", 3, -9.3, False),
             (47.8, "Диспетчер", 12, -2.9, False), (52.4, "Диспетчер", 7, -3.6, False)]
    db = sqlite3.connect(work / "calls.db")
    db.executescript(CALLS_SCHEMA)
    for minutes, channel, seconds, peak, held in calls:
        start = int(base + minutes * 60)
        name = "rx_" + time.strftime("%Y%m%d-%H%M%S", time.localtime(start)) + ".wav"
        path = f"Records/{channel}/{stamp}/{name}"
        t = np.arange(int(seconds * RATE)) / RATE
        sound = 9000 * (0.7 + 0.3 * np.sin(2 * math.pi * 4 * t)) * np.sin(2 * math.pi * 600 * t)
        (work / path).parent.mkdir(parents=True, exist_ok=True)
        h.write_wav(work / path, RATE, sound.astype("<i2"))
        data = (work / path).read_bytes()
        db.execute("INSERT INTO calls (station, channel, device, side, start_utc, start_offset, end_utc,"
                   " end_offset, seconds, peak_db, format, bit_rate, sample_rate, path, size, sha256,"
                   " recording_id, part, state, deleted_at, protected, search_text)"
                   " VALUES (?, ?, ?, 0, ?, ?, ?, ?, ?, ?, 'wav', 0, ?, ?, ?, ?, ?, 1, 'kept', 0, ?, ?)",
                   (station, channel, SINK, start, offset, start + seconds, offset, seconds, peak, RATE,
                    path, len(data), hashlib.sha256(data).hexdigest(), f"{start}-{channel}", int(held),
                    channel.lower() + "\x01" + path.lower()))
    db.commit()
    db.close()


def panel_top(screen: Screen, main: str) -> tuple[int, int, int]:
    """(x, y, width) on the screen of the channel panel: where the rows'
    grey frame lines start."""
    rect = screen.client_rect(main)

    def rows():
        img = screen.pixels(rect)
        if img is None:
            return None
        import numpy as np
        grey = np.all(img == FRAME_GREY, axis=2).sum(axis=1)
        found = np.nonzero(grey > rect[2] * 0.8)[0]
        return int(found[0]) if len(found) >= 2 else None
    top = h.wait_until(rows, 20, 0.5, "the channel rows drawn")
    return rect[0], rect[1] + top, rect[2]


def take_pictures(screen: Screen, work: Path, out: Path):
    main = screen.wait_active("Kestrova - Многоканальная запись звука", 30)
    px, py, pwidth = panel_top(screen, main)
    # The first channel records once its file has been started.
    h.wait_until(lambda: any((work / "Records" / "Диспетчер").rglob("*.tmp")), 20, 0.2,
                 "the first channel recording")
    time.sleep(1.5)
    screen.xdo("mousemove", "--sync", px + 60, py + 300)  # out of the way
    screen.shoot(screen.frame_rect(main), out / "main-window.png")

    # The lost device's reason, shown when the pointer rests on ERR.
    screen.xdo("mousemove", "--sync", px + pwidth - 88, py + 2 * 32 + 16)
    time.sleep(2.0)
    screen.shoot(screen.frame_rect(main), out / "main-window-lost-device.png")

    # SET of the first row: the channel dialog, then its delete question,
    # answered No (Escape), which also closes the dialog and keeps the channel.
    screen.click(px + pwidth - 20, py + 16)
    dialog = screen.wait_active("Параметры канала записи")
    screen.shoot(screen.frame_rect(dialog), out / "channel-dialog.png")
    screen.keys("shift+Tab", "space")  # from the name back to "Удалить канал"
    question = screen.wait_active("Kestrova")
    screen.shoot(screen.frame_rect(question), out / "dialog-delete.png")
    screen.keys("Escape")
    screen.wait_active("Kestrova - Многоканальная запись звука")

    # The bar: "Настройка", "Записи" (an item of the bar itself), "Помощь".
    settings_menu = (px + 28, py - 10)
    calls_item = (px + 107, py - 10)
    help_menu_at = (px + 166, py - 10)

    def menu_item(position: int, title: str, help_menu=False) -> str:
        screen.click(*(help_menu_at if help_menu else settings_menu))
        time.sleep(0.4)
        screen.keys(*["Down"] * position, "Return")
        return screen.wait_active(title)

    devices = menu_item(1, "Настройка - Устройства ввода")
    screen.shoot(screen.frame_rect(devices), out / "dialog-devices.png")
    # The device in use, by a double-click on its row in the right-hand list.
    # That list keeps its distance from the right edge (the left one grew by
    # the description column): it starts 344 px left of it.
    dx, dy, dw, _ = screen.client_rect(devices)
    screen.click(dx + dw - 344 + 60, dy + 12 + 18 + 8, repeat=2)
    params = screen.wait_active("Параметры устройства ввода")
    screen.shoot(screen.frame_rect(params), out / "dialog-device-params.png")
    screen.keys("Return")   # into the devices dialog's copy only
    screen.wait_active("Настройка - Устройства ввода")
    screen.keys("Escape")   # which is dropped
    screen.wait_active("Kestrova - Многоканальная запись звука")

    remote = menu_item(3, "Параметры удалённого управления программой")
    screen.shoot(screen.frame_rect(remote), out / "dialog-remote.png")
    rx, ry, rw, rh = screen.client_rect(remote)
    # Escape does not close this one; Cancel sits right of the middle on the
    # bottom line.
    screen.click(rx + rw // 2 + 60, ry + rh - 14)
    screen.wait_active("Kestrova - Многоканальная запись звука")

    alarms = menu_item(4, "Сигнализация")
    screen.shoot(screen.frame_rect(alarms), out / "dialog-alarms.png")
    screen.keys("Escape")
    screen.wait_active("Kestrova - Многоканальная запись звука")

    storage = menu_item(5, "Хранение записей")
    screen.shoot(screen.frame_rect(storage), out / "dialog-storage.png")
    screen.keys("Escape")
    screen.wait_active("Kestrova - Многоканальная запись звука")

    about = menu_item(1, "О программе Kestrova", help_menu=True)
    screen.shoot(screen.frame_rect(about), out / "dialog-about.png")
    screen.keys("Return")
    screen.wait_active("Kestrova - Многоканальная запись звука")

    screen.click(*calls_item)
    calls = screen.wait_active("Записи")
    time.sleep(1.0)
    # The third call from the top chosen and played.
    cx, cy, cw, ch = screen.client_rect(calls)
    screen.click(cx + cw // 2, cy + 160)
    screen.keys("Down", "Down", "Return")
    time.sleep(2.5)
    screen.shoot(screen.frame_rect(calls), out / "recordings-window.png")
    screen.keys("alt+F4")
    screen.wait_active("Kestrova - Многоканальная запись звука")

    # The close box (Alt+F4) while the first channel records: the question,
    # answered No with Escape, and the program records on.
    screen.keys("alt+F4")
    question = screen.wait_active("Kestrova")
    screen.shoot(screen.frame_rect(question), out / "dialog-close.png")
    screen.keys("Escape")
    screen.wait_active("Kestrova - Многоканальная запись звука")


def main() -> int:
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 1
    kestrova = Path(sys.argv[1]).resolve()
    out = Path(sys.argv[2]).resolve()
    out.mkdir(parents=True, exist_ok=True)
    missing = h.missing_tools(["Xvfb", "openbox", "xdotool", "xprop", "xwininfo", "import", "pulseaudio",
                               "pactl", "paplay", "chromium", "chromedriver"])
    if missing:
        print(f"missing: {' '.join(missing)}", file=sys.stderr)
        return 1
    with tempfile.TemporaryDirectory(prefix="kestrova-shots-") as tmp:
        root = Path(tmp)
        work = root / "work"
        work.mkdir()
        web_port = h.free_tcp_port()
        write_program_settings(work, web_port)
        write_call_index(work)
        add_web_user(kestrova, work)
        sound = root / "radio1.wav"
        write_sound(sound, 120)
        with h.PulseAudio({SINK: RATE, "speakers": 44100}, root / "pulse") as pulse, h.Xvfb("1024x768x24") as xvfb:
            env = xvfb.env(pulse.env)
            wm = h.spawn(["openbox", "--sm-disable"], env=env)
            program = h.Kestrova(kestrova, work, pulse.env, display=xvfb.display)
            try:
                time.sleep(1.0)
                pulse.play(SINK, sound)
                program.start()
                take_pictures(Screen(env), work, out)
                web_picture(root, pulse.env, web_port, out)
            except Exception as error:  # noqa: BLE001 - reported, then the exit status
                print(f"FAILED: {error}", file=sys.stderr)
                print(program.stderr_text(), file=sys.stderr)
                return 1
            finally:
                program.stop()
                h.stop_process(wm)
    return 0


if __name__ == "__main__":
    sys.exit(main())
