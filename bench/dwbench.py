#!/usr/bin/env python3
"""Benchmarks dirwatch against the tools people use instead.

On a fresh tmpfs in a private mount namespace (and a private PID namespace,
so that nothing it starts can outlive it) it generates a tree of N
directories and measures, in one run, dirwatch against inotifywait -m -r,
fswatch -r and (privileged) fsnotifywait -S: setup, notice latency, peak
memory, idle CPU and the CPU of a storm of changes. The watchers run as
uid 65534 (unprivileged) and as root (privileged). It writes a Markdown
table, a JSON file with every figure and a PNG plot of setup time against N.

Only the standard library is used. Run it through bench/run, as root.
Nothing here fails on a timing: the exit status says whether the suite
itself worked.
"""

import argparse
import collections
import datetime
import json
import os
import select
import statistics
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
CLK_TCK = os.sysconf("SC_CLK_TCK")
NOBODY = 65534
TOOLS = ("dirwatch", "inotifywait", "fswatch", "fsnotifywait")
MODES = ("unprivileged", "privileged")
INOTIFY_WATCHES = "/proc/sys/fs/inotify/max_user_watches"

# Exit statuses of the suite (never of a timing).
EXIT_OK = 0
EXIT_BROKEN = 1        # the suite itself failed
EXIT_UNUSABLE = 2      # it cannot run here (not root, no dirwatch, ...)


class SuiteError(Exception):
    """The suite cannot go on; the message says why."""


def say(text=""):
    print(text, flush=True)


def warn(text):
    print("bench: " + text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# Command line

def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="bench/run",
        description="Benchmark dirwatch against inotifywait, fswatch and fsnotifywait.")
    p.add_argument("--sizes", default="10000,100000,1000000",
                   help="comma-separated numbers of directories (default: %(default)s)")
    p.add_argument("--smoke", action="store_true",
                   help="a quick run at the smallest size with few changes, for CI")
    p.add_argument("--dirwatch", metavar="PATH",
                   help="the dirwatch binary (default: build it with cmake into --build-dir)")
    p.add_argument("--build-dir", default=os.path.join("build", "bench"),
                   help="build directory for dirwatch, relative to the repo (default: %(default)s)")
    p.add_argument("--out", metavar="DIR",
                   help="where the results go (default: bench/results; with --smoke a new temporary directory)")
    p.add_argument("--tools", default=",".join(TOOLS),
                   help="tools to run (default: %(default)s)")
    p.add_argument("--modes", default=",".join(MODES),
                   help="unprivileged, privileged or both (default: %(default)s)")
    p.add_argument("--changes", type=int, help="changes for the notice latency (default 1000; smoke 50)")
    p.add_argument("--latency-rounds", type=int,
                   help="rounds of the latency measure alone at the smallest size, the tools taking turns, "
                        "each round a fresh start of each (default 10; smoke 1; 0: none)")
    p.add_argument("--idle", type=float, help="seconds of the idle measure (default 10; smoke 1)")
    p.add_argument("--storm", type=int, help="files created and removed in the storm (default 100000; smoke 2000)")
    p.add_argument("--setup-timeout", type=float,
                   help="seconds a tool may take to report the probe (default: 30 s + 300 us per directory)")
    p.add_argument("--probe-interval", type=float, default=2.0,
                   help="milliseconds between two probes while waiting for setup (default: %(default)s)")
    p.add_argument("--latency-gap", type=float, default=2.0,
                   help="milliseconds from a notice (and its re-arm) to the next change of the latency "
                        "measure, so that each change finds the tool asleep in its wait (default: %(default)s)")
    p.add_argument("--fswatch-latency", default="0.5",
                   help="fswatch's -l (below 1 s it reports at once; default: %(default)s)")
    p.add_argument("--fanout", type=int, default=6, help="subdirectories of an inner directory (default: %(default)s)")
    p.add_argument("--files-per-leaf", type=int, default=3, help="files in each leaf directory (default: %(default)s)")
    p.add_argument("--no-install", action="store_true", help="do not install missing Debian packages")
    p.add_argument("--total-timeout", type=float,
                   help="seconds after which the whole run is stopped (default: 300 with --smoke, 6 h otherwise)")
    p.add_argument("--inner", metavar="MOUNTPOINT", help=argparse.SUPPRESS)
    a = p.parse_args(argv)

    try:
        a.size_list = sorted({int(s.replace("_", "")) for s in a.sizes.split(",") if s.strip()})
    except ValueError:
        p.error("--sizes takes numbers separated by commas")
    if not a.size_list or min(a.size_list) < 1:
        p.error("--sizes needs at least one positive number")
    a.tool_list = [t for t in a.tools.split(",") if t]
    a.mode_list = [m for m in a.modes.split(",") if m]
    for t in a.tool_list:
        if t not in TOOLS:
            p.error("unknown tool %r (known: %s)" % (t, ", ".join(TOOLS)))
    for m in a.mode_list:
        if m not in MODES:
            p.error("unknown mode %r (known: %s)" % (m, ", ".join(MODES)))
    if a.fanout < 2:
        p.error("--fanout must be at least 2")
    if a.smoke:
        a.size_list = a.size_list[:1]
    defaults = (50, 1.0, 2000, 300.0) if a.smoke else (1000, 10.0, 100000, 6 * 3600.0)
    if a.changes is None:
        a.changes = defaults[0]
    if a.idle is None:
        a.idle = defaults[1]
    if a.storm is None:
        a.storm = defaults[2]
    if a.total_timeout is None:
        a.total_timeout = defaults[3]
    if a.latency_rounds is None:
        a.latency_rounds = 1 if a.smoke else 10
    return a


# ---------------------------------------------------------------------------
# Preparation (outside the namespaces)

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


def install_missing(args, need_build):
    wanted = dict(PACKAGES)
    if need_build:
        wanted.update(BUILD_PACKAGES)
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


def find_dirwatch(args):
    if args.dirwatch:
        path = os.path.abspath(args.dirwatch)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            raise SuiteError("--dirwatch %s: not an executable file" % args.dirwatch)
        return path
    build = os.path.join(REPO, args.build_dir)
    say("Building dirwatch in %s ..." % os.path.relpath(build, REPO))
    jobs = str(os.cpu_count() or 2)
    steps = (["cmake", "--preset", "linux", "-B", build, "-DDIRWATCH_TESTS=OFF",
              "-DCMAKE_BUILD_TYPE=RelWithDebInfo"],
             ["cmake", "--build", build, "-j", jobs, "--target", "dirwatch", "walkbench"])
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


