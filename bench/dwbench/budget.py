"""The tree past the user's limit of inotify watches (bench/run --budget): a generated tree on a
tmpfs, dirwatch as uid 65534 in a user namespace whose user.max_inotify_watches is lowered (a
fifth of the tree's directories unless --budget-limits says), beside the same tree under a limit
that fits it whole. For each: the setup (the first "Waiting for notification..."), the notice delay of a directory made in a watched directory
(the first level) and in a polled one (the deepest level, at random), the poll thread's share of
one processor while nothing changes, and the peak memory. Beside them, on the same tree in the same
run, the floor of a poll of the polled part (floorpoll: every directory's times by name, back to
back, from its parent's held descriptor or, where the descriptors cannot all be held, opened on the
way down), as the delay it would give at the poll's share. Writes
budget.md and budget.json."""

import os
import random
import re
import signal
import statistics
import subprocess
import sys
import time

from .common import NOBODY, fmt, say, warn
from .floor import binary_beside
from .measures import percentile
from .proc import proc_stat_cpu, proc_status_kb, proc_wakeups
from .remote import (TREE_SHARE, _level_range, _load, _measure_local_floor, _thread_runtime_ns, deep_level,
                     floor_summary, poll_threads)
from .report import save_suite
from .sandbox import Tree, mount_tmpfs, umount_tmpfs, umount_tmpfs_lazily
from .tools import Output, stop

WAITING = b"Waiting for notification..."


# ---------------------------------------------------------------------------
# The program in a user namespace of its own (limited.py), with its limit of watches

LIMITED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "limited.py")


class _Run:
    """dirwatch on the tree's watched directory under the limit given, set up once it waits."""

    def __init__(self, dirwatch, tree, limit, logdir, timeout):
        self.pidfile = os.path.join(logdir, "budget-%d.pid" % limit)
        self.log = open(os.path.join(logdir, "budget-%d-%d.stderr" % (tree.n, limit)), "wb")
        self.cmd = [sys.executable, LIMITED, str(limit), self.pidfile, "--", dirwatch, tree.watched]
        self.t0 = time.monotonic()
        self.proc = subprocess.Popen(self.cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self.log,
                                     cwd=tree.root, env=dict(os.environ, LC_ALL="C.UTF-8"), start_new_session=True,
                                     close_fds=True)
        self.out = Output(self.proc.stdout.fileno())
        seen = self.out.wait_for(lambda line: line == WAITING, timeout)
        self.setup_s = None if seen is None else seen - self.t0
        try:
            with open(self.pidfile) as f:
                self.pid = int(f.read())
        except (OSError, ValueError):
            self.pid = None

    def notice(self, directory, timeout, name="budget-new"):
        """The delay until the notice of a directory made in `directory`, the program waiting again."""
        self.out.pump(0.3)
        t = time.monotonic()
        os.mkdir(os.path.join(directory, name))
        seen = self.out.wait_for(lambda line: line.startswith(b"Directory tree "), timeout)
        if seen is None:
            return None
        self.out.wait_for(lambda line: line == WAITING, 5.0)
        return seen - t

    def peak_kib(self):
        """The process's peak resident memory so far (VmHWM), in KiB."""
        return proc_status_kb(self.pid, "VmHWM") if self.pid else None

    def close(self):
        stop(self.proc)
        self.proc.stdout.close()
        self.log.close()
        with open(self.log.name, "rb") as f:
            self.said = f.read().decode(errors="replace").strip()
        if os.path.exists(self.pidfile):
            os.unlink(self.pidfile)


def watched_inodes(pid):
    """The inodes the process's inotify watches are on, from /proc/PID/fdinfo."""
    inodes = set()
    fdinfo = "/proc/%d/fdinfo" % pid
    for fd in os.listdir(fdinfo):
        try:
            with open(os.path.join(fdinfo, fd)) as f:
                for line in f:
                    if line.startswith("inotify wd:"):
                        for field in line.split():
                            if field.startswith("ino:"):
                                inodes.add(int(field[4:], 16))
        except OSError:
            continue
    return inodes


def _polled_sample(run, paths, k, rng):
    """k of the paths at random whose directories have no watch of the program's (all of them
    where it polls none)."""
    paths = list(paths)
    rng.shuffle(paths)
    watched = watched_inodes(run.pid)
    picked = [p for p in paths if os.stat(p).st_ino not in watched][:k]
    return picked or paths[:k]


def _summary(delays):
    got = sorted(d for d in delays if d is not None)
    return {"n": len(delays), "missed": len(delays) - len(got),
            "median_s": statistics.median(got) if got else None,
            "p90_s": percentile(got, 0.9) if got else None, "max_s": got[-1] if got else None, "all_s": delays}


