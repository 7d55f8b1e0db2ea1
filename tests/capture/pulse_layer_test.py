"""PulseAudio sources captured by name, through the PulseAudio layer alone.

    /usr/bin/python3 pulse_layer_test.py --kestrova build/kestrova \
        --probe build/tests/pulse_layer_probe --part list|record|fail|fail-alsa|lose|new [--keep]

A private PulseAudio daemon with two null sinks, kbA and kbB, and (but for
fail-alsa) no ~/.asoundrc: their monitors are PulseAudio sources and nothing
else, so whatever reaches the program from them came through the PulseAudio
layer.

  list    `kestrova --list-devices` names kbA.monitor and kbB.monitor with
          their description, rate and "PulseAudio", exits 0 without a
          display, and writes nothing to stderr; --version gives the version.
          Without a server, and with one that takes the connection but never
          answers, it lists no source and is done within a couple of seconds.
  record  The real program records one channel from each monitor while
          different speech plays into each sink; every recording holds its
          own sink's speech and not the other's (normalised
          cross-correlation).
  fail    pulse_layer_probe streams from both monitors; unloading kbA's sink
          must fail kbA's stream within 2 s and leave kbB's running, and
          killing the daemon must then fail kbB's.
  fail-alsa  The same through the PortAudio layer, on ALSA PCMs of the pulse
          plugin (an ~/.asoundrc): killing the daemon must fail both streams.
          (Unloading a sink does not: the plugin moves its stream to another
          source.)
  lose    The real program records a channel from kbA.monitor; kbA's sink is
          unloaded while speech plays into it: the recording is finished
          (no .tmp left) and the loss is in the log once. The sink is loaded
          again: the program says the device is back, and the next
          transmission is recorded. Then the same with the whole daemon
          killed and started again.
  new     pulse_layer_probe, connected, sees a sink loaded after it
          connected: its monitor is listed (description, rate) and opens;
          unloaded, it leaves the catalogue while the others keep their
          numbers; loaded again, it is back under its old number.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import argparse
import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "e2e"))
import harness as h  # noqa: E402

RATE = 22050
SINKS = {"kbA": RATE, "kbB": RATE}
TOOLS = ["pulseaudio", "pactl", "paplay", "espeak-ng", "sox"]
START_BOUND_S = 3.0   # --list-devices without a usable server, all included
FAIL_BOUND_S = 2.0


def program_env(env: dict) -> dict:
    """The environment for the real program. Under the address checker its
    leak check is off: the sound libraries it loads leave allocations behind
    in plugins that are unloaded by the time of the check (the program's
    own objects are leak-checked by the unit tests and the probe)."""
    asan = env.get("ASAN_OPTIONS")
    return dict(env, ASAN_OPTIONS=f"{asan}:detect_leaks=0" if asan else "detect_leaks=0")


def list_devices(kestrova: Path, env: dict, *args):
    """(status, stdout, stderr, seconds) of `kestrova --list-devices` with no
    display and no Qt platform: it must not need either."""
    env = {k: v for k, v in program_env(env).items()
           if k not in ("DISPLAY", "QT_QPA_PLATFORM", "WAYLAND_DISPLAY")}
    start = time.monotonic()
    r = subprocess.run([str(kestrova), "--list-devices", *args], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=150, text=True)
    return r.returncode, r.stdout, r.stderr, time.monotonic() - start


def part_list(args, pulse, root, log):
    faults = []
    status, out, err, seconds = list_devices(args.kestrova, pulse.env)
    log(f"--list-devices with the daemon ({seconds:.2f} s, status {status}):\n{out}")
    if status != 0:
        faults.append(f"--list-devices ended with status {status}")
    if err:
        faults.append(f"--list-devices wrote to stderr: {err!r}")
    rows = {line.split("\t")[0]: line.split("\t") for line in out.splitlines()}
    for sink in SINKS:
        row = rows.get(f"{sink}.monitor")
        if row is None:
            faults.append(f"{sink}.monitor not listed")
        elif len(row) != 4 or row[2] != str(RATE) or row[3] != "PulseAudio" or not row[1].strip("-"):
            faults.append(f"{sink}.monitor listed as {row}")

    env = {k: v for k, v in program_env(pulse.env).items() if k not in ("DISPLAY", "QT_QPA_PLATFORM")}
    r = subprocess.run([str(args.kestrova), "--version"], env=env, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=30, text=True)
    if r.returncode != 0 or not re.fullmatch(r"Kestrova \d+\.\d+\.\d+\.\d+\n", r.stdout) or r.stderr:
        faults.append(f"--version: status {r.returncode}, {r.stdout!r}, {r.stderr!r}")

    # No server at all, then one that takes connections and never answers.
    silent_path = root / "silent.sock"
    with socket.socket(socket.AF_UNIX) as silent:
        silent.bind(str(silent_path))
        silent.listen(16)
        for what, address in (("no server", root / "missing.sock"), ("a silent server", silent_path)):
            status, out, _, seconds = list_devices(args.kestrova, dict(pulse.env, PULSE_SERVER=f"unix:{address}"))
            log(f"--list-devices with {what}: {seconds:.2f} s, status {status}")
            if status != 0 or ".monitor" in out:
                faults.append(f"with {what}: status {status}, listed {out!r}")
            if seconds > START_BOUND_S:
                faults.append(f"with {what}: took {seconds:.2f} s")
    return faults


def speech_track(text, pitch, path: Path):
    """The same speech on both sides of a stereo file at RATE; returns the
    mono samples as floats."""
    import numpy as np
    mono = h.speak(text, path.with_suffix(".mono.wav"), RATE, pitch=pitch)
    _, samples = h.read_wav(mono)
    side = samples[:, 0]
    h.write_wav(path, RATE, np.stack([side, side], axis=1))
    return side.astype(np.float64)


def part_record(args, pulse, root, log):
    import numpy as np
    faults = []
    speech = {
        "kbA": speech_track("Unit one to control, arriving at the north gate now, over.", 40,
                            root / "a.wav"),
        "kbB": speech_track("Control, this is boat four. Weather is turning, heading back in.", 75,
                            root / "b.wav"),
    }
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    common = dict(level=-30, timeOn=1, timeOff=8, removeSilence=0, preRecTime=400,
                  minDuration=10, recMode=0, addDate=1)
    # Different sides as well: each side comes from the stream of its own source.
    channels = [h.channel_settings("chA", "kbA.monitor", 0, path="RecA", **common),
                h.channel_settings("chB", "kbB.monitor", 1, path="RecB", **common)]
    h.write_settings(work / "settings.ini", devices=[("kbA.monitor", RATE, 0, 0), ("kbB.monitor", RATE, 0, 0)],
                     channels=channels, port=port, access_code=h.make_access_code())
    program = h.Kestrova(args.kestrova, work, program_env(pulse.env))
    try:
        program.start()
        program.wait_listening(port, 30)
        time.sleep(1.0)  # capture settles
        players = [pulse.play(sink, root / f"{sink[-1].lower()}.wav") for sink in SINKS]
        for p in players:
            p.wait(60)
            if p.returncode != 0:
                faults.append(f"paplay ended with {p.returncode}: {p.stderr.read().decode(errors='replace')}")
        time.sleep(3.5)  # past the release
    finally:
        status = program.stop(timeout=30)
    if status != 0:
        faults.append(f"kestrova ended with status {status}: {program.stderr_text()}")
    if program.stderr_text().strip():
        log(f"kestrova's stderr: {program.stderr_text()}")

    for channel, sink, other in (("A", "kbA", "kbB"), ("B", "kbB", "kbA")):
        files = sorted((work / f"Rec{channel}").rglob("*.wav"))
        if not files:
            faults.append(f"channel {channel}: no recording")
            continue
        rec = np.concatenate([h.read_wav(f)[1][:, 0] for f in files]).astype(np.float64)
        log(f"channel {channel}: {len(files)} file(s), {len(rec) / RATE:.2f} s")
        # The middle of each speech: the switch's attack may cut the start.
        scores = {}
        for name in (sink, other):
            src = speech[name]
            core = src[len(src) // 4: 3 * len(src) // 4]
            if len(rec) < len(core):
                scores[name] = 0.0
            else:
                scores[name] = h.ncc(rec, core)[1]
        log(f"channel {channel}: match with its own sink {scores[sink]:.3f}, with the other {scores[other]:.3f}")
        if scores[sink] < 0.8:
            faults.append(f"channel {channel}: its own sink's speech matches only {scores[sink]:.3f}")
        if scores[other] > 0.4:
            faults.append(f"channel {channel}: the other sink's speech matches {scores[other]:.3f}")
    return faults


def sink_module(pulse, sink) -> str:
    out = subprocess.run(["pactl", "list", "short", "modules"], env=pulse.env, stdout=subprocess.PIPE,
                         text=True, timeout=10, check=True).stdout
    for line in out.splitlines():
        if f"sink_name={sink}" in line:
            return line.split()[0]
    raise RuntimeError(f"no module for {sink}: {out}")


def part_fail(args, pulse, root, log):
    return stream_failures(args, pulse, log, "pulse", ["kbA.monitor", "kbB.monitor"])


def part_fail_alsa(args, pulse, root, log):
    return stream_failures(args, pulse, log, "portaudio", list(SINKS))


class Probe:
    """pulse_layer_probe running, talked with line by line."""

    def __init__(self, args, env, log, *probe_args):
        self.log = log
        self.lines: list[str] = []
        self.proc = h.spawn([args.probe, *probe_args], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def _read(self) -> bool:
        line = self.proc.stdout.readline()
        if not line:
            return False
        self.lines.append(line.decode(errors="replace").rstrip("\n"))
        self.log("probe: " + self.lines[-1])
        return True

    def until(self, word, timeout=20) -> bool:
        """Reads the probe's lines until one is `word`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if not self._read():
                return False
            if self.lines[-1] == word:
                return True
        return False

    def say(self, word):
        self.proc.stdin.write(word.encode() + b"\n")
        self.proc.stdin.flush()

    def finish(self) -> list[str]:
        """Waits for the probe's end; its failed checks and a bad status."""
        faults = []
        self.until("all checks passed")
        status = self.proc.wait(20)
        while self._read():
            pass
        if status != 0:
            faults.append(f"the probe ended with status {status}")
        return faults

    def checks_failed(self) -> list[str]:
        return [f"probe: {line[5:]}" for line in self.lines if line.startswith("FAIL ")]

    def kill(self):
        h.stop_process(self.proc, signal.SIGKILL, 5)