def outer(args, argv):
    """Prepares, then runs the measuring part in fresh namespaces."""
    if os.geteuid() != 0:
        warn("run it as root: it mounts a tmpfs in a private namespace and runs the "
             "watchers both as root and as uid %d" % NOBODY)
        return EXIT_UNUSABLE
    try:
        install_missing(args, need_build=("dirwatch" in args.tool_list and not args.dirwatch))
        dirwatch = find_dirwatch(args) if "dirwatch" in args.tool_list else ""
    except SuiteError as e:
        warn(str(e))
        return EXIT_UNUSABLE
    except subprocess.TimeoutExpired as e:
        warn("timed out: %s" % " ".join(e.cmd))
        return EXIT_UNUSABLE
    for cmd in ("unshare", "setpriv", "mount", "umount"):
        if shutil.which(cmd) is None:
            warn("%s is missing" % cmd)
            return EXIT_UNUSABLE
    try:
        ns = subprocess.run(["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
                             "--mount-proc", "true"], stdin=subprocess.DEVNULL, timeout=30,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        ns_error = ns.stdout.decode(errors="replace").strip() if ns.returncode != 0 else None
    except subprocess.TimeoutExpired:
        ns_error = "timed out"
    if ns_error is not None:
        warn("no private mount and PID namespace can be had here: " + ns_error)
        return EXIT_UNUSABLE

    scratch = None
    if args.out:
        out = os.path.abspath(args.out)
    elif args.smoke:
        out = scratch = tempfile.mkdtemp(prefix="dirwatch-bench-smoke-")
    else:
        out = os.path.join(HERE, "results")
    os.makedirs(out, exist_ok=True)

    # The watchers that use inotify need a watch per directory, for uid 0 and
    # for uid 65534 each; a watcher's watches may be freed a little after it
    # ends, so leave room for two. The old limit comes back at the end.
    need = 2 * max(args.size_list) + 20000
    old_limit = read_int(INOTIFY_WATCHES)
    raised = False
    if old_limit is not None and old_limit < need:
        raised = write_int(INOTIFY_WATCHES, need)
        if raised:
            say("fs.inotify.max_user_watches: %d -> %d for the run (restored at the end)" % (old_limit, need))
        else:
            say("fs.inotify.max_user_watches is %d and could not be raised: the inotify "
                "watchers may run out of watches" % old_limit)

    mountpoint = tempfile.mkdtemp(prefix="dirwatch-bench-")
    os.chmod(mountpoint, 0o755)
    cmd = ["unshare", "--mount", "--propagation", "private", "--pid", "--fork",
           "--kill-child", "--mount-proc", sys.executable, os.path.abspath(__file__)]
    cmd += argv + ["--inner", mountpoint, "--out", out]
    if dirwatch:
        cmd += ["--dirwatch", dirwatch]
    rc = EXIT_BROKEN
    child = None

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    for s in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        child = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
        try:
            rc = child.wait(timeout=args.total_timeout)
        except subprocess.TimeoutExpired:
            warn("the whole run passed --total-timeout (%.0f s): stopped" % args.total_timeout)
            rc = EXIT_BROKEN
    except KeyboardInterrupt:
        warn("interrupted")
        rc = EXIT_BROKEN
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)
        if child is not None and child.poll() is None:
            stop_inner(child)
        if raised:
            write_int(INOTIFY_WATCHES, old_limit)
        try:
            os.rmdir(mountpoint)
        except OSError:
            pass
        if scratch:
            shutil.rmtree(scratch, ignore_errors=True)
            say("(smoke: its results were not kept; --out DIR keeps them)")
    if rc < 0:
        rc = EXIT_BROKEN
    return rc


# ---------------------------------------------------------------------------
# Measuring (inside the namespaces)

def proc_stat_cpu(pid):
    """utime + stime of the whole process, in seconds."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            data = f.read()
    except OSError:
        return None
    fields = data[data.rindex(")") + 2:].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def proc_tasks(pid):
    try:
        return os.listdir("/proc/%d/task" % pid)
    except OSError:
        return []


def proc_runtime_ns(pid):
    """Time on a CPU of the live threads, in nanoseconds (finer than ticks)."""
    total = 0
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total


def proc_wakeups(pid):
    """Context switches of the live threads: how often it ran at all."""
    total = 0
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/status" % (pid, tid)) as f:
                for line in f:
                    if "ctxt_switches:" in line:
                        total += int(line.split()[1])
        except (OSError, ValueError, IndexError):
            pass
    return total


def proc_status_kb(pid, key):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError, IndexError):
        pass
    return None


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


class Watcher:
    """How to start one tool and how to read what it says."""

    def __init__(self, name, tree, args):
        self.name = name
        self.tree = tree
        self.args = args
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
        if self.name == "dirwatch":
            return line == self.tree_line
        return self.deep_prefix in line and b"probe" in line

    def is_notice(self, name):
        if self.name == "dirwatch":
            return lambda line: line == self.dir_line
        n = name.encode()
        return lambda line: self.watched_prefix in line and n in line

    def rearmed(self, out, timeout):
        """dirwatch says it waits again once it has re-armed."""
        if self.name != "dirwatch":
            return True
        return out.wait_for(lambda line: line == b"Waiting for notification...", timeout) is not None


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 1)) - 1))
    return sorted_values[k]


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


def clean_watched(tree):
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


def run_storm_worker(watched, deep, count):
    """Creates and removes `count` files, in turn in the watched directory and
    in the deepest directory of the tree."""
    dirs = (watched, deep)
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY
    for i in range(count):
        p = os.path.join(dirs[i & 1], "storm%d" % i)
        os.close(os.open(p, flags, 0o644))
        os.unlink(p)
    return 0


def tool_command(w, mode):
    """The watcher's command line, run as uid NOBODY when unprivileged."""
    cmd = w.command()
    if mode == "unprivileged":
        cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + cmd
    return cmd


def start_tool(cmd, tree, log):
    """Starts a watcher in the tree's root, its output on a pipe, its
    standard error into log, in a session of its own."""
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                            cwd=tree.root, env=dict(os.environ, LC_ALL="C.UTF-8"), start_new_session=True,
                            close_fds=True)


