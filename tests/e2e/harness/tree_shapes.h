// The shapes of the tree suites and their rounds: a table of changes of the
// tree's shape (a chain a hundred levels deep made at once, a directory
// moved in from another filesystem or from elsewhere in the tree, renamed,
// removed and made again...), each followed by a directory made in every
// directory of the new shape (which must fire the tree watch) and in places
// the tree no longer reaches (which must fire nothing). The tmpfs suite and
// the filesystem rows run the same rounds.
#ifndef DIRWATCH_E2E_TREE_SHAPES_H
#define DIRWATCH_E2E_TREE_SHAPES_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace e2e {

// Where a case works, below `base`: `top` in the watched filesystem,
// `other` the mount point of a second tmpfs inside it (not watched: the
// tree watch does not descend into other mounts), `aside` a directory of
// the watched filesystem outside `top`. Paths in the table are relative to
// base.
struct Place {
    std::string base;
    long changes = 0;

    std::string At(const std::string& rel) const { return base + "/" + rel; }
    void Mkdir(const std::string& rel);
    // mkdir -p: each missing level made in turn.
    void MkdirP(const std::string& rel);
    void Move(const std::string& from, const std::string& to);
    void File(const std::string& rel);
    void RemoveAll(const std::string& rel);
    // A move across filesystems as the system's tools make it: the subtree
    // copied (each directory made, then filled), then the original removed.
    void CopyAndRemove(const std::string& from, const std::string& to);
    void Copy(const std::string& from, const std::string& to);
    // mv(1) itself, for a move across filesystems: it copies, then removes.
    void Mv(const std::string& from, const std::string& to);
};

using Step = std::function<void(Place&)>;

struct TreeCase {
    const char* name;
    Step prepare;                      // before the burst, its notices not judged
    std::vector<Step> burst;           // at once: each step one change of the tree's shape
    std::vector<std::string> inside;   // directories that must be watched afterwards
    std::vector<std::string> outside;  // directories whose changes must fire nothing
};

void Nothing(Place&);
// top/d0/d1/.../d<depth-1>
std::string Chain(const std::string& top, int depth);
// A subtree with files and directories at every level: rel/file<i>,
// rel/side<i> and rel/l0/.../l<i> for each level i below depth.
void Populate(Place& p, const std::string& rel, int depth);
std::string Levels(const std::string& rel, int depth);
// Removes what a directory holds, leaving the directory (a mount point
// stays where it is).
void RemoveContents(const std::string& dir);

// The shapes every filesystem runs.
const std::vector<TreeCase>& TreeShapes();

// Starts a command (argv[0] looked up in PATH) with standard input on
// /dev/null and its output and errors on the descriptor output; 0, or the
// error of posix_spawnp.
int Spawn(const std::vector<std::string>& argv, int output, pid_t* pid);
// Runs a command (argv[0] looked up in PATH) to its end; false, with its
// status and output in *why, unless it exited with 0.
bool RunTool(const std::vector<std::string>& argv, std::string* why);

struct TreeRun {
    std::string label;   // the start of each line printed: "[tree] Privileged"
    testsupport::Identity identity;
    std::string base;    // where `w`, `top`, `aside` and `other` are
    std::string root;    // the tree root the program must print
    long rounds;
    uint64_t seed;
    std::vector<TreeCase> cases;  // drawn at random, one a round
    std::vector<TreeCase> once;   // before the rounds, each once in order, nothing cleaned between
};

// Watches base/w and runs the rounds; each round a case drawn from the
// table, made while the program runs or while it is stopped (SIGSTOP), so
// that it meets all of the case's events in one read. `other` must exist
// (the caller mounts it). Judges the run with ExpectNoMissNorFalseNotice.
void RunTreeRounds(const TreeRun& run);

}  // namespace e2e

#endif
