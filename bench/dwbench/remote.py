"""The poll on a FUSE filesystem (bench/run --remote): bindfs over a generated tree on a tmpfs,
changes made beneath the mount (in the tmpfs directly, which the kernel's watches on the mount do
not see); beside dirwatch, in the same rounds on the same mount, the floor (floorpoll: the least
sweep that looks at every directory once). The delays until dirwatch's notices (in the watched
directory; deep in the tree at random moments, right after a notice, and again in a directory
changed a moment before; a subtree moved), each poll thread's share of a processor over a spell
of polling, the FUSE requests in flight meanwhile; and dirwatch idle on the tmpfs itself, where no
poll runs."""

import json
import os
import random
import statistics
import subprocess
import time
import types

from .common import NOBODY, REPO, SuiteError, fmt, say, warn
from .floor import binary_beside
from .measures import percentile, setup_timeout_for
from .proc import proc_runtime_ns, proc_stat_cpu, proc_tasks, proc_wakeups
from .report import save_suite
from .sandbox import Tree, mount_ext4_image, mount_tmpfs, poke_probe, umount_tmpfs, umount_tmpfs_lazily
from .tools import Output, Watcher, start_tool, stop, tool_command

POLL_THREAD = "dirwatch-poll"
FUSECTL = "/sys/fs/fuse/connections"
# How often the requests in flight are sampled during the spell of polling.
SAMPLE_S = 0.005
# The tree poll's share of one processor, and the directory poll's: what the floor's revisit time
# is worked out at.
TREE_SHARE = 0.045
DIRECTORY_SHARE = 0.005
# The floor's looks: a held descriptor each, and by name from the parent's.
FLOOR_LOOKS = ("held", "name")
# The floor rests this long before each sweep, past FUSE's default caches (1 s), so that a look
# by name meets them as a poll that comes back after a while does.
FLOOR_REST_MS = 1200


# ---------------------------------------------------------------------------
# The FUSE mount

def _mount_of(path):
    """(type, device "maj:min") of the latest mount on path, or None."""
    found = None
    try:
        with open("/proc/self/mountinfo") as f:
            for line in f:
                fields = line.split()
                if fields[4] == path:
                    found = (fields[fields.index("-") + 1], fields[2])
    except OSError:
        pass
    return found


class Bindfs:
    """bindfs -f over `source` on `mountpoint`, as our child; allow_other lets uid 65534 in."""

    def __init__(self, source, mountpoint, log_path):
        self.mountpoint = mountpoint
        os.makedirs(mountpoint, exist_ok=True)
        self.log = open(log_path, "wb")
        self.proc = subprocess.Popen(["bindfs", "-f", "-o", "allow_other", source, mountpoint],
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
                                     start_new_session=True)
        deadline = time.monotonic() + 30
        while True:
            m = _mount_of(mountpoint)
            if m and m[0].startswith("fuse"):
                self.device = m[1]
                break
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.close()
                raise SuiteError("bindfs did not mount %s" % mountpoint)
            time.sleep(0.01)

    def waiting_file(self):
        """fusectl's count of this connection's requests sent to the daemon and not answered yet."""
        minor = self.device.split(":")[1]
        path = os.path.join(FUSECTL, minor, "waiting")
        return path if os.path.exists(path) else None

    def close(self):
        subprocess.run(["umount", self.mountpoint], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            stop(self.proc)
        self.log.close()


def _mount_fusectl():
    """fusectl where it is not mounted yet (in our private mount namespace)."""
    if os.path.isdir(FUSECTL) and not os.listdir(FUSECTL):
        subprocess.run(["mount", "-t", "fusectl", "fusectl", FUSECTL], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)


def poll_threads(pid):
    """The ids of the process's poll threads, oldest first: the program makes its directory watch
    before its tree watch, so the first is the directory's poll and the second the tree's."""
    tids = []
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                if f.read().strip() == POLL_THREAD:
                    tids.append(int(tid))
        except (OSError, ValueError):
            pass
    return sorted(tids)


def _thread_runtime_ns(pid, tid):
    try:
        with open("/proc/%d/task/%d/schedstat" % (pid, tid)) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def _thread_wakeups(pid, tid):
    total = 0
    try:
        with open("/proc/%d/task/%d/status" % (pid, tid)) as f:
            for line in f:
                if "ctxt_switches:" in line:
                    total += int(line.split()[1])
    except (OSError, ValueError, IndexError):
        return None
    return total


def _load():
    return round(os.getloadavg()[0], 2)


# ---------------------------------------------------------------------------
# The floor

def _floor_sweeps(floorpoll, root, sweeps, n):
    """floorpoll's sweeps of the mount at root, by each of FLOOR_LOOKS: its JSON object."""
    cmd = [floorpoll, root, "--looks", ",".join(FLOOR_LOOKS), "--sweeps", str(sweeps), "--rest", str(FLOOR_REST_MS)]
    timeout = 120 + sweeps * len(FLOOR_LOOKS) * (FLOOR_REST_MS / 1e3 + 1e-4 * n)
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout)
    if r.returncode != 0:
        raise SuiteError("floorpoll failed: %s" % r.stderr.decode(errors="replace").strip()[-400:])
    return json.loads(r.stdout.decode())


