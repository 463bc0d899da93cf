// Provides the face of the poll of a tree (TreePoll, poll.h): its start,
// what the kernel's events tell it, and the drain's side: what the thread
// found (tree_sweep.cpp), set against those events and applied to the tree
// as the kernel's events would have been, the two sides of a move found
// apart giving one notice.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "compat/poll/poll_thread.h"
#include "compat/system/sys.h"

namespace compat {

namespace {

// The other side of a move that gave a notice is looked for over this many
// sweeps: every directory is looked at in each, so it shows within two.
constexpr unsigned kMoveSweeps = 2;
constexpr size_t kMostMoveSides = 64;
// The directories changed lately that wait for the thread, at most.
constexpr size_t kMostChangedLately = 256;
// The polled directories found changed that earn a watch in one batch of
// findings, at most: each may cost a scan of the table for the quietest
// watched one.
constexpr size_t kMostPromoted = 16;
// Below this depth a subtree's shape is not told apart.
constexpr unsigned kShapeDepth = 256;

// What a subtree looks like: a hash of the names below its top, each
// directory's in order with the shapes of theirs, and how many directories
// it has. The two sides of a move have the same shape.
struct Shape {
    uint64_t hash = 14695981039346656037ull;
    size_t directories = 1;

    void Add(const void* bytes, size_t cb)
    {
        const auto* p = static_cast<const unsigned char*>(bytes);
        for (size_t i = 0; i < cb; ++i)
            hash = (hash ^ p[i]) * 1099511628211ull;
    }
};

Shape ShapeOf(const DirTable& table, WatchKey wd, unsigned depth = 0)
{
    Shape shape;
    if (depth >= kShapeDepth)
        return shape;
    std::vector<std::pair<std::string, uint64_t>> below;
    table.ForEachChild(wd, [&](WatchKey child) {
        if (const DirNode* node = table.Find(child))
        {
            const Shape sub = ShapeOf(table, child, depth + 1);
            below.emplace_back(table.NameOf(*node), sub.hash);
            shape.directories += sub.directories;
        }
    });
    std::sort(below.begin(), below.end());
    for (const auto& [name, hash] : below)
    {
        shape.Add(name.data(), name.size() + 1);
        shape.Add(&hash, sizeof hash);
    }
    return shape;
}

// The child of wd named name in the table, or 0.
WatchKey ChildNamed(const DirTable& table, WatchKey wd, const std::string& name)
{
    WatchKey found = 0;
    table.ForEachChild(wd, [&](WatchKey child) {
        const DirNode* node = table.Find(child);
        if (node != nullptr && table.HasName(*node, name.c_str(), name.size()))
            found = child;
    });
    return found;
}

bool Listed(const PollFinding& finding, const std::string& name)
{
    return std::binary_search(finding.entries.begin(), finding.entries.end(), ListedEntry{name, true});
}

}  // namespace

std::unique_ptr<TreePoll> TreePoll::Start(DirTree& tree, bool unwatchedOnly)
{
    std::shared_ptr<PollShared> shared = NewShared();
    if (!shared)
        return nullptr;
    tree.Table().KeepChildren();
    shared->tree = &tree;
    shared->unwatchedOnly = unwatchedOnly;
    if (!StartTreeSweep(shared, ThePollSettings()))
        return nullptr;
    return std::unique_ptr<TreePoll>(new TreePoll(std::move(shared)));
}

int64_t TreePoll::ExpectedDelayMs(size_t polled)
{
    const PollSettings& settings = ThePollSettings();
    const double sweepMs =
        static_cast<double>(polled) * static_cast<double>(settings.localLookNs) / 1e6 / settings.treeCpuShare;
    return std::max<int64_t>(settings.treeSweepMs, static_cast<int64_t>(sweepMs)) + kFindingHoldNs / 1000000;
}

void TreePoll::Touched(WatchKey wd)
{
    shared_->touchedDirs[wd] = ++shared_->count;
    // A watched directory's own events tell of its changes: only one the
    // poll covers is looked at more often.
    if (!shared_->unwatchedOnly || IsUnwatched(wd))
        NoteChangedLately(wd);
}

void TreePoll::TouchedAll()
{
    shared_->allSince = ++shared_->count;
}

void TreePoll::NoteChangedLately(WatchKey wd, bool listAgain)
{
    auto& lately = shared_->changedLately;
    const auto same = std::find_if(lately.begin(), lately.end(), [&](const auto& entry) { return entry.first == wd; });
    if (same != lately.end())
        same->second = same->second || listAgain;
    else if (lately.size() < kMostChangedLately)
        lately.emplace_back(wd, listAgain);
    shared_->wake.notify_all();
}

int TreePoll::TakeFindings(DirTree& tree, WalkFindings& findings, bool& nameChanged, bool& rootGone)
{
    PollShared& shared = *shared_;
    size_t promoted = 0;
    for (const PollFinding& finding : shared.Take())
    {
        if (finding.gone)
        {
            rootGone = true;
            continue;
        }
        if (IsStale(tree, finding))
        {
            // What the thread saw there is not known: it lists it again.
            NoteChangedLately(finding.wd, true);
            continue;
        }
        // What the walk of a new directory meets in it is a change of its
        // own only where the finding is.
        Applied applied;
        WalkFindings walked;
        walked.wantFiles = findings.wantFiles;
        DropGone(tree, finding, applied);
        if (const int err = AddNew(tree, finding, walked, applied); err != 0)
            return err;
        if (!applied.changed)
            continue;
        // Changes come here: it earns a watch, a few a batch at most.
        if (shared.unwatchedOnly && IsUnwatched(finding.wd) && promoted < kMostPromoted)
        {
            ++promoted;
            if (const WatchKey key = tree.Promote(finding.wd); key != 0)
            {
                // What changed between the listing and the watch shows at
                // its next look, compared with the table.
                Touched(key);
                NoteChangedLately(key, true);
            }
        }
        if (finding.timesUnchanged)
            ++shared.timesMissChanges;
        if (!OtherSidesOnly(applied))
        {
            nameChanged = true;
            findings.sawFile = findings.sawFile || walked.sawFile;
            findings.sawDirectory = findings.sawDirectory || walked.sawDirectory;
            // A change within the slack of this side came before this
            // notice (-1: none can be known to, where the filesystem's
            // times are too coarse to tell two changes of a second apart).
            const int64_t waited = NowNs() - finding.foundNs;
            const int64_t slack = finding.timesStepNs > 0 ? -1 : std::min(waited, kMoveSlackNs);
            for (MoveSide& side : applied.sides)
            {
                side.slackNs = slack;
                notified_.push_back(side);
            }
        }
    }
    // What the tree no longer holds is forgotten.
    DirTable& table = tree.Table();
    auto& notTaken = shared.notTakenIn;
    notTaken.erase(std::remove_if(notTaken.begin(), notTaken.end(),
                                  [&](const auto& entry) { return table.Find(entry.first) == nullptr; }),
                   notTaken.end());
    notified_.erase(std::remove_if(notified_.begin(), notified_.end(),
                                   [&](const MoveSide& side) { return side.sweep + kMoveSweeps < shared.sweeps; }),
                    notified_.end());
    if (notified_.size() > kMostMoveSides)
        notified_.erase(notified_.begin(), notified_.end() - kMostMoveSides);
    shared.Prune(shared.touchedDirs);
    return 0;
}

bool TreePoll::IsStale(DirTree& tree, const PollFinding& finding) const
{
    // Where the kernel told of a change there since what the thread
    // compared with, the listing may be older than the table: a later look
    // looks again.
    const PollShared& shared = *shared_;
    const auto told = shared.touchedDirs.find(finding.wd);
    if (shared.allSince > finding.since || (told != shared.touchedDirs.end() && told->second > finding.since))
        return true;
    std::string rel;
    return tree.Table().Find(finding.wd) == nullptr || !tree.Table().PathOf(finding.wd, rel) || rel != finding.rel;
}

void TreePoll::DropGone(DirTree& tree, const PollFinding& finding, Applied& applied)
{
    DirTable& table = tree.Table();
    std::vector<WatchKey> gone;
    table.ForEachChild(finding.wd, [&](WatchKey child) {
        const DirNode* node = table.Find(child);
        if (node != nullptr && !Listed(finding, table.NameOf(*node)))
            gone.push_back(child);
    });
    for (const WatchKey child : gone)
    {
        const DirNode* node = table.Find(child);
        if (node == nullptr)
            continue;
        const Shape shape = ShapeOf(table, child);
        applied.sides.push_back(MoveSide{false, shape.hash, shape.directories, finding.changedNs, 0, shared_->sweeps});
        tree.DropSubtree(child);
        applied.changed = true;
    }
}

int TreePoll::AddNew(DirTree& tree, const PollFinding& finding, WalkFindings& findings, Applied& applied)
{
    PollShared& shared = *shared_;
    DirTable& table = tree.Table();
    const auto& denied = tree.Denied().Entries();
    bool tried = false;
    for (const ListedEntry& entry : finding.entries)
    {
        const std::pair<WatchKey, std::string> key(finding.wd, entry.name);
        if (ChildNamed(table, finding.wd, entry.name) != 0 ||
            std::find(denied.begin(), denied.end(), key) != denied.end() ||
            std::find(shared.notTakenIn.begin(), shared.notTakenIn.end(), key) != shared.notTakenIn.end())
            continue;
        tried = true;
        if (const int err = tree.AddFound(finding.wd, entry.name.c_str(), findings); err != 0)
            return err;
        const WatchKey child = ChildNamed(table, finding.wd, entry.name);
        if (child == 0)
        {
            // Not taken in (a mount point, another filesystem): no change,
            // now or later.
            shared.notTakenIn.push_back(key);
            continue;
        }
        const Shape shape = ShapeOf(table, child);
        applied.sides.push_back(MoveSide{true, shape.hash, shape.directories, finding.changedNs, 0, shared.sweeps});
        applied.changed = true;
        NoteChangedLately(child);
    }
    // The thread's copy is older than the tree now.
    if (tried || applied.changed)
        Touched(finding.wd);
    return 0;
}

bool TreePoll::OtherSidesOnly(const Applied& applied)
{
    // A side is the other of one that gave a notice when the subtree is the
    // same, the one gone where the other came, and its directory's time is
    // within the other's slack (kMoveSlackNs) of the other's: made before
    // that notice, it gives none of its own.
    std::vector<size_t> matched;
    for (const MoveSide& side : applied.sides)
    {
        size_t i = 0;
        for (; i < notified_.size(); ++i)
        {
            const MoveSide& other = notified_[i];
            if (other.came != side.came && other.shape == side.shape && other.directories == side.directories &&
                std::abs(side.changedNs - other.changedNs) <= other.slackNs &&
                std::find(matched.begin(), matched.end(), i) == matched.end())
                break;
        }
        if (i == notified_.size())
            return false;
        matched.push_back(i);
    }
    std::sort(matched.rbegin(), matched.rend());
    for (const size_t i : matched)
        notified_.erase(notified_.begin() + static_cast<std::ptrdiff_t>(i));
    return true;
}

}  // namespace compat
