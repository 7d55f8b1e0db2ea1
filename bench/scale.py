"""The program at full size: 64 channels on 32 sources, against 32 `parecord`
and 32 `arecord` on the same sources, with the tick timed throughout.

    /usr/bin/python3 bench/scale.py --kestrova build/kestrova [--sources 32] [--seconds 60]
        [--rate 22050] [--phases idle,pulse,parecord,alsa,arecord,mp3,remote,window-idle,window-pulse]
    /usr/bin/python3 bench/scale.py --trace FILE     (the tick figures of a --tick-trace file)

A private PulseAudio daemon gets one null sink per source; the program's
channels are both sides of each sink's monitor. Each phase runs its own
program (or tools) for --seconds after a settling time:

  idle           --headless, no devices: the fixed cost (event loop, tick)
  pulse          --headless, the monitors by PulseAudio name, all silent
  parecord       one `parecord --latency-msec=100` per source, to /dev/null
  alsa           --headless, the same sources as ALSA PCMs of the pulse
                 plugin (an ~/.asoundrc in a home of the phase's own)
  arecord        one `arecord` per PCM, to /dev/null
  mp3            as pulse, with tones played into the first 8 sinks on both
                 sides: 16 channels record MP3 at once
  remote         as pulse, with 200 remote clients logged in (50 watching,
                 150 asking "get status" once a second), from a load
                 generator in a process of its own whose CPU is printed too
  window-idle    as idle and pulse, with the window shown on an Xvfb display
  window-pulse

CPU is the run time of all threads (schedstat, to the nanosecond); the
program's cost per source is (with sources - idle) / sources, the tools'
is their sum / sources. Resident memory is read at the end of each window.
With a program that has --tick-trace, each program phase also gives the
tick's duration (p50, p99, max) and the longest gap between tick starts in
its window. Prints a Markdown table with the goals at the end. Not a test:
run it by hand, on a quiet machine if there is one.
"""

from __future__ import annotations

import argparse
import array
import json
import math
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import wave
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402

TOOLS = ["pulseaudio", "pactl", "parecord", "arecord", "paplay"]
ALL_PHASES = "idle,pulse,parecord,alsa,arecord,mp3,remote,window-idle,window-pulse"
LATENCY_MS = 100
MP3_SINKS = 8  # both sides of each: 16 channels recording

# Goals.
MAX_PULSE_RATIO = 0.7
MAX_ALSA_RATIO = 1.0
MAX_MIB_PER_SOURCE = 8.0
MAX_FIXED_SHARE = 0.003
MAX_TICK_P99_MS = 20.0
MAX_TICK_GAP_MS = 250.0


# --------------------------------------------------------------- /proc

def thread_times(pid: int) -> dict[int, tuple[str, int, int, int]]:
    """tid -> (thread name, run time so far, time spent runnable but waiting
    for a CPU so far (ns), times it was put on a CPU). The main thread is
    called "main"."""
    result = {}
    try:
        tasks = list(Path(f"/proc/{pid}/task").iterdir())
    except OSError:
        return result
    for task in tasks:
        try:
            run, wait, slices = (int(x) for x in (task / "schedstat").read_text().split()[:3])
            name = "main" if int(task.name) == pid else (task / "comm").read_text().strip()
        except (OSError, ValueError):
            continue  # a thread that ended meanwhile
        result[int(task.name)] = (name, run, wait, slices)
    return result


def cpu_seconds(pid: int) -> float:
    return sum(t[1] for t in thread_times(pid).values()) / 1e9


def by_thread_name(before: dict, after: dict) -> dict[str, tuple[float, float, int, int]]:
    """(CPU seconds, seconds waiting for a CPU, times put on a CPU, threads)
    between two thread_times() per thread name; a thread born in between
    counts from zero."""
    names: dict[str, tuple[float, float, int, int]] = {}
    for tid, (name, run, wait, slices) in after.items():
        _, run0, wait0, slices0 = before.get(tid, (name, 0, 0, 0))
        r, w, s, n = names.get(name, (0.0, 0.0, 0, 0))
        names[name] = (r + (run - run0) / 1e9, w + (wait - wait0) / 1e9, s + slices - slices0, n + 1)
    return names