def _measure(dirwatch, tree, limit, args, logdir, rng):
    r = {"n": tree.n, "limit": limit, "load": [_load()], "status": "ok"}
    run = _Run(dirwatch, tree, limit, logdir, 120 + 1e-3 * tree.n)
    try:
        r["setup_s"] = run.setup_s
        if run.setup_s is None or run.pid is None:
            r["status"] = "not set up"
            return r
        run.out.pump(2.0)
        threads = poll_threads(run.pid)
        r["poll_threads"] = len(threads)
        idle = 2.0 if args.smoke else args.idle
        t0, c0, k0 = time.monotonic(), proc_stat_cpu(run.pid), proc_wakeups(run.pid)
        n0 = _thread_runtime_ns(run.pid, threads[-1]) if threads else None
        run.out.pump(idle)
        wall = time.monotonic() - t0
        r["idle_s"] = wall
        r["idle_cpu_share"] = (proc_stat_cpu(run.pid) - c0) / wall
        r["idle_wakeups"] = proc_wakeups(run.pid) - k0
        if n0 is not None:
            n1 = _thread_runtime_ns(run.pid, threads[-1])
            r["poll_share"] = None if n1 is None else (n1 - n0) / 1e9 / wall
        k = 3 if args.smoke else args.remote_changes
        first, last = _level_range(tree, 1)
        shallow = [tree.path(i) for i in range(first, last + 1)][:k]
        # Deep ones the program polls: where the limit fits, any.
        first, last = _level_range(tree, deep_level(tree))
        candidates = [tree.path(i) for i in rng.sample(range(first, last + 1), min(20 * k, last + 1 - first))]
        deep = _polled_sample(run, candidates, k, rng)
        r["watched"] = _summary([run.notice(d, 30.0) for d in shallow])
        # Each deep one twice: cold, then again at once (changed lately: it earned a watch).
        polled, again = [], []
        t0 = time.monotonic()
        n0 = _thread_runtime_ns(run.pid, threads[-1]) if threads else None
        for d in deep:
            polled.append(run.notice(d, 60.0 + 1e-4 * tree.n))
            again.append(run.notice(d, 30.0, "budget-again"))
        if n0 is not None:
            n1 = _thread_runtime_ns(run.pid, threads[-1])
            r["changes_poll_share"] = None if n1 is None else (n1 - n0) / 1e9 / (time.monotonic() - t0)
        r["polled"] = _summary(polled)
        r["again"] = _summary(again)
        r["peak_kib"] = run.peak_kib()
    finally:
        run.close()
        r["said"] = run.said
        r["load"].append(_load())
    return r


POLLED = re.compile(r"dirwatch: (\d+) of (\d+) directories are polled")


def _polled_count(said):
    m = POLLED.search(said or "")
    return int(m.group(1)) if m else 0


def _floor(args, tree):
    """floorpoll's sweeps of the whole tree (by name, parents held): its summary, or None where it
    is not beside the dirwatch binary."""
    floorpoll = binary_beside(args, "floorpoll")
    if floorpoll is None:
        warn("no floorpoll beside the dirwatch binary: the budget's floor is left out")
        return None
    # By name from held parents where this process may hold one for every directory with
    # subdirectories; else (a login's usual limit of descriptors, at these sizes) as a sweep that
    # holds nothing between sweeps: each such directory opened on the way down.
    return floor_summary([_measure_local_floor(floorpoll, tree.root, 2 if args.smoke else 3, tree.n,
                                               looks=("name", "walk"))])


def _against_floor(r, floor):
    """The floor's delay over the run's polled directories at the poll's share (half a sweep of
    them: a change comes at any moment of it), and the polled notices' median as a ratio to it."""
    polled = _polled_count(r.get("said"))
    if not floor or not floor.get("best") or polled == 0:
        return
    per_dir_us = floor["looks"][floor["best"]]["us_per_directory"]
    delay_s = per_dir_us * 1e-6 * polled / TREE_SHARE / 2
    r["floor"] = {"look": floor["best"], "us_per_directory": per_dir_us, "polled": polled, "delay_s": delay_s,
                  "load": floor.get("load")}
    median = (r.get("polled") or {}).get("median_s")
    if median:
        r["floor"]["ratio"] = median / delay_s


def _clean(tree):
    """The directories the notices made, removed again."""
    for top, dirs, _ in os.walk(tree.root, topdown=False):
        for d in dirs:
            if d in ("budget-new", "budget-again"):
                os.rmdir(os.path.join(top, d))


