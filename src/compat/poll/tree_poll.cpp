// Provides the poll of a tree (TreePoll, poll.h): its rounds over
// a copy of the tree's table, which list a directory where its times
// changed and each in its turn, past the caches where a round confirms
// another, and what the drain takes in, applied to the tree as the
// kernel's events would have been.
#include "compat/poll/poll_thread.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "compat/system/mounts.h"

namespace compat {

namespace {

// A directory deeper than this below the root of a tree is not looked at
// by the poll: each level keeps a descriptor open while the round is below
// it.
constexpr unsigned kDeepest = 256;
// The pages of the tree's table (256 records each) copied in one hold of
// the lock.
constexpr size_t kCopyPages = 16;

// A directory's times, by which a round tells whether it must be listed.
struct Times {
    struct timespec modified;
    struct timespec changed;

    bool operator==(const Times& other) const
    {
        return modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec &&
               changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
    }
    bool operator!=(const Times& other) const { return !(*this == other); }
};

// The times this thread has waited in the kernel so far (its voluntary
// context switches): a look that waited asked the filesystem, one that did
// not was answered from the kernel's caches.
long Waits()
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

// The times of lpName in dirFd ("": dirFd itself), and whether it is a
// directory; bFresh: as the filesystem has them now, past the kernel's
// caches. One request at most (a FUSE lookup carries the times): where
// bFresh, a look answered from the caches, with no wait since waitsBefore
// (Waits() before the lookup of dirFd's own name, when lpName is ""), is
// asked again of the filesystem. 0, or the errno.
int StatTimes(int dirFd, const char* lpName, bool bFresh, long waitsBefore, Times& times, bool& bDirectory)
{
    struct statx sx;
    const int flags = AT_SYMLINK_NOFOLLOW | (lpName[0] == '\0' ? AT_EMPTY_PATH : 0);
    if (statx(dirFd, lpName, flags, STATX_TYPE | STATX_MTIME | STATX_CTIME, &sx) != 0)
        return errno;
    if (bFresh && (waitsBefore < 0 || Waits() == waitsBefore) &&
        statx(dirFd, lpName, flags | AT_STATX_FORCE_SYNC, STATX_TYPE | STATX_MTIME | STATX_CTIME, &sx) != 0)
        return errno;
    times.modified = timespec{static_cast<time_t>(sx.stx_mtime.tv_sec), static_cast<long>(sx.stx_mtime.tv_nsec)};
    times.changed = timespec{static_cast<time_t>(sx.stx_ctime.tv_sec), static_cast<long>(sx.stx_ctime.tv_nsec)};
    bDirectory = S_ISDIR(sx.stx_mode);
    return 0;
}

// The rounds over a tree, against the thread's copy of the tree's table.
class TreeRounds {
public:
    TreeRounds(std::shared_ptr<PollShared> shared, const PollSettings& settings)
        : shared_(std::move(shared)), settings_(settings), pacer_(*shared_, settings.treeCpuShare)
    {
    }

    // The times of every directory, taken once before the rounds: what
    // the first round compares with. At once, in the caller, so that a
    // change made as soon as the watch is there is found.
    void TakeBaseline()
    {
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            since_ = shared_->count;
        }
        TakeCopy();
        bBaseline_ = true;
        Round();
        bBaseline_ = false;
    }

    void Run()
    {
        // A round that found something is followed soon by the one that
        // confirms it (what it found waits for that one).
        while (pacer_.Rest(settings_.treeRoundMs, bHolding_))
        {
            ++round_;
            // It looks again, past the caches, at the directories the
            // round before looked at up to its last finding: the other
            // side of a move made while that round went by is there.
            bConfirming_ = bHolding_;
            confirmUpTo_ = lastFoundAt_;
            bool bCopy;
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                if (shared_->Ending() || shared_->tree == nullptr)
                    return;
                since_ = shared_->count;
                shared_->inUse = since_;
                bCopy = since_ != copied_ || dirs_.empty();
            }
            if (bCopy)
                confirmUpTo_ = UINT32_MAX;
            if ((bCopy && !TakeCopy()) || !Round())
                return;
        }
    }

private:
    // One directory of the copy.
    struct Dir {
        WatchKey wd;
        std::string name;
        std::vector<uint32_t> children;
        // Names in it that are no change when found (not readable, or found
        // before and not taken in by the tree).
        std::vector<std::string> ignored;
    };