def rss_kib(pid: int) -> int:
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    raise RuntimeError("no VmRSS")


def machine_busy() -> tuple[int, int]:
    """(busy, total) jiffies of all CPUs, for the load beside ours."""
    fields = [int(x) for x in Path("/proc/stat").read_text().split("\n", 1)[0].split()[1:]]
    idle = fields[3] + fields[4]
    return sum(fields) - idle, sum(fields)


# --------------------------------------------------------------- the tick

@dataclass
class TickStats:
    count: int
    p50_ms: float
    p99_ms: float
    max_ms: float
    gap_ms: float


def read_tick_trace(path: Path) -> list[tuple[int, int]]:
    """(start_ns, duration_ns) per line; a torn last line (the program
    killed mid-write) is left out."""
    ticks = []
    try:
        text = Path(path).read_text(errors="replace")
    except OSError:
        return ticks
    for line in text.splitlines():
        parts = line.split()
        if len(parts) != 2:
            continue
        try:
            ticks.append((int(parts[0]), int(parts[1])))
        except ValueError:
            continue
    return ticks


def percentile(sorted_values, share: float):
    """Nearest rank: the smallest value with at least `share` of them at or below it."""
    rank = max(1, math.ceil(share * len(sorted_values)))
    return sorted_values[rank - 1]


def tick_stats(ticks, window: tuple[int, int] | None = None) -> TickStats | None:
    """The ticks that started within `window` (start and end, steady clock
    ns; all of them without one). The gap runs from the window's start to
    the first tick, between ticks, and from the last to the window's end,
    so that a loop stuck at either edge shows."""
    if window:
        t0, t1 = window
        ticks = [t for t in ticks if t0 <= t[0] <= t1]
    if not ticks:
        return None
    ticks = sorted(ticks)
    starts = [s for s, _ in ticks]
    edges = ([window[0]] if window else []) + starts + ([window[1]] if window else [])
    gap = max((b - a for a, b in zip(edges, edges[1:])), default=0)
    durations = sorted(d for _, d in ticks)
    return TickStats(len(ticks), percentile(durations, 0.5) / 1e6, percentile(durations, 0.99) / 1e6,
                     durations[-1] / 1e6, gap / 1e6)


