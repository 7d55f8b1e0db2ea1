"""The radio session for half an hour or more, with memory and idle figures.

    /usr/bin/python3 tests/e2e/long_run.py --kestrova build/kestrova [--minutes 30]
                     [--idle 60] [--display xvfb|offscreen] [--keep]

Plays the scripted session of radio_session.py over and over, back to back,
into one running program for at least --minutes of traffic (remote client
and manual recording every time round; the window actions once), with four
more channels on two more sinks that only ever hear silence, so that eight
channels run.  Afterwards every recording is checked as in the short test,
and the log ends with the same table per channel.

Figures reported:
- resident memory (VmRSS) every 10 s; the value at the end of the traffic
  must be within 5% of the value after the first minute;
- CPU of the program while idle: after the traffic, --idle seconds with all
  eight channels idle, as a share of one core (user + system time of all its
  threads over the wall time).

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import argparse
import math
import shutil
import signal
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402
import radio_session as rs  # noqa: E402


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--minutes", type=float, default=30)
    ap.add_argument("--idle", type=float, default=60, help="seconds of idle CPU measurement")
    ap.add_argument("--display", choices=["xvfb", "offscreen"], default="xvfb")
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args(argv)
    # A polite stop (CTest, a terminal) still takes every child down and
    # tidies up through the finally blocks.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))

    tools = rs.TOOLS + (["Xvfb", "xdotool", "import"] if args.display == "xvfb" else [])
    missing = h.missing_tools(tools)
    if missing or not h.alsa_pulse_plugin_present():
        print(f"SKIP: missing {missing or 'the ALSA pulse plugin'}")
        return 77

    # Two more inputs whose four sides stay silent: eight channels in all.
    rs.SINKS.update({"radio3": 11025, "radio4": 22050})
    root = Path(tempfile.mkdtemp(prefix="kestrova-long."))
    ok = False
    try:
        session = rs.make_session(root)
        # Nothing records through the idle time before the stop.
        session.actions.remove(session.through_stop)
        for i, (sink, side) in enumerate([("radio3", 0), ("radio3", 1), ("radio4", 0),
                                          ("radio4", 1)]):
            session.channels.append(rs.Channel(
                f"Quiet {i + 1}", sink, side, "mp3" if i % 2 else "wav", level=-40 - i,
                time_on=2, time_off=8, pre_rec=300 * (i + 1), min_tenths=10,
                remove_silence=True, path=f"quiet{i + 1}"))
        repeat = max(1, math.ceil(args.minutes * 60 / session.length))
        rs.build_tracks(session, root, repeat)
        print(f"long run: the {session.length:.1f} s session {repeat} times, "
              f"{repeat * session.length / 60:.1f} min of traffic, {len(session.channels)} channels",
              flush=True)

        samples = []          # (seconds since t0, VmRSS KiB, CPU s)
        stop_sampling = threading.Event()
        figures = {}

        def sampler(program, t0):
            while not stop_sampling.is_set():
                try:
                    samples.append((time.time() - t0, program.rss_kib(), program.cpu_seconds()))
                except (OSError, RuntimeError):
                    return
                stop_sampling.wait(10)

        def on_start(program, t0):
            threading.Thread(target=sampler, args=(program, t0), daemon=True).start()

        def on_played(program):
            stop_sampling.set()
            figures["rss_end"] = program.rss_kib()
            # Every channel released its last file by now; measure idle.
            time.sleep(max(c.release_s for c in session.channels) + 1)
            c0, w0 = program.cpu_seconds(), time.monotonic()
            time.sleep(args.idle)
            c1, w1 = program.cpu_seconds(), time.monotonic()
            figures["idle_share"] = (c1 - c0) / (w1 - w0)
            figures["rss_idle_end"] = program.rss_kib()

        def log(line):
            print(line, flush=True)

        work, t0, status, transcript = rs.run_session(
            session, args.kestrova, root, args.display, repeat=repeat, log=log,
            on_start=on_start, on_played=on_played)
        print(f"playback overran its length by {session.play_overrun * 1000:.0f} ms")
        checker = rs.Checker(session, work, t0, repeat=repeat)
        checker.window_used = args.display == "xvfb"
        if status != 0:
            checker.fail(f"kestrova exit status {status} after SIGTERM")
        checker.run()

        print("\nresident memory (KiB) and CPU (s) of the program:")
        for t, rss, cpu in samples[::6]:
            print(f"  {t / 60:6.1f} min  {rss:8d} KiB  {cpu:8.1f} s")
        first_minute = next((rss for t, rss, _ in samples if t >= 60), None)
        if first_minute is None:
            checker.fail("no memory sample after the first minute")
        else:
            growth = (figures["rss_end"] - first_minute) / first_minute * 100
            print(f"VmRSS after the first minute {first_minute} KiB, at the end of the traffic "
                  f"{figures['rss_end']} KiB ({growth:+.2f}%), after the idle time "
                  f"{figures['rss_idle_end']} KiB")
            if abs(growth) > 5:
                checker.fail(f"resident memory changed by {growth:+.2f}% (more than 5%)")
        # From the first minute on, so that start-up does not count.
        after = [x for x in samples if x[0] >= 60]
        if len(after) >= 2:
            busy = (after[-1][2] - after[0][2]) / (after[-1][0] - after[0][0])
            print(f"CPU while recording traffic, after the first minute: {busy * 100:.2f}% "
                  f"of one core on average")
        print(f"CPU while idle ({len(session.channels)} channels, {args.idle:.0f} s, "
              f"{args.display}): {figures['idle_share'] * 100:.2f}% of one core")
        if checker.jitter_ms:
            print(f"capture jitter: transmissions of one file agree on its start within "
                  f"{max(checker.jitter_ms):.1f} ms")
        if checker.latency_ms:
            print(f"capture latency plus block in hand (manual recordings): "
                  f"{min(checker.latency_ms):.0f} .. {max(checker.latency_ms):.0f} ms")
        used = session.clock.used
        print(f"actions were timed by the program's handling of the sound, "
              f"{min(used):.2f} .. {max(used):.2f} s behind the script's clock")
        if checker.start_lag:
            print(f"files started {min(checker.start_lag) * 1000:.0f} .. "
                  f"{max(checker.start_lag) * 1000:.0f} ms after their trigger block's last "
                  f"sound was played")
        for f in checker.failures[:200]:
            print("FAIL: " + f)
        print(checker.table())
        ok = not checker.failures
        print(f"\n{'PASSED' if ok else 'FAILED'}: {len(checker.failures)} problems")
        return 0 if ok else 1
    finally:
        if args.keep or not ok:
            print(f"working folder kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