def setup_timeout_for(tree, args):
    return args.setup_timeout or (30.0 + 300e-6 * tree.n)


def measure(name, mode, tree, args, logdir, latency_only=False):
    """Runs one tool through every measure (or up to the notice latency
    only); gives a dict of figures."""
    w = Watcher(name, tree, args)
    cmd = tool_command(w, mode)
    r = {"tool": name, "mode": mode, "n": tree.n, "command": cmd, "status": "ok", "notes": []}
    setup_timeout = setup_timeout_for(tree, args)
    log_path = os.path.join(logdir, "%s-%s-%d%s.stderr" % (name, mode, tree.n, "-latency" if latency_only else ""))
    clean_watched(tree)
    probe = os.path.join(tree.deepest, "probe")
    interval = args.probe_interval / 1000.0
    with open(log_path, "wb") as log:
        t0 = time.monotonic()
        proc = start_tool(cmd, tree, log)
        out = Output(proc.stdout.fileno())
        pid = proc.pid
        try:
            _measure_phases(w, r, proc, out, pid, t0, probe, interval, setup_timeout, tree, args, latency_only)
        finally:
            track_memory(r, pid)
            alive = proc.poll() is None
            stop(proc)
            proc.stdout.close()
            if not alive and r["status"] == "ok":
                r["status"] = "ended (status %s)" % proc.returncode
            r["exit"] = proc.returncode
            r["wall_s"] = time.monotonic() - t0
            clean_watched(tree)
    if out.overflows:
        r["notes"].append("%d overflow line(s) in its output" % out.overflows)
    if r["status"] != "ok":
        try:
            with open(log_path, "rb") as f:
                err = f.read()[-600:].decode(errors="replace").strip()
        except OSError:
            err = ""
        if err:
            r["notes"].append("stderr: " + " / ".join(err.splitlines()[-3:]))
        last = [l.decode(errors="replace") for l in out.tail][-3:]
        if last:
            r["notes"].append("last output: " + " / ".join(last))
    return r


def track_memory(r, pid):
    """Keeps the highest VmHWM seen, so a tool that ends still has one."""
    kb = proc_status_kb(pid, "VmHWM")
    if kb is not None and kb > (r.get("hwm_kb") or 0):
        r["hwm_kb"] = kb


def _measure_phases(w, r, proc, out, pid, t0, probe, interval, setup_timeout, tree, args, latency_only):
    # Setup: probe the deepest level until the tool reports it.
    deadline = t0 + setup_timeout
    seen = None
    probes = 0
    while time.monotonic() < deadline:
        try:
            os.mkdir(probe)
            os.rmdir(probe)
        except FileExistsError:
            os.rmdir(probe)
        probes += 1
        seen = out.wait_for(w.is_probe, interval)
        if seen is not None or out.eof:
            break
    if seen is None:
        r["status"] = "ended before setup" if out.eof or proc.poll() is not None \
            else "setup timeout (%.0f s)" % setup_timeout
        r["setup_s"] = None
        return
    r["setup_s"] = seen - t0
    r["probes"] = probes
    out.drain(0.3, 10)
    if w.name == "dirwatch" and out.last_line != b"Waiting for notification..." and not w.rearmed(out, 2.0):
        r["notes"].append("no waiting line after setup")
    r["hwm_setup_kb"] = proc_status_kb(pid, "VmHWM")
    r["rss_setup_kb"] = proc_status_kb(pid, "VmRSS")
    track_memory(r, pid)

    # Notice latency: one file at a time, each noticed before the next.
    lat = []
    missed = 0
    phase_end = time.monotonic() + max(60.0, args.changes * 0.2)
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY
    for i in range(args.changes):
        if time.monotonic() > phase_end or proc.poll() is not None:
            r["notes"].append("latency phase cut short after %d changes" % i)
            break
        name = "lat%05d" % i
        path = os.path.join(tree.watched, name)
        # A change finds the tool asleep in its wait, as a change of a
        # person's finds it: right after a notice, one still busy writing
        # it would be caught awake and skip the wake-up.
        time.sleep(args.latency_gap / 1000.0)
        t = time.monotonic()
        os.close(os.open(path, flags, 0o644))
        seen = out.wait_for(w.is_notice(name), 2.0)
        if seen is None:
            missed += 1
            if missed >= 5:
                r["notes"].append("latency phase given up after %d missed notices" % missed)
                break
            continue
        lat.append(seen - t)
        if not w.rearmed(out, 2.0):
            r["notes"].append("no waiting line after notice %d" % i)
            break
    lat.sort()
    r["lat_n"] = len(lat)
    r["lat_missed"] = missed
    r["lat_median_ms"] = percentile(lat, 0.5) * 1e3 if lat else None
    r["lat_p99_ms"] = percentile(lat, 0.99) * 1e3 if lat else None
    r["lat_max_ms"] = lat[-1] * 1e3 if lat else None
    if missed:
        r["notes"].append("%d change(s) of %d not noticed within 2 s" % (missed, args.changes))
    out.drain(0.3, 10)
    track_memory(r, pid)
    if proc.poll() is not None:
        r["status"] = "ended during latency (status %s)" % proc.returncode
        return
    if latency_only:
        return

    # Idle: nothing changes.
    c0, n0, k0, l0 = proc_stat_cpu(pid), proc_runtime_ns(pid), proc_wakeups(pid), out.lines
    out.pump(args.idle)
    c1, n1, k1, l1 = proc_stat_cpu(pid), proc_runtime_ns(pid), proc_wakeups(pid), out.lines
    if c0 is None or c1 is None:
        r["status"] = "ended while idle"
        return
    r["idle_cpu_s"] = c1 - c0
    r["idle_runtime_ms"] = (n1 - n0) / 1e6
    r["idle_wakeups"] = k1 - k0
    r["idle_seconds"] = args.idle
    if l1 != l0:
        r["notes"].append("%d line(s) of output while idle" % (l1 - l0))

    # Storm: files created and removed in the watched directory and deep in
    # the tree, by another process, while the output is read all along.
    c0 = proc_stat_cpu(pid)
    l0 = out.lines
    ts = time.monotonic()
    worker = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--storm-worker",
                               tree.watched, tree.deepest, str(args.storm)],
                              stdin=subprocess.DEVNULL, start_new_session=True)
    gen_deadline = ts + max(120.0, args.storm * 0.002)
    while worker.poll() is None and time.monotonic() < gen_deadline:
        out.pump(0.05)
        track_memory(r, pid)
    if worker.poll() is None:
        stop(worker)
        r["notes"].append("storm generator stopped after %.0f s" % (time.monotonic() - ts))
    elif worker.returncode != 0:
        raise SuiteError("the storm generator failed (status %d)" % worker.returncode)
    r["storm_gen_s"] = time.monotonic() - ts
    # Then until the tool has caught up: no output and no CPU for a while.
    quiet = max(1.0, 2.0 * float(args.fswatch_latency)) if w.name == "fswatch" else 1.0
    settle_end = time.monotonic() + 300.0
    last_cpu = proc_stat_cpu(pid)
    last_change = time.monotonic()
    while time.monotonic() < settle_end and proc.poll() is None:
        before = out.lines
        out.pump(0.1)
        track_memory(r, pid)
        cpu = proc_stat_cpu(pid)
        now = time.monotonic()
        if out.lines != before or cpu != last_cpu:
            last_change = now
            last_cpu = cpu
        elif now - last_change >= quiet:
            break
    else:
        if proc.poll() is None:
            r["notes"].append("still busy 300 s after the storm")
    c1 = proc_stat_cpu(pid)
    if c1 is None or proc.poll() is not None:
        r["status"] = "ended during the storm (status %s)" % proc.returncode
        return
    r["storm_cpu_s"] = c1 - c0
    r["storm_lines"] = out.lines - l0
    r["storm_settle_s"] = time.monotonic() - ts - r["storm_gen_s"]
    track_memory(r, pid)