def _measure_floor(floorpoll, root, sweeps, n):
    """One round of the floor: per look, its sweeps (CPU, clock, waits in ms and counts)."""
    load0 = _load()
    d = _floor_sweeps(floorpoll, root, sweeps, n)
    r = {"directories": d["directories"], "load": [load0, _load()], "looks": {}}
    for look in FLOOR_LOOKS:
        got = d.get(look)
        if got:
            r["looks"][look] = {"cpu_ms": got["cpu_ms"], "wall_ms": got["wall_ms"], "waits": got["waits"],
                                "failed": got["failed"]}
    return r


def floor_summary(rounds):
    """The floor of a size from its rounds: per look the median CPU of a sweep (and its range),
    per directory, the requests per directory, the revisit time at the tree poll's share and the
    delay that follows (half of it: a change comes at any moment of the revisit); and the best
    look, the floor itself."""
    s = {"looks": {}, "best": None, "load": None}
    loads = [x for r in rounds for x in r["load"]]
    if loads:
        s["load"] = [min(loads), max(loads)]
    looks = list(FLOOR_LOOKS) + [look for look in rounds[0]["looks"] if look not in FLOOR_LOOKS] if rounds else []
    for look in looks:
        cpu = [c for r in rounds for c in r["looks"].get(look, {}).get("cpu_ms", [])]
        waits = [w for r in rounds for w in r["looks"].get(look, {}).get("waits", [])]
        if not cpu:
            continue
        dirs = rounds[0]["directories"]
        med = statistics.median(cpu)
        s["looks"][look] = {"cpu_ms": med, "cpu_low_ms": min(cpu), "cpu_high_ms": max(cpu), "sweeps": len(cpu),
                            "us_per_directory": 1e3 * med / dirs,
                            "requests_per_directory": statistics.median(waits) / dirs if waits else None,
                            "revisit_s": med / 1e3 / TREE_SHARE, "delay_s": med / 1e3 / TREE_SHARE / 2}
        if s["best"] is None or med < s["looks"][s["best"]]["cpu_ms"]:
            s["best"] = look
    if s["best"]:
        s["revisit_s"] = s["looks"][s["best"]]["revisit_s"]
        s["delay_s"] = s["looks"][s["best"]]["delay_s"]
    return s


# ---------------------------------------------------------------------------
# One run of dirwatch

class _Run:
    """dirwatch started on `view` (root, watched, deepest) and set up: it has reported a probe
    made through the mount at the deepest level. Counts every notice it reads."""

    def __init__(self, view, tree, mode, args, log_path):
        self.w = Watcher("dirwatch", view, args)
        self.cmd = tool_command(self.w, mode)
        self.log = open(log_path, "wb")
        self.t0 = time.monotonic()
        self.proc = start_tool(self.cmd, view, self.log)
        self.pid = self.proc.pid
        self.out = Output(self.proc.stdout.fileno())
        self.notices = {"tree": 0, "directory": 0}
        probe = os.path.join(view.deepest, "probe")
        deadline = self.t0 + setup_timeout_for(tree, args)
        self.setup_s = None
        while time.monotonic() < deadline and not self.out.eof:
            poke_probe(probe)
            seen = self.out.wait_for(self.w.is_probe, args.probe_interval / 1000.0)
            if seen is not None:
                self.setup_s = seen - self.t0
                break
        if self.setup_s is not None:
            self.out.drain(0.5, 30)

    def _counting(self, match):
        def each(line):
            if line == self.w.tree_line:
                self.notices["tree"] += 1
            elif line == self.w.dir_line:
                self.notices["directory"] += 1
            return match(line)
        return each

    def wait_for(self, match, timeout):
        """The read time of the first line that matches, every notice on the way counted."""
        return self.out.wait_for(self._counting(match), timeout)

    def pump(self, seconds):
        self.out.wait_for(self._counting(lambda line: False), seconds)

    def rearmed(self, timeout):
        return self.wait_for(lambda line: line == b"Waiting for notification...", timeout) is not None

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.log.close()


def _summary(delays, extra=None):
    got = sorted(d for d in delays if d is not None)
    s = {"n": len(delays), "missed": sum(1 for d in delays if d is None),
         "median_s": statistics.median(got) if got else None,
         "p90_s": percentile(got, 0.9) if got else None,
         "max_s": got[-1] if got else None, "all_s": delays}
    if extra is not None:
        s["extra_notices"] = extra
    return s


def _series(run, kind, targets, make, pause, timeout):
    """One change made beneath the mount by make(target) for each target, each after the notice of
    the one before, the program waiting again, and a pause of pause(i) seconds (the notices read
    meanwhile are more than the changes called for): the delays until each notice (None: not
    within timeout), and the notices of that kind beyond one a change."""
    line = run.w.tree_line if kind == "tree" else run.w.dir_line
    delays = []
    before = run.notices[kind]
    for i, target in enumerate(targets):
        run.pump(pause(i))
        t = time.monotonic()
        make(target)
        seen = run.wait_for(lambda l: l == line, timeout)
        delays.append(None if seen is None else seen - t)
        # A build that misses the changes is told by two misses, not by all.
        if delays.count(None) >= 2 or (seen is not None and not run.rearmed(10.0)):
            break
    run.pump(pause(len(delays)))
    return delays, run.notices[kind] - before - sum(1 for d in delays if d is not None)


