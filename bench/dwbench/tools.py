"""The tools compared: the Debian package that brings each, how dirwatch is built, each tool's
version, how each is started (its command line, as uid 65534 or as root) and read (its output,
stamped line by line; what counts as its report of the probe and of a change), and how it is stopped."""

import collections
import os
import select
import shutil
import signal
import subprocess
import time

from .common import NOBODY, REPO, SuiteError, say

PACKAGES = {
    # command: Debian package
    "inotifywait": "inotify-tools",
    "fsnotifywait": "inotify-tools",
    "fswatch": "fswatch",
    "gnuplot": "gnuplot-nox",
    "setpriv": "util-linux",
    "unshare": "util-linux",
    "findmnt": "util-linux",
    "stdbuf": "coreutils",
    "mount": "mount",
}
BUILD_PACKAGES = {"cmake": "cmake", "make": "make", "g++": "g++"}
REMOTE_PACKAGES = {"bindfs": "bindfs"}  # --remote: the FUSE filesystem over the tree

# A second build of dirwatch, measured beside the first as a peer of its own
# (--baseline): its ÷ column is the first build's figure divided by its own.
BASELINE = "baseline"
DIRWATCH_BUILDS = ("dirwatch", BASELINE)

# The floor walk as a program (floorwalk --serve, beside the dirwatch
# binary): started, probed and stopped as a watcher is, so that its setup
# counts what a program's does (its start, its instances, its threads).
FLOOR = "floor"


# ---------------------------------------------------------------------------
# Getting them (outside the namespaces)

