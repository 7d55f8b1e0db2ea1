"""The web call browser in a real browser: headless Chromium through Selenium.

    /usr/bin/python3 web_session.py --kestrova build/kestrova [--keep] [--screenshot PNG]

kestrova --headless records two channels of one null sink of a private
PulseAudio daemon ("Tower" in WAV, "Борт <b>12" in MP3, both on the left
side) with its web server on a loopback port. Users are made beforehand
with `kestrova --add-user`, the password on standard input: a listener, an
operator and an admin. Chromium plays into a sink of its own on the same
daemon, never into the one that is recorded.

A first tone burst is recorded before the browser opens. In the browser: a
wrong password is refused; the operator logs in and sees both calls, the
channel name with its angle brackets as text; the channel, minimum-length
and from-time filters narrow the list; the Tower call plays at 2x until
the audio element reports `ended`, with the waveform drawn; a second
burst, played while the page is open, appears at the top by itself; the
Tower call is downloaded (the same bytes as on disk), and both Tower calls
are exported as a zip and played in order, the older first; the operator
protects a call (the lock shows), switches Tower's VOX off and on, and
logs out, after which the API answers 401. The listener sees no protect
buttons and VOX and REC only as marks, and POSTs to protect, unprotect and
VOX with the session's own CSRF token are refused (403) and change
nothing. The admin finds the operator's protect, VOX switches and play in
the audit trail, and the three users. Five wrong passwords in a row, and
the form says that logins are closed for a while, even to the right one.
After the stop, `kestrova --find` shows exactly the one call the operator
protected.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import json
import subprocess
import sys
import time
import zipfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
FIRST = [(1.0, 2.5)]    # recorded before the browser opens
SECOND = [(1.0, 3.0)]   # recorded while the page is open
TRACK_S = 6.0
TOOLS = ["pulseaudio", "pactl", "paplay", "chromium", "chromedriver", "setpriv"]
PASSWORDS = {"ear": ("listener", "слушать-эфир-1"), "desk": ("operator", "пульт-дежурного-2"),
             "boss": ("admin", "журнал-смены-3")}
MARKUP_CHANNEL = "Борт <b>12"


def add_user(exe, work: Path, name: str, role: str, password: str):
    r = subprocess.run([str(exe), "--workdir", str(work), "--add-user", name, "--role", role],
                       input=password + "\n", capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        raise RuntimeError(f"--add-user {name}: {r.returncode} {r.stderr.strip()}")


def record(pulse: h.PulseAudio, track: Path):
    player = pulse.play("radio1", track)
    player.wait(TRACK_S + 10)
    time.sleep(3.0)  # the hang time ends the call; the index takes it


def wave_pixels(browser: h.Chromium) -> int:
    """Pixels of the waveform canvas in the colours of the peaks."""
    return browser.js("""
        const c = document.getElementById('wave');
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let n = 0;
        for (let i = 0; i < d.length; i += 4)
          if (d[i + 3] > 0 && d[i + 2] > 120 && d[i] < 140) ++n;
        return n;""")


def session(args, root: Path, faults: list[str]):
    first, second = root / "first.wav", root / "second.wav"
    h.write_burst_track(first, RATE, TRACK_S, FIRST)
    h.write_burst_track(second, RATE, TRACK_S, SECOND, hz=700.0)
    work = root / "work"
    work.mkdir()
    port, web_port = h.free_tcp_port(), h.free_tcp_port()
    common = dict(level=-30, timeOn=1, timeOff=8, removeSilence=0, preRecTime=0, minDuration=10, path="Records")
    channels = [h.channel_settings("Tower", "radio1", 0, prefix="tw_", recMode=0, **common),
                h.channel_settings(MARKUP_CHANNEL, "radio1", 0, prefix="bo_", recMode=1, **common)]
    h.write_settings(work / "settings.ini", devices=[("radio1", RATE, 0, 0)], channels=channels,
                     port=port, access_code=h.make_access_code(), remote_enabled=False)
    with open(work / "settings.ini", "a", encoding="utf-8") as ini:
        ini.write(f"\n[web]\nenable=1\nport={web_port}\nbind=127.0.0.1\n")
    for name, (role, password) in PASSWORDS.items():
        add_user(args.kestrova, work, name, role, password)
    base = f"http://127.0.0.1:{web_port}/"

    with h.PulseAudio({"radio1": RATE, "speakers": 44100}, root / "pulse") as pulse:
        # Whatever way Chromium finds to the daemon, it must not play into
        # the sink that is recorded.
        subprocess.run(["pactl", "set-default-sink", "speakers"], env=pulse.env, check=True, timeout=10)
        program = h.Kestrova(args.kestrova, work, pulse.env, headless=True)
        with program:
            program.wait_listening(web_port, 30)
            time.sleep(1.0)  # capture settles
            record(pulse, first)
            with h.Chromium(root, pulse.env) as browser:
                browse(browser, base, pulse, second, work, faults, args)
                errors = browser.errors()
                if errors:
                    faults.append(f"errors in the browser's console: {errors}")
            status = program.stop()
            if status != 0:
                faults.append(f"exit status {status} after SIGTERM")

    found = subprocess.run([str(args.kestrova), "--workdir", str(work), "--find", "--format", "json"],
                           capture_output=True, text=True, timeout=60)
    if found.returncode != 0:
        faults.append(f"--find exited {found.returncode}: {found.stderr.strip()}")
        return
    protected = sorted(Path(c["path"]).name for c in json.loads(found.stdout) if c["protected"])
    log(f"protected after the session: {protected}")
    if len(protected) != 1 or not protected[0].startswith("tw_"):
        faults.append(f"protected in the index: {protected}, expected the one Tower call the operator chose")


def browse(b: h.Chromium, base: str, pulse: h.PulseAudio, second: Path, work: Path, faults: list[str], args):
    b.driver.get(base)
    b.wait(lambda: b.find("#login-view").is_displayed(), 10, "the login form")

    # ---- a wrong password, then the operator
    b.login("desk", "не тот пароль")
    b.wait(lambda: b.find("#login-error").text, 10, "the login error")
    if b.find("#login-error").text != "Неверное имя пользователя или пароль":
        faults.append(f"wrong password: {b.find('#login-error').text!r}")
    b.login("desk", PASSWORDS["desk"][1])
    b.wait(lambda: b.find("#calls-view").is_displayed(), 10, "the calls after login")
    b.wait(lambda: len(b.rows()) == 2, 10, "the two first calls")
    rows = b.rows()
    log(f"calls: {rows}")
    if b.status() != "Записей: 2":
        faults.append(f"status line {b.status()!r}")
    if sorted(r[2] for r in rows) != sorted(["Tower", MARKUP_CHANNEL]):
        faults.append(f"channels shown {[r[2] for r in rows]}")
    if b.js("return document.querySelectorAll('#calls-body b, #channels b, #filter-channels b').length"):
        faults.append("a channel name was put into the page as markup")
    b.wait(lambda: len(b.finds("#channels .channel")) == 2, 10, "the live channel panel")
    states = b.js("return Array.from(document.querySelectorAll('#channels .channel-state'), e => e.textContent)")
    if set(states) - {"Ожидание", "Запись"}:
        faults.append(f"channel states {states}")

    # ---- filters
    tower = next(r for r in rows if r[2] == "Tower")
    b.js("""const box = Array.from(document.querySelectorAll('#filter-channels input'))
              .find(e => e.value === 'Tower');
            box.click();""")
    b.wait(lambda: [r[0] for r in b.rows()] == [tower[0]], 10, "only Tower after the channel filter")
    b.set_input("#filter-min", "30")
    b.wait(lambda: b.status() == "Записей: 0", 10, "no call of 30 s or more")
    b.set_input("#filter-min", "0")
    b.wait(lambda: b.status() == "Записей: 1", 10, "the Tower call again")
    b.set_input("#filter-from", time.strftime("%Y-%m-%dT%H:%M", time.localtime(time.time() + 3600)))
    b.wait(lambda: b.status() == "Записей: 0", 10, "no call from an hour on")
    b.set_input("#filter-from", "")
    b.wait(lambda: b.status() == "Записей: 1", 10, "the Tower call once more")

    # ---- playing at double speed until the end
    b.js("""window.played = []; const a = document.getElementById('audio');
            a.addEventListener('ended', () => played.push([a.currentSrc, a.duration, a.playbackRate]));""")
    from selenium.webdriver.support.ui import Select
    Select(b.find("#speed")).select_by_value("2")
    b.row(tower[0]).find_element("css selector", "button[data-play]").click()
    b.wait(lambda: b.js("return played.length"), 30, "the audio element's ended")
    src, duration, rate = b.js("return played[0]")
    tower_path = work / tower[3]
    if not src.endswith(f"/api/calls/{tower[0]}/audio") or rate != 2:
        faults.append(f"played {src} at {rate}x")
    if abs(duration - h.wav_seconds(tower_path)) > 0.1:
        faults.append(f"the browser's length {duration:.2f} s, the file's {h.wav_seconds(tower_path):.2f} s")
    if not b.find("#now-playing").text.endswith(tower[3]):
        faults.append(f"now playing: {b.find('#now-playing').text!r}")
    b.wait(lambda: wave_pixels(b) > 200, 10, "the waveform drawn")
    Select(b.find("#speed")).select_by_value("1")

    # ---- a call that finishes while the page is open comes to the top
    b.js("document.querySelector('#filter-channels input[value=\"Tower\"]').click()")
    b.wait(lambda: len(b.rows()) == 2, 10, "both calls with no channel ticked")
    before = {r[0] for r in b.rows()}
    record(pulse, second)
    b.wait(lambda: len(b.rows()) == 4, 20, "the new calls shown without a reload")
    rows = b.rows()
    if {r[0] for r in rows[:2]} & before or {r[0] for r in rows[2:]} != before:
        faults.append(f"the new calls are not at the top: {rows}")
    new_tower = next(r for r in rows[:2] if r[2] == "Tower")

    # ---- download one call, export two
    b.row(tower[0]).find_element("css selector", "td:nth-child(2)").click()
    b.find("#download").click()
    wav = b.wait(lambda: [p for p in b.downloads.glob("*.wav")], 20, "the downloaded call")[0]
    h.wait_until(lambda: wav.read_bytes() == tower_path.read_bytes(), 10, 0.2, "the download's bytes")
    b.row(new_tower[0]).find_element("css selector", "input.choose").click()
    b.find("#export").click()
    archive = b.wait(lambda: [p for p in b.downloads.glob("*.zip")], 30, "the exported zip")[0]
    time.sleep(0.5)
    with zipfile.ZipFile(archive) as z:
        names = z.namelist()
        if z.testzip() is not None:
            faults.append(f"{archive.name}: a damaged member")
    log(f"export: {names}")
    for path in (tower[3], new_tower[3]):
        if not any(n.endswith(Path(path).name) for n in names):
            faults.append(f"{Path(path).name} not in the export {names}")

    # ---- the two chosen calls in order, the older first, each to its end
    Select(b.find("#speed")).select_by_value("2")
    b.js("played.length = 0")
    b.find("#play-in-order").click()
    b.wait(lambda: b.js("return played.length") == 2, 30, "both chosen calls played")
    order = [src.rsplit("/", 2)[-2] for src, _, _ in b.js("return played")]
    if order != [str(tower[0]), str(new_tower[0])]:
        faults.append(f"played in order: calls {order}, expected {[tower[0], new_tower[0]]}")
    Select(b.find("#speed")).select_by_value("1")

    # ---- the operator protects the first Tower call
    b.row(tower[0]).find_element("css selector", "td:nth-child(3)").click()
    if not (b.find("#protect").is_displayed() and b.find("#unprotect").is_displayed()):
        faults.append("an operator has no protect buttons")
    b.find("#protect").click()
    b.wait(lambda: next(r for r in b.rows() if r[0] == tower[0])[4], 10, "the lock on the protected call")
    if [r[0] for r in b.rows() if r[4]] != [tower[0]]:
        faults.append(f"locks shown: {b.rows()}")

    # ---- and switches Tower's VOX off and on again
    def vox_on():
        return "on" in b.find('#channels .channel[data-name="Tower"] .mark.vox').get_attribute("class")
    if not vox_on():
        faults.append("Tower's VOX is not shown on")
    for want in (False, True):
        b.find('#channels .channel[data-name="Tower"] .mark.vox').click()
        b.wait(lambda: vox_on() == want, 10, f"Tower's VOX {'on' if want else 'off'}")
    if args.screenshot:
        b.driver.save_screenshot(str(args.screenshot))
    b.find("#logout").click()
    b.wait(lambda: b.find("#login-view").is_displayed(), 10, "the login form after logout")
    status, _ = b.fetch("GET", "/api/calls", csrf=False)
    if status != 401:
        faults.append(f"after logout /api/calls answered {status}")

    # ---- the listener: no buttons, and the API refuses
    b.login("ear", PASSWORDS["ear"][1])
    b.wait(lambda: len(b.rows()) == 4, 10, "the calls for the listener")
    if b.find("#protect").is_displayed() or b.find("#unprotect").is_displayed():
        faults.append("a listener sees the protect buttons")
    if b.find("#nav-audit").is_displayed() or b.find("#nav-users").is_displayed():
        faults.append("a listener sees the audit trail's or the users' tab")
    b.wait(lambda: len(b.finds("#channels .mark")) == 4, 10, "the channel panel for the listener")
    if any(mark.is_enabled() for mark in b.finds("#channels .mark")):
        faults.append("a listener can press VOX or REC")
    status, _ = b.fetch("POST", "/api/channels/Tower/vox")
    if status != 403:
        faults.append(f"a listener's VOX switch answered {status}")
    other = new_tower[0]
    status, _ = b.fetch("POST", f"/api/calls/{other}/protect")
    if status != 403:
        faults.append(f"a listener's protect answered {status}")
    status, _ = b.fetch("POST", f"/api/calls/{tower[0]}/unprotect")
    if status != 403:
        faults.append(f"a listener's unprotect answered {status}")
    status, call = b.fetch("GET", f"/api/calls/{other}", csrf=False)
    if status != 200 or call.get("protected") is not False:
        faults.append(f"after the refused protect: {status} {call}")
    b.find("#logout").click()
    b.wait(lambda: b.find("#login-view").is_displayed(), 10, "the login form after the listener")

    # ---- the admin reads who protected and played what
    b.login("boss", PASSWORDS["boss"][1])
    b.wait(lambda: b.find("#nav-audit").is_displayed(), 10, "the audit tab for the admin")
    b.find("#nav-audit").click()
    b.wait(lambda: b.find("#audit-view").is_displayed(), 10, "the audit page")
    b.set_input("#audit-user", "desk")
    Select(b.find("#audit-action")).select_by_value("protect")

    def audit_rows():
        return b.js("""return Array.from(document.querySelectorAll('#audit-body tr'),
                                        tr => Array.from(tr.cells, c => c.textContent));""")
    b.wait(lambda: audit_rows() and all(r[1] == "desk" and r[3] == "защита" for r in audit_rows()), 10,
           "the operator's protect in the audit trail")
    Select(b.find("#audit-action")).select_by_value("vox")
    b.wait(lambda: len(audit_rows()) == 2 and all(r[3] == "VOX" and r[4] == "Tower" for r in audit_rows()), 10,
           "the operator's two VOX switches in the audit trail")
    Select(b.find("#audit-action")).select_by_value("play")
    b.wait(lambda: audit_rows() and all(r[3] == "прослушивание" for r in audit_rows()), 10,
           "the operator's play in the audit trail")
    b.find("#nav-users").click()
    users = {"ear": "слушатель", "desk": "оператор", "boss": "администратор"}
    b.wait(lambda: {r[0]: r[1] for r in b.js("""return Array.from(document.querySelectorAll('#users-body tr'),
                                             tr => Array.from(tr.cells, c => c.textContent));""")} == users,
           10, "the three users and their roles")
    b.find("#logout").click()
    b.wait(lambda: b.find("#login-view").is_displayed(), 10, "the login form at the end")

    # ---- last, as it locks this address out: five wrong passwords, then
    # even the right one meets the throttle's words
    said = []
    for password in ["не тот"] * 6 + [PASSWORDS["boss"][1]]:
        b.login("boss", password)
        said.append(b.wait(lambda: b.find("#login-error").text, 10, "the login's answer"))
    wrong, throttled = "Неверное имя пользователя или пароль", "Слишком много неудачных попыток входа; попробуйте позже"
    if said != [wrong] * 5 + [throttled] * 2:
        faults.append(f"the login form said {said}")


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        import selenium  # noqa: F401 (only whether it is there)
    except ImportError:
        log("SKIP: python3-selenium missing")
        return 77
    screenshot = None
    if "--screenshot" in argv:
        i = argv.index("--screenshot")
        screenshot = Path(argv[i + 1]).resolve()
        del argv[i:i + 2]

    def run(args, root, faults):
        args.screenshot = screenshot
        args.kestrova = args.kestrova.resolve()
        session(args, root, faults)
    return h.run_script(__doc__, "kestrova-web-", TOOLS, run, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
