"""The report of a run: the Markdown tables (per size, the floor, the disk with cold caches, the
latency in rounds and side by side, the commands), the JSON file of every figure, the gnuplot
picture of setup against N (an SVG), and the two parts of bench/README.md that a full run rewrites:
its latest results and the table of its section "In brief"."""

import json
import os
import shutil
import statistics
import subprocess
import time

from .common import HERE, MODES, NOBODY, REPO, TOOLS, SuiteError, fmt, warn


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
    ("storm_runtime_s", "storm CPU, {storm} files, scheduler's ns count (s)", 1),
)


def value(r, key, scale):
    if r is None or r.get(key) is None:
        return None
    return r[key] * scale


def cell(r, key, scale):
    if r is None:
        return "—"
    v = value(r, key, scale)
    if v is None and r["status"] != "ok":
        if key == "setup_s" and r["status"].startswith("setup timeout"):
            return "> %s" % fmt((r.get("setup_timeout") or 0) * scale)
        return "failed"
    return fmt(v)


# ---------------------------------------------------------------------------
# Markdown

class _Doc:
    """The lines of the Markdown report."""

    def __init__(self):
        self.lines = []

    def add(self, *lines):
        self.lines.extend(lines)

    def table_section(self, title, paragraph, header, rule):
        """A section of its own: its title, what it measured, a table's head."""
        self.add("", "## " + title, "", paragraph, "", header, rule)

    def text(self):
        return "\n".join(self.lines)


def render(results, meta, args, final):
    doc = _Doc()
    _render_head(doc, meta, args, final)
    for n in args.size_list:
        info = meta["trees"].get(str(n))
        if info:
            _render_size(doc, results, args, n, info)
    _render_floor(doc, meta, args)
    if meta.get("cold"):
        _render_cold(doc, meta["cold"])
    if meta.get("latency_rounds"):
        _render_rounds(doc, meta["latency_rounds"])
    if meta.get("side_by_side"):
        _render_side_by_side(doc, meta["side_by_side"])
    _render_commands(doc, results, meta, args)
    return doc.text()


def _render_head(doc, meta, args, final):
    """The title, the machine, the tools, the run, how to read a ÷."""
    m = meta["machine"]
    doc.add("# dirwatch against inotifywait, fswatch and fsnotifywait", "")
    doc.add("Machine: %s × %s, %s of memory, Linux %s, %s." % (m["nproc"], m["cpu"], m["memory"], m["kernel"],
                                                             m["os"]))
    doc.add("Tools: " + "; ".join("%s (%s)" % (k, v) for k, v in meta["versions"].items()) + ".")
    doc.add("Run: %s, %ssizes %s; %s changes for the latency, %g s of idle, a storm of %s files; took %s."
            % (meta["date"], "smoke mode, " if args.smoke else "",
               ", ".join("{:,}".format(n) for n in args.size_list),
               "{:,}".format(args.changes), args.idle, "{:,}".format(args.storm),
               ("%.1f min" % (meta["elapsed_s"] / 60)) if final else "(still running)"))
    doc.add("")
    doc.add("Each ÷ column is dirwatch's figure divided by the peer's: below 1, dirwatch "
            "needs less (time, memory, CPU). Unprivileged: the watcher runs as uid %d; "
            "privileged: as root. fsnotifywait -S needs CAP_SYS_ADMIN, so it runs privileged only." % NOBODY)
    for note in meta["notes"]:
        doc.add("", note)


def _render_size(doc, results, args, n, info):
    """One size: its tree, the table of every measure, the walk alone, the notes."""
    doc.add("", "## {:,} directories".format(n), "")
    doc.add("Tree: fanout %d, depth %d, %s leaves with %d files each; made in %.1f s%s."
            % (info["fanout"], info["depth"], "{:,}".format(info["leaves"]), info["files"], info["made_s"],
               "; all the measures at this size took %.1f min" % (info["measured_s"] / 60)
               if "measured_s" in info else ""))
    doc.add("")
    _render_size_table(doc, results, args, n)
    notes = _tool_notes(results, args, n)
    walk = info.get("walk")
    if walk and walk["status"] == "ok":
        _render_walk(doc, walk)
    elif walk:
        notes.append("- walk alone: %s%s" % (walk["status"], (": " + walk["why"]) if walk.get("why") else ""))
    if notes:
        doc.add("", "Notes:", "")
        doc.add(*notes)