def install_missing(args, need_build, remote=False):
    wanted = dict(PACKAGES)
    if need_build:
        wanted.update(BUILD_PACKAGES)
    if remote:
        wanted.update(REMOTE_PACKAGES)
    missing = sorted({pkg for cmd, pkg in wanted.items() if shutil.which(cmd) is None})
    if not missing:
        return
    if args.no_install:
        raise SuiteError("missing Debian packages (not installed, --no-install): " + " ".join(missing))
    say("Installing Debian packages: " + " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    for cmd in (["apt-get", "update", "-qq"],
                ["apt-get", "install", "-y", "-qq", "--no-install-recommends"] + missing):
        r = subprocess.run(cmd, env=env, stdin=subprocess.DEVNULL, timeout=900,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise SuiteError("%s failed:\n%s" % (" ".join(cmd), r.stdout.decode(errors="replace")[-2000:]))
    # fsnotifywait came with inotify-tools from Debian 12 on; older ones lack it.


def executable(option, path):
    """The absolute path of a binary named on the command line."""
    full = os.path.abspath(path)
    if not (os.path.isfile(full) and os.access(full, os.X_OK)):
        raise SuiteError("%s %s: not an executable file" % (option, path))
    return full


def find_dirwatch(args):
    if args.dirwatch:
        return executable("--dirwatch", args.dirwatch)
    build = os.path.join(REPO, args.build_dir)
    say("Building dirwatch in %s ..." % os.path.relpath(build, REPO))
    jobs = str(os.cpu_count() or 2)
    steps = (["cmake", "--preset", "linux", "-B", build, "-DDIRWATCH_TESTS=OFF",
              "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             ["cmake", "--build", build, "-j", jobs, "--target", "dirwatch", "walkbench", "floorwalk",
              "floorpoll", "pollbench"])
    for cmd in steps:
        r = subprocess.run(cmd, cwd=REPO, stdin=subprocess.DEVNULL, timeout=1200,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        if r.returncode != 0:
            raise SuiteError("dirwatch could not be built (%s):\n%s"
                             % (" ".join(cmd[:2]), r.stdout.decode(errors="replace")[-3000:]))
    path = os.path.join(build, "dirwatch")
    if not os.access(path, os.X_OK):
        raise SuiteError("the build gave no %s" % path)
    return path


def _build_commit(binary):
    """The commit a dirwatch binary was built from: that of the git work tree
    that holds it (the repo for one built here), and whether the program's
    sources there differ from it; none for a binary outside any."""
    top = REPO if os.path.realpath(binary).startswith(os.path.realpath(REPO) + os.sep) else None
    try:
        r = subprocess.run(["git", "-C", os.path.dirname(binary), "rev-parse", "--show-toplevel"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        if r.returncode == 0 and r.stdout.strip():
            top = r.stdout.decode().strip()
    except (OSError, subprocess.TimeoutExpired):
        pass
    if top is None:
        return "built outside a git work tree"
    try:
        r = subprocess.run(["git", "-C", top, "rev-parse", "--short", "HEAD"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        d = subprocess.run(["git", "-C", top, "status", "--porcelain", "--", "src", "CMakeLists.txt",
                            "CMakePresets.json", "cmake"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
        return "commit " + (r.stdout.decode().strip() or "?") + \
            (", with uncommitted changes to its sources" if d.stdout.strip() else "")
    except (OSError, subprocess.TimeoutExpired):
        return "?"


def tool_versions(args):
    v = {}

    def first_line(cmd):
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, timeout=10)
            lines = r.stdout.decode(errors="replace").strip().splitlines()
            return lines[0].strip().split()[-1] if lines else "?"
        except (OSError, subprocess.TimeoutExpired):
            return "?"

    if args.dirwatch:
        v["dirwatch"] = _build_commit(args.dirwatch)
    if args.baseline:
        v[BASELINE] = "dirwatch, " + _build_commit(args.baseline)
    for tool, cmd in (("inotifywait", ["inotifywait", "--help"]),
                      ("fswatch", ["fswatch", "--version"]),
                      ("fsnotifywait", ["fsnotifywait", "--help"])):
        if shutil.which(tool):
            v[tool] = first_line(cmd)
    return v


# ---------------------------------------------------------------------------
# Starting, reading and stopping them (inside)

class Output:
    """A tool's standard output, read without blocking; each line is stamped
    with the moment it was read."""

    CHUNK = 1 << 16

    def __init__(self, fd):
        self.fd = fd
        os.set_blocking(fd, False)
        self.poller = select.poll()
        self.poller.register(fd, select.POLLIN | select.POLLHUP | select.POLLERR)
        self.partial = b""
        self.pending = collections.deque()
        self.lines = 0
        self.last_read = None
        self.last_line = None
        self.eof = False
        self.tail = collections.deque(maxlen=12)
        self.overflows = 0

    def _fill(self, timeout):
        if self.eof:
            return False
        if not self.poller.poll(max(0.0, timeout) * 1000.0):
            return False
        return self.read_ready()

    def read_ready(self, stamp=None):
        """Reads what is there, without waiting. Each line is stamped with
        `stamp` when one is given, else with the moment it was read."""
        got = False
        while not self.eof:
            try:
                chunk = os.read(self.fd, self.CHUNK)
            except BlockingIOError:
                break
            except OSError:
                self.eof = True
                break
            now = time.monotonic() if stamp is None else stamp
            if not chunk:
                self.eof = True
                break
            got = True
            self.last_read = now
            parts = (self.partial + chunk).split(b"\n")
            self.partial = parts.pop()
            for line in parts:
                self.pending.append((now, line))
            if len(chunk) < self.CHUNK:
                break
        return got

    def _take(self):
        t, line = self.pending.popleft()
        self.lines += 1
        self.last_line = line
        self.tail.append(line)
        if b"OVERFLOW" in line.upper():
            self.overflows += 1
        return t, line

    def wait_for(self, match, timeout):
        """Consumes lines until one matches; gives its read time, or None when
        the time is up or the output ended."""
        deadline = time.monotonic() + timeout
        while True:
            t = self.take_until(match)
            if t is not None:
                return t
            left = deadline - time.monotonic()
            if left <= 0 or self.eof:
                return None
            self._fill(left)

    def take_until(self, match):
        """Consumes the lines already read until one matches; gives its read
        time, or None when none of them did."""
        while self.pending:
            t, line = self._take()
            if match(line):
                return t
        return None

    def pump(self, seconds):
        """Reads and drops whatever comes for this long."""
        self.wait_for(lambda line: False, seconds)

    def drain(self, quiet, cap):
        """Reads until nothing came for `quiet` seconds (at most `cap`)."""
        end = time.monotonic() + cap
        while time.monotonic() < end:
            before = self.lines + len(self.pending)
            self.pump(min(quiet, max(0.0, end - time.monotonic())))
            if self.lines + len(self.pending) == before and not self.pending:
                return True
        return False


class Watcher:
    """How to start one tool and how to read what it says."""

    def __init__(self, name, tree, args, threads=None):
        self.name = name
        self.tree = tree
        self.args = args
        self.threads = threads  # the floor's
        self.is_dirwatch = name in DIRWATCH_BUILDS
        root = tree.root.encode()
        watched = tree.watched.encode()
        deepest = tree.deepest.encode()
        self.tree_line = b"Directory tree " + root + b" changed!"
        self.dir_line = b"Directory " + watched + b" changed!"
        self.deep_prefix = deepest + b"/"
        self.watched_prefix = watched + b"/"

    def command(self):
        t = self.tree
        if self.name == "dirwatch":
            return [self.args.dirwatch, t.watched]
        if self.name == BASELINE:
            return [self.args.baseline, t.watched]
        if self.name == FLOOR:
            # It prints the name of each event, and nothing else.
            return [os.path.join(os.path.dirname(self.args.dirwatch), "floorwalk"), t.root, "--serve",
                    "--threads", str(self.threads)]
        if self.name == "inotifywait":
            # It flushes each event line itself.
            return ["inotifywait", "-m", "-r", "-e", "create", "-e", "delete", "-e", "move", t.root]
        if self.name == "fswatch":
            # It flushes each line itself; its latency of 1 s or more holds
            # every notice back for about that long, below 1 s it reports at once.
            # Without --allow-overflow it ends at the first overflow of the
            # kernel's queue, which its own walk of a large tree causes.
            return ["fswatch", "-r", "-l", self.args.fswatch_latency, "--allow-overflow",
                    "--event", "Created", "--event", "Removed", "--event", "Renamed",
                    "--event", "MovedFrom", "--event", "MovedTo", t.root]
        if self.name == "fsnotifywait":
            # Its standard output is buffered unless told otherwise.
            return ["stdbuf", "-oL", "fsnotifywait", "-S", "-m",
                    "-e", "create", "-e", "delete", "-e", "move", t.root]
        raise AssertionError(self.name)

    def is_probe(self, line):
        if self.is_dirwatch:
            return line == self.tree_line
        if self.name == FLOOR:
            return line == b"probe"
        return self.deep_prefix in line and b"probe" in line

    def is_notice(self, name):
        if self.is_dirwatch:
            return lambda line: line == self.dir_line
        n = name.encode()
        return lambda line: self.watched_prefix in line and n in line

    def rearmed(self, out, timeout):
        """dirwatch says it waits again once it has re-armed."""
        if not self.is_dirwatch:
            return True
        return out.wait_for(lambda line: line == b"Waiting for notification...", timeout) is not None


def tool_command(w, mode):
    """The watcher's command line, run as uid NOBODY when unprivileged."""
    cmd = w.command()
    if mode == "unprivileged":
        cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + cmd
    return cmd


def start_tool(cmd, tree, log, cpus=None):
    """Starts a watcher in the tree's root, its output on a pipe, its
    standard error into log, in a session of its own; on the processors
    `cpus` where given, which the child takes from this process as it
    starts rather than from taskset run before it (a program more between
    the clock's start and the tool's own would count its start, about 4 ms
    here, as the tool's setup)."""
    mine = os.sched_getaffinity(0) if cpus else None
    if cpus:
        os.sched_setaffinity(0, cpus)
    try:
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                cwd=tree.root, env=dict(os.environ, LC_ALL="C.UTF-8"), start_new_session=True,
                                close_fds=True)
    finally:
        if mine:
            os.sched_setaffinity(0, mine)


def stop(proc):
    """Ends a tool this suite started: its own process group, by its id."""
    if proc.poll() is not None:
        return
    for sig, wait in ((signal.SIGTERM, 5), (signal.SIGKILL, 30)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=wait)
            return
        except subprocess.TimeoutExpired:
            continue
