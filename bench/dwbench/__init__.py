"""The dirwatch bench as a package: bench/run starts it (python3 bench/dwbench); see bench/README.md.

On a fresh tmpfs in a private mount namespace (and a private PID namespace,
so that nothing it starts can outlive it) it generates a tree of N
directories and measures, in one run, dirwatch against inotifywait -m -r,
fswatch -r and (privileged) fsnotifywait -S: setup, notice latency, peak
memory, idle CPU and the CPU of a storm of changes. The watchers run as
uid 65534 (unprivileged) and as root (privileged). It writes a Markdown
table, a JSON file with every figure and a PNG plot of setup time against N.

Only the standard library is used. Nothing here fails on a timing: the exit
status says whether the suite itself worked.

The parts:
  cli       the command line, the preparation outside the namespaces, the run inside them
  sandbox   the namespaces, the tmpfs of each size, the inotify watch limit, the generated tree
  tools     the tools compared: their packages, how each is started, read and stopped
  proc      what /proc says about a running tool and about the machine
  measures  setup, notice latency, peak memory, idle, storm; latency in rounds and side by side; the walk alone
  report    the Markdown tables, the JSON file, the gnuplot plot, bench/README.md's latest results
  common    what they all share: paths, identities, exit statuses, printing, how a figure is written
"""
