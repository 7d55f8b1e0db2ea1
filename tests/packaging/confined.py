"""Runs a program under the confinement the system unit gives it, as far as
that can be had without systemd as the service manager.

    /usr/bin/python3 confined.py [--rw FOLDER]... -- PROGRAM [ARGS...]

What it applies, then execs PROGRAM in the same process:
- a mount namespace of its own in which everything is read-only except the
  --rw folders (the current folder without any) and /dev (ProtectSystem=strict
  with ReadWritePaths=), and /proc is a fresh instance with
  hidepid=invisible,subset=pid (ProtectProc=invisible, ProcSubset=pid);
- an empty capability bounding set and no ambient capabilities
  (CapabilityBoundingSet=, AmbientCapabilities=): the program keeps the
  caller's user, but root without capabilities is an ordinary user;
- no_new_privs (NoNewPrivileges=yes);
- a seccomp filter that allows the calls of @system-service less those of
  @privileged, answers any other with EPERM, and allows
  socket() only for AF_UNIX, AF_INET and AF_INET6
  (SystemCallFilter=, SystemCallErrorNumber=EPERM, RestrictAddressFamilies=,
  SystemCallArchitectures=native);
- the kernel's memory-deny-write-execute (MemoryDenyWriteExecute=yes).

The groups of system calls are read from `systemd-analyze syscall-filter`,
so they are the ones of the systemd that would run the unit.

Not applied: the dynamic user and its groups, the device policy, the
private /tmp, the other Protect*= and Restrict*= settings.

Exit status: that of PROGRAM; 77 when something it needs is missing
(systemd-analyze, libseccomp, root, a kernel with the features).
"""

from __future__ import annotations

import ctypes
import ctypes.util
import errno
import os
import subprocess
import sys

SKIP = 77

CLONE_NEWNS = 0x00020000
MS_NOSUID, MS_NODEV, MS_NOEXEC = 0x2, 0x4, 0x8
MS_REC, MS_PRIVATE = 0x4000, 1 << 18
AT_FDCWD = -100
AT_RECURSIVE = 0x8000
MOUNT_ATTR_RDONLY = 0x1
SYS_MOUNT_SETATTR = 442  # the same number on every architecture since 5.12
PR_CAPBSET_DROP = 24
PR_SET_NO_NEW_PRIVS = 38
PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL = 47, 4
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
SCMP_ACT_ALLOW = 0x7FFF0000
SCMP_CMP_EQ = 4
AF_UNIX, AF_INET, AF_INET6 = 1, 2, 10


def SCMP_ACT_ERRNO(code: int) -> int:
    return 0x00050000 | (code & 0xFFFF)


class MountAttr(ctypes.Structure):
    _fields_ = [("attr_set", ctypes.c_uint64), ("attr_clr", ctypes.c_uint64),
                ("propagation", ctypes.c_uint64), ("userns_fd", ctypes.c_uint64)]


class ArgCmp(ctypes.Structure):
    _fields_ = [("arg", ctypes.c_uint), ("op", ctypes.c_int),
                ("datum_a", ctypes.c_uint64), ("datum_b", ctypes.c_uint64)]


class Skip(Exception):
    pass


libc = ctypes.CDLL(None, use_errno=True)


def check(result: int, what: str) -> int:
    if result < 0:
        code = ctypes.get_errno()
        raise OSError(code, f"{what}: {os.strerror(code)}")
    return result


def prctl(option: int, arg2: int = 0, arg3: int = 0) -> int:
    return libc.prctl(ctypes.c_int(option), ctypes.c_ulong(arg2), ctypes.c_ulong(arg3),
                      ctypes.c_ulong(0), ctypes.c_ulong(0))


def mount(source, target: str, fstype, flags: int, data=None):
    enc = lambda s: s.encode() if s is not None else None  # noqa: E731
    check(libc.mount(enc(source), enc(target), enc(fstype), ctypes.c_ulong(flags), enc(data)),
          f"mount {target}")


def set_read_only(path: str, read_only: bool):
    attr = MountAttr(MOUNT_ATTR_RDONLY if read_only else 0, 0 if read_only else MOUNT_ATTR_RDONLY, 0, 0)
    check(libc.syscall(ctypes.c_long(SYS_MOUNT_SETATTR), ctypes.c_int(AT_FDCWD), path.encode(),
                       ctypes.c_uint(AT_RECURSIVE), ctypes.byref(attr), ctypes.c_size_t(ctypes.sizeof(attr))),
          f"mount_setattr {path}")


