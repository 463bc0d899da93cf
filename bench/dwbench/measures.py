"""The measures: one tool through setup, notice latency, peak memory, idle and storm; the notice
latency in rounds and side by side with a peer; the inotify walk alone (walkbench); the storm's
generator."""

import json
import os
import select
import statistics
import subprocess
import sys
import time

from .common import PACKAGE, SuiteError, fmt, say
from .proc import proc_runtime_ns, proc_stat_cpu, proc_status_kb, proc_wakeups
from .sandbox import clean_watched, poke_probe
from .tools import Output, Watcher, start_tool, stop, tool_command


def percentile(sorted_values, q):
    if not sorted_values:
        return None
    k = max(0, min(len(sorted_values) - 1, int(-(-q * len(sorted_values) // 1)) - 1))
    return sorted_values[k]


def setup_timeout_for(tree, args):
    return args.setup_timeout or (30.0 + 300e-6 * tree.n)


def track_memory(r, pid):
    """Keeps the highest VmHWM seen, so a tool that ends still has one."""
    kb = proc_status_kb(pid, "VmHWM")
    if kb is not None and kb > (r.get("hwm_kb") or 0):
        r["hwm_kb"] = kb


# ---------------------------------------------------------------------------
# One tool through every measure

class Run:
    """One started tool going through the measures: what each measure needs
    (the tool, its process and output, the tree, the options) and where its
    figures go (`r`)."""

    def __init__(self, w, r, tree, args, upto):
        self.w = w
        self.r = r
        self.tree = tree
        self.args = args
        self.upto = upto              # the last measure: "setup", "latency", or None for all
        self.setup_timeout = setup_timeout_for(tree, args)
        self.probe = os.path.join(tree.deepest, "probe")
        self.interval = args.probe_interval / 1000.0
        self.t0 = None                # just before the tool was started
        self.proc = self.out = self.pid = None

    def started(self, t0, proc, out):
        self.t0, self.proc, self.out, self.pid = t0, proc, out, proc.pid

    def ended(self):
        return self.proc.poll() is not None


def measure(name, mode, tree, args, logdir, upto=None, cpus=None, threads=None):
    """Runs one tool through every measure, or up to `upto` ("setup" or
    "latency") only, on the processors `cpus` where given (the floor on
    `threads` threads); gives a dict of figures."""
    w = Watcher(name, tree, args, threads)
    cmd = tool_command(w, mode)
    r = {"tool": name, "mode": mode, "n": tree.n, "command": cmd, "status": "ok", "notes": []}
    if cpus:
        r["cpus"] = sorted(cpus)
    log_path = os.path.join(logdir, "%s-%s-%d%s.stderr" % (name, mode, tree.n, "-" + upto if upto else ""))
    clean_watched(tree)
    run = Run(w, r, tree, args, upto)
    with open(log_path, "wb") as log:
        t0 = time.monotonic()
        proc = start_tool(cmd, tree, log, cpus)
        out = Output(proc.stdout.fileno())
        pid = proc.pid
        try:
            run.started(t0, proc, out)
            _measure_phases(run)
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
    _note_what_it_said(r, out, log_path)
    return r


def _note_what_it_said(r, out, log_path):
    """Its overflows; and for a tool that failed, the end of its standard
    error and of its output."""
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


def _measure_phases(run):
    """The measures in their order; each gives False when the run cannot go on."""
    if not _measure_setup(run) or run.upto == "setup":
        return
    if not _measure_latency(run) or run.upto == "latency":
        return
    if not _measure_idle(run):
        return
    _measure_storm(run)


def _measure_setup(run):
    """Setup: probe the deepest level until the tool reports it; then its
    memory after setup."""
    r, out, pid = run.r, run.out, run.pid
    deadline = run.t0 + run.setup_timeout
    seen = None
    probes = 0
    while time.monotonic() < deadline:
        poke_probe(run.probe)
        probes += 1
        seen = out.wait_for(run.w.is_probe, run.interval)
        if seen is not None or out.eof:
            break
    if seen is None:
        r["status"] = "ended before setup" if out.eof or run.ended() \
            else "setup timeout (%.0f s)" % run.setup_timeout
        r["setup_s"] = None
        return False
    r["setup_s"] = seen - run.t0
    r["probes"] = probes
    out.drain(0.3, 10)
    if run.w.is_dirwatch and out.last_line != b"Waiting for notification..." and not run.w.rearmed(out, 2.0):
        r["notes"].append("no waiting line after setup")
    r["hwm_setup_kb"] = proc_status_kb(pid, "VmHWM")
    r["rss_setup_kb"] = proc_status_kb(pid, "VmRSS")
    track_memory(r, pid)
    return True


def _measure_latency(run):
    """Notice latency: one file at a time, each noticed before the next."""
    r, out, w, args = run.r, run.out, run.w, run.args
    lat = []
    missed = 0
    phase_end = time.monotonic() + max(60.0, args.changes * 0.2)
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY
    for i in range(args.changes):
        if time.monotonic() > phase_end or run.ended():
            r["notes"].append("latency phase cut short after %d changes" % i)
            break
        name = "lat%05d" % i
        path = os.path.join(run.tree.watched, name)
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
    track_memory(r, run.pid)
    if run.ended():
        r["status"] = "ended during latency (status %s)" % run.proc.returncode
        return False
    return True


def _measure_idle(run):
    """Idle: nothing changes; its CPU time and wakeups meanwhile."""
    r, out, pid = run.r, run.out, run.pid
    c0, n0, k0, l0 = proc_stat_cpu(pid), proc_runtime_ns(pid), proc_wakeups(pid), out.lines
    out.pump(run.args.idle)
    c1, n1, k1, l1 = proc_stat_cpu(pid), proc_runtime_ns(pid), proc_wakeups(pid), out.lines
    if c0 is None or c1 is None:
        r["status"] = "ended while idle"
        return False
    r["idle_cpu_s"] = c1 - c0
    r["idle_runtime_ms"] = (n1 - n0) / 1e6
    r["idle_wakeups"] = k1 - k0
    r["idle_seconds"] = run.args.idle
    if l1 != l0:
        r["notes"].append("%d line(s) of output while idle" % (l1 - l0))
    return True


def _measure_storm(run):
    """Storm: files created and removed in the watched directory and deep in
    the tree, by another process, while the output is read all along; the
    tool's CPU time until it has caught up."""
    r, out, pid = run.r, run.out, run.pid
    c0, n0 = proc_stat_cpu(pid), proc_runtime_ns(pid)
    l0 = out.lines
    ts = time.monotonic()
    _storm_generate(run, ts)
    _storm_settle(run)
    c1, n1 = proc_stat_cpu(pid), proc_runtime_ns(pid)
    if c1 is None or n1 is None or run.ended():
        r["status"] = "ended during the storm (status %s)" % run.proc.returncode
        return
    r["storm_cpu_s"] = c1 - c0
    r["storm_runtime_s"] = (n1 - n0) / 1e9
    r["storm_lines"] = out.lines - l0
    r["storm_settle_s"] = time.monotonic() - ts - r["storm_gen_s"]
    track_memory(r, pid)


def _storm_generate(run, ts):
    """The storm's generator, in a process of its own, while the tool's
    output is read."""
    r, args = run.r, run.args
    worker = subprocess.Popen([sys.executable, PACKAGE, "--storm-worker",
                               run.tree.watched, run.tree.deepest, str(args.storm)],
                              stdin=subprocess.DEVNULL, start_new_session=True)
    gen_deadline = ts + max(120.0, args.storm * 0.002)
    while worker.poll() is None and time.monotonic() < gen_deadline:
        run.out.pump(0.05)
        track_memory(r, run.pid)
    if worker.poll() is None:
        stop(worker)
        r["notes"].append("storm generator stopped after %.0f s" % (time.monotonic() - ts))
    elif worker.returncode != 0:
        raise SuiteError("the storm generator failed (status %d)" % worker.returncode)
    r["storm_gen_s"] = time.monotonic() - ts


def _storm_settle(run):
    """Until the tool has caught up: no output and no CPU for a while."""
    r, out, pid = run.r, run.out, run.pid
    quiet = max(1.0, 2.0 * float(run.args.fswatch_latency)) if run.w.name == "fswatch" else 1.0
    settle_end = time.monotonic() + 300.0
    last_cpu = proc_stat_cpu(pid)
    last_change = time.monotonic()
    while time.monotonic() < settle_end and not run.ended():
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
        if not run.ended():
            r["notes"].append("still busy 300 s after the storm")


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


# ---------------------------------------------------------------------------
# The walk alone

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


# ---------------------------------------------------------------------------
# The notice latency in rounds

def _pairs(args):
    """The (mode, tool) pairs that run: fsnotifywait -S only privileged."""
    for mode in args.mode_list:
        for t in args.tool_list:
            if t == "fsnotifywait" and mode == "unprivileged":
                continue
            yield mode, t


def measure_latency_rounds(tree, args, logdir):
    """The notice latency alone, in rounds: in each, every tool is started
    afresh and measured in turn. From one start of a tool to the next its
    median moves a lot (where the scheduler puts it and its reader counts
    for more than the tool itself), so the figure to compare is the median
    of its rounds' medians, beside their range."""
    by = {}
    for k in range(args.latency_rounds):
        for mode, t in _pairs(args):
            res = measure(t, mode, tree, args, logdir, upto="latency")
            by.setdefault(mode, {}).setdefault(t, []).append(res.get("lat_median_ms"))
        say("   latency round %d of %d: %s" % (k + 1, args.latency_rounds, "; ".join(
            "%s %s %s ms" % (t, m, fmt(v[-1])) for m, tools in by.items() for t, v in tools.items())))
    return {"n": tree.n, "rounds": args.latency_rounds, "changes": args.changes, "by": by}


# ---------------------------------------------------------------------------
# The notice latency side by side

class _Beside:
    """Two tools started at once and read together: the reader spins on
    their outputs, and what a look finds is stamped with that one moment."""

    def __init__(self):
        self.procs, self.outs, self.logs = [], [], []
        self.poller = select.poll()
        self.by_fd = {}

    def start(self, cmd, tree, log_path):
        log = open(log_path, "wb")
        self.logs.append(log)
        proc = start_tool(cmd, tree, log)
        self.procs.append(proc)
        out = Output(proc.stdout.fileno())
        self.outs.append(out)
        self.poller.register(out.fd, select.POLLIN | select.POLLHUP | select.POLLERR)
        self.by_fd[out.fd] = out

    def wait_all(self, matches, timeout, got):
        """Until each output has a line that matches its own (got[k] its read
        time), the time is up, or one of those still waited on ended."""
        outs, poller, by_fd = self.outs, self.poller, self.by_fd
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

    def close(self):
        for proc in self.procs:
            stop(proc)
            proc.stdout.close()
        for log in self.logs:
            log.close()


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
    clean_watched(tree)
    both = _Beside()
    try:
        for w in watchers:
            both.start(tool_command(w, mode), tree,
                       os.path.join(logdir, "%s-%s-%d-beside-%s.stderr" % (w.name, mode, tree.n, peer)))
        if not _both_set_up(both, watchers, tree, args):
            r["status"] = "not set up"
            return r
        pairs = _paired_latencies(both, watchers, tree, args, r)
        r["pairs"] = len(pairs)
        if pairs:
            _pair_figures(r, pairs)
        return r
    finally:
        both.close()
        clean_watched(tree)


def _both_set_up(both, watchers, tree, args):
    """Both set up: each has reported a probe at the deepest level."""
    probe = os.path.join(tree.deepest, "probe")
    seen = [None, None]
    deadline = time.monotonic() + setup_timeout_for(tree, args)
    while None in seen and time.monotonic() < deadline and not any(o.eof for o in both.outs):
        poke_probe(probe)
        both.wait_all([w.is_probe for w in watchers], args.probe_interval / 1000.0, seen)
    if None in seen:
        return False
    for o in both.outs:
        o.drain(0.3, 10)
    return True


def _paired_latencies(both, watchers, tree, args, r):
    """The changes, each waking both: a pair of latencies for each."""
    pairs = []
    flags = os.O_CREAT | os.O_EXCL | os.O_WRONLY
    for i in range(args.changes):
        if any(p.poll() is not None for p in both.procs):
            r["status"] = "a tool ended"
            break
        name = "lat%05d" % i
        time.sleep(args.latency_gap / 1000.0)
        t = time.monotonic()
        os.close(os.open(os.path.join(tree.watched, name), flags, 0o644))
        got = both.wait_all([w.is_notice(name) for w in watchers], 2.0, [None, None])
        if got[0] is not None and not watchers[0].rearmed(both.outs[0], 2.0):
            r["status"] = "dirwatch did not wait again"
            break
        if None in got:
            r["missed"] += 1
            if r["missed"] >= 5:
                r["status"] = "given up after 5 missed notices"
                break
            continue
        pairs.append((got[0] - t, got[1] - t))
    return pairs


def _pair_figures(r, pairs):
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


def measure_side_by_side_rounds(tree, args, logdir):
    """Rounds of measure_side_by_side: in each, dirwatch beside each peer in
    turn, both started afresh."""
    by = {}
    for k in range(args.latency_rounds):
        for mode, peer in _pairs(args):
            if peer == "dirwatch":
                continue
            res = measure_side_by_side(peer, mode, tree, args, logdir)
            by.setdefault(mode, {}).setdefault(peer, []).append(res)
        say("   side by side, round %d of %d: %s" % (k + 1, args.latency_rounds, "; ".join(
            "%s %s: %s" % (m, p, ("%s vs %s ms" % (fmt(v[-1].get("dirwatch_median_ms")),
                                                    fmt(v[-1].get("peer_median_ms"))))
                           if v[-1]["status"] == "ok" else v[-1]["status"])
            for m, peers in by.items() for p, v in peers.items())))
    return {"n": tree.n, "rounds": args.latency_rounds, "changes": args.changes, "by": by}
