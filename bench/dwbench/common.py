"""What every part of the bench shares: its paths, the identities and tools it knows, its exit
statuses, the error that stops it, its printing, and how a figure is written."""

import os
import sys

PACKAGE = os.path.dirname(os.path.abspath(__file__))   # bench/dwbench: what re-runs the bench
HERE = os.path.dirname(PACKAGE)                         # bench/
REPO = os.path.dirname(HERE)
NOBODY = 65534
TOOLS = ("dirwatch", "inotifywait", "fswatch", "fsnotifywait")
MODES = ("unprivileged", "privileged")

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