def deep_level(tree):
    """The deepest level that spans the whole tree: the last unless it is cut short (then it holds
    only the first subtrees, which a sweep of the tree passes all at once)."""
    f = tree.fanout
    full = sum(f ** i for i in range(tree.depth + 1)) - 1 == tree.n
    return tree.depth if full else tree.depth - 1


def _level_range(tree, level):
    f = tree.fanout
    return sum(f ** i for i in range(level)), min(tree.n, sum(f ** i for i in range(level + 1)) - 1)


def _deep_directories(tree, rng, count):
    """`count` directories of the deep level (deep_level), each another, in random order."""
    first, last = _level_range(tree, deep_level(tree))
    picks = rng.sample(range(first, last + 1), min(count, last + 1 - first))
    return [tree.path(k) for k in picks]


def _made(path):
    os.close(os.open(path, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))


class _Changes:
    """The changes of one run, made beneath the mount, and the names they get."""

    def __init__(self, tree, mode, rng):
        self.tree = tree
        self.prefix = "remote-%s-" % mode
        self.rng = rng
        self.count = 0

    def name(self, directory):
        self.count += 1
        return os.path.join(directory, "%s%05d" % (self.prefix, self.count))

    def mkdir_in(self, directory):
        os.mkdir(self.name(directory))


