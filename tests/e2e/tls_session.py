"""The remote-control port with TLS, reached with the openssl command line.

    /usr/bin/python3 tls_session.py --kestrova build/kestrova [--keep]

kestrova --headless starts with a self-signed certificate and key (made
here with `openssl req`) set as [remoteCtl] tlsCert and tlsKey, and
bindAddress=127.0.0.1.

The checks: `openssl s_client -quiet`, trusting only that certificate, logs
in with the access code, gets "OK" and the channel list, and is let go
after "exit"; a plain client that sends the code on that port hears nothing
and is closed; ::1 (where the machine has it) is not listened on; the
settings saved at SIGTERM keep the three keys. A second start with the key
file missing goes on without remote control: its log says why and nothing
listens on the port.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import os
import socket
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

TOOLS = ["openssl"]


def add_remote_keys(settings: Path, **keys):
    """Puts `keys` into the [remoteCtl] section of a written settings file."""
    lines = "".join(f"{key}={value}\n" for key, value in keys.items())
    text = settings.read_text(encoding="utf-8")
    settings.write_text(text.replace("[remoteCtl]\n", "[remoteCtl]\n" + lines, 1), encoding="utf-8")


def s_client(port: int, ca_file: Path, lines: list[str]) -> subprocess.CompletedProcess:
    """openssl s_client -quiet with `lines` (each ended with CR) on its
    input; it ends when the program closes the connection."""
    data = "".join(line + "\r" for line in lines).encode()
    return subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-quiet",
                           "-CAfile", str(ca_file), "-verify_return_error"],
                          input=data, capture_output=True, timeout=30)


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def session(args, root: Path, faults: list[str]):
    work = root / "work"
    work.mkdir()
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", "key.pem", "-out", "cert.pem", "-days", "1", "-subj", "/CN=localhost"],
                   cwd=work, check=True, capture_output=True, timeout=60)
    port = h.free_tcp_port()
    code = h.make_access_code()
    channel = h.channel_settings("Tower", "radio1", 0)
    settings = work / "settings.ini"
    h.write_settings(settings, devices=[("radio1", 11025, 0, 0)], channels=[channel], port=port, access_code=code)
    add_remote_keys(settings, bindAddress="127.0.0.1", tlsCert="cert.pem", tlsKey="key.pem")

    program = h.Kestrova(args.kestrova, work, dict(os.environ), headless=True)
    with program:
        program.wait_listening(port, 30)

        result = s_client(port, work / "cert.pem", [code, "get chan list", "test", "exit"])
        out = result.stdout.decode(errors="replace")
        log(f"s_client: status {result.returncode}, {out!r}")
        if out != "OK\r\nTower\r\n+++END\r\nOK\r\n":
            faults.append(f"s_client got {out!r}, stderr {result.stderr.decode(errors='replace')[-400:]!r}")
        if result.returncode != 0:
            faults.append(f"s_client ended with status {result.returncode}")

        with h.RemoteClient(port) as plain:
            plain.sock.sendall(code.encode() + b"\r")
            plain.sock.settimeout(10)
            received = b""
            try:
                while chunk := plain.sock.recv(4096):
                    received += chunk
            except socket.timeout:
                faults.append("a plain client on the TLS port was not closed")
            except OSError:
                pass
            if received:
                faults.append(f"a plain client on the TLS port got {received!r}")

        if ipv6_loopback():
            with socket.socket(socket.AF_INET6) as s:
                s.settimeout(2)
                if s.connect_ex(("::1", port)) == 0:
                    faults.append("bound to 127.0.0.1, the port is reached on ::1")

        status = program.stop()
        if status != 0:
            faults.append(f"exit status {status} after SIGTERM")
    remote = h.read_settings(settings).get("remotectl", {})
    for key, value in (("bindaddress", "127.0.0.1"), ("tlscert", "cert.pem"), ("tlskey", "key.pem")):
        if remote.get(key) != value:
            faults.append(f"saved settings have {key}={remote.get(key)!r}, expected {value!r}")

    # The key gone: the program runs on, says why, and the port stays closed.
    (work / "key.pem").unlink()
    program = h.Kestrova(args.kestrova, work, dict(os.environ), headless=True)
    with program:
        expected = f"Cannot listen on TCP port {port} at 127.0.0.1: TLS key key.pem: No such file or directory"
        try:
            h.wait_until(lambda: expected in program.stderr_text(), 30, 0.1, "the listener's error in the log")
        except Exception:  # noqa: BLE001
            faults.append(f"no {expected!r} in the log: {program.stderr_text()[-600:]!r}")
        time.sleep(0.5)
        if not program.running():
            faults.append("the program ended when the listener could not open")
        with socket.socket() as s:
            s.settimeout(2)
            if s.connect_ex(("127.0.0.1", port)) == 0:
                faults.append("something listens on the port without its key")
        status = program.stop()
        if status != 0:
            faults.append(f"exit status {status} after SIGTERM")


def main(argv=None):
    import argparse

    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args(argv)
    missing = h.missing_tools(TOOLS)
    if missing:
        log(f"SKIP: missing {missing}")
        return 77
    return h.run_in_work_folder(args, "kestrova-tls-", session)


if __name__ == "__main__":
    sys.exit(main())