def stream_failures(args, pulse, log, layer, devices):
    faults = []
    # PortAudio loads ALSA's plugins, which the leak check cannot follow.
    env = pulse.env if layer == "pulse" else program_env(pulse.env)
    probe = Probe(args, env, log, layer, *devices)
    try:
        if not probe.until("flowing"):
            faults.append("the probe's streams did not get going")
            return faults
        if layer == "pulse":
            subprocess.run(["pactl", "unload-module", sink_module(pulse, "kbA")], env=pulse.env,
                           check=True, timeout=10)
            probe.say("unloaded")
            if not probe.until("next"):
                faults.append("the probe did not get past the unloaded sink")
                return faults
        pulse.proc.kill()
        pulse.proc.wait(10)
        probe.say("killed")
        faults += probe.finish()
    finally:
        probe.kill()
        faults += probe.checks_failed()
    return faults


def load_sink(pulse, sink):
    subprocess.run(["pactl", "load-module", "module-null-sink", f"sink_name={sink}", f"rate={RATE}",
                    "channels=2"], env=pulse.env, check=True, timeout=10, stdout=subprocess.DEVNULL)


def part_new(args, pulse, root, log):
    """A source loaded while the layer is connected is listed and opens;
    unloaded, it leaves the list, and loaded again it is back."""
    faults = []
    probe = Probe(args, pulse.env, log, "pulse-new", "kbA.monitor", "kbN.monitor")
    try:
        steps = [("listed", lambda: load_sink(pulse, "kbN"), "loaded"),
                 ("flowing", lambda: subprocess.run(
                     ["pactl", "unload-module", sink_module(pulse, "kbN")], env=pulse.env,
                     check=True, timeout=10), "unloaded"),
                 ("next", lambda: load_sink(pulse, "kbN"), "reloaded")]
        for wait_for, action, then in steps:
            if not probe.until(wait_for):
                faults.append(f"the probe did not say {wait_for!r}")
                return faults
            action()
            probe.say(then)
        faults += probe.finish()
    finally:
        probe.kill()
        faults += probe.checks_failed()
    return faults