def _delays(run, n, tree, args, floor, rng, r):
    """The delays of one run: a file made in the watched directory; a directory made deep in the
    tree (each in another deepest directory, never changed before) right after the notice of the
    one before and at random moments, each of the latter followed a moment later by another made in
    the same directory; subtrees moved from one directory to another."""
    changes = _Changes(tree, r["mode"], rng)
    k = args.remote_changes
    tree_timeout = 30.0 + 2e-3 * n
    revisit = (floor or {}).get("revisit_s") or 2.0

    dir_delays, extra = _series(run, "directory", range(k), lambda i: _made(changes.name(tree.watched)),
                                lambda i: rng.uniform(0.05, 0.3), 30.0)
    r["directory"] = _summary(dir_delays, extra)
    say("   %-12s %7s dirs: in the watched directory       %s" % (r["mode"], "{:,}".format(n), _line(r["directory"])))

    deep = _deep_directories(tree, rng, 2 * k)
    after, extra = _series(run, "tree", deep[:k], changes.mkdir_in, lambda i: rng.uniform(0.0, 0.1), tree_timeout)
    r["after_notice"] = _summary(after, extra)
    say("   %-12s %7s dirs: deep, right after a notice    %s" % (r["mode"], "{:,}".format(n), _line(r["after_notice"])))

    # At a random moment: after a pause of up to one of the floor's revisits more than half a
    # second, so that the change falls anywhere in the poll's rounds, at any distance from the
    # notice before. Each is followed, a few seconds after its notice, by another in the same
    # directory.
    again_pause = (0.5, 1.5) if args.smoke else (1.0, 10.0)
    random_delays, again_delays, extra_random, extra_again = [], [], 0, 0
    cpu0, wall0 = proc_runtime_ns(run.pid), time.monotonic()
    for directory in deep[k:]:
        d, e = _series(run, "tree", [directory], changes.mkdir_in, lambda i: rng.uniform(0.5, 0.5 + revisit)
                       if i == 0 else 0.0, tree_timeout)
        random_delays += d
        extra_random += e
        if d[0] is None:
            if random_delays.count(None) >= 2:
                break
            continue
        d, e = _series(run, "tree", [directory], changes.mkdir_in, lambda i: rng.uniform(*again_pause)
                       if i == 0 else 0.0, tree_timeout)
        again_delays += d
        extra_again += e
    # A second notice of the last change would come within a revisit.
    before = run.notices["tree"]
    run.pump(1.0 + revisit)
    extra_again += run.notices["tree"] - before
    r["random"] = _summary(random_delays, extra_random)
    r["again"] = _summary(again_delays, extra_again)
    wall = time.monotonic() - wall0
    r["changing"] = {"seconds": wall, "cpu_share": (proc_runtime_ns(run.pid) - cpu0) / 1e9 / wall if wall else None}
    say("   %-12s %7s dirs: deep, at random moments       %s" % (r["mode"], "{:,}".format(n), _line(r["random"])))
    say("   %-12s %7s dirs: again in the same directory   %s" % (r["mode"], "{:,}".format(n), _line(r["again"])))

    # A subtree (a directory just above the deep level, with what it holds) moved beneath the
    # mount to another directory of that level, then back: one notice each, none after it for a
    # while.
    moves = _moves(tree, rng, max(1, k // 8))
    notices = []
    for source, target in moves:
        for there, back in ((source, target), (target, source)):
            before = run.notices["tree"]
            os.rename(there, back)
            seen = run.wait_for(lambda l: l == run.w.tree_line, tree_timeout)
            if seen is not None and run.rearmed(10.0):
                run.pump(1.0 + 1.2 * revisit)
            notices.append(run.notices["tree"] - before)
    r["moves"] = {"n": len(notices), "notices": notices}
    say("   %-12s %7s dirs: notices of each subtree moved %s" % (r["mode"], "{:,}".format(n), notices))


def _moves(tree, rng, count):
    """Sources and targets of subtree moves: directories one level above the deep one (with the
    directories of that level they hold), each moved into another of their level under a new
    name."""
    first, last = _level_range(tree, deep_level(tree) - 1)
    if last - first < 2 * count:
        return []
    picks = rng.sample(range(first, last + 1), 2 * count)
    return [(tree.path(picks[2 * i]), os.path.join(tree.path(picks[2 * i + 1]), "moved%d" % i)) for i in range(count)]


class _Notices:
    """Counts the notices among the lines it is shown; matches none of them."""

    def __init__(self):
        self.count = 0

    def __call__(self, line):
        self.count += line.startswith(b"Directory ")
        return False


def _cpu_while_polling(run, seconds, waiting_file, daemon_pid):
    """Nothing changes for `seconds`: each poll thread's CPU (the scheduler's count) and wakeups,
    the whole process's, the FUSE daemon's CPU, the requests in flight sampled every few ms, and
    any notice meanwhile."""
    r = {"seconds": seconds}
    tids = poll_threads(run.pid)
    t0 = {tid: (_thread_runtime_ns(run.pid, tid), _thread_wakeups(run.pid, tid)) for tid in tids}
    n0, k0, d0 = proc_runtime_ns(run.pid), proc_wakeups(run.pid), proc_runtime_ns(daemon_pid)
    notices = _Notices()
    samples = []
    start = time.monotonic()
    end = start + seconds
    while time.monotonic() < end:
        if waiting_file:
            try:
                with open(waiting_file) as f:
                    samples.append(int(f.read().strip() or 0))
            except (OSError, ValueError):
                waiting_file = None
        run.out.wait_for(notices, SAMPLE_S)
    wall = time.monotonic() - start
    n1, k1, d1 = proc_runtime_ns(run.pid), proc_wakeups(run.pid), proc_runtime_ns(daemon_pid)
    threads = []
    for tid in tids:
        c, w = _thread_runtime_ns(run.pid, tid), _thread_wakeups(run.pid, tid)
        if c is None or t0[tid][0] is None:
            threads.append(None)
            continue
        threads.append({"cpu_ms": (c - t0[tid][0]) / 1e6, "share": (c - t0[tid][0]) / 1e9 / wall,
                        "wakeups": w - t0[tid][1] if w is not None and t0[tid][1] is not None else None})
    # The directory's poll first, then the tree's (poll_threads).
    if len(threads) == 2:
        r["directory_poll"], r["tree_poll"] = threads
    r["cpu_ms"] = (n1 - n0) / 1e6
    r["cpu_share"] = (n1 - n0) / 1e9 / wall
    r["wakeups"] = k1 - k0
    r["daemon_cpu_ms"] = (d1 - d0) / 1e6
    r["daemon_share"] = (d1 - d0) / 1e9 / wall
    r["notices"] = notices.count
    if samples:
        r["in_flight_max"] = max(samples)
        r["in_flight_mean"] = statistics.fmean(samples)
        r["in_flight_samples"] = len(samples)
    return r


def _measure_fuse(n, mode, tree, fuse, args, logdir, rng, floor):
    """dirwatch on the bindfs mount of the tree: setup, the delays, a spell of polling."""
    root = fuse.mountpoint
    view = types.SimpleNamespace(root=root, watched=os.path.join(root, "watched"),
                                 deepest=root + tree.deepest[len(tree.root):])
    r = {"n": n, "mode": mode, "status": "ok", "load": [_load()]}
    run = _Run(view, tree, mode, args, os.path.join(logdir, "remote-%s-%d.stderr" % (mode, n)))
    r["command"], r["setup_s"] = run.cmd, run.setup_s
    try:
        if run.setup_s is None:
            r["status"] = "not set up"
            return r
        r["poll_threads"] = len(poll_threads(run.pid))
        _delays(run, n, tree, args, floor, rng, r)
        run.pump(1.0)
        r["polling"] = _cpu_while_polling(run, args.remote_cpu, fuse.waiting_file(), fuse.proc.pid)
        p = r["polling"]
        say("   %-12s %7s dirs: over %g s, tree poll %s, directory poll %s of one CPU, %s wakeups, "
            "in flight at most %s, %d notices"
            % (mode, "{:,}".format(n), p["seconds"], _share(p.get("tree_poll")), _share(p.get("directory_poll")),
               fmt(p["wakeups"]), fmt(p.get("in_flight_max")), p["notices"]))
        if run.proc.poll() is not None:
            r["status"] = "ended (status %s)" % run.proc.returncode
        return r
    finally:
        r["load"].append(_load())
        run.close()


def _share(thread):
    return "—" if not thread else "%.2f %%" % (100 * thread["share"])


def _line(s):
    return "median %s s, 90th %s s, max %s s over %d%s%s" % (
        fmt(s["median_s"]), fmt(s["p90_s"]), fmt(s["max_s"]), s["n"],
        ", %d missed" % s["missed"] if s["missed"] else "",
        ", %d notices more" % s["extra_notices"] if s.get("extra_notices") else "")


def _measure_tmpfs_idle(n, mode, tree, tmpfs_root, args, logdir):
    """dirwatch on the tmpfs itself: no poll thread, and idle 0 CPU and 0 wakeups."""
    view = types.SimpleNamespace(root=tmpfs_root, watched=tree.watched, deepest=tree.deepest)
    run = _Run(view, tree, mode, args, os.path.join(logdir, "remote-tmpfs-%s-%d.stderr" % (mode, n)))
    r = {"n": n, "mode": mode, "status": "ok", "command": run.cmd, "setup_s": run.setup_s}
    try:
        if run.setup_s is None:
            r["status"] = "not set up"
            return r
        r["poll_threads"] = len(poll_threads(run.pid))
        n0, k0, c0 = proc_runtime_ns(run.pid), proc_wakeups(run.pid), proc_stat_cpu(run.pid)
        notices = _Notices()
        run.out.wait_for(notices, args.idle)
        r["idle_runtime_ms"] = (proc_runtime_ns(run.pid) - n0) / 1e6
        r["idle_cpu_ms"] = (proc_stat_cpu(run.pid) - c0) * 1e3
        r["idle_wakeups"] = proc_wakeups(run.pid) - k0
        r["idle_seconds"] = args.idle
        r["notices"] = notices.count
        return r
    finally:
        run.close()


# ---------------------------------------------------------------------------
# The poll on a local filesystem

def _measure_local(kind, tree, args, logdir):
    """The poll of the tree on its own local filesystem (kind: tmpfs or ext4), run by pollbench with
    the kernel's events dropped, beside the floor there (floorpoll, no rest: no cache to let
    expire)."""
    floorpoll, pollbench = binary_beside(args, "floorpoll"), binary_beside(args, "pollbench")
    r = {"kind": kind, "n": tree.n, "load": [_load()]}
    if floorpoll is None or pollbench is None:
        r["status"] = "no floorpoll or pollbench beside the dirwatch binary"
        return r
    try:
        rounds = [_measure_local_floor(floorpoll, tree.root, 2 if args.smoke else 3, tree.n)]
        r["floor"] = floor_summary(rounds)
        revisit = r["floor"].get("revisit_s") or 1.0
        cmd = [pollbench, tree.root, "--level", str(deep_level(tree)), "--changes", str(args.remote_changes),
               "--idle", str(min(args.idle, 5.0) if args.smoke else args.idle), "--revisit", "%.3f" % revisit,
               "--seed", str(args.remote_seed)]
        timeout = 120 + args.idle + args.remote_changes * (revisit * 3 + 10)
        with open(os.path.join(logdir, "pollbench-%s-%d.stderr" % (kind, tree.n)), "wb") as log:
            p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log, timeout=timeout)
        if p.returncode != 0:
            raise SuiteError("pollbench failed (status %d)" % p.returncode)
        d = json.loads(p.stdout.decode())
        r["command"] = cmd
        r["poll"] = d
        r["random"] = _summary([x if x >= 0 else None for x in d["delays_s"]])
        r["again"] = _summary([x if x >= 0 else None for x in d["again_s"]])
        r["status"] = "ok"
    except (SuiteError, subprocess.TimeoutExpired, ValueError, KeyError) as e:
        r["status"] = str(e)
        warn("the poll on %s at %s directories: %s" % (kind, "{:,}".format(tree.n), e))
    r["load"].append(_load())
    if r["status"] == "ok":
        p = r["poll"]
        say("   the poll on %-5s %7s dirs: idle %.2f %% of one CPU, %s wakeups a second; at random moments %s; "
            "again %s" % (kind, "{:,}".format(tree.n), 100 * p["idle_share"], fmt(p["idle_wakeups"] / p["idle_s"]),
                          _line(r["random"]), _line(r["again"])))
    return r


def _measure_local_floor(floorpoll, root, sweeps, n, looks=FLOOR_LOOKS):
    load0 = _load()
    cmd = [floorpoll, root, "--looks", ",".join(looks), "--sweeps", str(sweeps), "--rest", "100"]
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=120 + 1e-3 * n)
    if p.returncode != 0:
        raise SuiteError("floorpoll failed: %s" % p.stderr.decode(errors="replace").strip()[-400:])
    d = json.loads(p.stdout.decode())
    return {"directories": d["directories"], "load": [load0, _load()],
            "looks": {look: d[look] for look in looks if d.get(look)}}


