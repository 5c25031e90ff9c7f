#!/usr/bin/python3
"""Runs a program under the sandbox of a systemd unit file, set up by hand,
for machines where systemd is not the init system (containers, the build
machines): the package test runs the installed service this way, so that
every sandbox setting of the unit is tried against the service doing its
work. Each setting of the unit's [Service] section is either applied here
with the kernel interface systemd uses for it (mount namespace and mounts,
capability bounding set, user namespace, no_new_privs, a seccomp filter)
or named in IGNORED with the reason; any other setting is refused, so that
a setting added to the unit is tried before it ships.

    sandbox.py UNIT-FILE UID GID

runs the unit's ExecStart (its program and arguments) as UID:GID, which
stand in for the unit's User= and Group=. Must be started as root, with
Debian's python3-seccomp.
"""

import ctypes
import errno
import os
import resource
import subprocess
import sys
import tempfile

import seccomp

# Settings that are not part of the sandbox, or have no effect on a running
# process, and why.
IGNORED = {
    "Type": "how systemd supervises the process",
    "NotifyAccess": "how systemd supervises the process",
    "WatchdogSec": "how systemd supervises the process",
    "Restart": "what systemd does after an end",
    "RestartSec": "what systemd does after an end",
    "TimeoutStopSec": "what systemd does at a stop",
    "User": "given as UID",
    "Group": "given as GID",
    "RemoveIPC": "removes the user's IPC objects after the stop",
    "ExecStart": "the program run",
}

CLONE_NEWNS, CLONE_NEWUSER = 0x00020000, 0x10000000
CLONE_NEW_ALL = 0x00020000 | 0x02000000 | 0x04000000 | 0x08000000 | 0x10000000 | 0x20000000 | 0x40000000 | 0x00000080
MS_RDONLY, MS_NOSUID, MS_NODEV, MS_NOEXEC = 1, 2, 4, 8
MS_REMOUNT, MS_BIND, MS_MOVE, MS_REC, MS_PRIVATE = 32, 4096, 8192, 16384, 1 << 18
PR_SET_DUMPABLE, PR_SET_NO_NEW_PRIVS, PR_CAPBSET_DROP, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL = 4, 38, 24, 47, 4
PROT_WRITE, PROT_EXEC = 2, 4
S_ISUID, S_ISGID = 0o4000, 0o2000
AF_UNIX, AF_INET, AF_INET6 = 1, 2, 10
FAMILIES = {"AF_UNIX": AF_UNIX, "AF_INET": AF_INET, "AF_INET6": AF_INET6}

libc = ctypes.CDLL(None, use_errno=True)


def check(result, what):
    if result != 0:
        e = ctypes.get_errno()
        raise OSError(e, "%s: %s" % (what, os.strerror(e)))


def mount(source, target, fstype, flags, data=None):
    check(libc.mount(source and source.encode(), target.encode(), fstype and fstype.encode(),
                     ctypes.c_ulong(flags), data and data.encode()), "mount %s" % target)


def read_unit(path):
    """The [Service] settings, in order, as (key, value) pairs."""
    settings, section = [], None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                section = line
                continue
            if section == "[Service]":
                key, _, value = line.partition("=")
                settings.append((key.strip(), value.strip()))
    return settings


def yes(value):
    return value.lower() in ("yes", "true", "1", "on")


