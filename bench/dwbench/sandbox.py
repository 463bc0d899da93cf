"""The sandbox the measures run in: the private mount and PID namespaces, a fresh tmpfs for each
size, the ext4 image on the machine's own disk for the cold caches, the inotify watch limit for the
run, and the generated tree with its cleaning between measures."""

import os
import signal
import subprocess
import sys

from .common import NOBODY, PACKAGE, SuiteError

INOTIFY_WATCHES = "/proc/sys/fs/inotify/max_user_watches"
NAMESPACES = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork"]


# ---------------------------------------------------------------------------
# Namespaces (from outside)

def namespaces_error():
    """None when a private mount and PID namespace can be had here, else why not."""
    try:
        ns = subprocess.run(NAMESPACES + ["--mount-proc", "true"], stdin=subprocess.DEVNULL, timeout=30,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        return ns.stdout.decode(errors="replace").strip() if ns.returncode != 0 else None
    except subprocess.TimeoutExpired:
        return "timed out"


def inner_command(argv, mountpoint, out, dirwatch, baseline):
    """The bench itself again, in fresh namespaces, measuring on `mountpoint`
    (the binaries by their absolute paths: the last of an option counts)."""
    cmd = NAMESPACES + ["--kill-child", "--mount-proc", sys.executable, PACKAGE]
    cmd += argv + ["--inner", mountpoint, "--out", out]
    if dirwatch:
        cmd += ["--dirwatch", dirwatch]
    if baseline:
        cmd += ["--baseline", baseline]
    return cmd


def stop_inner(unshare):
    """Stops the measuring part: unshare ignores SIGTERM while it waits, so
    the signal goes to its child (the suite inside the namespaces), which
    stops its tools and saves what it has. Failing that, unshare is killed;
    --kill-child then kills its child, and with the namespace's first process
    every other process in it ends."""
    try:
        with open("/proc/%d/task/%d/children" % (unshare.pid, unshare.pid)) as f:
            kids = [int(k) for k in f.read().split()]
    except (OSError, ValueError):
        kids = []
    for pid in kids:
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    try:
        unshare.wait(timeout=60)
        return
    except subprocess.TimeoutExpired:
        pass
    unshare.kill()
    unshare.wait()


# ---------------------------------------------------------------------------
# The inotify watch limit (from outside)

def read_int(path):
    try:
        with open(path) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def write_int(path, value):
    try:
        with open(path, "w") as f:
            f.write("%d\n" % value)
        return True
    except OSError:
        return False


def raise_watch_limit(need):
    """Raises fs.inotify.max_user_watches to `need` when it is below; gives
    the old limit and whether it was raised (then restore_watch_limit puts
    it back)."""
    old_limit = read_int(INOTIFY_WATCHES)
    raised = False
    if old_limit is not None and old_limit < need:
        raised = write_int(INOTIFY_WATCHES, need)
    return old_limit, raised


def restore_watch_limit(old_limit):
    write_int(INOTIFY_WATCHES, old_limit)


# ---------------------------------------------------------------------------
# The tmpfs of one size (inside)

def mount_tmpfs(root, n, files_per_leaf):
    nr_inodes = (files_per_leaf + 1) * n + 100000
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1g,nr_inodes=%d" % nr_inodes,
                        "dirwatch-bench", root], stdin=subprocess.DEVNULL, timeout=60,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise SuiteError("mount of a tmpfs failed: " + r.stdout.decode(errors="replace").strip())


