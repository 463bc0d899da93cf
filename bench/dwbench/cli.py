"""The command line of bench/run and the run itself: outside the namespaces, the preparation
(packages, the dirwatch binary, the watch limit) and the start of the measuring part; inside them,
each size in turn (its tmpfs, its tree, every tool in every mode, the walk, the floor, the rounds,
the setups of the picture), then the disk with cold caches."""

import argparse
import datetime
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import time

from .common import (EXIT_BROKEN, EXIT_OK, EXIT_UNUSABLE, HERE, MODES, NOBODY, REPO, TOOLS, SuiteError,
                     fmt, say, warn)
from .floor import floor_on_all, measure_cold, measure_floor, processor_sets
from .measures import (measure, measure_latency_rounds, measure_side_by_side_rounds, measure_walk,
                       run_storm_worker, setup_timeout_for)
from .proc import machine
from .budget import run_budget
from .remote import run_remote
from .report import readme_from_json, save, value
from .sandbox import (Tree, inner_command, mount_ext4_image, mount_tmpfs, namespaces_error, raise_watch_limit,
                      restore_watch_limit, stop_inner, umount_tmpfs, umount_tmpfs_lazily)
from .tools import BASELINE, executable, find_dirwatch, install_missing, tool_versions


# ---------------------------------------------------------------------------
# Command line