def _measure_ext4(n, root, args, meta, logdir):
    """The same tree on an ext4 filesystem in a file on this machine's disk, loop-mounted on root."""
    image = os.path.join(REPO, args.build_dir, "remote-ext4.img")
    os.makedirs(os.path.dirname(image), exist_ok=True)
    try:
        mount_ext4_image(image, root, n, args.files_per_leaf)
        try:
            src = os.path.join(root, "src")
            os.mkdir(src)
            tree = Tree(src, n, args.fanout, args.files_per_leaf)
            tree.make()
            meta["remote"]["local"].append(_measure_local("ext4", tree, args, logdir))
        finally:
            umount_tmpfs(root)
    except SuiteError as e:
        warn("the poll on ext4 at %s directories: %s" % ("{:,}".format(n), e))
        meta["remote"]["local"].append({"kind": "ext4", "n": n, "status": str(e)})
    finally:
        if os.path.exists(image):
            os.unlink(image)


# ---------------------------------------------------------------------------
# The whole measure, inside the namespaces

def _floor_round(floorpoll, fuse, n, args, rounds):
    if floorpoll is None:
        return
    try:
        rounds.append(_measure_floor(floorpoll, fuse.mountpoint, 2 if args.smoke else 3, n))
    except (SuiteError, subprocess.TimeoutExpired, ValueError) as e:
        warn("the floor at %s directories: %s" % ("{:,}".format(n), e))