# ---------------------------------------------------------------------------
# Reporting

def measure_walk(tree, args):
    """The inotify walk alone (walkbench, beside the dirwatch binary), one
    thread against the walk's own choice, on two processors and on all."""
    walkbench = os.path.join(os.path.dirname(args.dirwatch or ""), "walkbench")
    if not args.dirwatch or not os.access(walkbench, os.X_OK):
        return {"status": "skipped", "why": "no walkbench beside the dirwatch binary"}
    repeat = 1 if args.smoke else (3 if tree.n >= 1000000 else 5)
    cpus = sorted(os.sched_getaffinity(0))
    runs = {}
    settings = [("all", [])]
    if len(cpus) > 2:
        settings.insert(0, ("two", ["taskset", "-c", "%d,%d" % (cpus[0], cpus[1])]))
    for key, prefix in settings:
        cmd = prefix + [walkbench, tree.root, "--threads", "1,0", "--repeat", str(repeat)]
        try:
            r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               timeout=120 + 60e-6 * tree.n * repeat * 4)
        except subprocess.TimeoutExpired:
            return {"status": "timed out", "command": cmd}
        if r.returncode != 0:
            return {"status": "failed", "command": cmd,
                    "why": r.stderr.decode(errors="replace").strip()[-500:]}
        runs[key] = json.loads(r.stdout.decode())
        runs[key]["command"] = cmd
    return {"status": "ok", "repeat": repeat, "runs": runs}


def measure_latency_rounds(tree, args, logdir):
    """The notice latency alone, in rounds: in each, every tool is started
    afresh and measured in turn. From one start of a tool to the next its
    median moves a lot (where the scheduler puts it and its reader counts
    for more than the tool itself), so the figure to compare is the median
    of its rounds' medians, beside their range."""
    by = {}
    for k in range(args.latency_rounds):
        for mode in args.mode_list:
            for t in args.tool_list:
                if t == "fsnotifywait" and mode == "unprivileged":
                    continue
                res = measure(t, mode, tree, args, logdir, latency_only=True)
                by.setdefault(mode, {}).setdefault(t, []).append(res.get("lat_median_ms"))
        say("   latency round %d of %d: %s" % (k + 1, args.latency_rounds, "; ".join(
            "%s %s %s ms" % (t, m, fmt(v[-1])) for m, tools in by.items() for t, v in tools.items())))
    return {"n": tree.n, "rounds": args.latency_rounds, "changes": args.changes, "by": by}


def measure_side_by_side(peer, mode, tree, args, logdir):
    """dirwatch and one peer at once, both watching: each change of the
    latency measure wakes the two of them together, so that both meet the
    same moment of the machine, and each change gives a pair of latencies.
    The reader spins instead of sleeping, so that a line is stamped within
    a microsecond or so of its arrival rather than after the reader's own
    wake-up, and what the two outputs hold when a look finds something is
    stamped with that one moment: neither is stamped later only because the
    other was read first."""
    watchers = [Watcher("dirwatch", tree, args), Watcher(peer, tree, args)]
    r = {"peer": peer, "mode": mode, "n": tree.n, "status": "ok", "pairs": 0, "missed": 0}
    setup_timeout = setup_timeout_for(tree, args)
    clean_watched(tree)
    procs, outs, logs = [], [], []
    poller = select.poll()
    by_fd = {}

    def wait_all(matches, timeout, got):
        deadline = time.monotonic() + timeout
        while True:
            for k, o in enumerate(outs):
                if got[k] is None:
                    got[k] = o.take_until(matches[k])
            waiting = [o for o, g in zip(outs, got) if g is None]
            left = deadline - time.monotonic()
            if not waiting or left <= 0 or any(o.eof for o in waiting):
                return got
            ready = poller.poll(0)
            stamp = time.monotonic()
            for fd, _ in ready:
                by_fd[fd].read_ready(stamp)

    try:
        for w in watchers:
            log = open(os.path.join(logdir, "%s-%s-%d-beside-%s.stderr" % (w.name, mode, tree.n, peer)), "wb")
            logs.append(log)
            proc = start_tool(tool_command(w, mode), tree, log)
            procs.append(proc)
            outs.append(Output(proc.stdout.fileno()))
            poller.register(outs[-1].fd, select.POLLIN | select.POLLHUP | select.POLLERR)
            by_fd[outs[-1].fd] = outs[-1]

        # Both set up: each has reported a probe at the deepest level.
        probe = os.path.join(tree.deepest, "probe")
        seen = [None, None]
        deadline = time.monotonic() + setup_timeout
        while None in seen and time.monotonic() < deadline and not any(o.eof for o in outs):
            try:
                os.mkdir(probe)
                os.rmdir(probe)
            except FileExistsError:
                os.rmdir(probe)
            wait_all([w.is_probe for w in watchers], args.probe_interval / 1000.0, seen)
        if None in seen:
            r["status"] = "not set up"
            return r
        for o in outs:
            o.drain(0.3, 10)

        pairs = []
        flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY
        for i in range(args.changes):
            if any(p.poll() is not None for p in procs):
                r["status"] = "a tool ended"
                break
            name = "lat%05d" % i
            time.sleep(args.latency_gap / 1000.0)
            t = time.monotonic()
            os.close(os.open(os.path.join(tree.watched, name), flags, 0o644))
            got = wait_all([w.is_notice(name) for w in watchers], 2.0, [None, None])
            if got[0] is not None and not watchers[0].rearmed(outs[0], 2.0):
                r["status"] = "dirwatch did not wait again"
                break
            if None in got:
                r["missed"] += 1
                if r["missed"] >= 5:
                    r["status"] = "given up after 5 missed notices"
                    break
                continue
            pairs.append((got[0] - t, got[1] - t))
        r["pairs"] = len(pairs)
        if pairs:
            r["dirwatch_median_ms"] = statistics.median(a for a, _ in pairs) * 1e3
            r["peer_median_ms"] = statistics.median(b for _, b in pairs) * 1e3
            # The mean of the middle 90 %: a few changes that one of the two
            # met late (a preempted tool) would otherwise decide its sign.
            diffs = sorted(a - b for a, b in pairs)
            cut = len(diffs) // 20
            r["difference_mean_us"] = statistics.fmean(diffs[cut:len(diffs) - cut]) * 1e6
            r["dirwatch_first_share"] = sum(1 for a, b in pairs if a < b) / len(pairs)
            r["same_share"] = sum(1 for a, b in pairs if a == b) / len(pairs)
            r["peer_first_share"] = sum(1 for a, b in pairs if a > b) / len(pairs)
        return r
    finally:
        for proc in procs:
            stop(proc)
            proc.stdout.close()
        for log in logs:
            log.close()
        clean_watched(tree)


