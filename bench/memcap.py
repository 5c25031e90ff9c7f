"""A memory cap for one process of a benchmark: a memory cgroup made under
this process's own, with a limit that counts the process's own memory and the
page cache it reads and writes (the index's pages), so a service can be
measured as on a machine whose memory is far smaller than its index.

cgroup v2 (when /sys/fs/cgroup/cgroup.controllers exists): a child of this
process's group with `memory.max`. cgroup v1: a child of this process's
group in the memory hierarchy with `memory.limit_in_bytes`. The command is
started through /bin/sh, which moves itself into the group and then execs
the command, so the process is capped from its first allocation. Making a
group needs the right to write the parent group (root, or a delegated
group); MemoryCap.check() says why it cannot be done.

Pages already in the page cache stay charged to the group that first read
or wrote them: evict_files() drops an index's clean pages from the cache
(posix_fadvise DONTNEED) before a capped process reads it, so its reads are
charged to its cap.
"""

import os
import time

V2_ROOT = "/sys/fs/cgroup"


class CapError(Exception):
    pass


def _own_group(controller):
    """This process's group path for `controller` ("" for the v2 line)."""
    with open("/proc/self/cgroup") as f:
        for line in f:
            _, controllers, path = line.rstrip("\n").split(":", 2)
            if (controller == "" and controllers == "") or controller in controllers.split(","):
                return path
    return None


def _v1_memory_dir():
    """The directory of this process's v1 memory group, or None."""
    group = _own_group("memory")
    if group is None:
        return None
    with open("/proc/self/mountinfo") as f:
        for line in f:
            fields = line.split()
            sep = fields.index("-")
            fstype, options = fields[sep + 1], fields[sep + 3].split(",")
            if fstype == "cgroup" and "memory" in options:
                root, mount = fields[3], fields[4]
                rel = os.path.relpath(group, root) if root != "/" else group.lstrip("/")
                return os.path.normpath(os.path.join(mount, rel))
    return None


def _write(path, text):
    with open(path, "w") as f:
        f.write(text)


def _read_int(path):
    try:
        with open(path) as f:
            text = f.read().strip()
    except OSError:
        return None
    return None if text == "max" else int(text)


class MemoryCap:
    """One memory group with a limit of `limit_bytes`, named `name` under this
    process's group; made by create(), removed by remove()."""

    def __init__(self, limit_bytes, name):
        self.limit_bytes = int(limit_bytes)
        self.name = name
        self.dir = None
        self.version = None

    @staticmethod
    def check():
        """None when a group can be made here, else the reason it cannot."""
        probe = MemoryCap(1 << 30, f"txg-bench-probe-{os.getpid()}")
        try:
            probe.create()
        except CapError as e:
            return str(e)
        probe.remove()
        return None

    def create(self):
        if os.path.exists(os.path.join(V2_ROOT, "cgroup.controllers")):
            self._create_v2()
        else:
            self._create_v1()
        return self

    def _create_v2(self):
        group = _own_group("")
        if group is None:
            raise CapError("cgroup v2 is mounted but this process has no v2 group in /proc/self/cgroup")
        parent = os.path.normpath(os.path.join(V2_ROOT, group.lstrip("/")))
        try:
            with open(os.path.join(parent, "cgroup.subtree_control")) as f:
                enabled = f.read().split()
            if "memory" not in enabled:
                _write(os.path.join(parent, "cgroup.subtree_control"), "+memory")
            self.dir = os.path.join(parent, self.name)
            os.mkdir(self.dir)
            _write(os.path.join(self.dir, "memory.max"), str(self.limit_bytes))
            if os.path.exists(os.path.join(self.dir, "memory.swap.max")):
                _write(os.path.join(self.dir, "memory.swap.max"), "0")
        except OSError as e:
            self._cleanup_dir()
            raise CapError(f"cannot make a capped cgroup v2 group under {parent}: {e} (the memory controller "
                           "must be enabled for its children, which a group holding processes refuses unless "
                           "it is the root; run as root or in a delegated group)") from e
        self.version = 2
        self.procs = os.path.join(self.dir, "cgroup.procs")

    def _create_v1(self):
        parent = _v1_memory_dir()
        if parent is None or not os.path.isdir(parent):
            raise CapError("no cgroup v2 (/sys/fs/cgroup/cgroup.controllers) and no cgroup v1 memory hierarchy "
                           "for this process (/proc/self/cgroup, /proc/self/mountinfo): a memory cap needs one")
        try:
            self.dir = os.path.join(parent, self.name)
            os.mkdir(self.dir)
            _write(os.path.join(self.dir, "memory.limit_in_bytes"), str(self.limit_bytes))
        except OSError as e:
            self._cleanup_dir()
            raise CapError(f"cannot make a capped cgroup v1 memory group under {parent}: {e} "
                           "(run as root, or give this user that group)") from e
        self.version = 1
        self.procs = os.path.join(self.dir, "cgroup.procs")

    def wrap(self, cmd):
        """`cmd` run inside the group: a shell that moves itself in, then
        execs the command (same pid)."""
        return ["/bin/sh", "-c", 'echo $$ > "$0" && exec "$@"', self.procs] + list(cmd)

    def stats(self):
        """The group's peak usage, how often it hit its limit, and how many
        of its processes the kernel killed for want of memory."""
        def counters(name):
            try:
                with open(os.path.join(self.dir, name)) as f:
                    return {k: int(v) for k, v in (line.split() for line in f)}
            except (OSError, ValueError):
                return {}

        if self.version == 1:
            peak = _read_int(os.path.join(self.dir, "memory.max_usage_in_bytes"))
            hits = _read_int(os.path.join(self.dir, "memory.failcnt"))
            kills = counters("memory.oom_control").get("oom_kill")
        else:
            peak = _read_int(os.path.join(self.dir, "memory.peak"))
            events = counters("memory.events")
            hits, kills = events.get("max"), events.get("oom_kill")
        return {"limit_bytes": self.limit_bytes, "peak_bytes": peak, "limit_hits": hits, "oom_kills": kills}

    def _cleanup_dir(self):
        if self.dir and os.path.isdir(self.dir):
            try:
                os.rmdir(self.dir)
            except OSError:
                pass

    def remove(self):
        """Removes the group once its processes have ended (waits up to 10 s)."""
        if not self.dir:
            return
        deadline = time.monotonic() + 10
        while True:
            try:
                os.rmdir(self.dir)
                break
            except FileNotFoundError:
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)
        self.dir = None


def evict_files(path):
    """Drops the clean page-cache pages of every file under `path` (written
    out first), so that the next reader reads them from disk and is charged
    for them."""
    for root, _, files in os.walk(path):
        for name in files:
            try:
                fd = os.open(os.path.join(root, name), os.O_RDONLY)
            except OSError:
                continue
            try:
                os.fsync(fd)
                os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
            except OSError:
                pass
            finally:
                os.close(fd)


def read_io(pid):
    """/proc/<pid>/io as a dict of ints (read_bytes: what the process made the
    block devices read; rchar: what its reads returned, the page cache's
    included), or None when it is gone."""
    try:
        with open(f"/proc/{pid}/io") as f:
            return {k: int(v) for k, v in (line.split(": ") for line in f)}
    except OSError:
        return None