def _render_size_table(doc, results, args, n):
    """A row per measure and mode; a column per tool, and after each peer dirwatch's ÷ of it."""
    with_dirwatch = "dirwatch" in args.tool_list
    peers = [t for t in args.tool_list if t != "dirwatch"]
    head = "| measure | mode |"
    rule = "|---|---|"
    if with_dirwatch:
        head += " dirwatch |"
        rule += "--:|"
    for p in peers:
        head += " %s |" % p
        rule += "--:|"
        if with_dirwatch:
            head += " ÷ |"
            rule += "--:|"
    doc.add(head, rule)
    for key, label, scale in ROWS:
        label = label.format(idle="%g" % args.idle, storm="{:,}".format(args.storm))
        for mode in args.mode_list:
            row = "| %s | %s |" % (label, mode)
            mine = value(results.get((n, mode, "dirwatch")), key, scale)
            if with_dirwatch:
                row += " %s |" % cell(results.get((n, mode, "dirwatch")), key, scale)
            for p in peers:
                pr = results.get((n, mode, p))
                row += " %s |" % cell(pr, key, scale)
                if with_dirwatch:
                    row += " %s |" % ratio(mine, value(pr, key, scale))
            doc.add(row)


def _tool_notes(results, args, n):
    """A line for each tool that did not end well or said something of note."""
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
    return notes


def _render_walk(doc, walk):
    doc.add("")
    doc.add("The inotify walk alone, as root (`bench/walkbench`: one walk of the whole tree, a watch "
            "on each directory, timed from start to end; the median of %d): one thread against the "
            "walk's own choice of threads, on two processors (`taskset`) and on all of them." % walk["repeat"])
    doc.add("")
    doc.add("| processors | 1 thread (ms) | walk's choice (ms) | threads, at most | ÷ | bytes per directory |")
    doc.add("|---|--:|--:|--:|--:|--:|")
    for key in ("two", "all"):
        run = walk["runs"].get(key)
        if not run:
            continue
        one = next(w for w in run["walks"] if w["threads_asked"] == 1)
        auto = next(w for w in run["walks"] if w["threads_asked"] == 0)
        doc.add("| %d%s | %s | %s | %d | %s | %s |"
                % (run["cpus"], " (`taskset`)" if key == "two" else "", fmt(one["median_ms"]),
                   fmt(auto["median_ms"]), auto["threads_most"], ratio(auto["median_ms"], one["median_ms"]),
                   fmt(auto["bytes"] / max(auto["directories"], 1))))


def _ms_spread(f):
    """A median and its range, in ms."""
    if not f or f.get("median_ms") is None:
        return "—"
    return "%s (%s–%s)" % (fmt(f["median_ms"]), fmt(f["low_ms"]), fmt(f["high_ms"]))


FLOOR_HEAD = ("| directories | processors | floor (ms) | floor threads | floor placed (ms) | ÷ floor "
              "| walkbench (ms) | threads, instances | ÷ floor | ÷ placed | floor end to end (ms) "
              "| dirwatch setup (ms) | ÷ floor | ÷ floor end to end | load |",
              "|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")


def _paired(point, served):
    """dirwatch ÷ the floor end to end: the median of the rounds' ratios
    (lowest–highest); runs from before they were kept, the medians'."""
    q = point.get("dirwatch_per_served")
    if not q or q.get("median") is None:
        return ratio(point["dirwatch"]["median_ms"], served.get("median_ms"))
    return "%.2f (%.2f–%.2f)" % (q["median"], q["low"], q["high"])


