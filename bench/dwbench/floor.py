"""The floor: the least walk that gives every directory its inotify watch (floorwalk, at its best
thread count), the layer's walk alone (walkbench) and dirwatch's setup end to end, side by side on
2, 4, 8 and all processors (taskset); and the same on a disk with cold caches (--cold)."""

import json
import os
import statistics
import subprocess
import time

from .common import fmt, say
from .measures import measure
from .sandbox import drop_caches

PROCESSOR_COUNTS = (2, 4, 8)


def processor_sets():
    """(count, taskset list) for 2, 4, 8 and all the processors this process may use."""
    cpus = sorted(os.sched_getaffinity(0))
    counts = [k for k in PROCESSOR_COUNTS if k < len(cpus)] + [len(cpus)]
    return [(k, ",".join(str(c) for c in cpus[:k])) for k in counts]


def floor_thread_counts(k):
    """The thread counts the floor tries on k processors: the best is not the
    same on every machine, nor always the number of processors."""
    counts = {max(1, k // 2), k, k + 1, 2 * k, 3 * k}
    if k > 8:
        counts |= {8, 12, 16}
    return sorted(c for c in counts if c <= 48)


def binary_beside(args, name):
    path = os.path.join(os.path.dirname(args.dirwatch or ""), name)
    return path if args.dirwatch and os.access(path, os.X_OK) else None


def _run_json(cmd, timeout):
    r = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    if r.returncode != 0:
        name = next((os.path.basename(c) for c in cmd if c.startswith("/")), cmd[0])
        raise RuntimeError("%s failed: %s" % (name, r.stderr.decode(errors="replace").strip()[-400:]))
    return json.loads(r.stdout.decode())


def spread(values):
    got = sorted(v for v in values if v is not None)
    if not got:
        return {"median_ms": None, "low_ms": None, "high_ms": None, "runs_ms": []}
    return {"median_ms": statistics.median(got), "low_ms": got[0], "high_ms": got[-1], "runs_ms": got}


def paired_spread(ratios):
    """The median of the rounds' ratios, their lowest and highest."""
    got = sorted(ratios)
    if not got:
        return {"median": None, "low": None, "high": None, "rounds": []}
    return {"median": statistics.median(got), "low": got[0], "high": got[-1], "rounds": ratios}


def floor_walk(floorwalk, root, counts, prefix, timeout, placed=False):
    """One floor walk at each thread count (in that order); {threads: ms}. Placed: each watch in the
    instance its directory's inode picks, as dirwatch places them."""
    d = _run_json(prefix + [floorwalk, root, "--threads", ",".join(str(c) for c in counts), "--repeat", "1"]
                  + (["--placed"] if placed else []), timeout)
    return {w["threads"]: w["median_ms"] for w in d["walks"]}


def best_floor(by_threads):
    """The thread count of the lowest median, and its figures."""
    figures = {t: spread(v) for t, v in by_threads.items()}
    best = min((f["median_ms"], t) for t, f in figures.items() if f["median_ms"] is not None)[1]
    return best, figures


def floor_on_all(tree, args):
    """The floor on all the processors, at its best thread count: {"floor_s",
    "floor_threads"}, or {} without floorwalk."""
    floorwalk = binary_beside(args, "floorwalk")
    if floorwalk is None:
        return {}
    counts = floor_thread_counts(len(os.sched_getaffinity(0)))
    runs = {c: [] for c in counts}
    for _ in range(args.picture_rounds):
        try:
            for c, ms in floor_walk(floorwalk, tree.root, counts, [], 120 + 1e-3 * tree.n).items():
                runs[c].append(ms)
        except (RuntimeError, subprocess.TimeoutExpired, ValueError):
            return {}
    best, floors = best_floor(runs)
    return {"floor_s": floors[best]["median_ms"] / 1e3, "floor_threads": best}


def measure_floor(tree, args, logdir):
    """On each set of processors, in rounds: the floor walk at each of its
    thread counts, the same placed as dirwatch places its watches (each in
    the instance its inode picks), the floor as a program (floorwalk --serve
    at the best thread count of the rounds so far, unprivileged, started and
    probed as dirwatch is: the floor end to end, which pays what dirwatch's
    setup pays beyond its walk, a program's start, its instances and
    threads, the probe's interval), the layer's walk (walkbench, its own
    choice of threads and instances) and dirwatch's setup unprivileged
    (start until the probe is reported, as the main table measures it), in
    turn, so that a disturbance of the machine falls on all alike. Each is
    the median of its rounds; the floor, placed or not, is that of its best
    thread count."""
    floorwalk = binary_beside(args, "floorwalk")
    walkbench = binary_beside(args, "walkbench")
    if floorwalk is None or walkbench is None:
        return {"status": "skipped", "why": "no floorwalk and walkbench beside the dirwatch binary"}
    rounds = args.floor_rounds or (1 if args.smoke else (3 if tree.n >= 1000000 else 9))
    timeout = 120 + 60e-6 * tree.n * 8
    points = []
    for k, cpus in processor_sets():
        prefix = ["taskset", "-c", cpus]
        cpu_list = [int(c) for c in cpus.split(",")]
        counts = floor_thread_counts(k)
        floor_runs = {c: [] for c in counts}
        placed_runs = {c: [] for c in counts}
        walk_runs, setup_runs, served_runs, served_threads, walk_info, notes = [], [], [], [], {}, []
        load_before = _loadavg()
        for r in range(rounds):
            try:
                for c, ms in floor_walk(floorwalk, tree.root, counts, prefix, timeout).items():
                    floor_runs[c].append(ms)
                for c, ms in floor_walk(floorwalk, tree.root, counts, prefix, timeout, placed=True).items():
                    placed_runs[c].append(ms)
                served_threads.append(best_floor(floor_runs)[0])
                res = measure("floor", "unprivileged", tree, args, logdir, upto="setup", cpus=cpu_list,
                              threads=served_threads[-1])
                served_runs.append(res["setup_s"] * 1e3 if res.get("setup_s") else None)
                if res["status"] != "ok":
                    notes.append("the floor end to end: " + res["status"])
                d = _run_json(prefix + [walkbench, tree.root, "--threads", "0", "--repeat", "1"], timeout)
            except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                return {"status": "failed", "why": str(e)}
            w = d["walks"][0]
            walk_runs.append(w["median_ms"])
            walk_info = {"threads": w["threads_most"], "instances": w["instances"]}
            res = measure("dirwatch", "unprivileged", tree, args, logdir, upto="setup", cpus=cpu_list)
            setup_runs.append(res["setup_s"] * 1e3 if res.get("setup_s") else None)
            if res["status"] != "ok":
                notes.append("dirwatch: " + res["status"])
        best, floors = best_floor(floor_runs)
        placed_best, placed = best_floor(placed_runs)
        # dirwatch's setup ÷ the floor end to end of the same round: the two
        # run a second apart, and the machine's speed drifts more than that
        # from one round to the next.
        paired = [d / f for d, f in zip(setup_runs, served_runs) if d and f]
        point = {"cpus": k, "taskset": cpus, "rounds": rounds, "floor_threads": best,
                 "floor": floors[best], "floor_by_threads": {str(t): f for t, f in floors.items()},
                 "placed_threads": placed_best, "placed": placed[placed_best],
                 "walkbench": dict(spread(walk_runs), **walk_info),
                 "floor_served": dict(spread(served_runs), threads=served_threads),
                 "dirwatch": spread(setup_runs), "dirwatch_per_served": paired_spread(paired),
                 "loadavg": [load_before, _loadavg()], "notes": notes}
        points.append(point)
        say("   floor on %d processors: %s ms (%d threads), end to end %s ms; placed %s ms; walkbench %s ms; "
            "dirwatch %s ms; ÷ %s, end to end ÷ %s"
            % (k, fmt(point["floor"]["median_ms"]), best, fmt(point["floor_served"]["median_ms"]),
               fmt(point["placed"]["median_ms"]), fmt(point["walkbench"]["median_ms"]),
               fmt(point["dirwatch"]["median_ms"]), _quotient(point["dirwatch"], point["floor"]),
               "—" if not paired else "%.2f" % point["dirwatch_per_served"]["median"]))
    return {"status": "ok", "points": points}


def _quotient(a, b):
    if a.get("median_ms") is None or not b.get("median_ms"):
        return "—"
    return "%.2f" % (a["median_ms"] / b["median_ms"])


def _loadavg():
    try:
        with open("/proc/loadavg") as f:
            return float(f.read().split()[0])
    except (OSError, ValueError):
        return None


# ---------------------------------------------------------------------------
# A disk with cold caches

def measure_cold(tree, args, logdir, floor_threads):
    """On the ext4 image (tree made there), caches dropped before each run:
    dirwatch unprivileged and inotifywait set up (start until the probe is
    reported), and the floor walk at a few thread counts, in rounds."""
    floorwalk = binary_beside(args, "floorwalk")
    rounds = args.cold_rounds or (1 if args.smoke else 3)
    counts = sorted(set(floor_threads))
    runs = {"dirwatch": [], "inotifywait": []}
    floor_runs = {c: [] for c in counts}
    notes = []
    timeout = 300 + 300e-6 * tree.n
    load_before = _loadavg()
    for r in range(rounds):
        for t in ("dirwatch", "inotifywait"):
            if t not in args.tool_list:
                continue
            drop_caches()
            res = measure(t, "unprivileged", tree, args, logdir, upto="setup")
            runs[t].append(res["setup_s"] * 1e3 if res.get("setup_s") else None)
            if res["status"] != "ok":
                notes.append("%s: %s" % (t, res["status"]))
        if floorwalk:
            for c in counts:
                drop_caches()
                try:
                    floor_runs[c].append(floor_walk(floorwalk, tree.root, [c], [], timeout)[c])
                except (RuntimeError, subprocess.TimeoutExpired, ValueError) as e:
                    notes.append("floorwalk: %s" % e)
        say("   cold round %d of %d: %s" % (r + 1, rounds, "; ".join(
            "%s %s ms" % (t, fmt(v[-1])) for t, v in runs.items() if v) + "; floor " + ", ".join(
            "%d threads %s ms" % (c, fmt(v[-1])) for c, v in floor_runs.items() if v)))
        time.sleep(0.5)
    out = {"status": "ok", "n": tree.n, "rounds": rounds, "loadavg": [load_before, _loadavg()], "notes": notes,
           "tools": {t: spread(v) for t, v in runs.items() if v}}
    if any(floor_runs.values()):
        best, floors = best_floor({c: v for c, v in floor_runs.items() if v})
        out["floor_threads"] = best
        out["floor"] = floors[best]
        out["floor_by_threads"] = {str(t): f for t, f in floors.items()}
    return out