def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="bench/run",
        description="Benchmark dirwatch against inotifywait, fswatch and fsnotifywait.")
    p.add_argument("--sizes",
                   help="comma-separated numbers of directories (default: 10000,100000,1000000; "
                        "with --remote 1000,10000,100000)")
    p.add_argument("--smoke", action="store_true",
                   help="a quick run at the smallest size with few changes, for CI")
    p.add_argument("--dirwatch", metavar="PATH",
                   help="the dirwatch binary (default: build it with cmake into --build-dir)")
    p.add_argument("--baseline", metavar="PATH",
                   help="a second dirwatch binary (an older build, say), measured in the same run as a peer "
                        "named baseline: its ÷ column compares the two builds")
    p.add_argument("--build-dir", default=os.path.join("build", "bench"),
                   help="build directory for dirwatch, relative to the repo (default: %(default)s)")
    p.add_argument("--out", metavar="DIR",
                   help="where the results go (default: bench/results; with --smoke a new temporary directory)")
    p.add_argument("--tools", default=",".join(TOOLS),
                   help="tools to run (default: %(default)s; with --baseline, baseline too)")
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
    p.add_argument("--remote", action="store_true",
                   help="instead of the comparison, the poll on a FUSE filesystem (bindfs over the tree) changed "
                        "beneath its mount: notice delays, CPU over a minute of polling, requests in flight; "
                        "and dirwatch idle on the tmpfs itself (remote.md, remote.json)")
    p.add_argument("--budget", action="store_true",
                   help="dirwatch as uid 65534 past a user namespace's limit of inotify watches (a fifth of the "
                        "tree's directories) and under one that fits the tree: setup, notice delays in a watched "
                        "and a polled directory, idle share (budget.md, budget.json; sizes default 10000,100000)")
    p.add_argument("--budget-limits", metavar="LIMITS",
                   help="with --budget: the lowered limit for each of --sizes, smallest size first, comma-separated "
                        "(default: a fifth of each size)")
    p.add_argument("--remote-changes", type=int,
                   help="with --remote: changes of each kind for the delays (default 20; smoke 3)")
    p.add_argument("--remote-cpu", type=float,
                   help="with --remote: seconds of polling without change for the CPU (default 60; smoke 5)")
    p.add_argument("--remote-seed", type=int, default=16,
                   help="with --remote: seed of the pauses between changes (default: %(default)s)")
    p.add_argument("--no-install", action="store_true", help="do not install missing Debian packages")
    p.add_argument("--total-timeout", type=float,
                   help="seconds after which the whole run is stopped (default: 300 with --smoke, 6 h otherwise)")
    p.add_argument("--readme", nargs="?", metavar="JSON", const=os.path.join(HERE, "results", "latest.json"),
                   help="measure nothing: write the table of bench/README.md's section \"In brief\" from the JSON "
                        "file of a run (default: bench/results/latest.json); a full run writes it itself")
    p.add_argument("--floor", action="store_true",
                   help="the floor beside dirwatch: the least walk (floorwalk) at its best thread count, the "
                        "layer's walk (walkbench) and dirwatch's setup, on 2, 4, 8 and all processors")
    p.add_argument("--floor-sizes", metavar="SIZES",
                   help="sizes of the run the floor is measured at (default: those of 100,000 and more)")
    p.add_argument("--floor-rounds", type=int,
                   help="rounds of the floor measure (default 9; 3 at 1,000,000 and more; smoke 1)")
    p.add_argument("--picture", action="store_true",
                   help="setup against the tree's size for every tool and the floor, at --picture-sizes, "
                        "drawn as bench/results/setup.svg")
    p.add_argument("--picture-sizes", default="1000,10000,100000,1000000",
                   help="sizes of the picture (default: %(default)s); those outside --sizes are measured "
                        "for setup only")
    p.add_argument("--picture-rounds", type=int,
                   help="starts of each tool at a size measured for the picture only (default 3; smoke 1)")
    p.add_argument("--cold", action="store_true",
                   help="dirwatch, inotifywait and the floor on an ext4 image on this machine's disk, "
                        "caches dropped before each run")
    p.add_argument("--cold-size", type=int, default=100000,
                   help="directories on the ext4 image (default: %(default)s)")
    p.add_argument("--cold-rounds", type=int, help="rounds on the ext4 image (default 3; smoke 1)")
    p.add_argument("--inner", metavar="MOUNTPOINT", help=argparse.SUPPRESS)
    a = p.parse_args(argv)

    if a.sizes is None:
        a.sizes = "1000,10000,100000" if a.remote else "10000,100000" if a.budget else "10000,100000,1000000"

    def sizes(text, option):
        try:
            got = sorted({int(s.replace("_", "")) for s in text.split(",") if s.strip()})
        except ValueError:
            p.error("%s takes numbers separated by commas" % option)
        if not got or min(got) < 1:
            p.error("%s needs at least one positive number" % option)
        return got

    a.size_list = sizes(a.sizes, "--sizes")
    a.budget_limit_list = [max(n // 5, 10) for n in a.size_list]
    if a.budget_limits:
        try:
            a.budget_limit_list = [int(s.replace("_", "")) for s in a.budget_limits.split(",") if s.strip()]
        except ValueError:
            p.error("--budget-limits takes numbers separated by commas")
        if len(a.budget_limit_list) != len(a.size_list) or min(a.budget_limit_list) < 10:
            p.error("--budget-limits: one limit of at least 10 for each of --sizes, smallest size first")
    a.tool_list = [t for t in a.tools.split(",") if t]
    a.mode_list = [m for m in a.modes.split(",") if m]
    for t in a.tool_list:
        if t not in TOOLS + (BASELINE,):
            p.error("unknown tool %r (known: %s)" % (t, ", ".join(TOOLS)))
    if a.baseline:
        if "dirwatch" not in a.tool_list:
            p.error("--baseline is measured against dirwatch: --tools must name dirwatch")
        if BASELINE not in a.tool_list:
            a.tool_list.insert(a.tool_list.index("dirwatch") + 1, BASELINE)
    elif BASELINE in a.tool_list:
        p.error("the tool baseline needs --baseline PATH")
    for m in a.mode_list:
        if m not in MODES:
            p.error("unknown mode %r (known: %s)" % (m, ", ".join(MODES)))
    if a.fanout < 2:
        p.error("--fanout must be at least 2")
    if a.smoke:
        a.size_list = a.size_list[:1]
    a.floor_size_list = []
    if a.floor:
        a.floor_size_list = sizes(a.floor_sizes, "--floor-sizes") if a.floor_sizes else \
            [n for n in a.size_list if n >= 100000] or a.size_list[-1:]
        a.floor_size_list = [n for n in a.floor_size_list if n in a.size_list]
    a.picture_size_list = sizes(a.picture_sizes, "--picture-sizes") if a.picture else []
    if a.smoke:
        a.picture_size_list = a.picture_size_list[:1]
        if a.cold:
            a.cold_size = min(a.cold_size, a.size_list[0])
    if a.picture_rounds is None:
        a.picture_rounds = 1 if a.smoke else 3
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
    if a.remote_changes is None:
        a.remote_changes = 3 if a.smoke else 20
    if a.remote_cpu is None:
        a.remote_cpu = 5.0 if a.smoke else 60.0
    if a.remote or a.budget:
        if "dirwatch" not in a.tool_list:
            p.error("--remote and --budget measure dirwatch: --tools must name it")
        a.tool_list = ["dirwatch"]
    return a


def main(argv):
    if argv[:1] == ["--storm-worker"]:
        return run_storm_worker(argv[1], argv[2], int(argv[3]))
    args = parse_args(argv)
    if args.readme:
        try:
            readme_from_json(args.readme)
        except (OSError, ValueError, KeyError, SuiteError) as e:
            warn("bench/README.md's table: %s" % e)
            return EXIT_BROKEN
        path = os.path.abspath(args.readme)
        say("bench/README.md: its table \"In brief\" is that of %s"
            % (os.path.relpath(path, REPO) if path.startswith(REPO + os.sep) else args.readme))
        return EXIT_OK
    if args.inner:
        return inner(args)
    return outer(args, argv)


# ---------------------------------------------------------------------------
# Outside the namespaces: preparation, then the measuring part

def outer(args, argv):
    """Prepares, then runs the measuring part in fresh namespaces."""
    if os.geteuid() != 0:
        warn("run it as root: it mounts a tmpfs in a private namespace and runs the "
             "watchers both as root and as uid %d" % NOBODY)
        return EXIT_UNUSABLE
    try:
        install_missing(args, need_build=("dirwatch" in args.tool_list and not args.dirwatch), remote=args.remote)
        dirwatch = find_dirwatch(args) if "dirwatch" in args.tool_list else ""
        baseline = executable("--baseline", args.baseline) if args.baseline else ""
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
    ns_error = namespaces_error()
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
    need = 2 * max(args.size_list + args.picture_size_list + ([args.cold_size] if args.cold else [])) + 20000
    old_limit, raised = raise_watch_limit(need)
    if raised:
        say("fs.inotify.max_user_watches: %d -> %d for the run (restored at the end)" % (old_limit, need))
    elif old_limit is not None and old_limit < need:
        say("fs.inotify.max_user_watches is %d and could not be raised: the inotify "
            "watchers may run out of watches" % old_limit)

    mountpoint = tempfile.mkdtemp(prefix="dirwatch-bench-")
    os.chmod(mountpoint, 0o755)
    cmd = inner_command(argv, mountpoint, out, dirwatch, baseline)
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
            restore_watch_limit(old_limit)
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
# Inside the namespaces: each size in turn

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
    meta = _start_meta(args, root)
    results = {}
    mounted = False
    status = EXIT_OK
    say("Results go to %s" % out)
    if args.remote:
        return _inner_suite(run_remote, "remote", args, root, out, logdir, meta)
    if args.budget:
        return _inner_suite(run_budget, "budget", args, root, out, logdir, meta)
    try:
        for n in sorted(set(args.size_list) | set(args.picture_size_list)):
            mount_tmpfs(root, n, args.files_per_leaf)
            mounted = True
            if n in args.size_list:
                _measure_size(n, root, args, meta, results, logdir)
            else:
                _measure_picture_size(n, root, args, meta, logdir)
            save(results, meta, args, out, final=False)
            umount_tmpfs(root)
            mounted = False
        if args.cold:
            image = os.path.join(REPO, args.build_dir, "cold-ext4.img")
            os.makedirs(os.path.dirname(image), exist_ok=True)
            try:
                mount_ext4_image(image, root, args.cold_size, args.files_per_leaf)
                mounted = True
                _measure_cold(root, args, meta, logdir)
                save(results, meta, args, out, final=False)
                umount_tmpfs(root)
                mounted = False
            finally:
                if mounted:
                    umount_tmpfs_lazily(root)
                    mounted = False
                if os.path.exists(image):
                    os.unlink(image)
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
            umount_tmpfs_lazily(root)
    try:
        md = save(results, meta, args, out, final=(status == EXIT_OK))
    except (SuiteError, OSError, subprocess.TimeoutExpired) as e:
        warn("writing the results: %s" % e)
        return EXIT_BROKEN
    say("")
    say(md)
    name = "smoke" if args.smoke else "latest"
    say("Written: %s, %s and %s" % (os.path.join(out, name + ".md"), os.path.join(out, name + ".json"),
                                   os.path.join(out, "setup.svg")))
    return status


def _inner_suite(run, name, args, root, out, logdir, meta):
    """bench/run --remote or --budget: run (run_remote, run_budget) and its
    report, name.md and name.json."""
    try:
        md = run(args, root, out, logdir, meta)
    except KeyboardInterrupt:
        warn("stopped: the results so far are saved")
        return EXIT_BROKEN
    except SuiteError as e:
        warn(str(e))
        return EXIT_BROKEN
    except Exception:  # noqa: BLE001 - a fault of the suite: say where, keep what was measured
        import traceback
        traceback.print_exc()
        return EXIT_BROKEN
    finally:
        umount_tmpfs_lazily(root)
    say("")
    say(md)
    name = ("smoke-" if args.smoke else "") + name
    say("Written: %s and %s" % (os.path.join(out, name + ".md"), os.path.join(out, name + ".json")))
    return EXIT_OK


def _start_meta(args, root):
    """What the report says of the run besides its figures; drops the tools
    that are not there (fsnotifywait may be missing) from args.tool_list."""
    meta = {"t0": time.monotonic(), "date": datetime.datetime.now().strftime("%Y-%m-%d %H:%M"),
            "machine": machine(), "versions": tool_versions(args), "trees": {}, "notes": [],
            "root": root, "dirwatch_path": args.dirwatch or "",
            "sizes": args.size_list, "changes": args.changes, "idle": args.idle, "storm": args.storm}
    if args.baseline:
        meta["baseline_path"] = args.baseline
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
    if BASELINE in tools:
        meta["notes"].append("baseline is a second build of dirwatch (--baseline), measured as a peer: "
                             "its ÷ column is dirwatch's figure divided by the baseline's.")
    args.tool_list = tools
    return meta


def _measure_size(n, root, args, meta, results, logdir):
    """One size on its fresh tmpfs: the tree, every tool in every mode, the
    walk alone, and at the smallest size the latency in rounds and side by side."""
    tree = Tree(root, n, args.fanout, args.files_per_leaf)
    t_made = time.monotonic()
    tree.make()
    made = time.monotonic() - t_made
    t_size = time.monotonic()
    meta["trees"][str(n)] = {"fanout": tree.fanout, "depth": tree.depth, "leaves": tree.leaves,
                             "files": tree.files, "made_s": made}
    say("")
    say("== {:,} directories: depth {}, made in {:.1f} s".format(n, tree.depth, made))
    tree.check_readable()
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
        _measure_walk(tree, args, meta)
    if "dirwatch" in args.tool_list and n in args.floor_size_list:
        say("   the floor, walkbench and dirwatch's setup on %s processors ..."
            % ", ".join(str(k) for k, _ in processor_sets()))
        meta["trees"][str(n)]["floor"] = measure_floor(tree, args, logdir)
    if n in args.picture_size_list:
        _picture_point(tree, args, meta, logdir, results)
    if n == args.size_list[0] and args.latency_rounds > 0:
        meta["latency_rounds"] = measure_latency_rounds(tree, args, logdir)
        meta["side_by_side"] = measure_side_by_side_rounds(tree, args, logdir)
    meta["trees"][str(n)]["measured_s"] = time.monotonic() - t_size


def _measure_walk(tree, args, meta):
    say("   walk alone, 1 thread and the walk's choice ...")
    meta["trees"][str(tree.n)]["walk"] = walk = measure_walk(tree, args)
    for key, run in walk.get("runs", {}).items():
        say("   walk on %d processors: %s" % (run["cpus"], ", ".join(
            "%s thread(s) %s ms" % (w["threads_most"], fmt(w["median_ms"])) for w in run["walks"])))
    if walk["status"] != "ok":
        say("   walk alone: %s %s" % (walk["status"], walk.get("why", "")))


# ---------------------------------------------------------------------------
# The picture: setup against the tree's size

def _measure_picture_size(n, root, args, meta, logdir):
    """A size of the picture only: its tree, and each tool's setup alone."""
    tree = Tree(root, n, args.fanout, args.files_per_leaf)
    t_made = time.monotonic()
    tree.make()
    say("")
    say("== {:,} directories (the picture only): depth {}, made in {:.1f} s".format(
        n, tree.depth, time.monotonic() - t_made))
    tree.check_readable()
    _picture_point(tree, args, meta, logdir, None)


def _picture_point(tree, args, meta, logdir, results):
    """The setup of each tool in each mode at this size (from the main table
    where it was measured, else the median of --picture-rounds starts), and
    the floor on all processors (from the floor measure where there was one,
    else its best of a few thread counts here)."""
    point = {"tools": {}}
    for mode in args.mode_list:
        for t in args.tool_list:
            if t == "fsnotifywait" and mode == "unprivileged":
                continue
            key = "%s (%s)" % (t, mode)
            main = results.get((tree.n, mode, t)) if results is not None else None
            if main is not None:
                point["tools"][key] = main.get("setup_s")
                continue
            got = []
            for _ in range(args.picture_rounds):
                res = measure(t, mode, tree, args, logdir, upto="setup")
                if res.get("setup_s"):
                    got.append(res["setup_s"])
            point["tools"][key] = statistics.median(got) if got else None
            say("   picture: %-28s setup %s ms" % (key, fmt(point["tools"][key] * 1e3 if got else None)))
    floor = meta["trees"].get(str(tree.n), {}).get("floor")
    if floor and floor["status"] == "ok":
        best = floor["points"][-1]
        point["floor_s"] = best["floor"]["median_ms"] / 1e3
        point["floor_threads"] = best["floor_threads"]
    else:
        point.update(floor_on_all(tree, args))
    meta.setdefault("picture", {})[str(tree.n)] = point


# ---------------------------------------------------------------------------
# The disk with cold caches

def _measure_cold(root, args, meta, logdir):
    tree = Tree(root, args.cold_size, args.fanout, args.files_per_leaf)
    t_made = time.monotonic()
    tree.make()
    os.sync()
    say("")
    say("== {:,} directories on an ext4 image on this machine's disk, caches dropped before each run: "
        "made in {:.1f} s".format(tree.n, time.monotonic() - t_made))
    tree.check_readable()
    k = len(os.sched_getaffinity(0))
    meta["cold"] = measure_cold(tree, args, logdir, [k, 2 * k, 4 * k])