def floor_points(meta, sizes):
    """(N, the floor measure) of the sizes that have one."""
    return [(n, meta["trees"][str(n)]["floor"]) for n in sizes
            if meta["trees"].get(str(n), {}).get("floor")]


def floor_rows(rows):
    """The rows of the floor's table: each size on each set of processors."""
    lines = []
    for n, floor in rows:
        if floor["status"] != "ok":
            lines.append(("| {:,} | {} |" + " — |" * 13).format(
                n, floor["status"] + (": " + floor["why"] if floor.get("why") else "")))
            continue
        for p in floor["points"]:
            fl, wb, dw = p["floor"], p["walkbench"], p["dirwatch"]
            # Runs from before the placed floor, or the floor end to end,
            # was measured have none.
            pl = p.get("placed") or {}
            served = p.get("floor_served") or {}
            lines.append("| {:,} | {} | {} | {} | {} | {} | {} | {}, {} | {} | {} | {} | {} | {} | {} | {} |".format(
                n, p["cpus"], _ms_spread(fl), p["floor_threads"], _ms_spread(pl),
                ratio(pl.get("median_ms"), fl["median_ms"]), _ms_spread(wb), wb.get("threads", "?"),
                wb.get("instances", "?"), ratio(wb["median_ms"], fl["median_ms"]),
                ratio(wb["median_ms"], pl.get("median_ms")), _ms_spread(served), _ms_spread(dw),
                ratio(dw["median_ms"], fl["median_ms"]), _paired(p, served),
                " – ".join(fmt(x) for x in p["loadavg"] if x is not None)))
    return lines


def _render_floor(doc, meta, args):
    """Each size's floor against the layer's walk and dirwatch's setup, on each set of processors."""
    rows = floor_points(meta, args.floor_size_list)
    if not rows:
        return
    doc.table_section(
        "The floor",
        "The least walk that gives every directory its inotify watch (`bench/floorwalk.c`: openat and "
        "getdents64, an inotify instance and a working directory per thread, each watch added by name, "
        "no table, no paths kept, a directory with a link count of 2 not opened), at its best thread "
        "count of those tried on these processors (`taskset -c`); the same walk placed (`--placed`: each "
        "watch in the instance its directory's inode number picks, by the hash dirwatch places by, so that "
        "every thread adds into every instance, as a walk must for a directory it meets again to find its "
        "one watch), at its best thread count; beside them the layer's walk alone "
        "(`walkbench`, its own choice of threads and instances, as root) and dirwatch's setup end to end, "
        "unprivileged (start until the probe at the deepest level is reported, as in the tables above). "
        "Beside them too the floor end to end (`floorwalk --serve` at the best thread count of the rounds so "
        "far, unprivileged, started and probed as dirwatch is, so that it pays a program's start, its "
        "instances and threads, and the probe's interval, as dirwatch's setup does). In rounds, the five in "
        "turn; each figure is the median of the rounds (lowest–highest); ÷ divides by the floor, the floor "
        "placed, or the floor end to end, whose ÷ is the median of the rounds' ratios (lowest–highest), "
        "dirwatch's setup divided by the floor end to end's of the same round. The load average of the "
        "machine before and after each row is given.",
        *FLOOR_HEAD)
    doc.add(*floor_rows(rows))
    notes = ["- %s directories, %d processors: %s" % ("{:,}".format(n), p["cpus"], "; ".join(p["notes"]))
             for n, floor in rows if floor["status"] == "ok" for p in floor["points"] if p["notes"]]
    if notes:
        doc.add("", "Notes:", "")
        doc.add(*notes)
    doc.add("", "The floor at each thread count tried (median of the rounds, ms):", "")
    doc.add("| directories | processors | by threads |", "|--:|--:|---|")
    for n, floor in rows:
        for p in floor.get("points", []):
            doc.add("| {:,} | {} | {} |".format(n, p["cpus"], ", ".join(
                "%s: %s" % (t, fmt(f["median_ms"])) for t, f in sorted(p["floor_by_threads"].items(),
                                                                       key=lambda kv: int(kv[0])))))


