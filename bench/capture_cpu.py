"""CPU time of capture: the real program recording from four sources, against
the sound system's own recording tools on the same sources.

    /usr/bin/python3 bench/capture_cpu.py --kestrova build/kestrova [--seconds 60]
                                          [--rate 22050] [--sources 4] [--rounds 1]
                                          [--phases idle,pulse,parecord,parecord-ms,alsa,arecord]

A private PulseAudio daemon gets one null sink per source; their monitors
carry silence, so the program's eight channels (both sides of each source)
sit idle with the voice-operated switch on, as they do most of the time.
Six phases, one after another, each --seconds long after a short settling:

  kestrova, no devices   the program's own cost without capture, for
                         reference (window, timer, remote listener)
  kestrova (PulseAudio)  the sources by PulseAudio name, through the
                         PulseAudio layer
  parecord               one `parecord` per source, raw to /dev/null, at its
                         default latency (the server's, up to 2 s)
  parecord N ms          the same at --latency-ms, the program's fragment
  kestrova (ALSA)        the same sources as ALSA PCMs of the pulse plugin
                         (an ~/.asoundrc in a home of that phase's own),
                         through the PortAudio layer
  arecord                one `arecord` per PCM, raw to /dev/null

Prints each phase's CPU seconds (run time of all threads; the recording
tools summed) and the server's in the same time, then the program's against
the tool's of the same sound system: the client alone, client and server
together (a client's latency sets how often the server wakes up), and the
program less its idle cost (for the phases that ran). Not a test: run it by
hand.
"""

from __future__ import annotations

import argparse
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
import harness as h  # noqa: E402

TOOLS = ["pulseaudio", "pactl", "parecord", "arecord"]


def cpu_seconds(pid: int) -> float:
    """Run time of the process's threads so far, to the nanosecond (the
    clock-tick counts of /proc/<pid>/stat are too coarse for a process that
    wakes a few times a second)."""
    total = 0
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            total += int((task / "schedstat").read_text().split()[0])
        except (OSError, ValueError, IndexError):
            pass  # a thread that ended meanwhile
    return total / 1e9


def measure(pids, server_pid, settle, seconds):
    """CPU seconds of `pids` (summed) and of the server over `seconds`."""
    time.sleep(settle)
    before = sum(cpu_seconds(p) for p in pids), cpu_seconds(server_pid)
    time.sleep(seconds)
    after = sum(cpu_seconds(p) for p in pids), cpu_seconds(server_pid)
    return after[0] - before[0], after[1] - before[1]


def program_phase(kestrova, work: Path, env, devices, rate, settle, seconds, server_pid):
    work.mkdir(parents=True)
    port = h.free_tcp_port()
    channels = [h.channel_settings(f"{d}-{side}", d, side, level=-30, recMode=0)
                for d in devices for side in (0, 1)]
    h.write_settings(work / "settings.ini", devices=[(d, rate, 0, 0) for d in devices],
                     channels=channels, port=port, access_code=h.make_access_code())
    program = h.Kestrova(kestrova, work, env)
    try:
        program.start()
        program.wait_listening(port, 30)
        used = measure([program.pid], server_pid, settle, seconds)
        if not program.running():
            raise RuntimeError(f"kestrova exited: {program.stderr_text()}")
        return used
    finally:
        status = program.stop(timeout=30)
        if status != 0:
            print(f"kestrova ended with {status}: {program.stderr_text()}", file=sys.stderr)