def run_budget(args, root, out, logdir, meta):
    """Each size in turn: its tmpfs and tree, dirwatch under its lowered limit, then under a limit
    that fits it whole. Saves budget.md and budget.json."""
    rng = random.Random(args.remote_seed)
    meta["budget"] = {"runs": []}
    for n, lowered in zip(args.size_list, args.budget_limit_list):
        mount_tmpfs(root, n, args.files_per_leaf)
        try:
            tree = Tree(root, n, args.fanout, args.files_per_leaf)
            tree.make()
            subprocess.run(["chmod", "-R", "a+rX", root], check=True, timeout=600)
            floor = _floor(args, tree)
            for limit in (lowered, 2 * n + 1000):
                r = _measure(args.dirwatch, tree, limit, args, logdir, rng)
                _against_floor(r, floor)
                _clean(tree)
                meta["budget"]["runs"].append(r)
                say("   %7s dirs, limit %7s: setup %s s, watched %s s, polled median %s s (max %s), idle %s %%"
                    % ("{:,}".format(n), "{:,}".format(limit), fmt(r.get("setup_s")),
                       fmt((r.get("watched") or {}).get("median_s")), fmt((r.get("polled") or {}).get("median_s")),
                       fmt((r.get("polled") or {}).get("max_s")), fmt(100 * (r.get("idle_cpu_share") or 0))))
                _save(meta, args, out)
        finally:
            try:
                umount_tmpfs(root)
            except Exception as e:  # noqa: BLE001 - leave nothing mounted
                warn(str(e))
                umount_tmpfs_lazily(root)
    return _save(meta, args, out)


def render_budget(meta):
    lines = ["# dirwatch past the user's limit of inotify watches", "",
             "A tree on a tmpfs, dirwatch as uid %d in a user namespace whose `user.max_inotify_watches` is "
             "lowered below the tree's directories (some polled), then one that fits the tree whole (all "
             "watched). Setup: until the first `Waiting for notification...`; notices: a directory made in a "
             "first-level directory (watched) and in a deepest-level one at random (polled past the limit); "
             "polled: among the deepest level, those with no watch of the program's (from /proc/PID/fdinfo); "
             "again: a directory made at once in the same polled directory after its notice (changed lately, it "
             "earned a watch); idle: the process's share of one processor while nothing changes, and the poll "
             "thread's while the polled changes came; peak: its peak resident "
             "memory. Floor: floorpoll on the same tree in the same run (every directory's times by name, "
             "back to back, from its parent's held descriptor, or opened on the way down where they cannot "
             "all be held: `walk`), per directory, times the polled "
             "directories, at the poll's share of %.1f %%, halved (a change comes at any moment of a "
             "sweep); the polled median as a ratio to it. Load averages before and after each run."
             % (NOBODY, 100 * TREE_SHARE), "",
             "| directories | limit | setup | watched notice | polled notice: median, 90th, max (not seen) | "
             "floor's delay (ratio) | again: median, max | idle share | share while changes came | peak | "
             "poll threads | load |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    full = {r["n"]: r for r in meta["budget"]["runs"] if r["limit"] > r["n"]}
    for r in meta["budget"]["runs"]:
        base = full.get(r["n"])
        ratio = ""
        if base and base is not r and base.get("setup_s") and r.get("setup_s"):
            ratio = " (%.2fx)" % (r["setup_s"] / base["setup_s"])
        w, p = r.get("watched") or {}, r.get("polled") or {}
        missed = " (%d of %d not seen)" % (p["missed"], p["n"]) if p.get("missed") else ""
        f = r.get("floor") or {}
        against = "—"
        if f:
            against = "%s s over %s polled (%s µs each, %s)" % (fmt(f["delay_s"]), "{:,}".format(f["polled"]),
                                                             fmt(f["us_per_directory"]), f["look"])
            if f.get("ratio"):
                against += " (%.2fx)" % f["ratio"]
        peak = "%.0f MiB" % (r["peak_kib"] / 1024) if r.get("peak_kib") else "—"
        a = r.get("again") or {}
        again = "%s s, %s s" % (fmt(a.get("median_s")), fmt(a.get("max_s"))) if a else "—"
        if a.get("missed"):
            again += " (%d of %d not seen)" % (a["missed"], a["n"])
        changing = r.get("changes_poll_share")
        changing = "%s %%" % fmt(100 * changing) if changing is not None else "—"
        lines.append("| {:,} | {:,} | {} s{} | {} s | {} s, {} s, {} s{} | {} | {} | {} % | {} | {} | {} | {} |".format(
            r["n"], r["limit"], fmt(r.get("setup_s")), ratio, fmt(w.get("median_s")), fmt(p.get("median_s")),
            fmt(p.get("p90_s")), fmt(p.get("max_s")), missed, against, again,
            fmt(100 * (r.get("idle_cpu_share") or 0)), changing, peak, r.get("poll_threads", "—"),
            " → ".join(str(x) for x in r["load"])))
    lines.append("")
    for r in meta["budget"]["runs"]:
        if r.get("said"):
            lines.append("- {:,} directories, limit {:,}: `{}`".format(r["n"], r["limit"], r["said"]))
    return "\n".join(lines) + "\n"


def _save(meta, args, out):
    return save_suite(render_budget(meta), meta, "smoke-budget" if args.smoke else "budget", out)
