"""The poll on a FUSE filesystem (bench/run --remote): bindfs over a generated tree on a tmpfs,
changes made beneath the mount (in the tmpfs directly, which the kernel's watches on the mount do
not see), the delay until dirwatch's notice, its CPU and wakeups over a minute of polling, the
FUSE requests in flight meanwhile; and dirwatch idle on the tmpfs itself, where no poll runs."""

import json
import os
import random
import statistics
import subprocess
import time
import types

from .common import NOBODY, SuiteError, fmt, say, warn
from .measures import percentile, setup_timeout_for
from .proc import proc_runtime_ns, proc_stat_cpu, proc_tasks, proc_wakeups
from .report import sanitize
from .sandbox import Tree, mount_tmpfs, poke_probe, umount_tmpfs, umount_tmpfs_lazily
from .tools import Output, Watcher, start_tool, stop, tool_command

POLL_THREAD = "dirwatch-poll"
FUSECTL = "/sys/fs/fuse/connections"
# How often the requests in flight are sampled during the CPU measure.
SAMPLE_S = 0.005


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
    n = 0
    for tid in proc_tasks(pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                n += f.read().strip() == POLL_THREAD
        except OSError:
            pass
    return n


# ---------------------------------------------------------------------------
# One run of dirwatch

class _Run:
    """dirwatch started on `view` (root, watched, deepest) and set up: it has reported a probe
    made through the mount at the deepest level."""

    def __init__(self, view, tree, mode, args, log_path):
        self.w = Watcher("dirwatch", view, args)
        self.cmd = tool_command(self.w, mode)
        self.log = open(log_path, "wb")
        self.t0 = time.monotonic()
        self.proc = start_tool(self.cmd, view, self.log)
        self.pid = self.proc.pid
        self.out = Output(self.proc.stdout.fileno())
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

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.log.close()


def _start(n, mode, view, tree, args, log_path):
    """dirwatch started on view and set up, and the figures of its run so far."""
    run = _Run(view, tree, mode, args, log_path)
    r = {"n": n, "mode": mode, "status": "ok", "command": run.cmd, "setup_s": run.setup_s}
    if run.setup_s is None:
        r["status"] = "not set up"
    else:
        r["poll_threads"] = poll_threads(run.pid)
    return r, run


def _notice_delays(run, beneath_dir, prefix, line, changes, timeout, rng, make):
    """`changes` changes made beneath the mount by make(path), each once the one before was
    reported and the program waits again, after a random pause (so that the changes fall at
    every moment of the poll's rounds): the delays until each notice (None: not within timeout)."""
    delays = []
    for i in range(changes):
        time.sleep(rng.uniform(0.05, 0.6))
        path = os.path.join(beneath_dir, "%s%05d" % (prefix, i))
        t = time.monotonic()
        make(path)
        seen = run.out.wait_for(lambda l: l == line, timeout)
        delays.append(None if seen is None else seen - t)
        # A build that misses the changes is told by two misses, not by all.
        if delays.count(None) >= 2 or (seen is not None and not run.w.rearmed(run.out, 10.0)):
            break
    return delays


def _summary(delays):
    got = sorted(d for d in delays if d is not None)
    return {"n": len(delays), "missed": sum(1 for d in delays if d is None),
            "median_s": statistics.median(got) if got else None,
            "p90_s": percentile(got, 0.9) if got else None,
            "max_s": got[-1] if got else None, "all_s": delays}


class _Notices:
    """Counts the notices among the lines it is shown; matches none of them."""

    def __init__(self):
        self.count = 0

    def __call__(self, line):
        self.count += line.startswith(b"Directory ")
        return False


def _cpu_while_polling(run, seconds, waiting_file, daemon_pid):
    """Nothing changes for `seconds`: dirwatch's CPU (the scheduler's count) and wakeups, the
    FUSE daemon's CPU, the requests in flight sampled every few ms, and any notice meanwhile."""
    r = {"seconds": seconds}
    n0, k0, d0 = proc_runtime_ns(run.pid), proc_wakeups(run.pid), proc_runtime_ns(daemon_pid)
    notices = _Notices()
    samples = []
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if waiting_file:
            try:
                with open(waiting_file) as f:
                    samples.append(int(f.read().strip() or 0))
            except (OSError, ValueError):
                waiting_file = None
        run.out.wait_for(notices, SAMPLE_S)
    n1, k1, d1 = proc_runtime_ns(run.pid), proc_wakeups(run.pid), proc_runtime_ns(daemon_pid)
    r["cpu_ms"] = (n1 - n0) / 1e6
    r["cpu_share"] = (n1 - n0) / 1e9 / seconds
    r["wakeups"] = k1 - k0
    r["daemon_cpu_ms"] = (d1 - d0) / 1e6
    r["notices"] = notices.count
    if samples:
        r["in_flight_max"] = max(samples)
        r["in_flight_mean"] = statistics.fmean(samples)
        r["in_flight_samples"] = len(samples)
    return r


def _measure_fuse(n, mode, tree, fuse, args, logdir, rng):
    """dirwatch on the bindfs mount of the tree: setup, the delays, a minute of polling."""
    root = fuse.mountpoint
    view = types.SimpleNamespace(root=root, watched=os.path.join(root, "watched"),
                                 deepest=root + tree.deepest[len(tree.root):])
    r, run = _start(n, mode, view, tree, args, os.path.join(logdir, "remote-%s-%d.stderr" % (mode, n)))
    try:
        if run.setup_s is None:
            return r
        r["directory"] = _summary(_notice_delays(
            run, tree.watched, "remote-%s-" % mode, run.w.dir_line, args.remote_changes, 30.0, rng,
            lambda p: os.close(os.open(p, os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o644))))
        say("   %-12s %7s dirs: in the watched directory %s" % (mode, "{:,}".format(n), _line(r["directory"])))
        r["tree"] = _summary(_notice_delays(
            run, tree.deepest, "remote-%s-" % mode, run.w.tree_line, args.remote_changes, 30.0 + 2e-3 * n, rng, os.mkdir))
        say("   %-12s %7s dirs: deep in the tree        %s" % (mode, "{:,}".format(n), _line(r["tree"])))
        run.out.drain(1.0, 60)
        r["polling"] = _cpu_while_polling(run, args.remote_cpu, fuse.waiting_file(), fuse.proc.pid)
        p = r["polling"]
        say("   %-12s %7s dirs: CPU %s ms over %g s (%.2f %% of one CPU), %s wakeups, in flight at most %s"
            % (mode, "{:,}".format(n), fmt(p["cpu_ms"]), p["seconds"], 100 * p["cpu_share"], fmt(p["wakeups"]),
               fmt(p.get("in_flight_max"))))
        if run.proc.poll() is not None:
            r["status"] = "ended (status %s)" % run.proc.returncode
        return r
    finally:
        run.close()


def _line(s):
    return "median %s s, 90th %s s, max %s s over %d%s" % (
        fmt(s["median_s"]), fmt(s["p90_s"]), fmt(s["max_s"]), s["n"],
        ", %d missed" % s["missed"] if s["missed"] else "")


def _measure_tmpfs_idle(n, mode, tree, tmpfs_root, args, logdir):
    """dirwatch on the tmpfs itself: no poll thread, and idle 0 CPU and 0 wakeups."""
    view = types.SimpleNamespace(root=tmpfs_root, watched=tree.watched, deepest=tree.deepest)
    r, run = _start(n, mode, view, tree, args, os.path.join(logdir, "remote-tmpfs-%s-%d.stderr" % (mode, n)))
    try:
        if run.setup_s is None:
            return r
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
# The whole measure, inside the namespaces

def run_remote(args, root, out, logdir, meta):
    """Each size in turn: its tmpfs and tree, bindfs over it, dirwatch in every mode; at the
    smallest size dirwatch idle on the tmpfs too. Saves remote.md and remote.json."""
    _mount_fusectl()
    rng = random.Random(args.remote_seed)
    meta["remote"] = {"fuse": [], "tmpfs": [], "changes": args.remote_changes, "cpu_s": args.remote_cpu,
                      "seed": args.remote_seed}
    for n in args.size_list:
        mount_tmpfs(root, n, args.files_per_leaf)
        fuse = None
        try:
            src = os.path.join(root, "src")
            os.mkdir(src)
            tree = Tree(src, n, args.fanout, args.files_per_leaf)
            t = time.monotonic()
            tree.make()
            tree.check_readable()
            say("")
            say("== the poll on bindfs, {:,} directories: depth {}, made in {:.1f} s".format(
                n, tree.depth, time.monotonic() - t))
            fuse = Bindfs(src, os.path.join(root, "fuse"), os.path.join(logdir, "bindfs-%d.log" % n))
            for mode in args.mode_list:
                meta["remote"]["fuse"].append(_measure_fuse(n, mode, tree, fuse, args, logdir, rng))
                _save(meta, args, out)
            fuse.close()
            fuse = None
            if n == args.size_list[0]:
                for mode in args.mode_list:
                    r = _measure_tmpfs_idle(n, mode, tree, root, args, logdir)
                    meta["remote"]["tmpfs"].append(r)
                    say("   %-12s on the tmpfs itself: %d poll threads, idle %s ms, %s wakeups over %g s"
                        % (mode, r.get("poll_threads", -1), fmt(r.get("idle_runtime_ms")),
                           fmt(r.get("idle_wakeups")), args.idle))
        finally:
            if fuse is not None:
                fuse.close()
        try:
            umount_tmpfs(root)
        except SuiteError as e:
            warn(str(e))
            umount_tmpfs_lazily(root)
    return _save(meta, args, out)


def _save(meta, args, out):
    md = sanitize(render_remote(meta, args), meta)
    name = "smoke-remote" if args.smoke else "remote"
    with open(os.path.join(out, name + ".md"), "w") as f:
        f.write(md)
    data = json.dumps({"meta": {k: v for k, v in meta.items() if k != "t0"}}, indent=1, ensure_ascii=False)
    with open(os.path.join(out, name + ".json"), "w") as f:
        f.write(sanitize(data, meta))
    return md


# ---------------------------------------------------------------------------
# The report

def _ms(s):
    return fmt(None if s is None else s * 1e3)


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
             "mount see nothing: only the poll can notice it. A file made in the watched directory (its "
             "directory notice) or a directory made in the deepest directory (its tree notice), one at a time, "
             "each after the notice of the one before and a random pause of 50 to 600 ms. Then nothing "
             "changes for %g s: dirwatch's CPU (the scheduler's count of its threads, /proc/PID/task/*/schedstat), "
             "its wakeups (context switches), the FUSE daemon's CPU, and the requests in flight on the mount "
             "(fusectl's `waiting`, sampled every %g ms). Unprivileged: dirwatch runs as uid %d."
             % (args.fanout, args.files_per_leaf, rm["cpu_s"], SAMPLE_S * 1e3, NOBODY),
             "",
             "| directories | mode | setup (s) | poll threads | watched directory: median / 90th / max (ms) "
             "| deep in the tree: median / 90th / max (ms) | CPU over %g s (ms) | share of one CPU "
             "| wakeups | FUSE daemon CPU (ms) | in flight: max / mean | notices while nothing changed |" % rm["cpu_s"],
             "|--:|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for r in rm["fuse"]:
        if r["status"] != "ok" and "polling" not in r:
            lines.append("| {:,} | {} | {} | — | — | — | — | — | — | — | — | — |".format(
                r["n"], r["mode"], r["status"]))
            continue
        p = r.get("polling", {})
        d, t = r.get("directory", {}), r.get("tree", {})

        def trio(s):
            if not s:
                return "—"
            text = "%s / %s / %s" % (_ms(s["median_s"]), _ms(s["p90_s"]), _ms(s["max_s"]))
            return text + (" (%d of %d missed)" % (s["missed"], s["n"]) if s["missed"] else "")
        lines.append("| {:,} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} | {} |".format(
            r["n"], r["mode"], fmt(r["setup_s"]), r.get("poll_threads", "—"), trio(d), trio(t),
            fmt(p.get("cpu_ms")), "%.2f %%" % (100 * p["cpu_share"]) if "cpu_share" in p else "—",
            fmt(p.get("wakeups")), fmt(p.get("daemon_cpu_ms")),
            "%s / %s" % (fmt(p.get("in_flight_max")), fmt(p.get("in_flight_mean"))) if "in_flight_max" in p
            else "not seen (no fusectl)", fmt(p.get("notices"))))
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