def _measure_size(n, root, args, meta, logdir, rng, out):
    """One size: its tmpfs and tree, bindfs over it, the floor and dirwatch in every mode in
    turn, the floor again."""
    src = os.path.join(root, "src")
    os.mkdir(src)
    tree = Tree(src, n, args.fanout, args.files_per_leaf)
    t = time.monotonic()
    tree.make()
    tree.check_readable()
    say("")
    say("== the poll on bindfs, {:,} directories: depth {}, made in {:.1f} s".format(
        n, tree.depth, time.monotonic() - t))
    floorpoll = binary_beside(args, "floorpoll")
    if floorpoll is None:
        warn("no floorpoll beside the dirwatch binary: no floor")
    fuse = Bindfs(src, os.path.join(root, "fuse"), os.path.join(logdir, "bindfs-%d.log" % n))
    try:
        size = {"n": n, "depth": tree.depth, "floor_rounds": []}
        meta["remote"]["sizes"].append(size)
        _floor_round(floorpoll, fuse, n, args, size["floor_rounds"])
        size["floor"] = floor_summary(size["floor_rounds"])
        _say_floor(n, size["floor"])
        for mode in args.mode_list:
            meta["remote"]["fuse"].append(_measure_fuse(n, mode, tree, fuse, args, logdir, rng, size["floor"]))
            _save(meta, args, out)
            if not args.smoke or mode == args.mode_list[-1]:
                _floor_round(floorpoll, fuse, n, args, size["floor_rounds"])
            size["floor"] = floor_summary(size["floor_rounds"])
        _say_floor(n, size["floor"])
    finally:
        fuse.close()
    meta["remote"]["local"].append(_measure_local("tmpfs", tree, args, logdir))
    _save(meta, args, out)
    if n == args.size_list[0]:
        for mode in args.mode_list:
            r = _measure_tmpfs_idle(n, mode, tree, root, args, logdir)
            meta["remote"]["tmpfs"].append(r)
            say("   %-12s on the tmpfs itself: %d poll threads, idle %s ms, %s wakeups over %g s"
                % (mode, r.get("poll_threads", -1), fmt(r.get("idle_runtime_ms")),
                   fmt(r.get("idle_wakeups")), args.idle))


def _say_floor(n, floor):
    for look, f in floor["looks"].items():
        say("   the floor, %-5s %7s dirs: %s ms a sweep (%s µs a directory, %s requests), revisit within "
            "%.1f %%: %s s" % (look, "{:,}".format(n), fmt(f["cpu_ms"]), fmt(f["us_per_directory"]),
                                fmt(f["requests_per_directory"]), 100 * TREE_SHARE, fmt(f["revisit_s"])))


def run_remote(args, root, out, logdir, meta):
    """Each size in turn: its tmpfs and tree, bindfs over it, the floor and dirwatch in every mode;
    at the smallest size dirwatch idle on the tmpfs too. Saves remote.md and remote.json."""
    _mount_fusectl()
    rng = random.Random(args.remote_seed)
    meta["remote"] = {"fuse": [], "tmpfs": [], "local": [], "sizes": [], "changes": args.remote_changes,
                      "cpu_s": args.remote_cpu, "seed": args.remote_seed}
    for n in args.size_list:
        mount_tmpfs(root, n, args.files_per_leaf)
        try:
            _measure_size(n, root, args, meta, logdir, rng, out)
        finally:
            try:
                umount_tmpfs(root)
            except SuiteError as e:
                warn(str(e))
                umount_tmpfs_lazily(root)
        # On a disk too, but for the quick check.
        if not args.smoke:
            _measure_ext4(n, root, args, meta, logdir)
            _save(meta, args, out)
    return _save(meta, args, out)


def _save(meta, args, out):
    return save_suite(render_remote(meta, args), meta, "smoke-remote" if args.smoke else "remote", out)


# ---------------------------------------------------------------------------
# The report

def _ms(s):
    return fmt(None if s is None else s * 1e3)


def _ratio(value, floor):
    return "—" if value is None or not floor else "%.2f" % (value / floor)


def _pct(v):
    return "—" if v is None else "%.2f %%" % (100 * v)