def confine_mounts(writable: list[str]):
    check(libc.unshare(CLONE_NEWNS), "unshare")
    mount(None, "/", None, MS_REC | MS_PRIVATE)
    for path in writable:
        # A mount of its own, so that it can be writable below a read-only /.
        mount(path, path, None, 0x1000 | MS_REC)  # MS_BIND
    set_read_only("/", True)
    for path in ["/dev", *writable]:
        set_read_only(path, False)
    mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible,subset=pid")
    # The current folder, once more by its name: through the new mounts.
    os.chdir(os.getcwd())


def syscall_groups() -> dict[str, list[str]]:
    text = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"], check=True,
                          capture_output=True, text=True).stdout
    groups: dict[str, list[str]] = {}
    current = None
    for line in text.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif current is not None and line.strip() and not line.strip().startswith("#"):
            current.append(line.strip())
    return groups


def expand(name: str, groups: dict[str, list[str]]) -> set[str]:
    if not name.startswith("@"):
        return {name}
    out: set[str] = set()
    for member in groups[name]:
        out |= expand(member, groups)
    return out


def load_seccomp():
    path = ctypes.util.find_library("seccomp")
    if path is None:
        raise Skip("libseccomp is not installed")
    scmp = ctypes.CDLL(path)
    scmp.seccomp_init.restype = ctypes.c_void_p
    scmp.seccomp_init.argtypes = [ctypes.c_uint32]
    scmp.seccomp_syscall_resolve_name.argtypes = [ctypes.c_char_p]
    scmp.seccomp_rule_add_array.argtypes = [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int, ctypes.c_uint,
                                            ctypes.POINTER(ArgCmp)]
    scmp.seccomp_load.argtypes = [ctypes.c_void_p]

    groups = syscall_groups()
    allowed = expand("@system-service", groups) - expand("@privileged", groups)
    ctx = scmp.seccomp_init(SCMP_ACT_ERRNO(errno.EPERM))
    if not ctx:
        raise OSError("seccomp_init failed")
    for name in sorted(allowed):
        number = scmp.seccomp_syscall_resolve_name(name.encode())
        if number < 0:
            continue  # not a call of this architecture
        if name == "socket":
            for family in (AF_UNIX, AF_INET, AF_INET6):
                cmp = (ArgCmp * 1)(ArgCmp(0, SCMP_CMP_EQ, family, 0))
                rc = scmp.seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, number, 1, cmp)
                if rc < 0:
                    raise OSError(-rc, f"seccomp rule for socket({family})")
            continue
        rc = scmp.seccomp_rule_add_array(ctx, SCMP_ACT_ALLOW, number, 0, None)
        if rc < 0:
            raise OSError(-rc, f"seccomp rule for {name}")
    rc = scmp.seccomp_load(ctx)
    if rc < 0:
        raise OSError(-rc, "seccomp_load")
    return len(allowed)


def main(argv: list[str]) -> int:
    writable: list[str] = []
    while argv and argv[0] != "--":
        if argv[0] == "--rw" and len(argv) > 1:
            writable.append(os.path.realpath(argv[1]))
            argv = argv[2:]
        else:
            print(__doc__, file=sys.stderr)
            return 2
    program = argv[1:]
    if not program:
        print(__doc__, file=sys.stderr)
        return 2
    writable = writable or [os.getcwd()]
    try:
        if os.geteuid() != 0:
            raise Skip("needs root for the mount namespace")
        try:
            subprocess.run(["systemd-analyze", "--version"], check=True, capture_output=True)
        except (OSError, subprocess.CalledProcessError):
            raise Skip("systemd-analyze is not installed") from None
        with open("/proc/sys/kernel/cap_last_cap") as f:
            last_cap = int(f.read())
        try:
            confine_mounts(writable)
        except OSError as e:
            raise Skip(f"no read-only mount namespace here ({e})") from None
        for cap in range(last_cap + 1):
            check(prctl(PR_CAPBSET_DROP, cap), f"drop capability {cap}")
        check(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL), "clear ambient capabilities")
        check(prctl(PR_SET_NO_NEW_PRIVS, 1), "no_new_privs")
        calls = load_seccomp()
        # Last: nothing after it may need memory that is written, then run.
        if prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN) < 0:
            raise Skip("the kernel has no memory-deny-write-execute (PR_SET_MDWE, Linux 6.3)")
    except Skip as e:
        print(f"SKIP: {e}", file=sys.stderr)
        return SKIP
    print(f"confined: read-only but {' '.join(writable)} and /dev, /proc with subset=pid, no capabilities, "
          f"no_new_privs, {calls} system calls, memory-deny-write-execute", file=sys.stderr)
    sys.stderr.flush()
    os.execv(program[0], program)
    return 127


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