def syscall_groups():
    """Every @group of systemd-analyze syscall-filter, expanded."""
    groups, current = {}, None
    for line in subprocess.run(["systemd-analyze", "syscall-filter"], check=True, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout.splitlines():
        if line.startswith("@"):
            current = groups.setdefault(line.strip(), [])
        elif line.strip() and not line.strip().startswith("#") and current is not None:
            current.append(line.strip())

    def expand(name, seen=()):
        out = set()
        for member in groups.get(name, []):
            if member.startswith("@"):
                if member not in seen:
                    out |= expand(member, seen + (name,))
            else:
                out.add(member)
        return out
    return {name: expand(name) for name in groups}


def names(setting, groups):
    out = set()
    for word in setting.split():
        out |= groups[word] if word.startswith("@") else {word}
    return out


class Sandbox:
    def __init__(self, settings):
        self.s = settings
        self.rw_paths, self.allow, self.deny = [], None, set()
        self.families = None
        self.flags = set()
        self.errno = errno.EPERM

    def plan(self):
        groups = syscall_groups()
        for key, value in self.s:
            if key in IGNORED:
                continue
            if key == "ReadWritePaths":
                self.rw_paths += value.split()
            elif key == "SystemCallFilter":
                if value.startswith("~"):
                    self.deny |= names(value[1:], groups)
                else:
                    self.allow = (self.allow or set()) | names(value, groups)
            elif key == "SystemCallErrorNumber":
                self.errno = getattr(errno, value)
            elif key == "RestrictAddressFamilies":
                self.families = {FAMILIES[f] for f in value.split()}
            elif key == "CapabilityBoundingSet" or key == "AmbientCapabilities":
                if value:
                    raise SystemExit("sandbox.py: only an empty %s is tried here" % key)
                self.flags.add(key)
            elif key in ("WorkingDirectory", "UMask", "LimitNOFILE", "SystemCallArchitectures",
                         "ProtectSystem", "ProtectProc", "ProcSubset"):
                self.flags.add("%s=%s" % (key, value))
            elif key in ("NoNewPrivileges", "ProtectHome", "PrivateTmp", "PrivateDevices", "PrivateMounts",
                         "PrivateUsers", "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
                         "ProtectControlGroups", "ProtectClock", "ProtectHostname", "RestrictSUIDSGID",
                         "RestrictNamespaces", "RestrictRealtime", "LockPersonality", "MemoryDenyWriteExecute"):
                if yes(value):
                    self.flags.add(key)
            else:
                raise SystemExit("sandbox.py: %s=%s is not tried here: add it to sandbox.py first" % (key, value))
        for required in ("WorkingDirectory",):
            if not any(f.startswith(required + "=") for f in self.flags):
                raise SystemExit("sandbox.py: the unit has no " + required)
        # The system calls the settings take away, as systemd does.
        if "ProtectClock" in self.flags:
            self.deny |= groups["@clock"]
        if "ProtectHostname" in self.flags:
            self.deny |= {"sethostname", "setdomainname"}
        if "ProtectKernelLogs" in self.flags:
            self.deny |= {"syslog"}
        if "ProtectKernelModules" in self.flags:
            self.deny |= groups["@module"]
        if "RestrictNamespaces" in self.flags:
            self.deny |= {"unshare", "setns"}
        if "SystemCallArchitectures=native" not in self.flags and self.allow is not None:
            raise SystemExit("sandbox.py: a system call filter is tried with SystemCallArchitectures=native only")

    def setting(self, key):
        for f in self.flags:
            if f.startswith(key + "="):
                return f.split("=", 1)[1]
        return None

    def mounts(self):
        cap_last = int(open("/proc/sys/kernel/cap_last_cap").read())
        check(libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
        mount(None, "/", None, MS_REC | MS_PRIVATE)
        if "PrivateDevices" in self.flags:
            # A /dev of the harmless devices only, made aside and moved in place.
            staging = tempfile.mkdtemp(prefix="txg-dev-")
            mount("tmpfs", staging, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755")
            for dev in ("null", "zero", "full", "random", "urandom", "tty"):
                open(os.path.join(staging, dev), "w").close()
                mount("/dev/" + dev, os.path.join(staging, dev), None, MS_BIND)
            os.mkdir(os.path.join(staging, "shm"), 0o1777)
            mount("tmpfs", os.path.join(staging, "shm"), "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
            for name, target in (("fd", "/proc/self/fd"), ("stdin", "/proc/self/fd/0"),
                                 ("stdout", "/proc/self/fd/1"), ("stderr", "/proc/self/fd/2")):
                os.symlink(target, os.path.join(staging, name))
            mount(staging, "/dev", None, MS_MOVE)
        options = []
        if self.setting("ProtectProc"):
            options.append("hidepid=" + self.setting("ProtectProc"))
        if self.setting("ProcSubset"):
            options.append("subset=" + self.setting("ProcSubset"))
        if options:
            mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, ",".join(options))
        if "PrivateTmp" in self.flags:
            for d in ("/tmp", "/var/tmp"):
                mount("tmpfs", d, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777")
        inaccessible = []
        if "ProtectHome" in self.flags:
            inaccessible += ["/home", "/root", "/run/user"]
        if "ProtectKernelModules" in self.flags:
            inaccessible += ["/usr/lib/modules", "/lib/modules"]
        for d in inaccessible:
            if os.path.isdir(d) and not os.path.islink(d):
                mount("tmpfs", d, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0000")
        for p in self.rw_paths:
            mount(p, p, None, MS_BIND | MS_REC)
        # Read-only: everything with ProtectSystem=strict (but /dev, /proc and
        # the private /tmp), /sys with the kernel settings.
        ro_roots = []
        if self.setting("ProtectSystem") == "strict":
            ro_roots.append("/")
        elif self.setting("ProtectSystem") not in (None, "no"):
            raise SystemExit("sandbox.py: only ProtectSystem=strict is tried here")
        if {"ProtectKernelTunables", "ProtectControlGroups"} & self.flags:
            ro_roots.append("/sys")
        writable = ["/dev", "/proc"] + (["/tmp", "/var/tmp"] if "PrivateTmp" in self.flags else [])
        writable += self.rw_paths

        def under(path, roots):
            return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)
        for line in open("/proc/self/mountinfo"):
            fields = line.split()
            point = fields[4].encode().decode("unicode_escape")
            flags = {"nosuid": MS_NOSUID, "nodev": MS_NODEV, "noexec": MS_NOEXEC}
            keep = sum(v for k, v in flags.items() if k in fields[5].split(","))
            if under(point, ro_roots) and not under(point, writable) or under(point, ["/sys"]) and "/sys" in ro_roots:
                try:
                    mount(None, point, None, MS_REMOUNT | MS_BIND | MS_RDONLY | keep)
                except OSError as e:
                    if e.errno not in (errno.ENOENT, errno.EACCES):
                        raise
        return cap_last

    def identity(self, uid, gid, cap_last):
        os.umask(int(self.setting("UMask") or "0022", 8))
        limit = self.setting("LimitNOFILE")
        if limit:
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (int(limit), int(limit)))
            except ValueError:
                # Above the hard limit without CAP_SYS_RESOURCE (a container): as high as it goes.
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (min(int(limit), hard), hard))
        def drop_bounding_set():
            if "CapabilityBoundingSet" in self.flags:
                for cap in range(cap_last + 1):
                    check(libc.prctl(PR_CAPBSET_DROP, cap, 0, 0, 0), "drop capability %d" % cap)
        drop_bounding_set()
        os.setgroups([])
        os.setresgid(gid, gid, gid)
        os.setresuid(uid, uid, uid)
        if "AmbientCapabilities" in self.flags:
            check(libc.prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), "clear ambient capabilities")
        if "PrivateUsers" in self.flags:
            # A user namespace in which only this user (and group) exists. The
            # change of user made the process undumpable, which leaves its
            # /proc/self files to root: made dumpable again to write the maps.
            check(libc.prctl(PR_SET_DUMPABLE, 1, 0, 0, 0), "dumpable")
            check(libc.unshare(CLONE_NEWUSER), "unshare(CLONE_NEWUSER)")
            for name, text in (("setgroups", "deny"), ("uid_map", "%d %d 1" % (uid, uid)),
                               ("gid_map", "%d %d 1" % (gid, gid))):
                with open("/proc/self/" + name, "w") as f:
                    f.write(text)
            # A new user namespace comes with every capability in it.
            drop_bounding_set()
        os.chdir(self.setting("WorkingDirectory"))
        if "NoNewPrivileges" in self.flags or self.allow is not None:
            check(libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0), "no_new_privs")

    def seccomp(self):
        if self.allow is None:
            if self.families or self.flags & {"MemoryDenyWriteExecute", "RestrictNamespaces", "RestrictSUIDSGID",
                                              "LockPersonality", "RestrictRealtime"}:
                raise SystemExit("sandbox.py: the system call settings are tried with a SystemCallFilter "
                                 "allow list only")
            return
        allow = self.allow - self.deny
        f = seccomp.SyscallFilter(defaction=seccomp.ERRNO(self.errno))
        ALLOW, A = seccomp.ALLOW, seccomp.Arg
        conditional = {}

        def only(name, *alternatives):
            conditional[name] = alternatives
        if self.families:
            for name in ("socket", "socketpair"):
                only(name, *[(A(0, seccomp.EQ, fam),) for fam in sorted(self.families)])
        if "MemoryDenyWriteExecute" in self.flags:
            only("mmap", (A(2, seccomp.MASKED_EQ, PROT_EXEC, 0),),
                 (A(2, seccomp.MASKED_EQ, PROT_WRITE | PROT_EXEC, PROT_EXEC),))
            only("mprotect", (A(2, seccomp.MASKED_EQ, PROT_EXEC, 0),))
            only("pkey_mprotect", (A(2, seccomp.MASKED_EQ, PROT_EXEC, 0),))
            only("shmat", (A(2, seccomp.MASKED_EQ, 0o100000, 0),))
        if "RestrictNamespaces" in self.flags:
            only("clone", (A(0, seccomp.MASKED_EQ, CLONE_NEW_ALL, 0),))
            # clone3 takes its flags in memory: refused, and the C library falls back to clone.
            only("clone3")
        if "RestrictSUIDSGID" in self.flags:
            only("chmod", (A(1, seccomp.MASKED_EQ, S_ISUID | S_ISGID, 0),))
            only("fchmod", (A(1, seccomp.MASKED_EQ, S_ISUID | S_ISGID, 0),))
            only("fchmodat", (A(2, seccomp.MASKED_EQ, S_ISUID | S_ISGID, 0),))
        if "LockPersonality" in self.flags:
            only("personality", (A(0, seccomp.EQ, 0),), (A(0, seccomp.EQ, 0xFFFFFFFF),))
        if "RestrictRealtime" in self.flags:
            for name in ("sched_setscheduler",):
                only(name, *[(A(1, seccomp.EQ, policy),) for policy in (0, 3, 5)])
            only("sched_setattr")

        def add(action, name, *args):
            try:
                f.add_rule(action, name, *args)
            except (ValueError, RuntimeError, OSError):
                pass  # not a system call of this architecture
        for name in sorted(allow - set(conditional)):
            add(ALLOW, name)
        for name, alternatives in conditional.items():
            if name in allow:
                for args in alternatives:
                    add(ALLOW, name, *args)
        if "clone3" in conditional:
            f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
        f.load()


def main():
    unit, uid, gid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    settings = read_unit(unit)
    exec_start = [v for k, v in settings if k == "ExecStart"]
    if len(exec_start) != 1:
        raise SystemExit("sandbox.py: the unit needs one ExecStart")
    argv = exec_start[0].split()
    box = Sandbox(settings)
    box.plan()
    cap_last = box.mounts()
    box.identity(uid, gid, cap_last)
    box.seccomp()
    os.execv(argv[0], argv)


if __name__ == "__main__":
    main()