def _loads(pair):
    return "—" if not pair else "%.2f – %.2f" % (min(pair), max(pair))


def _pair(s, unit=1.0):
    if not s or s.get("median_s") is None:
        return "—" if not s else "%d of %d missed" % (s["missed"], s["n"])
    text = "%s / %s" % (fmt(s["median_s"] * unit), fmt(s["max_s"] * unit))
    return text + (" (%d of %d missed)" % (s["missed"], s["n"]) if s["missed"] else "")


def _floor_table(rm):
    lines = ["### The floor", "",
             "floorpoll (`bench/floorpoll.c`): every directory's times looked at once a sweep, back to back, in "
             "the walk's order, after a rest of %d ms (past FUSE's default caches of 1 s); *held*: `statx(fd, \"\", "
             "AT_EMPTY_PATH | AT_STATX_FORCE_SYNC)` on an `O_PATH` descriptor of each directory held open, *name*: "
             "`statx(parent, name)` from the parent's descriptor. Processor time of a sweep "
             "(`CLOCK_THREAD_CPUTIME_ID`), the median of its sweeps over the rounds (lowest–highest); requests: "
             "the waits of a sweep (voluntary context switches) per directory. The revisit time is what a sweep "
             "allows at %.1f %% of one processor, and the delay half of it: a change comes at any moment of the "
             "revisit. The better look is the floor the ÷ columns below divide by." % (FLOOR_REST_MS, 100 * TREE_SHARE),
             "",
             "| directories | look | CPU of a sweep (ms) | µs a directory | requests a directory "
             "| revisit at %.1f %% (s) | delay, median (s) | sweeps | load |" % (100 * TREE_SHARE),
             "|--:|---|--:|--:|--:|--:|--:|--:|--:|"]
    for size in rm["sizes"]:
        floor = size.get("floor") or {}
        for look, f in floor.get("looks", {}).items():
            lines.append("| {:,} | {}{} | {} ({}–{}) | {} | {} | {} | {} | {} | {} |".format(
                size["n"], look, " (the floor)" if look == floor.get("best") else "", fmt(f["cpu_ms"]),
                fmt(f["cpu_low_ms"]), fmt(f["cpu_high_ms"]), fmt(f["us_per_directory"]),
                fmt(f["requests_per_directory"]), fmt(f["revisit_s"]), fmt(f["delay_s"]), f["sweeps"],
                _loads(floor.get("load"))))
    return lines


def _floor_of(rm, n):
    for size in rm["sizes"]:
        if size["n"] == n:
            return size.get("floor") or {}
    return {}


