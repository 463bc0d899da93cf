"""The entry point: `python3 bench/dwbench ARGS` (what bench/run does) runs the bench."""

import os
import sys

# Run as a directory, the package's own directory comes first on the path;
# its parent (bench/) is what makes `dwbench` importable as a package.
sys.path[0] = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

from dwbench.cli import main  # noqa: E402

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