def measure_side_by_side_rounds(tree, args, logdir):
    """Rounds of measure_side_by_side: in each, dirwatch beside each peer in
    turn, both started afresh."""
    by = {}
    for k in range(args.latency_rounds):
        for mode in args.mode_list:
            for peer in args.tool_list:
                if peer == "dirwatch" or (peer == "fsnotifywait" and mode == "unprivileged"):
                    continue
                res = measure_side_by_side(peer, mode, tree, args, logdir)
                by.setdefault(mode, {}).setdefault(peer, []).append(res)
        say("   side by side, round %d of %d: %s" % (k + 1, args.latency_rounds, "; ".join(
            "%s %s: %s" % (m, p, ("%s vs %s ms" % (fmt(v[-1].get("dirwatch_median_ms")),
                                                    fmt(v[-1].get("peer_median_ms"))))
                           if v[-1]["status"] == "ok" else v[-1]["status"])
            for m, peers in by.items() for p, v in peers.items())))
    return {"n": tree.n, "rounds": args.latency_rounds, "changes": args.changes, "by": by}


def machine():
    m = {"nproc": os.cpu_count(), "kernel": os.uname().release, "cpu": "?", "memory": "?", "os": "?"}
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    m["cpu"] = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    kb = proc_meminfo("MemTotal")
    if kb:
        m["memory"] = "%.1f GiB" % (kb / 1048576)
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    m["os"] = line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return m