def render_remote(meta, args):
    m = meta["machine"]
    rm = meta["remote"]
    lines = ["# dirwatch on a FUSE filesystem changed beneath its mount", "",
             "Machine: %s × %s, %s of memory, Linux %s, %s." % (m["nproc"], m["cpu"], m["memory"], m["kernel"],
                                                              m["os"]),
             "dirwatch: %s. Run: %s; %d changes of each kind, %g s of polling, seed %d."
             % (meta["versions"].get("dirwatch", "?"), meta["date"], rm["changes"], rm["cpu_s"], rm["seed"]),
             "",
             "bindfs (`bindfs -f -o allow_other SRC ROOT`) shows a generated tree (fanout %d, %d files in each "
             "leaf) of a tmpfs; dirwatch watches `ROOT/watched` on the mount (its tree: the whole mount). "
             "Each change is made in the tmpfs directly, beneath the mount, where the kernel's watches on the "
             "mount see nothing: only the poll can notice it. Unprivileged: dirwatch runs as uid %d. The load "
             "average of the machine before and after each row is given."
             % (args.fanout, args.files_per_leaf, NOBODY), ""]
    lines += _floor_table(rm)
    lines += ["", "### Delays", "",
              "One change at a time, each after the notice of the one before. *Watched directory*: a file made in "
              "it (after a pause of 50 to 300 ms). *Deep*: a directory made in a directory of the deepest level that "
              "spans the whole tree (the last but one where the last is cut short), another each time, never changed "
              "before: *right after a notice* 0 to 100 ms after it; *at random "
              "moments* after a pause of 0.5 s to 0.5 s + the floor's revisit, so that it falls anywhere "
              "in the poll's rounds; *again*: 1 to 10 s (smoke: 0.5 to 1.5 s) after the notice of each of those, another directory "
              "made in the same directory. Median / max (s; the watched directory in ms); ÷ divides the median "
              "by the floor's delay. *Moves*: a directory of the level above that one, with what it holds, "
              "moved into another of its level under a new name, and back; the tree notices of each (one is right), "
              "counted until a second and 1.2 of the floor's revisits after its notice. *More notices*: notices beyond one a "
              "change, over all the delays.",
              "",
              "| directories | mode | setup (s) | watched directory (ms) | deep, at random moments (s) | ÷ floor "
              "| deep, right after a notice (s) | ÷ floor | again within a minute (s) | moves: notices each "
              "| more notices | load |",
              "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in rm["fuse"]:
        if r["status"] != "ok" and "polling" not in r:
            lines.append("| {:,} | {} | {} | — | — | — | — | — | — | — | — | {} |".format(
                r["n"], r["mode"], r["status"], _loads(r.get("load"))))
            continue
        floor = _floor_of(rm, r["n"]).get("delay_s")
        extra = sum((r.get(k) or {}).get("extra_notices", 0) for k in ("directory", "after_notice", "random", "again"))
        moves = r.get("moves") or {}
        lines.append("| {:,} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            r["n"], r["mode"], fmt(r["setup_s"]), _pair(r.get("directory"), 1e3), _pair(r.get("random")),
            _ratio((r.get("random") or {}).get("median_s"), floor), _pair(r.get("after_notice")),
            _ratio((r.get("after_notice") or {}).get("median_s"), floor), _pair(r.get("again")),
            ", ".join(str(x) for x in moves.get("notices", [])) or "—", extra, _loads(r.get("load"))))
    lines += ["", "### Cost", "",
              "Then nothing changes for %g s: each poll thread's share of one processor (the scheduler's count, "
              "`/proc/PID/task/TID/schedstat`; the directory's poll is the older thread), the whole process's "
              "wakeups (context switches) per second, the FUSE daemon's share, the requests in flight on the "
              "mount (fusectl's `waiting`, sampled every %g ms), and any notice meanwhile (a false one). *While "
              "changes came*: the whole process's share over the changes at random moments."
              % (rm["cpu_s"], SAMPLE_S * 1e3),
              "",
              "| directories | mode | poll threads | tree poll | directory poll | while changes came "
              "| wakeups a second | FUSE daemon | in flight: max / mean | notices while nothing changed |",
              "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in rm["fuse"]:
        p = r.get("polling")
        if not p:
            continue
        lines.append("| {:,} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            r["n"], r["mode"], r.get("poll_threads", "—"), _pct((p.get("tree_poll") or {}).get("share")),
            _pct((p.get("directory_poll") or {}).get("share")), _pct((r.get("changing") or {}).get("cpu_share")),
            fmt(p["wakeups"] / p["seconds"]), _pct(p.get("daemon_share")),
            "%s / %s" % (fmt(p.get("in_flight_max")), fmt(p.get("in_flight_mean"))) if "in_flight_max" in p
            else "not seen (no fusectl)", fmt(p.get("notices"))))
    lines += _local_table(rm)
    if rm["tmpfs"]:
        lines += ["", "dirwatch on the tmpfs itself (no FUSE), idle over %g s:" % args.idle, "",
                  "| directories | mode | setup (s) | poll threads | idle CPU, scheduler's count (ms) "
                  "| idle CPU, utime+stime (ms) | idle wakeups | notices |",
                  "|--:|---|--:|--:|--:|--:|--:|--:|"]
        for r in rm["tmpfs"]:
            lines.append("| {:,} | {} | {} | {} | {} | {} | {} | {} |".format(
                r["n"], r["mode"], fmt(r.get("setup_s")), r.get("poll_threads", "—"),
                fmt(r.get("idle_runtime_ms")), fmt(r.get("idle_cpu_ms")), fmt(r.get("idle_wakeups")),
                fmt(r.get("notices"))))
    lines.append("")
    return "\n".join(lines)


def _local_table(rm):
    if not rm.get("local"):
        return []
    lines = ["", "### The poll on a local filesystem", "",
             "The same tree on the tmpfs itself and on an ext4 filesystem in a file on this machine's disk "
             "(loop-mounted), polled as on a filesystem that changes behind this kernel, the kernel's events "
             "dropped (`bench/pollbench.cpp`, the layer's tests' settings), as the directories of a local volume "
             "that get no inotify watch will be; beside it the floor there (floorpoll, held and by name, no rest "
             "between sweeps: no cache to let expire). Idle: the poll thread's share of one processor and its "
             "wakeups over the spell; then a directory made at random moments in a directory of the deep level, "
             "each followed 1 to 5 s after its notice by another in the same directory. ÷ divides the median by "
             "the floor's delay (the better look).",
             "",
             "| filesystem | directories | floor: µs a directory, held / by name | floor's delay (s) "
             "| poll idle | wakeups a second | at random moments: median / max (s) | ÷ floor "
             "| again: median / max (s) | load |",
             "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in rm["local"]:
        if r.get("status") != "ok":
            lines.append("| {} | {:,} | {} | — | — | — | — | — | — | {} |".format(
                r["kind"], r["n"], r.get("status", "—"), _loads(r.get("load"))))
            continue
        f, p = r["floor"], r["poll"]
        looks = f.get("looks", {})
        lines.append("| {} | {:,} | {} / {} | {} | {} | {} | {} | {} | {} | {} |".format(
            r["kind"], r["n"], fmt(looks.get("held", {}).get("us_per_directory")),
            fmt(looks.get("name", {}).get("us_per_directory")), fmt(f.get("delay_s")), _pct(p["idle_share"]),
            fmt(p["idle_wakeups"] / p["idle_s"]), _pair(r["random"]),
            _ratio(r["random"].get("median_s"), f.get("delay_s")), _pair(r["again"]), _loads(r.get("load"))))
    return lines