def program_has_tick_trace(exe: Path) -> bool:
    r = subprocess.run([str(exe), "--help"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                       timeout=30, env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    return b"--tick-trace" in r.stdout


# --------------------------------------------------------------- load generator

def load_generator(port: int, code: str, watchers: int, pollers: int) -> int:
    """Runs in a process of its own: logs `watchers + pollers` clients in,
    one at a time (the program lets few connections without the code in
    at once), prints "ready", then serves them all from one thread until
    SIGTERM, and prints its figures as one JSON line."""
    stop = False

    def on_term(*_):
        nonlocal stop
        stop = True

    signal.signal(signal.SIGTERM, on_term)
    socks = []
    for i in range(watchers + pollers):
        client = h.RemoteClient(port, timeout=10)
        if not client.login(code):
            print(f"login {i} refused", flush=True)
            return 1
        if i < watchers and client.command("watch", timeout=10) != "OK":
            print(f"watch {i} not answered", flush=True)
            return 1
        socks.append((client.sock, client.buffer))
    print("ready", flush=True)

    sel = selectors.DefaultSelector()
    start = time.monotonic()
    state = []  # per client: [sock, is_poller, buffer, due, sent_at]
    for i, (sock, buffered) in enumerate(socks):
        sock.setblocking(False)
        poller = i >= watchers
        due = start + (i - watchers) / max(pollers, 1) if poller else None
        entry = [sock, poller, buffered, due, None]
        state.append(entry)
        sel.register(sock, selectors.EVENT_READ, entry)
    latencies = []
    sent = missed = event_lines = closed = 0
    while not stop:
        now = time.monotonic()
        for entry in state:
            if entry[1] and entry[3] is not None and now >= entry[3]:
                entry[3] += 1.0
                if entry[4] is not None:
                    missed += 1  # the last answer is still out
                    continue
                try:
                    entry[0].sendall(b"get status\r")
                except OSError:
                    entry[3] = None
                    closed += 1
                    continue
                entry[4] = now
                sent += 1
        next_due = min((e[3] for e in state if e[1] and e[3] is not None), default=now + 0.1)
        for key, _ in sel.select(max(0.0, min(0.1, next_due - time.monotonic()))):
            entry = key.data
            try:
                chunk = entry[0].recv(65536)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                chunk = b""
            if not chunk:
                sel.unregister(entry[0])
                entry[3] = None
                closed += 1
                continue
            entry[2] += chunk
            if entry[1]:
                if entry[4] is not None and b"+++END\r\n" in entry[2]:
                    latencies.append(time.monotonic() - entry[4])
                    entry[4] = None
                    entry[2] = entry[2].rsplit(b"+++END\r\n", 1)[1]
            else:
                lines = entry[2].split(b"\r\n")
                event_lines += len(lines) - 1
                entry[2] = lines[-1]
    latencies.sort()
    result = {"sent": sent, "answered": len(latencies), "missed": missed, "closed": closed,
              "events": event_lines}
    if latencies:
        result.update(p50_ms=percentile(latencies, 0.5) * 1e3, p99_ms=percentile(latencies, 0.99) * 1e3,
                      max_ms=latencies[-1] * 1e3)
    print(json.dumps(result), flush=True)
    return 0


# --------------------------------------------------------------- phases

@dataclass
class Result:
    key: str
    title: str
    cpu: float  # seconds over the window: the program, or the tools summed
    server: float  # the sound server's in the same window
    seconds: float
    machine: float  # share of all CPUs busy in the window (everyone's)
    rss_kib: int | None = None
    ticks: TickStats | None = None
    threads: dict[str, tuple[float, float, int, int]] = field(default_factory=dict)
    notes: list[str] = field(default_factory=list)
    load_cpu: float | None = None


class Window:
    """The measured time: CPU and thread times of `pids`, the server's,
    the machine's busy share, and the steady-clock bounds."""

    def __init__(self, pids, server_pid):
        self.pids = list(pids)
        self.server_pid = server_pid

    def __enter__(self):
        self.before = [thread_times(p) for p in self.pids]
        self.server_before = cpu_seconds(self.server_pid)
        self.busy_before = machine_busy()
        self.t0 = time.monotonic_ns()
        return self

    def __exit__(self, *exc):
        self.t1 = time.monotonic_ns()
        self.after = [thread_times(p) for p in self.pids]
        self.server = cpu_seconds(self.server_pid) - self.server_before
        busy = machine_busy()
        self.machine = (busy[0] - self.busy_before[0]) / max(1, busy[1] - self.busy_before[1])
        self.seconds = (self.t1 - self.t0) / 1e9
        self.threads = {}
        for b, a in zip(self.before, self.after):
            for name, figures in by_thread_name(b, a).items():
                self.threads[name] = tuple(x + y for x, y in zip(self.threads.get(name, (0, 0, 0, 0)), figures))
        self.cpu = sum(t[0] for t in self.threads.values())


def channel_states(port: int, code: str) -> dict[str, int]:
    """How many channels are idle, recording, in error, by "get status"."""
    with h.RemoteClient(port) as client:
        if not client.login(code):
            raise RuntimeError("access code refused")
        lines = client.listing("get status", 10)
    if lines is None:
        raise RuntimeError("no answer to get status")
    states: dict[str, int] = {}
    for line in lines:
        # "<name>" <state> "<file>" "<error>": the state is the first word after the name.
        state = line[line.index('"', 1) + 1:].split()[0]
        states[state] = states.get(state, 0) + 1
    return states


def tone_file(path: Path, rate: int, seconds: float):
    """Stereo 16-bit: 1 kHz left, 750 Hz right at -10 dBFS, a whole number
    of cycles a second, so one second repeated joins without a click."""
    one = array.array("h", [0]) * (2 * rate)
    for n in range(rate):
        one[2 * n] = int(0.316 * 32767 * math.sin(2 * math.pi * 1000 * n / rate))
        one[2 * n + 1] = int(0.316 * 32767 * math.sin(2 * math.pi * 750 * n / rate))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(one.tobytes() * math.ceil(seconds))


class Bench:
    def __init__(self, args, root: Path, pulse: h.PulseAudio, sinks: list[str]):
        self.args = args
        self.root = root
        self.pulse = pulse
        self.server = pulse.proc.pid
        self.sinks = sinks
        self.trace = program_has_tick_trace(args.kestrova)
        self.alsa_home = root / "alsa-home"
        self.alsa_home.mkdir()
        (self.alsa_home / ".asoundrc").write_text("".join(
            f'pcm.{s} {{\n    type pulse\n    device "{s}.monitor"\n}}\n' for s in sinks))
        self.alsa_env = dict(pulse.env, HOME=str(self.alsa_home))
        self.xvfb = None

    def display(self) -> str:
        if self.xvfb is None:
            self.xvfb = h.Xvfb("1600x1200x24").start()
        return self.xvfb.display

    def close(self):
        if self.xvfb:
            self.xvfb.stop()

    # ---- the program

    def program(self, key, title, *, alsa=False, devices=True, window=False, during=None):
        """One run of the program. `during(program, port, code, notes)` is a
        context manager entered once the program listens (players, clients),
        which may add lines to `notes` and may yield the pid of a helper
        whose CPU is measured apart."""
        a = self.args
        work = self.root / f"work-{key}"
        work.mkdir()
        port = h.free_tcp_port()
        code = h.make_access_code()
        names = (self.sinks if alsa else [f"{s}.monitor" for s in self.sinks]) if devices else []
        channels = [h.channel_settings(f"{s}-{side}", d, side, level=-30,
                                       recMode=1 if i < MP3_SINKS else 0)
                    for i, (s, d) in enumerate(zip(self.sinks, names)) for side in (0, 1)]
        h.write_settings(work / "settings.ini", devices=[(d, a.rate, 0, 0) for d in names],
                         channels=channels, port=port, access_code=code, max_conn=a.clients + 50,
                         window=(0, 0, 900, 1100))
        env = self.alsa_env if alsa else self.pulse.env
        program = h.Kestrova(a.kestrova, work, env, display=self.display() if window else None,
                             headless=not window)
        trace = work / "ticks.txt"
        if self.trace:
            program.args += ["--tick-trace", str(trace)]
        notes = []
        program.start()
        try:
            program.wait_listening(port, 60)
            with (during(program, port, code, notes) if during else _nothing()) as helper:
                time.sleep(a.settle)
                profiler = self.profile(key, [program.pid])
                with Window([program.pid], self.server) as w:
                    helper_before = cpu_seconds(helper) if helper else None
                    time.sleep(a.seconds)
                    helper_cpu = cpu_seconds(helper) - helper_before if helper else None
                h.stop_process(profiler, signal.SIGINT, 30)
                rss = rss_kib(program.pid)
                if not program.running():
                    raise RuntimeError(f"kestrova exited: {program.stderr_text()}")
                if devices:
                    # Figures of channels without sound from their device would flatter.
                    states = channel_states(port, code)
                    if states.get("error"):
                        notes.append(f"**{states['error']} of {len(channels)} channels in error**")
        finally:
            status = program.stop(timeout=30)
            if status != 0:
                notes.append(f"ended with {status}")
                print(f"{key}: kestrova ended with {status}: {program.stderr_text()}", file=sys.stderr)
        ticks = tick_stats(read_tick_trace(trace), (w.t0, w.t1)) if self.trace else None
        return Result(key, title, w.cpu, w.server, w.seconds, w.machine, rss, ticks, w.threads, notes,
                      helper_cpu)

    def profile(self, key, pids):
        """perf record of `pids` into the --perf folder, or None."""
        if not self.args.perf:
            return None
        self.args.perf.mkdir(parents=True, exist_ok=True)
        return h.spawn(["perf", "record", "-q", "-e", "cpu-clock", "-F", "999", "-o",
                        self.args.perf / f"{key}.data", "-p", ",".join(str(p) for p in pids)],
                       death_signal=signal.SIGINT)

    def check_server(self):
        if self.pulse.proc.poll() is not None:
            raise RuntimeError(f"the PulseAudio daemon ended ({self.pulse.proc.returncode}): "
                               f"{self.pulse.log_text()[-1500:]}")

    # ---- the tools

    def tools(self, key, title, commands, env):
        procs = [h.spawn(c, env=env) for c in commands]
        try:
            time.sleep(self.args.settle)
            profiler = self.profile(key, [p.pid for p in procs])
            with Window([p.pid for p in procs], self.server) as w:
                time.sleep(self.args.seconds)
            h.stop_process(profiler, signal.SIGINT, 30)
            dead = [c[0] for c, p in zip(commands, procs) if p.poll() is not None]
            if dead:
                raise RuntimeError(f"{key}: {len(dead)} ended early")
        finally:
            for p in procs:
                h.stop_process(p, signal.SIGTERM, 5)
        return Result(key, title, w.cpu, w.server, w.seconds, w.machine, threads=w.threads)

    # ---- what runs beside the program

    def tones(self, program, port, code, notes):
        """Tones into the first sinks while the window runs; afterwards the
        channels that record, by "get status"."""
        bench = self

        class Tones:
            def __enter__(self):
                wav = bench.root / "tones.wav"
                if not wav.exists():
                    tone_file(wav, bench.args.rate, bench.args.settle + bench.args.seconds + 30)
                for s in bench.sinks[:MP3_SINKS]:
                    bench.pulse.play(s, wav)
                return None

            def __exit__(self, *exc):
                try:
                    recording = channel_states(port, code).get("recording", 0)
                    notes.append(f"{recording} channels recording at the end"
                                 if recording == 2 * MP3_SINKS else
                                 f"**{recording} channels recording at the end, not {2 * MP3_SINKS}**")
                finally:
                    for p in bench.pulse.players:
                        h.stop_process(p, signal.SIGKILL, 5)
                    bench.pulse.players.clear()

        return Tones()

    def clients(self, program, port, code, notes):
        bench = self
        watchers = self.args.clients // 4

        class Clients:
            def __enter__(self):
                self.proc = h.spawn([sys.executable, Path(__file__).resolve(), "--load-generator",
                                     "--port", port, "--code", code, "--watchers", watchers,
                                     "--pollers", bench.args.clients - watchers],
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                ready = selectors.DefaultSelector()
                ready.register(self.proc.stdout, selectors.EVENT_READ)
                line = self.proc.stdout.readline().decode().strip() if ready.select(120) else "no login in 120 s"
                if line != "ready":
                    h.stop_process(self.proc)
                    raise RuntimeError(f"load generator: {line or 'ended'}")
                return self.proc.pid

            def __exit__(self, *exc):
                self.proc.send_signal(signal.SIGTERM)
                try:
                    out = self.proc.communicate(timeout=10)[0].decode().strip()
                    figures = json.loads(out.splitlines()[-1])
                    notes.append("status answers {answered}/{sent} (p50 {p50_ms:.1f} ms, p99 {p99_ms:.1f} ms, "
                                 "max {max_ms:.0f} ms), missed {missed}, closed {closed}, "
                                 "event lines {events}".format(**{"p50_ms": float("nan"),
                                                                    "p99_ms": float("nan"),
                                                                    "max_ms": float("nan"), **figures}))
                except (subprocess.TimeoutExpired, ValueError, IndexError) as e:
                    notes.append(f"load generator gave no figures ({e})")
                    h.stop_process(self.proc, signal.SIGKILL)

        return Clients()

    # ---- the list

    def phases(self):
        a = self.args
        monitors = [f"{s}.monitor" for s in self.sinks]
        fmt = ["--rate", str(a.rate), "--channels", "2", "--format", "s16le", "--raw"]
        return {
            "idle": lambda: self.program("idle", "kestrova, no devices", devices=False),
            "pulse": lambda: self.program("pulse", "kestrova (PulseAudio)"),
            "parecord": lambda: self.tools(
                "parecord", f"{a.sources} parecord {LATENCY_MS} ms",
                [["parecord", f"--latency-msec={LATENCY_MS}", "-d", m, *fmt, "/dev/null"] for m in monitors],
                self.pulse.env),
            "alsa": lambda: self.program("alsa", "kestrova (ALSA)", alsa=True),
            "arecord": lambda: self.tools(
                "arecord", f"{a.sources} arecord",
                [["arecord", "-q", "-D", s, "-f", "S16_LE", "-c", "2", "-r", str(a.rate), "-t", "raw",
                  "/dev/null"] for s in self.sinks], self.alsa_env),
            "mp3": lambda: self.program("mp3", f"kestrova (PulseAudio), {2 * MP3_SINKS} recording MP3",
                                        during=self.tones),
            "remote": lambda: self.program("remote", f"kestrova (PulseAudio), {a.clients} clients",
                                           during=self.clients),
            "window-idle": lambda: self.program("window-idle", "window, no devices", devices=False,
                                                window=True),
            "window-pulse": lambda: self.program("window-pulse", "window (PulseAudio)", window=True),
            "window-alsa": lambda: self.program("window-alsa", "window (ALSA)", alsa=True, window=True),
        }


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return False


# --------------------------------------------------------------- the report

def share(r: Result) -> float:
    return r.cpu / r.seconds


def mark(ok: bool | None) -> str:
    return "n/a" if ok is None else ("met" if ok else "**missed**")


def report(results: dict[str, Result], args, traced: bool) -> str:
    n = args.sources
    out = [f"{n} sources ({2 * n} channels) at {args.rate} Hz, {args.seconds:.0f} s a phase, "
           f"{os.cpu_count()} CPUs shared with others; CPU as a share of one core.", ""]
    out += ["| phase | CPU % | server CPU % | machine busy % | RSS MiB | tick p50 ms | p99 ms | max ms "
            "| longest gap ms | ticks |",
            "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for r in results.values():
        t = r.ticks
        tick = (f"{t.p50_ms:.2f} | {t.p99_ms:.2f} | {t.max_ms:.1f} | {t.gap_ms:.0f} | {t.count}" if t
                else "- | - | - | - | -")
        rss = f"{r.rss_kib / 1024:.1f}" if r.rss_kib is not None else "-"
        out.append(f"| {r.title} | {100 * share(r):.3f} | {100 * r.server / r.seconds:.2f} | "
                   f"{100 * r.machine:.0f} | {rss} | {tick} |")
    out.append("")

    goals = ["| goal | figure | target | |", "|---|---:|---:|---|"]
    idle = results.get("idle")
    per_source = {}  # key -> CPU share per source, less idle (programs) or summed / n (tools)
    for key, base in (("pulse", "idle"), ("alsa", "idle"), ("window-pulse", "window-idle"),
                      ("window-alsa", "window-idle")):
        if key in results and base in results:
            per_source[key] = (share(results[key]) - share(results[base])) / n
    for key in ("parecord", "arecord"):
        if key in results:
            per_source[key] = share(results[key]) / n
    if idle:
        goals.append(f"| fixed cost (no devices, headless) | {100 * share(idle):.3f} % | "
                     f"< {100 * MAX_FIXED_SHARE:.1f} % | {mark(share(idle) < MAX_FIXED_SHARE)} |")
    for ours, theirs, limit in (("pulse", "parecord", MAX_PULSE_RATIO), ("alsa", "arecord", MAX_ALSA_RATIO)):
        if ours in per_source and theirs in per_source:
            ratio = per_source[ours] / per_source[theirs] if per_source[theirs] > 0 else float("inf")
            goals.append(f"| CPU per source, {results[ours].title} / {theirs} "
                         f"({1e3 * per_source[ours]:.2f} / {1e3 * per_source[theirs]:.2f} ms/s) | "
                         f"{ratio:.2f}x | <= {limit:.1f}x | {mark(ratio <= limit)} |")
    for key in ("pulse", "alsa"):
        if key in results and idle and results[key].rss_kib is not None:
            mib = (results[key].rss_kib - idle.rss_kib) / 1024 / n
            goals.append(f"| memory per source, {results[key].title} | {mib:.2f} MiB ({mib * 1.048576:.2f} MB) | "
                         f"<= {MAX_MIB_PER_SOURCE:.0f} MiB | {mark(mib <= MAX_MIB_PER_SOURCE)} |")
    for r in results.values():
        if r.key in ("parecord", "arecord"):
            continue
        t = r.ticks
        goals.append(f"| tick, {r.title}: p99 / longest gap | "
                     + (f"{t.p99_ms:.2f} / {t.gap_ms:.0f} ms" if t else "no trace")
                     + f" | < {MAX_TICK_P99_MS:.0f} / <= {MAX_TICK_GAP_MS:.0f} ms | "
                     + mark(None if not t else t.p99_ms < MAX_TICK_P99_MS and t.gap_ms <= MAX_TICK_GAP_MS)
                     + " |")
    out += goals + [""]

    extra = []
    if "window-idle" in results and idle:
        w = results["window-idle"]
        extra.append(f"- the window, no devices: +{100 * (share(w) - share(idle)):.3f} % CPU, "
                     f"+{(w.rss_kib - idle.rss_kib) / 1024:.1f} MiB")
    for key in ("window-pulse", "window-alsa"):
        if key in per_source:
            head = key.split("-")[1]
            if head in per_source:
                extra.append(f"- CPU per source with the window ({head}): {1e3 * per_source[key]:.2f} ms/s, "
                             f"headless {1e3 * per_source[head]:.2f} ms/s")
    if "remote" in results and results["remote"].load_cpu is not None:
        r = results["remote"]
        extra.append(f"- load generator ({args.clients} clients, one process): "
                     f"{100 * r.load_cpu / r.seconds:.2f} % CPU")
    for r in results.values():
        for note in r.notes:
            extra.append(f"- {r.title}: {note}")
    for r in results.values():
        if r.threads:
            top = sorted(r.threads.items(), key=lambda kv: -kv[1][0])[:5]
            extra.append(f"- threads, {r.title} (CPU % / waiting for a CPU % / runs a second): " + ", ".join(
                f"{name}{f' x{n}' if n > 1 else ''} {100 * run / r.seconds:.2f} / {100 * wait / r.seconds:.2f} / "
                f"{slices / r.seconds:.0f}"
                for name, (run, wait, slices, n) in top))
    if not traced:
        extra.append("- the program has no --tick-trace: no tick figures")
    return "\n".join(out + extra)


# --------------------------------------------------------------- main

def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kestrova", type=Path)
    ap.add_argument("--sources", type=int, default=32)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=5.0)
    ap.add_argument("--rate", type=int, default=22050)
    ap.add_argument("--clients", type=int, default=200, help="remote clients, a quarter of them watching")
    ap.add_argument("--phases", default=ALL_PHASES,
                    help=f"comma-separated, in this order: {ALL_PHASES} (window-alsa too)")
    ap.add_argument("--perf", type=Path, metavar="DIR",
                    help="profile each phase's window with `perf record -e cpu-clock` into "
                         "DIR/<phase>.data (read with perf report --sort tid,dso,sym)")
    ap.add_argument("--keep", action="store_true", help="keep the work folder (tick traces, logs)")
    ap.add_argument("--trace", type=Path, help="print the tick figures of a --tick-trace file and stop")
    ap.add_argument("--load-generator", action="store_true", help=argparse.SUPPRESS)
    ap.add_argument("--port", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--code", help=argparse.SUPPRESS)
    ap.add_argument("--watchers", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--pollers", type=int, help=argparse.SUPPRESS)
    args = ap.parse_args(argv)

    if args.load_generator:
        return load_generator(args.port, args.code, args.watchers, args.pollers)
    if args.trace:
        t = tick_stats(read_tick_trace(args.trace))
        if t is None:
            print("no ticks", file=sys.stderr)
            return 1
        print(f"{t.count} ticks: p50 {t.p50_ms:.3f} ms, p99 {t.p99_ms:.3f} ms, max {t.max_ms:.3f} ms, "
              f"longest gap {t.gap_ms:.1f} ms")
        return 0
    if args.kestrova is None:
        ap.error("--kestrova is required")
    args.kestrova = args.kestrova.resolve()
    wanted = args.phases.split(",")
    missing = h.missing_tools(TOOLS + (["Xvfb"] if any(p.startswith("window") for p in wanted) else []))
    if missing or not h.alsa_pulse_plugin_present():
        print(f"missing: {missing or 'the ALSA pulse plugin'}", file=sys.stderr)
        return 2

    sinks = [f"scale{i:02d}" for i in range(args.sources)]
    root = Path(tempfile.mkdtemp(prefix="kestrova-scale-"))
    results: dict[str, Result] = {}
    try:
        with h.PulseAudio({s: args.rate for s in sinks}, root / "pulse", alsa_pcms=False) as pulse:
            bench = Bench(args, root, pulse, sinks)
            try:
                phases = bench.phases()
                unknown = [p for p in wanted if p not in phases]
                if unknown:
                    ap.error(f"unknown phases: {unknown}")
                if not bench.trace:
                    print("note: this kestrova has no --tick-trace; the tick is not timed", flush=True)
                for key in wanted:
                    started = time.monotonic()
                    try:
                        r = phases[key]()
                    except Exception as e:  # noqa: BLE001 - one phase's failure leaves the others
                        print(f"{key}: FAILED: {type(e).__name__}: {e}", flush=True)
                        r = None
                    try:
                        bench.check_server()
                    except RuntimeError as e:
                        print(f"{key}: {e}\nthe phases from {key} on are left out", flush=True)
                        break
                    if r is None:
                        continue
                    results[key] = r
                    t = r.ticks
                    print(f"{r.title}: CPU {100 * share(r):.3f} %, server {100 * r.server / r.seconds:.2f} %"
                          + (f", RSS {r.rss_kib / 1024:.1f} MiB" if r.rss_kib else "")
                          + (f", tick p99 {t.p99_ms:.2f} ms, gap {t.gap_ms:.0f} ms" if t else "")
                          + "".join(f"; {n}" for n in r.notes)
                          + f" ({time.monotonic() - started:.0f} s)", flush=True)
            finally:
                bench.close()
        print()
        print(report(results, args, bench.trace))
    finally:
        if args.keep:
            print(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