def part_lose(args, pulse, root, log):
    faults = []
    speech_track("Unit one to control, arriving at the north gate now, over. Say again, over.", 40,
                 root / "a.wav")
    work = root / "work"
    work.mkdir()
    port = h.free_tcp_port()
    channel = h.channel_settings("chA", "kbA.monitor", 0, path="RecA", level=-30, timeOn=1, timeOff=8,
                                 removeSilence=0, preRecTime=0, minDuration=0, recMode=0, addDate=1)
    h.write_settings(work / "settings.ini", devices=[("kbA.monitor", RATE, 0, 0), ("kbB.monitor", RATE, 0, 0)],
                     channels=[channel], port=port, access_code=h.make_access_code())
    program = h.Kestrova(args.kestrova, work, program_env(pulse.env))

    def log_count(text):
        return program.stderr_text().count(text)

    def wait_for(what, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and not what():
            time.sleep(0.1)
        return what()

    def files(pattern):
        return sorted((work / "RecA").rglob(pattern)) if (work / "RecA").exists() else []

    try:
        program.start()
        program.wait_listening(port, 30)
        time.sleep(1.0)  # capture settles
        player = pulse.play("kbA", root / "a.wav")
        if not wait_for(lambda: files("*.tmp"), 10):
            faults.append("no recording started on kbA.monitor")
            return faults
        time.sleep(1.0)
        subprocess.run(["pactl", "unload-module", sink_module(pulse, "kbA")], env=pulse.env,
                       check=True, timeout=10)
        player.wait(30)  # ends with an error: its sink went away
        if not wait_for(lambda: log_count("Устройство «kbA.monitor» потеряно") and not files("*.tmp"), 5):
            faults.append(f"after the unload: log {program.stderr_text()!r}, files {files('*')}")
        first = files("*.wav")
        if len(first) != 1 or h.read_wav(first[0])[1].shape[0] < RATE:
            faults.append(f"the interrupted recording: {first}")
        time.sleep(3.0)  # a try or two while it is away
        load_sink(pulse, "kbA")
        loaded = time.monotonic()
        if not wait_for(lambda: log_count("Устройство «kbA.monitor» снова доступно"), 10):
            faults.append("the device was not restored within 10 s of the sink's return")
        log(f"restored {time.monotonic() - loaded:.1f} s after the sink's return")
        player = pulse.play("kbA", root / "a.wav")
        player.wait(60)
        time.sleep(3.5)  # past the release
        if len(files("*.wav")) != 2 or files("*.tmp"):
            faults.append(f"after the return: {files('*')}")
        for text in ("Устройство «kbA.monitor» потеряно", "Устройство «kbA.monitor» снова доступно"):
            if log_count(text) != 1:
                faults.append(f"{text!r} logged {log_count(text)} times")

        # The whole server goes and comes back: the program connects again.
        # (This loss is not counted: when the error box still shows the same
        # text from the first one, it does not log it again.)
        pulse.proc.kill()
        pulse.proc.wait(10)
        time.sleep(2.5)
        pulse.start()
        restarted = time.monotonic()
        if not wait_for(lambda: log_count("Устройство «kbA.monitor» снова доступно") == 2, 10):
            faults.append("the device was not restored within 10 s of the server's return")
        log(f"restored {time.monotonic() - restarted:.1f} s after the server's return")
        player = pulse.play("kbA", root / "a.wav")
        player.wait(60)
        time.sleep(3.5)
        if len(files("*.wav")) != 3 or files("*.tmp"):
            faults.append(f"after the server's return: {files('*')}")
    finally:
        status = program.stop(timeout=30)
        log(f"kestrova's stderr: {program.stderr_text()}")
    if status != 0:
        faults.append(f"kestrova ended with status {status}")
    return faults


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--probe", required=True, type=Path)
    ap.add_argument("--part", required=True, choices=["list", "record", "fail", "fail-alsa", "lose", "new"])
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args(argv)
    log = lambda *a: print(*a, flush=True)  # noqa: E731

    missing = h.missing_tools(TOOLS)
    if missing or (args.part == "fail-alsa" and not h.alsa_pulse_plugin_present()):
        log(f"SKIP: missing {missing or 'the ALSA pulse plugin'}")
        return 77
    if args.part in ("record", "lose"):  # the speech and its comparison
        try:
            import numpy  # noqa: F401
        except ImportError:
            log("SKIP: python3-numpy missing")
            return 77

    # Under the thread checker: races inside PulseAudio's own uninstrumented
    # client library are not ours to see.
    supp = Path(__file__).resolve().parent / "e2e" / "sanitizer.supp"
    os.environ["TSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("TSAN_OPTIONS"), f"suppressions={supp}"]))

    def session(args, root, faults):
        with h.PulseAudio(SINKS, root / "pulse", alsa_pcms=args.part == "fail-alsa") as pulse:
            part = {"list": part_list, "record": part_record, "fail": part_fail,
                    "fail-alsa": part_fail_alsa, "lose": part_lose, "new": part_new}[args.part]
            faults += part(args, pulse, root, log)

    return h.run_in_work_folder(args, "kestrova-pulse-layer-", session)


if __name__ == "__main__":
    sys.exit(main())