def proc_meminfo(key):
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except (OSError, ValueError):
        pass
    return None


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
        # The commit, and whether the program's sources differ from it.
        try:
            r = subprocess.run(["git", "-C", REPO, "rev-parse", "--short", "HEAD"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
            d = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "--", "src", "CMakeLists.txt",
                                "CMakePresets.json", "cmake"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=10)
            v["dirwatch"] = "commit " + (r.stdout.decode().strip() or "?") + \
                (", with uncommitted changes to its sources" if d.stdout.strip() else "")
        except (OSError, subprocess.TimeoutExpired):
            v["dirwatch"] = "?"
    for tool, cmd in (("inotifywait", ["inotifywait", "--help"]),
                      ("fswatch", ["fswatch", "--version"]),
                      ("fsnotifywait", ["fsnotifywait", "--help"])):
        if shutil.which(tool):
            v[tool] = first_line(cmd)
    return v


def fmt(v):
    if v is None:
        return "—"
    if v == 0:
        return "0"
    if isinstance(v, int):
        return "{:,}".format(v)
    a = abs(v)
    if a >= 100:
        return "%.0f" % v
    if a >= 10:
        return "%.1f" % v
    if a >= 1:
        return "%.2f" % v
    return "%.2g" % v


def ratio(mine, theirs):
    if mine is None or theirs is None:
        return "—"
    if theirs == 0:
        return "both 0" if mine == 0 else "∞"
    q = mine / theirs
    return fmt(q) if q >= 10 or q == 0 else "%.2f" % q if q >= 0.01 else "%.2g" % q


ROWS = (
    # key, label, scale
    ("setup_s", "setup (ms)", 1e3),
    ("lat_median_ms", "notice latency, median (ms)", 1),
    ("lat_p99_ms", "notice latency, 99th percentile (ms)", 1),
    ("hwm_setup_kb", "peak memory after setup (MiB)", 1 / 1024),
    ("hwm_kb", "peak memory, whole run (MiB)", 1 / 1024),
    ("idle_cpu_s", "idle CPU over {idle} s, utime+stime (ms)", 1e3),
    ("idle_runtime_ms", "idle CPU over {idle} s, scheduler's ns count (ms)", 1),
    ("idle_wakeups", "idle wakeups over {idle} s", 1),
    ("storm_cpu_s", "storm CPU, {storm} files (s)", 1),
)


def value(r, key, scale):
    if r is None or r.get(key) is None:
        return None
    return r[key] * scale


def render(results, meta, args, final):
    lines = []
    add = lines.append

    def table_section(title, paragraph, header, rule):
        """A section of its own: its title, what it measured, a table's head."""
        for line in ("", "## " + title, "", paragraph, "", header, rule):
            add(line)

    add("# dirwatch against inotifywait, fswatch and fsnotifywait")
    add("")
    m = meta["machine"]
    add("Machine: %s × %s, %s of memory, Linux %s, %s." % (m["nproc"], m["cpu"], m["memory"], m["kernel"], m["os"]))
    add("Tools: " + "; ".join("%s (%s)" % (k, v) for k, v in meta["versions"].items()) + ".")
    add("Run: %s, %ssizes %s; %s changes for the latency, %g s of idle, a storm of %s files; took %s."
        % (meta["date"], "smoke mode, " if args.smoke else "",
           ", ".join("{:,}".format(n) for n in args.size_list),
           "{:,}".format(args.changes), args.idle, "{:,}".format(args.storm),
           ("%.1f min" % (meta["elapsed_s"] / 60)) if final else "(still running)"))
    add("")
    add("Each ÷ column is dirwatch's figure divided by the peer's: below 1, dirwatch "
        "needs less (time, memory, CPU). Unprivileged: the watcher runs as uid %d; "
        "privileged: as root. fsnotifywait -S needs CAP_SYS_ADMIN, so it runs privileged only." % NOBODY)
    for note in meta["notes"]:
        add("")
        add(note)
    peers = [t for t in args.tool_list if t != "dirwatch"]
    for n in args.size_list:
        info = meta["trees"].get(str(n))
        if not info:
            continue
        add("")
        add("## {:,} directories".format(n))
        add("")
        add("Tree: fanout %d, depth %d, %s leaves with %d files each; made in %.1f s%s."
            % (info["fanout"], info["depth"], "{:,}".format(info["leaves"]), info["files"], info["made_s"],
               "; all the measures at this size took %.1f min" % (info["measured_s"] / 60)
               if "measured_s" in info else ""))
        add("")
        head = "| measure | mode |"
        rule = "|---|---|"
        if "dirwatch" in args.tool_list:
            head += " dirwatch |"
            rule += "--:|"
        for p in peers:
            head += " %s |" % p
            rule += "--:|"
            if "dirwatch" in args.tool_list:
                head += " ÷ |"
                rule += "--:|"
        add(head)
        add(rule)
        for key, label, scale in ROWS:
            label = label.format(idle="%g" % args.idle, storm="{:,}".format(args.storm))
            for mode in args.mode_list:
                row = "| %s | %s |" % (label, mode)
                mine = value(results.get((n, mode, "dirwatch")), key, scale)
                if "dirwatch" in args.tool_list:
                    row += " %s |" % cell(results.get((n, mode, "dirwatch")), key, scale)
                for p in peers:
                    pr = results.get((n, mode, p))
                    row += " %s |" % cell(pr, key, scale)
                    if "dirwatch" in args.tool_list:
                        row += " %s |" % ratio(mine, value(pr, key, scale))
                add(row)
        notes = []
        for mode in args.mode_list:
            for t in args.tool_list:
                r = results.get((n, mode, t))
                if r is None:
                    continue
                what = list(r["notes"])
                if r["status"] != "ok":
                    what.insert(0, r["status"])
                if what:
                    notes.append("- %s, %s: %s" % (t, mode, "; ".join(what)))
        walk = info.get("walk")
        if walk and walk["status"] == "ok":
            add("")
            add("The inotify walk alone, as root (`bench/walkbench`: one walk of the whole tree, a watch "
                "on each directory, timed from start to end; the median of %d): one thread against the "
                "walk's own choice of threads, on two processors (`taskset`) and on all of them." % walk["repeat"])
            add("")
            add("| processors | 1 thread (ms) | walk's choice (ms) | threads, at most | ÷ | bytes per directory |")
            add("|---|--:|--:|--:|--:|--:|")
            for key in ("two", "all"):
                run = walk["runs"].get(key)
                if not run:
                    continue
                one = next(w for w in run["walks"] if w["threads_asked"] == 1)
                auto = next(w for w in run["walks"] if w["threads_asked"] == 0)
                add("| %d%s | %s | %s | %d | %s | %s |"
                    % (run["cpus"], " (`taskset`)" if key == "two" else "", fmt(one["median_ms"]),
                       fmt(auto["median_ms"]), auto["threads_most"], ratio(auto["median_ms"], one["median_ms"]),
                       fmt(auto["bytes"] / max(auto["directories"], 1))))
        elif walk:
            notes.append("- walk alone: %s%s" % (walk["status"], (": " + walk["why"]) if walk.get("why") else ""))
        if notes:
            add("")
            add("Notes:")
            add("")
            lines.extend(notes)
    lr = meta.get("latency_rounds")
    if lr:
        table_section(
            "Notice latency in rounds",
            "At {:,} directories, {} round{}; in each, every tool started afresh and measured in turn "
            "({:,} changes, the median of each). The figure is the median of a tool's round medians; "
            "÷ divides dirwatch's by the peer's.".format(lr["n"], lr["rounds"], "" if lr["rounds"] == 1 else "s",
                                                         lr["changes"]),
            "| mode | tool | median of the rounds (ms) | lowest – highest round (ms) | ÷ |",
            "|---|---|--:|--:|--:|")
        for mode, tools in lr["by"].items():
            mine = tools.get("dirwatch")
            mine_med = statistics.median([v for v in mine if v is not None]) if mine and any(
                v is not None for v in mine) else None
            for t, vals in tools.items():
                got = sorted(v for v in vals if v is not None)
                med = statistics.median(got) if got else None
                add("| %s | %s | %s | %s | %s |" % (
                    mode, t, fmt(med), ("%s – %s" % (fmt(got[0]), fmt(got[-1]))) if got else "—",
                    "—" if t == "dirwatch" else ratio(mine_med, med)))
    sb = meta.get("side_by_side")
    if sb:
        table_section(
            "Notice latency side by side",
            "At {:,} directories, {} round{}: in each, dirwatch and one peer run at once, both started afresh, "
            "and every change ({:,} of them) wakes both, so that the two meet the same moment of the machine. "
            "Each figure is the median over the rounds of a round's figure; the difference is the mean, over "
            "the middle 90 % of the changes, of dirwatch's latency minus the peer's for the same change "
            "(below 0: dirwatch sooner); *first* gives "
            "the shares of the changes that dirwatch reported first, both in the same look, and the peer first. "
            "The reader spins instead of sleeping, so that a line is stamped within about a microsecond of "
            "its arrival.".format(sb["n"], sb["rounds"], "" if sb["rounds"] == 1 else "s", sb["changes"]),
            "| mode | peer | dirwatch (ms) | peer (ms) | ÷ | difference (µs) | first: dirwatch / same / peer "
            "| lowest – highest ÷ |",
            "|---|---|--:|--:|--:|--:|--:|--:|")
        for mode, peers in sb["by"].items():
            for peer, runs in peers.items():
                ok = [x for x in runs if x.get("pairs")]
                if not ok:
                    add("| %s | %s | %s | — | — | — | — | — |" % (mode, peer, "; ".join(x["status"] for x in runs)))
                    continue

                def med(key):
                    return statistics.median(x[key] for x in ok)
                ratios = sorted(x["dirwatch_median_ms"] / x["peer_median_ms"] for x in ok if x["peer_median_ms"])
                add("| %s | %s | %s | %s | %s | %+.1f | %.0f / %.0f / %.0f %% | %s |" % (
                    mode, peer, fmt(med("dirwatch_median_ms")), fmt(med("peer_median_ms")),
                    ratio(med("dirwatch_median_ms"), med("peer_median_ms")), med("difference_mean_us"),
                    100 * med("dirwatch_first_share"), 100 * med("same_share"), 100 * med("peer_first_share"),
                    ("%.2f – %.2f" % (ratios[0], ratios[-1])) if ratios else "—"))
    add("")
    add("## Commands")
    add("")
    add("`ROOT` is the tmpfs mount point, `WATCHED` the watched directory `ROOT/watched`. "
        "The setup probe makes and removes a directory `probe` in the deepest directory.")
    add("")
    for t in args.tool_list:
        r = next((r for (n, mode, tool), r in results.items() if tool == t), None)
        if r is None:
            continue
        cmd = r["command"]
        if cmd and cmd[0] == "setpriv":
            cmd = cmd[4:]
        add("- %s: `%s`" % (t, " ".join(shorten(c, meta) for c in cmd)))
    add("- unprivileged: the same after `setpriv --reuid=%d --regid=%d --clear-groups`" % (NOBODY, NOBODY))
    add("")
    return "\n".join(lines)


def cell(r, key, scale):
    if r is None:
        return "—"
    v = value(r, key, scale)
    if v is None and r["status"] != "ok":
        if key == "setup_s" and r["status"].startswith("setup timeout"):
            return "> %s" % fmt((r.get("setup_timeout") or 0) * scale)
        return "failed"
    return fmt(v)


def shorten(word, meta):
    root = meta.get("root", "")
    if word == meta.get("dirwatch_path"):
        return "dirwatch"
    if root and word.startswith(root):
        rest = word[len(root):]
        return "WATCHED" if rest == "/watched" else "ROOT" + rest
    return word


def sanitize(text, meta):
    """No path of this machine in what may be committed: the run's tmpfs is
    ROOT, the binary dirwatch, the repo '.'."""
    for path, name in ((meta.get("root"), "ROOT"), (meta.get("dirwatch_path"), "dirwatch"), (REPO, ".")):
        if path:
            text = text.replace(path, name)
    return text


def plot(results, args, out):
    """setup.png: setup time against N, log-log."""
    if shutil.which("gnuplot") is None:
        return "gnuplot is missing: no plot"
    series = []
    for mode in args.mode_list:
        for t in args.tool_list:
            pts = [(n, results[(n, mode, t)]["setup_s"]) for n in args.size_list
                   if (n, mode, t) in results and results[(n, mode, t)].get("setup_s")]
            if pts:
                series.append(("%s (%s)" % (t, mode), pts))
    if not series:
        return "no setup figure to plot"
    dat = os.path.join(out, "setup.dat")
    with open(dat, "w") as f:
        for title, pts in series:
            f.write("# %s\n" % title)
            for n, s in pts:
                f.write("%d %.6f\n" % (n, s))
            f.write("\n\n")
    png = os.path.join(out, "setup.png")
    colours = {"dirwatch": "#d62728", "inotifywait": "#1f77b4", "fswatch": "#2ca02c", "fsnotifywait": "#9467bd"}
    parts = []
    for i, (title, _) in enumerate(series):
        tool, mode = title.split(" (")[0], title.split("(")[1].rstrip(")")
        dash, point = ("1", "7") if mode == "unprivileged" else ("2", "5")
        parts.append("'%s' index %d using 1:2 with linespoints lw 2 ps 1.3 pt %s dt %s lc rgb '%s' title '%s'"
                     % (dat, i, point, dash, colours.get(tool, "black"), title))
    xs = [n for _, pts in series for n, _ in pts]
    ys = [s for _, pts in series for _, s in pts]
    script = "\n".join([
        "set terminal pngcairo size 900,600 font ',11'",
        "set output '%s'" % png,
        "set title 'Setup time: start until a change at the deepest level is reported'",
        "set xlabel 'directories in the tree'",
        "set ylabel 'setup (s)'",
        "set logscale xy",
        "set format x '10^{%L}'",
        "set grid xtics ytics mxtics mytics",
        "set key top left",
        "set xrange [%g:%g]" % (min(xs) / 2, max(xs) * 2),
        "set yrange [%g:%g]" % (min(ys) / 3, max(ys) * 3),
        "plot " + ", ".join(parts),
        ""])
    r = subprocess.run(["gnuplot"], input=script.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if r.returncode != 0 or not os.path.exists(png):
        raise SuiteError("gnuplot failed: " + r.stdout.decode(errors="replace")[-500:])
    return None


def update_readme(md, out):
    readme = os.path.join(HERE, "README.md")
    begin, end = "<!-- latest results: begin -->", "<!-- latest results: end -->"
    try:
        with open(readme) as f:
            text = f.read()
    except OSError:
        return
    if begin not in text or end not in text:
        return
    body = md.split("\n", 1)[1].strip()  # without the title
    body = body.replace("\n# ", "\n### ").replace("\n## ", "\n### ")
    new = text.split(begin)[0] + begin + "\n\n" + body + "\n\n![setup time against N](results/setup.png)\n\n" \
        + end + text.split(end, 1)[1]
    with open(readme, "w") as f:
        f.write(new)


def save(results, meta, args, out, final):
    meta["elapsed_s"] = time.monotonic() - meta["t0"]
    md = sanitize(render(results, meta, args, final), meta)
    name = "smoke" if args.smoke else "latest"
    with open(os.path.join(out, name + ".md"), "w") as f:
        f.write(md)
    data = json.dumps({"meta": {k: v for k, v in meta.items() if k != "t0"},
                       "results": list(results.values())}, indent=1, ensure_ascii=False)
    with open(os.path.join(out, name + ".json"), "w") as f:
        f.write(sanitize(data, meta))
    why = plot(results, args, out)
    if why:
        warn(why)
    if final and not args.smoke and os.path.abspath(out) == os.path.join(HERE, "results"):
        update_readme(md, out)
    return md


def inner(args):
    """In the private mount and PID namespaces: tmpfs, tree, measures."""
    os.umask(0o022)

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    for s in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(s, on_signal)

    out = args.out
    logdir = os.path.join(out, "logs")
    os.makedirs(logdir, exist_ok=True)
    root = args.inner
    meta = {"t0": time.monotonic(), "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "machine": machine(), "versions": tool_versions(args), "trees": {}, "notes": [],
            "root": root, "dirwatch_path": args.dirwatch or "",
            "sizes": args.size_list, "changes": args.changes, "idle": args.idle, "storm": args.storm}
    tools = list(args.tool_list)
    if "fsnotifywait" in tools and shutil.which("fsnotifywait") is None:
        meta["notes"].append("fsnotifywait is not installed (inotify-tools before 3.22.6 lacks it): skipped.")
        tools.remove("fsnotifywait")
    for t in ("inotifywait", "fswatch"):
        if t in tools and shutil.which(t) is None:
            raise SuiteError("%s is missing" % t)
    if "fswatch" in tools:
        meta["notes"].append("fswatch runs with -l %s: with its default latency of 1 s every notice "
                             "waits about a second." % args.fswatch_latency)
    args.tool_list = tools
    results = {}
    mounted = False
    status = EXIT_OK
    say("Results go to %s" % out)
    try:
        for n in args.size_list:
            nr_inodes = (args.files_per_leaf + 1) * n + 100000
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=0755,size=1g,nr_inodes=%d" % nr_inodes,
                                "dirwatch-bench", root], stdin=subprocess.DEVNULL, timeout=60,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                raise SuiteError("mount of a tmpfs failed: " + r.stdout.decode(errors="replace").strip())
            mounted = True
            tree = Tree(root, n, args.fanout, args.files_per_leaf)
            t_made = time.monotonic()
            tree.make()
            made = time.monotonic() - t_made
            t_size = time.monotonic()
            meta["trees"][str(n)] = {"fanout": tree.fanout, "depth": tree.depth, "leaves": tree.leaves,
                                     "files": tree.files, "made_s": made}
            say("")
            say("== {:,} directories: depth {}, made in {:.1f} s".format(n, tree.depth, made))
            chk = subprocess.run(["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups",
                                  "test", "-r", tree.deepest, "-a", "-x", tree.deepest],
                                 stdin=subprocess.DEVNULL, timeout=30)
            if chk.returncode != 0:
                raise SuiteError("uid %d cannot read the tree at %s (a parent directory that it cannot "
                                 "search? set TMPDIR to a directory it can reach)" % (NOBODY, root))
            for mode in args.mode_list:
                for t in args.tool_list:
                    if t == "fsnotifywait" and mode == "unprivileged":
                        continue
                    say("   %-12s %-12s ..." % (t, mode))
                    res = measure(t, mode, tree, args, logdir)
                    res["setup_timeout"] = setup_timeout_for(tree, args)
                    results[(n, mode, t)] = res
                    say("   %-12s %-12s setup %s ms, latency %s/%s ms, memory %s MiB, idle %s ms/%s wakeups, "
                        "storm %s s  [%s, %.0f s]"
                        % (t, mode, fmt(value(res, "setup_s", 1e3)), fmt(res.get("lat_median_ms")),
                           fmt(res.get("lat_p99_ms")), fmt(value(res, "hwm_kb", 1 / 1024)),
                           fmt(value(res, "idle_cpu_s", 1e3)), fmt(res.get("idle_wakeups")),
                           fmt(res.get("storm_cpu_s")), res["status"], res["wall_s"]))
            if "dirwatch" in args.tool_list:
                say("   walk alone, 1 thread and the walk's choice ...")
                meta["trees"][str(n)]["walk"] = walk = measure_walk(tree, args)
                for key, run in walk.get("runs", {}).items():
                    say("   walk on %d processors: %s" % (run["cpus"], ", ".join(
                        "%s thread(s) %s ms" % (w["threads_most"], fmt(w["median_ms"])) for w in run["walks"])))
                if walk["status"] != "ok":
                    say("   walk alone: %s %s" % (walk["status"], walk.get("why", "")))
            if n == args.size_list[0] and args.latency_rounds > 0:
                meta["latency_rounds"] = measure_latency_rounds(tree, args, logdir)
                meta["side_by_side"] = measure_side_by_side_rounds(tree, args, logdir)
            meta["trees"][str(n)]["measured_s"] = time.monotonic() - t_size
            save(results, meta, args, out, final=False)
            r = subprocess.run(["umount", root], stdin=subprocess.DEVNULL, timeout=300,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if r.returncode != 0:
                raise SuiteError("umount failed: " + r.stdout.decode(errors="replace").strip())
            mounted = False
    except KeyboardInterrupt:
        warn("stopped: the results so far are saved")
        status = EXIT_BROKEN
    except SuiteError as e:
        warn(str(e))
        status = EXIT_BROKEN
    except Exception:  # noqa: BLE001 - a fault of the suite: say where, keep what was measured
        import traceback
        traceback.print_exc()
        status = EXIT_BROKEN
    finally:
        if mounted:
            subprocess.run(["umount", "-l", root], stdin=subprocess.DEVNULL, timeout=300,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        md = save(results, meta, args, out, final=(status == EXIT_OK))
    except (SuiteError, OSError, subprocess.TimeoutExpired) as e:
        warn("writing the results: %s" % e)
        return EXIT_BROKEN
    say("")
    say(md)
    name = "smoke" if args.smoke else "latest"
    say("Written: %s, %s and %s" % (os.path.join(out, name + ".md"), os.path.join(out, name + ".json"),
                                   os.path.join(out, "setup.png")))
    return status


def main(argv):
    if argv[:1] == ["--storm-worker"]:
        return run_storm_worker(argv[1], argv[2], int(argv[3]))
    args = parse_args(argv)
    if args.inner:
        return inner(args)
    return outer(args, argv)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