def umount_tmpfs(root):
    r = subprocess.run(["umount", root], stdin=subprocess.DEVNULL, timeout=300,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        raise SuiteError("umount failed: " + r.stdout.decode(errors="replace").strip())


def umount_tmpfs_lazily(root):
    """On the way out after a fault: detach it, whatever holds it."""
    subprocess.run(["umount", "-l", root], stdin=subprocess.DEVNULL, timeout=300,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


# ---------------------------------------------------------------------------
# The ext4 image on the machine's own disk, for the cold caches (inside)

def mount_ext4_image(image, root, n, files_per_leaf):
    """A fresh ext4 filesystem in the file `image` (sparse, on the disk that
    holds it), loop-mounted on root: room for n directories of one block each
    and their files."""
    inodes = (files_per_leaf + 1) * n + 100000
    size_mb = max(256, (n * 4096 + inodes * 256) * 3 // 2 // (1 << 20))
    if os.path.exists(image):
        os.unlink(image)
    with open(image, "wb") as f:
        f.truncate(size_mb << 20)
    for cmd in (["mkfs.ext4", "-q", "-F", "-N", str(inodes), "-E", "lazy_itable_init=0,lazy_journal_init=0",
                 image],
                ["mount", "-o", "loop", image, root]):
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, timeout=600, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise SuiteError("%s failed: %s" % (cmd[0], r.stdout.decode(errors="replace").strip()))
    os.chmod(root, 0o755)


def drop_caches():
    """Writes back what is dirty, then drops the page cache, the dentries and
    the inodes of the whole machine: the next walk reads from the disk."""
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


# ---------------------------------------------------------------------------
# The generated tree (inside)

class Tree:
    """The generated tree: a complete tree of the given fanout, numbered in
    breadth-first order (node k's children are fanout*k+1 .. fanout*k+fanout),
    cut at N directories; a few files in every leaf. Deterministic."""

    def __init__(self, root, n, fanout, files):
        self.root = root
        self.n = n
        self.fanout = fanout
        self.files = files
        self.watched = os.path.join(root, "watched")
        self.deepest = self.path(n)
        self.depth = self.level(n)
        self.leaves = n - (n - 1) // fanout if n >= 1 else 0

    def level(self, k):
        d = 0
        while k > 0:
            k = (k - 1) // self.fanout
            d += 1
        return d

    def path(self, k):
        names = []
        while k > 0:
            names.append("d%d" % ((k - 1) % self.fanout))
            k = (k - 1) // self.fanout
        return os.path.join(self.root, *reversed(names))

    def _make_subtree(self, top):
        f = self.fanout
        stack = [(top, self.path(top))]
        while stack:
            k, p = stack.pop()
            os.mkdir(p)
            first = f * k + 1
            if first > self.n:
                for i in range(self.files):
                    os.close(os.open(os.path.join(p, "f%d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
                continue
            for c in range(min(self.n, first + f - 1), first - 1, -1):
                stack.append((c, os.path.join(p, "d%d" % ((c - 1) % f))))

    def make(self):
        os.mkdir(self.watched)
        for i in range(self.files):
            os.close(os.open(os.path.join(self.watched, "f%d" % i), os.O_CREAT | os.O_WRONLY, 0o644))
        # One process per top-level subtree.
        pids = []
        for top in range(1, min(self.n, self.fanout) + 1):
            pid = os.fork()
            if pid == 0:
                code = 0
                try:
                    self._make_subtree(top)
                except BaseException as e:  # noqa: BLE001 - reported through the status
                    print("bench: making the tree: %s" % e, file=sys.stderr, flush=True)
                    code = 1
                os._exit(code)
            pids.append(pid)
        bad = 0
        for pid in pids:
            _, status = os.waitpid(pid, 0)
            if not (os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0):
                bad += 1
        if bad:
            raise SuiteError("the tree could not be made")
        if not os.path.isdir(self.deepest):
            raise SuiteError("the tree has no %s" % self.deepest)

    def check_readable(self):
        """uid 65534 must reach the whole tree: the unprivileged runs watch it as that user."""
        chk = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                              "test", "-r", self.deepest, "-a", "-x", self.deepest],
                             stdin=subprocess.DEVNULL, timeout=30)
        if chk.returncode != 0:
            raise SuiteError("uid %d cannot read the tree at %s (a parent directory that it cannot "
                             "search? set TMPDIR to a directory it can reach)" % (NOBODY, self.root))


def clean_watched(tree):
    """Removes what a measure left: its changes (lat*, storm*) and its probe."""
    for d in (tree.watched, tree.deepest):
        try:
            with os.scandir(d) as it:
                for e in it:
                    if e.name.startswith(("lat", "storm")):
                        os.unlink(e.path)
                    elif e.name == "probe":
                        os.rmdir(e.path)
        except FileNotFoundError:
            pass


def poke_probe(probe):
    """One probe of setup: the directory made and removed again."""
    try:
        os.mkdir(probe)
        os.rmdir(probe)
    except FileExistsError:
        os.rmdir(probe)
