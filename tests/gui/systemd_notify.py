#!/usr/bin/env python3
"""The real program as the system unit starts it (--headless --workdir, no
display, another current folder) under a stand-in for systemd: a datagram
socket named by NOTIFY_SOCKET, with WATCHDOG_USEC set. It must say READY=1 once it is up,
ping the watchdog at least every half time-out while it runs, stop pinging
while it is stopped (SIGSTOP: nothing pings for it behind its back), and
say STOPPING=1 on SIGTERM before it ends with status 0.

usage: systemd_notify.py <kestrova binary>
"""
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

WATCHDOG_USEC = 600_000


def main() -> int:
    exe = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kestrova-notify-")
    with open(os.path.join(work, "settings.ini"), "w") as f:
        # A device that does not exist: no dialog opens at start.
        f.write("[remoteCtl]\nenable=0\n[devices]\nname0=none\n")
    path = os.path.join(work, "notify.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(path)
    env = dict(os.environ, NOTIFY_SOCKET=path, WATCHDOG_USEC=str(WATCHDOG_USEC))
    for name in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"):
        env.pop(name, None)
    env["ASAN_OPTIONS"] = ":".join(filter(None, [env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
    log = open(os.path.join(work, "kestrova.log"), "wb")
    proc = subprocess.Popen([exe, "--headless", "--workdir", work], cwd="/", env=env, stdout=log, stderr=log)
    messages = []  # (time, text)

    def collect(seconds):
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return
            sock.settimeout(left)
            try:
                data = sock.recv(4096)
            except socket.timeout:
                return
            messages.append((time.monotonic(), data.decode()))

    def fail(why):
        proc.kill()
        proc.wait()
        log.close()
        print("FAIL:", why)
        print("messages:", [m for _, m in messages])
        print(open(os.path.join(work, "kestrova.log"), errors="replace").read()[-3000:])
        return 1

    try:
        collect(8)
        ready = [t for t, m in messages if "READY=1" in m.split("\n")]
        if not ready:
            return fail("no READY=1")
        if f"MAINPID={proc.pid}" not in next(m for _, m in messages if "READY=1" in m):
            return fail("READY=1 without our MAINPID")
        pings = [t for t, m in messages if m == "WATCHDOG=1" and t > ready[0]]
        if len(pings) < 8:
            return fail(f"{len(pings)} watchdog pings in {messages[-1][0] - ready[0]:.1f} s")
        gaps = [b - a for a, b in zip(pings, pings[1:])]
        if max(gaps) > WATCHDOG_USEC / 1e6:
            return fail(f"a gap of {max(gaps):.2f} s between pings")

        # Stopped, it pings no more; going on, it pings again.
        proc.send_signal(signal.SIGSTOP)
        time.sleep(0.2)
        messages.clear()
        collect(2)
        if any(m == "WATCHDOG=1" for _, m in messages):
            return fail("pings while stopped")
        proc.send_signal(signal.SIGCONT)
        collect(2)
        if not any(m == "WATCHDOG=1" for _, m in messages):
            return fail("no pings after SIGCONT")

        messages.clear()
        proc.send_signal(signal.SIGTERM)
        try:
            status = proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            return fail("still running 15 s after SIGTERM")
        collect(0.5)
        if not any(m.startswith("STOPPING=1") for _, m in messages):
            return fail("no STOPPING=1")
        if status != 0:
            return fail(f"exit status {status}")
        settings = open(os.path.join(work, "settings.ini")).read()
        if "accessCode=" not in settings or not os.path.exists(os.path.join(work, ".kestrova.lock")):
            return fail("the working folder was not the one given")
        print(f"ok: READY=1, {len(pings)} pings (longest gap {max(gaps):.2f} s), none while stopped, STOPPING=1")
        return 0
    finally:
        if proc.poll() is None:
            proc.kill()
        sock.close()
        subprocess.run(["rm", "-rf", work])


if __name__ == "__main__":
    sys.exit(main())