    // One round over the copy; false once the thread is to end.
    bool Round()
    {
        if (dirs_.empty())
            return true;
        mounts_.Load(rootPath_);
        const auto openRoot = [&] {
            const int fd = open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            return fd < 0 ? errno : (close(fd), 0);
        };
        const long waits = WaitsIfFresh();
        const int rootFd = open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (rootFd < 0)
        {
            if (!bBaseline_ && IsGone(errno) && StaysGone(pacer_, settings_, openRoot))
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                PollFinding gone;
                gone.bGone = true;
                shared_->Post(std::move(gone));
                return false;
            }
            return true;
        }
        visits_ = 0;
        const bool bGoOn = Visit(root_, rootFd, waits, std::string(), 0);
        close(rootFd);
        // What a round found waits for the end of the next, which comes
        // soon and looks again at the directories this one passed before
        // its last finding: a subtree moved from one directory to another
        // while a round went by shows in two rounds, whichever side the
        // round met first (the directory it left, still listing it, before
        // the move; the one it went to after), and is still one notice.
        // Those it passed after its first finding it saw past the caches
        // (Fresh), as they are since the move.
        if (bHolding_ || found_.empty())
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->PostAll(found_);
        }
        bHolding_ = !found_.empty();
        return bGoOn;
    }

    // Copies the tree's table, a few pages at a time under lock, so that
    // the drain never waits for more than those: what changed meanwhile
    // comes with events, whose count tells the drain to take no finding
    // of the directories they touched. False once the watch is closed.
    bool TakeCopy()
    {
        dirs_.clear();
        bool bRoot = false;
        std::unordered_map<WatchKey, uint32_t> index;
        std::vector<WatchKey> parents;
        std::vector<std::pair<WatchKey, std::string>> ignored;
        DirTable::Cursor cursor;
        for (bool bMore = true; bMore;)
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->tree == nullptr)
                return false;
            DirTree& tree = *shared_->tree;
            if (cursor.instance == 0 && cursor.page == 0)
            {
                rootPath_ = tree.RootPath();
                copied_ = shared_->count;
                ignored = tree.Denied().Entries();
                ignored.insert(ignored.end(), shared_->untaken.begin(), shared_->untaken.end());
            }
            bMore = tree.Table().ForEachLiveIn(cursor, kCopyPages, [&](WatchKey wd, const DirNode& node) {
                if (!index.emplace(wd, static_cast<uint32_t>(dirs_.size())).second)
                    return;
                if (node.flags & kRoot)
                {
                    root_ = static_cast<uint32_t>(dirs_.size());
                    bRoot = true;
                }
                dirs_.push_back(Dir{wd, tree.Table().NameOf(node), {}, {}});
                parents.push_back(node.flags & kRoot ? 0 : node.Parent());
            });
        }
        for (size_t i = 0; i < dirs_.size(); ++i)
        {
            const auto parent = index.find(parents[i]);
            if (parent != index.end())
                dirs_[parent->second].children.push_back(static_cast<uint32_t>(i));
        }
        for (const auto& entry : ignored)
        {
            const auto parent = index.find(entry.first);
            if (parent != index.end())
                dirs_[parent->second].ignored.push_back(entry.second);
        }
        // The times of directories no longer there are forgotten.
        for (auto it = times_.begin(); it != times_.end();)
            it = index.count(it->first) ? std::next(it) : times_.erase(it);
        if (!bRoot)
            dirs_.clear();
        return true;
    }

    // Whether the directory names of a listing differ from the copy's: a
    // name gained, or one of the copy's not in it.
    bool Differs(const Dir& dir, const std::string& rel, const std::vector<ListedEntry>& listing) const
    {
        std::vector<std::string> known;
        known.reserve(dir.children.size());
        for (const uint32_t child : dir.children)
            known.push_back(dirs_[child].name);
        std::sort(known.begin(), known.end());
        size_t found = 0;
        bool bGained = false;
        for (const ListedEntry& entry : listing)
        {
            if (std::binary_search(known.begin(), known.end(), entry.name))
            {
                ++found;
                continue;
            }
            if (std::find(dir.ignored.begin(), dir.ignored.end(), entry.name) != dir.ignored.end() ||
                mounts_.IsMountPoint(rel.empty() ? entry.name : rel + "/" + entry.name))
                continue;
            bGained = true;
        }
        return bGained || found != known.size();
    }

    // Whether a round lists a directory whose times it has: where they
    // changed, and once in settings_.listEvery rounds whatever they say,
    // each directory in a round of its own; the first look only notes them.
    bool NeedsListing(const Dir& dir, const Times& times)
    {
        if (bBaseline_)
        {
            times_[dir.wd] = times;
            return false;
        }
        const auto known = times_.find(dir.wd);
        return known == times_.end() || known->second != times ||
               (static_cast<unsigned>(KeyWd(dir.wd)) + round_) % std::max(settings_.listEvery, 1u) == 0;
    }

    // Lists the directory lpRel of dirFd and hands it over where it
    // differs; whether it could be listed.
    bool ListAndCompare(const Dir& dir, int dirFd, const char* lpRel, const std::string& rel, const Times& times)
    {
        if (ListDirectory(dirFd, lpRel, false, true, listing_) != 0)
            return false;
        times_[dir.wd] = times;
        if (Differs(dir, rel, listing_))
        {
            PollFinding finding;
            finding.since = since_;
            finding.wd = dir.wd;
            finding.rel = rel;
            finding.entries = listing_;
            found_.push_back(std::move(finding));
            lastFoundAt_ = visits_;
        }
        return true;
    }

    bool Breathe() { return bBaseline_ || bConfirming_ || pacer_.Breathe(); }

    // Whether a round that confirms another has looked far enough.
    bool Enough() const { return bConfirming_ && visits_ > confirmUpTo_; }

    // Whether a look asks the filesystem, past its caches: in a round that
    // confirms another, and in a round from its first finding on. A look
    // from a cache may show a directory as it was before the change found,
    // even where the round comes to it after: the other side of a move
    // found would then wait for a round of its own, a second notice.
    bool Fresh() const { return bConfirming_ || !found_.empty(); }
    // Waits() where a look is to be fresh, which StatTimes compares after
    // the look; 0 where not, which it does not read.
    long WaitsIfFresh() const { return Fresh() ? Waits() : 0; }

    // Looks at the directory of the copy open as fd (O_PATH; waits: Waits()
    // before it was opened, with no rest since), then at its
    // subdirectories: one with subdirectories of its own is opened in turn,
    // one without is only looked at by its name. False once the thread is
    // to end.
    bool Visit(uint32_t at, int fd, long waits, const std::string& rel, unsigned depth)
    {
        ++visits_;
        const Dir& dir = dirs_[at];
        Times times;
        bool bDirectory;
        if (StatTimes(fd, "", Fresh(), waits, times, bDirectory) != 0)
            return true;
        bool bListed = NeedsListing(dir, times) && ListAndCompare(dir, fd, ".", rel, times);
        if (depth >= kDeepest)
            return true;
        // A subdirectory gone (or no longer a directory): its parent's
        // listing shows it.
        const auto gone = [&] {
            if (!bListed && !bBaseline_)
                bListed = ListAndCompare(dir, fd, ".", rel, times);
        };
        for (const uint32_t child : dir.children)
        {
            if (Enough())
                return true;
            const Dir& sub = dirs_[child];
            const std::string childRel = rel.empty() ? sub.name : rel + "/" + sub.name;
            // Mounted on since the walk met it: another filesystem's.
            if (mounts_.IsMountPoint(childRel))
                continue;
            if (sub.children.empty())
            {
                if (!Breathe())
                    return false;
                ++visits_;
                Times leafTimes;
                bool bLeafDirectory = false;
                const int err =
                    StatTimes(fd, sub.name.c_str(), Fresh(), WaitsIfFresh(), leafTimes, bLeafDirectory);
                if (err != 0 || !bLeafDirectory)
                {
                    if (err == 0 || IsGone(err))
                        gone();
                    continue;
                }
                if (NeedsListing(sub, leafTimes))
                    ListAndCompare(sub, fd, sub.name.c_str(), childRel, leafTimes);
                continue;
            }
            // A rest comes before the lookup, not between it and the look.
            if (!Breathe())
                return false;
            const long childWaits = WaitsIfFresh();
            const int childFd = openat(fd, sub.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0)
            {
                if (IsGone(errno))
                    gone();
                continue;
            }
            const bool bGoOn = Visit(child, childFd, childWaits, childRel, depth + 1);
            close(childFd);
            if (!bGoOn)
                return false;
        }
        return true;
    }

    std::shared_ptr<PollShared> shared_;
    const PollSettings settings_;
    Pacer pacer_;
    std::vector<Dir> dirs_;
    uint32_t root_ = 0;
    std::string rootPath_;
    uint64_t copied_ = 0;
    uint64_t since_ = 0;
    unsigned round_ = 0;
    bool bBaseline_ = false;
    MountsBelow mounts_;
    std::unordered_map<WatchKey, Times> times_;
    std::vector<ListedEntry> listing_;
    // What this round (and, while bHolding_, the one before) found so far,
    // handed over together at the end of the round that confirms it.
    std::vector<PollFinding> found_;
    bool bHolding_ = false;
    // The directories looked at so far in this round, and in the round
    // before when it found its last; a round that confirms another looks
    // no further than that one's last finding, past the caches, and never
    // rests on the way.
    uint32_t visits_ = 0;
    uint32_t lastFoundAt_ = 0;
    uint32_t confirmUpTo_ = 0;
    bool bConfirming_ = false;
};

}  // namespace