def _render_cold(doc, cold):
    """The disk with cold caches: each tool's setup and the floor."""
    doc.table_section(
        "On a disk, caches cold",
        "{:,} directories on an ext4 filesystem in a file on this machine's own disk (loop-mounted), the "
        "caches dropped (`echo 3 > /proc/sys/vm/drop_caches`) before each run; {} round{}, the tools and the "
        "floor in turn; the median of the rounds (lowest–highest). Setup: start until the probe at the "
        "deepest level is reported, unprivileged; the floor: the least walk at its best thread count of "
        "those tried ({}). Load average before and after: {}.".format(
            cold["n"], cold["rounds"], "" if cold["rounds"] == 1 else "s",
            ", ".join(sorted(cold.get("floor_by_threads", {}), key=int)) or "—",
            " – ".join(fmt(x) for x in cold["loadavg"] if x is not None)),
        "| walk | setup (ms) | ÷ floor |",
        "|---|--:|--:|")
    fl = cold.get("floor")
    if fl:
        doc.add("| the floor (%d threads) | %s | 1 |" % (cold["floor_threads"], _ms_spread(fl)))
    for t, f in cold["tools"].items():
        doc.add("| %s | %s | %s |" % (t, _ms_spread(f), ratio(f["median_ms"], fl["median_ms"]) if fl else "—"))
    if cold["notes"]:
        doc.add("", "Notes: " + "; ".join(cold["notes"]))