def tools_phase(commands, env, settle, seconds, server_pid):
    procs = [h.spawn(c, env=env) for c in commands]
    try:
        used = measure([p.pid for p in procs], server_pid, settle, seconds)
        dead = [c[0] for c, p in zip(commands, procs) if p.poll() is not None]
        if dead:
            raise RuntimeError(f"ended early: {dead}")
        return used
    finally:
        for p in procs:
            h.stop_process(p, signal.SIGTERM, 5)


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--seconds", type=float, default=60.0)
    ap.add_argument("--settle", type=float, default=3.0)
    ap.add_argument("--rate", type=int, default=22050)
    ap.add_argument("--sources", type=int, default=4)
    ap.add_argument("--rounds", type=int, default=1,
                    help="run the phases this many times and print the median ratios too")
    ap.add_argument("--latency-ms", type=int, default=100,
                    help="parecord's latency in the like-for-like phase: the program's fragment")
    ap.add_argument("--phases", default="idle,pulse,parecord,parecord-ms,alsa,arecord",
                    help="which phases to run, comma-separated (alsa,arecord: the ALSA pair alone)")
    args = ap.parse_args(argv)
    args.kestrova = args.kestrova.resolve()
    missing = h.missing_tools(TOOLS)
    if missing or not h.alsa_pulse_plugin_present():
        print(f"missing: {missing or 'the ALSA pulse plugin'}", file=sys.stderr)
        return 2

    sinks = {f"bench{chr(ord('A') + i)}": args.rate for i in range(args.sources)}
    root = Path(tempfile.mkdtemp(prefix="kestrova-capture-cpu-"))
    try:
        with h.PulseAudio(sinks, root / "pulse", alsa_pcms=False) as pulse:
            server = pulse.proc.pid
            # The ALSA phases' own home, with one PCM per monitor.
            alsa_home = root / "alsa-home"
            alsa_home.mkdir()
            (alsa_home / ".asoundrc").write_text("".join(
                f'pcm.{s} {{\n    type pulse\n    device "{s}.monitor"\n}}\n' for s in sinks))
            alsa_env = dict(pulse.env, HOME=str(alsa_home))
            fmt = ["--rate", str(args.rate), "--channels", "2", "--format", "s16le", "--raw"]
            pulse_names = [f"{s}.monitor" for s in sinks]
            phases = [
                ("idle", "kestrova, no devices", lambda rnd: program_phase(
                    args.kestrova, root / f"work-idle-{rnd}", pulse.env, [], args.rate, args.settle,
                    args.seconds, server)),
                ("pulse", "kestrova (PulseAudio)", lambda rnd: program_phase(
                    args.kestrova, root / f"work-pulse-{rnd}", pulse.env, pulse_names, args.rate,
                    args.settle, args.seconds, server)),
                ("parecord", "parecord", lambda _rnd: tools_phase(
                    [["parecord", "-d", src, *fmt, "/dev/null"] for src in pulse_names],
                    pulse.env, args.settle, args.seconds, server)),
                ("parecord-ms", f"parecord {args.latency_ms} ms", lambda _rnd: tools_phase(
                    [["parecord", f"--latency-msec={args.latency_ms}", "-d", src, *fmt, "/dev/null"]
                     for src in pulse_names],
                    pulse.env, args.settle, args.seconds, server)),
                ("alsa", "kestrova (ALSA)", lambda rnd: program_phase(
                    args.kestrova, root / f"work-alsa-{rnd}", alsa_env, list(sinks), args.rate,
                    args.settle, args.seconds, server)),
                ("arecord", "arecord", lambda _rnd: tools_phase(
                    [["arecord", "-q", "-D", s, "-f", "S16_LE", "-c", "2", "-r", str(args.rate),
                      "-t", "raw", "/dev/null"] for s in sinks],
                    alsa_env, args.settle, args.seconds, server)),
            ]
            print(f"{args.sources} sources at {args.rate} Hz, {args.seconds:.0f} s a phase; "
                  f"CPU seconds (all threads)", flush=True)
            wanted = set(args.phases.split(","))
            pairs = (("kestrova (PulseAudio)", "parecord"),
                     ("kestrova (PulseAudio)", f"parecord {args.latency_ms} ms"),
                     ("kestrova (ALSA)", "arecord"))
            def ratio(a, b):
                return a / b if b > 0 else float("inf")

            every = {}  # (ours, theirs) -> [(alone, with server, less idle)] over the rounds
            for round_no in range(1, args.rounds + 1):
                if args.rounds > 1:
                    print(f"round {round_no} of {args.rounds}", flush=True)
                print(f"{'phase':24} {'client':>8} {'server':>8} {'client %':>9}", flush=True)
                client = {}
                total = {}
                for key, name, run in phases:
                    if key not in wanted:
                        continue
                    c, srv = run(round_no)
                    client[name], total[name] = c, c + srv
                    print(f"{name:24} {c:8.3f} {srv:8.3f} {100 * c / args.seconds:8.2f}%", flush=True)

                idle = client.get("kestrova, no devices", float("nan"))
                print("ratios: client alone | client + server | client less the program's idle cost")
                for ours, theirs in pairs:
                    if ours not in client or theirs not in client:
                        continue
                    r = (ratio(client[ours], client[theirs]), ratio(total[ours], total[theirs]),
                         ratio(client[ours] - idle, client[theirs]))
                    every.setdefault((ours, theirs), []).append(r)
                    print(f"  {ours} / {theirs}: {r[0]:.2f} | {r[1]:.2f} | {r[2]:.2f}", flush=True)
            if args.rounds > 1:
                print(f"median ratios of {args.rounds} rounds "
                      "(client alone | client + server | client less idle):")
                for (ours, theirs), rs in every.items():
                    med = [statistics.median(r[i] for r in rs) for i in range(3)]
                    print(f"  {ours} / {theirs}: {med[0]:.2f} | {med[1]:.2f} | {med[2]:.2f}")
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