std::unique_ptr<TreePoll> TreePoll::Start(DirTree& tree)
{
    std::shared_ptr<PollShared> shared = NewShared();
    if (!shared)
        return nullptr;
    shared->tree = &tree;
    auto rounds = std::make_shared<TreeRounds>(shared, ThePollSettings());
    rounds->TakeBaseline();
    if (!StartThread([rounds] { rounds->Run(); }))
        return nullptr;
    return std::unique_ptr<TreePoll>(new TreePoll(std::move(shared)));
}

void TreePoll::Touched(WatchKey wd)
{
    shared_->touchedDirs[wd] = ++shared_->count;
}

void TreePoll::TouchedAll()
{
    shared_->allSince = ++shared_->count;
}

int TreePoll::TakeFindings(DirTree& tree, WalkFindings& findings, bool& bNameChange, bool& bRootGone)
{
    PollShared& shared = *shared_;
    DirTable& table = tree.Table();
    std::vector<PollFinding> taken = shared.Take();
    for (const PollFinding& finding : taken)
    {
        if (finding.bGone)
        {
            bRootGone = true;
            continue;
        }
        // Where the kernel told of a change there since the copy, the
        // listing may be older than the table: the next round looks again.
        const auto told = shared.touchedDirs.find(finding.wd);
        std::string rel;
        if (shared.allSince > finding.since || (told != shared.touchedDirs.end() && told->second > finding.since) ||
            table.Find(finding.wd) == nullptr || !table.PathOf(finding.wd, rel) || rel != finding.rel)
            continue;

        std::vector<std::pair<std::string, WatchKey>> children;
        table.ForEachLive([&](WatchKey wd, const DirNode& node) {
            if (!(node.flags & kRoot) && node.Parent() == finding.wd)
                children.emplace_back(table.NameOf(node), wd);
        });
        const auto listed = [&](const std::string& name) {
            return std::binary_search(finding.entries.begin(), finding.entries.end(), ListedEntry{name, true});
        };
        bool bChanged = false;
        for (const auto& child : children)
        {
            if (!listed(child.first))
            {
                tree.DropSubtree(child.second);
                bChanged = true;
            }
        }
        std::vector<std::string> added;
        for (const ListedEntry& entry : finding.entries)
        {
            const std::pair<WatchKey, std::string> key(finding.wd, entry.name);
            const auto& denied = tree.Denied().Entries();
            if (std::find(denied.begin(), denied.end(), key) != denied.end() ||
                std::find(shared.untaken.begin(), shared.untaken.end(), key) != shared.untaken.end() ||
                std::any_of(children.begin(), children.end(),
                            [&](const std::pair<std::string, WatchKey>& child) { return child.first == entry.name; }))
                continue;
            // As the kernel's event of a directory made there would have it.
            alignas(struct inotify_event) char buffer[sizeof(struct inotify_event) + NAME_MAX + 1] = {};
            auto* event = reinterpret_cast<struct inotify_event*>(buffer);
            event->wd = KeyWd(finding.wd);
            event->mask = IN_CREATE | IN_ISDIR;
            event->len = static_cast<uint32_t>(std::min<size_t>(entry.name.size(), NAME_MAX) + 1);
            memcpy(event->name, entry.name.data(), event->len - 1);
            bool bTold = false;
            const int err = tree.OnEvent(KeyInstance(finding.wd), *event, findings, bTold);
            if (err != 0)
                return err;
            added.push_back(entry.name);
        }
        if (!added.empty())
        {
            // Those the tree did not take in (a mount point, another
            // filesystem) are no change, now or later.
            std::vector<std::string> taken;
            table.ForEachLive([&](WatchKey, const DirNode& node) {
                if (!(node.flags & kRoot) && node.Parent() == finding.wd)
                    taken.push_back(table.NameOf(node));
            });
            std::sort(taken.begin(), taken.end());
            for (const std::string& name : added)
            {
                if (std::binary_search(taken.begin(), taken.end(), name))
                    bChanged = true;
                else
                    shared.untaken.emplace_back(finding.wd, name);
            }
            Touched(finding.wd);
        }
        if (bChanged)
        {
            bNameChange = true;
            Touched(finding.wd);
        }
    }
    // What the tree no longer holds is forgotten.
    shared.untaken.erase(std::remove_if(shared.untaken.begin(), shared.untaken.end(),
                                        [&](const std::pair<WatchKey, std::string>& entry) {
                                            return table.Find(entry.first) == nullptr;
                                        }),
                         shared.untaken.end());
    shared.Prune(shared.touchedDirs);
    return 0;
}

}  // namespace compat