def _render_rounds(doc, lr):
    doc.table_section(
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
            doc.add("| %s | %s | %s | %s | %s |" % (
                mode, t, fmt(med), ("%s – %s" % (fmt(got[0]), fmt(got[-1]))) if got else "—",
                "—" if t == "dirwatch" else ratio(mine_med, med)))


def _render_side_by_side(doc, sb):
    doc.table_section(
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
            doc.add(_side_by_side_row(mode, peer, runs))


def _side_by_side_row(mode, peer, runs):
    ok = [x for x in runs if x.get("pairs")]
    if not ok:
        return "| %s | %s | %s | — | — | — | — | — |" % (mode, peer, "; ".join(x["status"] for x in runs))

    def med(key):
        return statistics.median(x[key] for x in ok)
    ratios = sorted(x["dirwatch_median_ms"] / x["peer_median_ms"] for x in ok if x["peer_median_ms"])
    return "| %s | %s | %s | %s | %s | %+.1f | %.0f / %.0f / %.0f %% | %s |" % (
        mode, peer, fmt(med("dirwatch_median_ms")), fmt(med("peer_median_ms")),
        ratio(med("dirwatch_median_ms"), med("peer_median_ms")), med("difference_mean_us"),
        100 * med("dirwatch_first_share"), 100 * med("same_share"), 100 * med("peer_first_share"),
        ("%.2f – %.2f" % (ratios[0], ratios[-1])) if ratios else "—")


def _render_commands(doc, results, meta, args):
    doc.add("", "## Commands", "")
    doc.add("`ROOT` is the tmpfs mount point, `WATCHED` the watched directory `ROOT/watched`. "
            "The setup probe makes and removes a directory `probe` in the deepest directory.")
    doc.add("")
    for t in args.tool_list:
        r = next((r for (n, mode, tool), r in results.items() if tool == t), None)
        if r is None:
            continue
        cmd = r["command"]
        if cmd and cmd[0] == "setpriv":
            cmd = cmd[4:]
        doc.add("- %s: `%s`" % (t, " ".join(shorten(c, meta) for c in cmd)))
    doc.add("- unprivileged: the same after `setpriv --reuid=%d --regid=%d --clear-groups`" % (NOBODY, NOBODY))
    doc.add("")


def shorten(word, meta):
    root = meta.get("root", "")
    if word == meta.get("dirwatch_path"):
        return "dirwatch"
    if meta.get("baseline_path") and word == meta["baseline_path"]:
        return "baseline"
    if root and word.startswith(root):
        rest = word[len(root):]
        return "WATCHED" if rest == "/watched" else "ROOT" + rest
    return word


def save_suite(md, meta, name, out):
    """Writes a suite's report (md) and every figure of meta as name.md and
    name.json in out, the machine's paths taken out; returns the report."""
    md = sanitize(md, meta)
    with open(os.path.join(out, name + ".md"), "w") as f:
        f.write(md)
    data = json.dumps({"meta": {k: v for k, v in meta.items() if k != "t0"}}, indent=1, ensure_ascii=False)
    with open(os.path.join(out, name + ".json"), "w") as f:
        f.write(sanitize(data, meta))
    return md


def sanitize(text, meta):
    """No path of this machine in what may be committed: the run's tmpfs is
    ROOT, the binary dirwatch (a second build: baseline), the repo '.'."""
    for path, name in ((meta.get("root"), "ROOT"), (meta.get("dirwatch_path"), "dirwatch"),
                       (meta.get("baseline_path"), "baseline"), (REPO, ".")):
        if path:
            text = text.replace(path, name)
    return text


# ---------------------------------------------------------------------------
# The picture

PICTURE = "setup.svg"
COLOURS = {"dirwatch": "#d62728", "inotifywait": "#1f77b4", "fswatch": "#2ca02c", "fsnotifywait": "#9467bd",
           "baseline": "#ff7f0e", "floor": "#000000"}


def picture_series(results, meta, args):
    """(title, tool, mode, [(N, seconds)]) for each line of the picture: the
    picture's own sizes where it was measured (--picture), else the setup of
    the main tables; and the floor walk."""
    picture = meta.get("picture") or {}
    series = []
    for mode in args.mode_list:
        for t in args.tool_list:
            key = "%s (%s)" % (t, mode)
            if picture:
                pts = [(int(n), p["tools"].get(key)) for n, p in picture.items()]
            else:
                pts = [(n, results[(n, mode, t)].get("setup_s")) for n in args.size_list if (n, mode, t) in results]
            pts = sorted((n, v) for n, v in pts if v)
            if pts:
                series.append((key, t, mode, pts))
    floor = sorted((int(n), p["floor_s"]) for n, p in picture.items() if p.get("floor_s"))
    if floor:
        series.append(("the floor walk (root)", "floor", "floor", floor))
    return series


def plot(results, meta, args, out):
    """setup.svg: setup time against N, log-log."""
    if shutil.which("gnuplot") is None:
        return "gnuplot is missing: no picture"
    series = picture_series(results, meta, args)
    if not series:
        return "no setup figure to draw"
    dat = os.path.join(out, "setup.dat")
    with open(dat, "w") as f:
        for title, _, _, pts in series:
            f.write("# %s\n" % title)
            for n, sec in pts:
                f.write("%d %.6f\n" % (n, sec))
            f.write("\n\n")
    svg = os.path.join(out, PICTURE)
    parts = []
    for i, (title, tool, mode, _) in enumerate(series):
        dash, point = {"unprivileged": ("1", "7"), "privileged": ("2", "5")}.get(mode, ("3", "9"))
        parts.append("'%s' index %d using 1:2 with linespoints lw 2 ps 1.1 pt %s dt %s lc rgb '%s' title '%s'"
                     % (dat, i, point, dash, COLOURS.get(tool, "black"), title))
    xs = [n for *_, pts in series for n, _ in pts]
    ys = [v for *_, pts in series for _, v in pts]
    script = "\n".join([
        "set terminal svg size 900,600 dynamic font 'sans,12' background '#ffffff'",
        "set output '%s'" % svg,
        "set title 'Setup: from the start until a change at the deepest level is reported'",
        "set xlabel 'directories in the tree'",
        "set ylabel 'setup (s)'",
        "set logscale xy",
        "set format x '10^{%L}'",
        "set format y '10^{%L}'",
        "set grid xtics ytics mxtics mytics",
        "set key top left",
        "set xrange [%g:%g]" % (min(xs) / 1.5, max(xs) * 1.5),
        "set yrange [%g:%g]" % (min(ys) / 2, max(ys) * 2),
        "plot " + ", ".join(parts),
        ""])
    r = subprocess.run(["gnuplot"], input=script.encode(), stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT, timeout=60)
    if r.returncode != 0 or not os.path.exists(svg):
        raise SuiteError("gnuplot failed: " + r.stdout.decode(errors="replace")[-500:])
    return None


# ---------------------------------------------------------------------------
# Writing it all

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
    new = text.split(begin)[0] + begin + "\n\n" + body + "\n\n![setup time against N](results/setup.svg)\n\n" \
        + end + text.split(end, 1)[1]
    with open(readme, "w") as f:
        f.write(new)


# ---------------------------------------------------------------------------
# The table "In brief" of bench/README.md: the two largest sizes of a run, a row per
# measure, size and mode (idle only at the largest: it does not depend on the
# size), written between its two marker comments

README_ROWS = (
    # key, label, scale, at the largest size only; key None: the latency in rounds
    ("setup_s", "setup (ms)", 1e3, False),
    (None, "notice latency, median of the rounds (ms)", 1, False),
    ("hwm_setup_kb", "peak memory after setup (MiB)", 1 / 1024, False),
    ("idle_runtime_ms", "idle CPU over {idle} s (ms)", 1, True),
    ("idle_wakeups", "idle wakeups over {idle} s", 1, True),
    ("storm_runtime_s", "storm CPU, {storm} files, scheduler's count (s)", 1, False),
)
README_MARKS = ("<!-- bench table: begin -->", "<!-- bench table: end -->")


def readme_table(results, meta):
    """The machine, the tools and the table, from the figures of a run."""
    tools = [t for t in meta["versions"] if t == "dirwatch" or t in TOOLS]
    peers = [t for t in tools if t != "dirwatch"]
    modes = [m for m in MODES if any(mode == m for (_, mode, _) in results)]
    sizes = sorted(meta["sizes"])[-2:]
    m = meta["machine"]
    lines = ["Machine: %s × %s, %s of memory, Linux %s, %s. Tools: %s. Run of %s."
             % (m["nproc"], m["cpu"], m["memory"], m["kernel"], m["os"],
                "; ".join("%s (%s)" % (t, meta["versions"][t]) for t in tools), meta["date"]),
             "",
             "| measure | directories | mode | dirwatch | the floor | ÷ |" + "".join(" %s | ÷ |" % p for p in peers),
             "|---|--:|---|--:|--:|--:|" + "--:|--:|" * len(peers)]
    for key, label, scale, largest in README_ROWS:
        label = label.format(idle="%g" % meta["idle"], storm="{:,}".format(meta["storm"]))
        if key is None:
            lines.extend(_readme_rounds_rows(label, meta.get("latency_rounds"), peers))
            continue
        for n in sizes[-1:] if largest else sizes:
            for mode in modes:
                mine = results.get((n, mode, "dirwatch"))
                row = "| %s | {:,} | %s | %s |".format(n) % (label, mode, cell(mine, key, scale))
                floor = _floor_setup_ms(meta, n) if key == "setup_s" and mode == "unprivileged" else None
                row += " %s | %s |" % ((fmt(floor), ratio(value(mine, key, scale), floor)) if floor else ("—", "—"))
                for p in peers:
                    theirs = results.get((n, mode, p))
                    row += " %s | %s |" % (cell(theirs, key, scale),
                                           ratio(value(mine, key, scale), value(theirs, key, scale)))
                lines.append(row)
    failed = ["- %s, %s, {:,} directories: %s".format(n) % (t, mode, r["status"])
              for n in sizes for mode in modes for t in tools
              for r in [results.get((n, mode, t))] if r is not None and r["status"] != "ok"]
    if failed:
        lines.extend(["", "Failed:", ""] + failed)
    floors = floor_points(meta, sizes)
    if floors:
        lines.extend(["", "The floor: the least walk that gives every directory its watch (`bench/floorwalk.c`) at "
                      "its best thread count; the same walk with each watch in the instance its inode picks (placed, "
                      "as dirwatch places them so that a directory met again finds its one watch); the layer's "
                      "walk alone (`walkbench`, as root); the floor end to end (`floorwalk --serve`, started and "
                      "probed as dirwatch is, unprivileged) and dirwatch's setup unprivileged, on 2, 4, 8 and all "
                      "processors (`taskset`); medians of the rounds, lowest–highest; dirwatch ÷ the floor end "
                      "to end is the median of the rounds' ratios, each of two runs a second apart.", ""]
                     + list(FLOOR_HEAD) + floor_rows(floors))
    cold = meta.get("cold")
    if cold:
        fl = cold.get("floor")
        parts = ["the floor %s ms (%d threads)" % (fmt(fl["median_ms"]), cold["floor_threads"])] if fl else []
        parts += ["%s %s ms (%s × the floor)" % (t, fmt(f["median_ms"]), ratio(f["median_ms"], fl["median_ms"])
                                                  if fl else "—") for t, f in cold["tools"].items()]
        lines.extend(["", "On a disk, caches cold ({:,} directories, ext4 on this machine's disk, the caches "
                      "dropped before each run, unprivileged; medians of {} rounds): {}.".format(
                          cold["n"], cold["rounds"], "; ".join(parts))])
    return "\n".join(lines)


def _floor_setup_ms(meta, n):
    """The floor on all processors at N, in ms: that of the floor measure, else that of the picture."""
    floor = meta["trees"].get(str(n), {}).get("floor")
    if floor and floor["status"] == "ok":
        return floor["points"][-1]["floor"]["median_ms"]
    point = (meta.get("picture") or {}).get(str(n))
    return point["floor_s"] * 1e3 if point and point.get("floor_s") else None


def _readme_rounds_rows(label, lr, peers):
    if not lr:
        return []
    rows = []
    for mode, by in lr["by"].items():
        def med(t):
            got = [v for v in by.get(t, []) if v is not None]
            return statistics.median(got) if got else None
        mine = med("dirwatch")
        row = "| %s | {:,} | %s | %s | — | — |".format(lr["n"]) % (label, mode, fmt(mine) if mine is not None else "—")
        for p in peers:
            row += " %s | %s |" % ((fmt(med(p)), ratio(mine, med(p))) if p in by else ("—", "—"))
        rows.append(row)
    return rows


def update_brief_table(table):
    """Writes the table between the marker comments of bench/README.md's section "In brief"."""
    readme = os.path.join(HERE, "README.md")
    begin, end = README_MARKS
    with open(readme) as f:
        text = f.read()
    if begin not in text or end not in text:
        raise SuiteError("bench/README.md has no %s ... %s" % README_MARKS)
    with open(readme, "w") as f:
        f.write(text.split(begin)[0] + begin + "\n\n" + table + "\n\n" + end + text.split(end, 1)[1])


def readme_from_json(path):
    """bench/run --readme: the table "In brief" of bench/README.md from the JSON file of a run."""
    with open(path) as f:
        data = json.load(f)
    results = {(r["n"], r["mode"], r["tool"]): r for r in data["results"]}
    update_brief_table(readme_table(results, data["meta"]))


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
    why = plot(results, meta, args, out)
    if why:
        warn(why)
    if final and not args.smoke and os.path.abspath(out) == os.path.join(HERE, "results"):
        update_readme(md, out)
        if "dirwatch" in args.tool_list:
            update_brief_table(readme_table(results, meta))
    return md
