// Provides the thread of the poll of a tree (StartTreeSweep, poll_thread.h):
// its sweeps over a copy of the tree's table, depth first and spread evenly
// at its share of the processor, each a look at every directory's times
// (by a descriptor held open where it may hold one, by name from its
// parent's otherwise), a listing where they changed, compared with the
// copy; and its looks, more often, at the directories that changed lately,
// compared with the table itself.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <iterator>

#include "compat/poll/poll_thread.h"
#include "compat/system/filesystems.h"
#include "compat/system/mounts.h"
#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"
#include "compat/walk/policy.h"

namespace compat {

namespace {

// A directory deeper than this below the root of a tree is not looked at
// by the poll: each level keeps a descriptor open while the sweep is below
// it.
constexpr unsigned kDeepest = 256;
// The pages of the tree's table (256 records each) copied in one hold of
// the lock.
constexpr size_t kCopyPages = 16;
// Looks between two checks of the pace (a check reads the thread's clock,
// a system call).
constexpr unsigned kLooksPerCheck = 16;
// Descriptors left free beside those the poll holds, at least: a walk of
// a new directory takes up to a thousand (walk/policy.h).
constexpr size_t kSpareDescriptors = 1280;
// How far behind the system's clock a local file's times may be stamped:
// the kernel stamps them from a clock read at its ticks, and some
// filesystems keep them to a second or two.
constexpr int64_t kStampSlackNs = 2000000000;
// Changes found by a directory's turn to be listed though its times had
// not changed, before every directory is listed each sweep: one may be a
// change made between the look at its times and its listing.
constexpr unsigned kMissesToListAll = 3;

// A directory's times, by which a sweep tells whether to list it.
struct Times {
    int64_t modifiedNs = 0;
    int64_t changedNs = 0;

    bool operator==(const Times& other) const
    {
        return modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const Times& other) const { return !(*this == other); }
    int64_t Latest() const { return std::max(modifiedNs, changedNs); }
};

// The times this thread has waited in the kernel so far (its voluntary
// context switches): a look that waited asked the filesystem, one that did
// not was answered from the kernel's caches.
long Waits()
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : -1;
}

int64_t Ns(const struct statx_timestamp& t)
{
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// How a sweep asks for a directory's times. Where the filesystem can change
// behind this kernel, the kernel's caches may hold old times: a look by a
// held descriptor goes past them (one request), and one by name that was
// answered from them, with no wait since waitsBefore, is asked again past
// them (a FUSE lookup carries the times: one request either way). Where
// every change passes through this kernel its caches are the truth.
class Looker {
public:
    explicit Looker(bool remote) : remote_(remote) {}

    bool remote() const { return remote_; }
    long WaitsIfRemote() const { return remote_ ? Waits() : 0; }

    // The times of name in dirFd ("": dirFd itself, held: its look goes
    // past the caches at once), and whether it is a directory. 0, or the
    // errno.
    int Stat(int dirFd, const char* name, bool held, long waitsBefore, Times& times, bool& isDirectory) const
    {
        struct statx sx;
        const int flags = AT_SYMLINK_NOFOLLOW | (name[0] == '\0' ? AT_EMPTY_PATH : 0);
        const int past = remote_ && held ? AT_STATX_FORCE_SYNC : 0;
        if (statx(dirFd, name, flags | past, kMask, &sx) != 0)
            return errno;
        if (remote_ && !held && (waitsBefore < 0 || Waits() == waitsBefore) &&
            statx(dirFd, name, flags | AT_STATX_FORCE_SYNC, kMask, &sx) != 0)
            return errno;
        times.modifiedNs = Ns(sx.stx_mtime);
        times.changedNs = Ns(sx.stx_ctime);
        fineTimes_ = fineTimes_ || sx.stx_mtime.tv_nsec != 0 || sx.stx_ctime.tv_nsec != 0;
        isDirectory = S_ISDIR(sx.stx_mode);
        return 0;
    }

    // How coarse the filesystem's times are, by those seen so far.
    int64_t TimesStepNs() const { return fineTimes_ ? 0 : kCoarseTimesStepNs; }

private:
    static constexpr unsigned kMask = STATX_TYPE | STATX_MTIME | STATX_CTIME;
    const bool remote_;
    mutable bool fineTimes_ = false;
};

// The descriptors the poll may hold, one a directory, for a tree of so
// many: as many as the limit leaves free beside a spare, raised towards its
// ceiling where it is lower than that; none where every change passes
// through this kernel (a look by name is as cheap there, and as true).
size_t HeldBudget(bool remote, size_t directories, size_t most, int anyFd)
{
    if (!remote || most == 0)
        return 0;
    const int lowest = fcntl(anyFd, F_DUPFD_CLOEXEC, 0);
    if (lowest < 0)
        return 0;
    close(lowest);
    const size_t want = std::min(directories, most);
    const size_t need = static_cast<size_t>(lowest) + want + kSpareDescriptors;
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < need)
    {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max == RLIM_INFINITY ? need : std::min<rlim_t>(need, limit.rlim_max);
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY)
        return want;
    const size_t free = limit.rlim_cur > static_cast<rlim_t>(lowest) ? limit.rlim_cur - static_cast<rlim_t>(lowest) : 0;
    const size_t budget = free > kSpareDescriptors ? std::min(want, free - kSpareDescriptors) : 0;
    // Grown once to its height: grown a descriptor at a time, in a process
    // of several threads, each doubling would wait for the others.
    if (budget > 0)
        GrowDescriptorTable(anyFd, budget);
    return budget;
}

// Values by key of the tree's table, laid out as its pages are: a vector an
// instance, indexed by watch descriptor. A lookup is two indexings, with
// no hash and no allocation of its own, however many directories.
template <typename T>
class ByKey {
public:
    // The value of key, made (as T()) where it has none yet.
    T& At(WatchKey key)
    {
        std::vector<T>& slots = slots_[KeyInstance(key) % kTableInstances];
        const auto wd = static_cast<size_t>(KeyWd(key));
        if (wd >= slots.size())
            slots.resize(std::max(wd + 1, slots.size() + slots.size() / 2));
        return slots[wd];
    }
    // The value of key, or nullptr where it never had one.
    T* Find(WatchKey key)
    {
        std::vector<T>& slots = slots_[KeyInstance(key) % kTableInstances];
        const auto wd = static_cast<size_t>(KeyWd(key));
        return key > 0 && wd < slots.size() ? &slots[wd] : nullptr;
    }
    template <typename Each>
    void ForEach(Each each)
    {
        for (std::vector<T>& slots : slots_)
            for (T& value : slots)
                each(value);
    }
    // Every value T() again, the space kept.
    void Clear()
    {
        ForEach([](T& value) { value = T(); });
    }

private:
    std::vector<T> slots_[kTableInstances];
};

// The sweeps over a tree, against the thread's copy of the tree's table,
// and the looks at the directories that changed lately, against the table.
class TreeSweep {
public:
    TreeSweep(std::shared_ptr<PollShared> shared, const PollSettings& settings, bool remote)
        : shared_(std::move(shared)),
          settings_(settings),
          pacer_(*shared_, settings.treeCpuShare),
          looker_(remote),
          unwatchedOnly_(shared_->unwatchedOnly)
    {
    }

    // The times of every directory, taken once before the sweeps: what the
    // first compares with.
    void TakeBaseline()
    {
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            since_ = shared_->count;
            if (shared_->tree != nullptr)
                descriptorBudget_ = HeldBudget(looker_.remote(), shared_->tree->DirectoryCount(), settings_.mostHeld,
                                         shared_->eventFd);
        }
        // Directories that have no watch are polled from their first
        // look on, which lists those changed since the walk began: what was
        // made in one after the walk listed it and before such a baseline
        // would be missed.
        baseline_ = !unwatchedOnly_;
        if (baseline_ && TakeCopy() && BeginSweep())
            while (!stack_.empty())
                Step();
        baseline_ = false;
        stack_.clear();
        RelistLatest();
    }

    // Where times are coarse, the directories whose times are within a
    // step of the latest seen may have changed again since, in no time:
    // each is listed a step later.
    void RelistLatest()
    {
        const int64_t step = looker_.TimesStepNs();
        int64_t latest = INT64_MIN;
        looks_.ForEach([&](const Look& look) {
            if (look.known)
                latest = std::max(latest, look.times.Latest());
        });
        if (step == 0)
            return;
        looks_.ForEach([&](Look& look) {
            if (look.known && look.times.Latest() >= latest - step)
                look.relistNs = RelistAfter(true);
        });
    }

    void Run()
    {
        for (;;)
        {
            if (!RestAfterSweep() || !NextCopy() || !BeginSweep())
                return;
            while (!stack_.empty())
                if (!Step() || !AfterLook())
                    return;
            ReleaseDue();
            std::lock_guard<std::mutex> guard(shared_->lock);
            shared_->sweeps = ++sweeps_;
        }
    }

private:
    // What the sweeps keep of a directory from one copy to the next.
    struct Look {
        Times times;
        bool known = false;
        UniqueFd held;
        // Where the filesystem's times are coarse: when to list it again,
        // whatever its times (0: not), once it was listed for a change of
        // them. Another change made within the same step of them shows in
        // no time.
        int64_t relistNs = 0;
        // The copy it was last in (copies_).
        uint32_t copy = 0;
    };
    // One directory of the copy.
    struct Dir {
        WatchKey wd;
        std::string name;
        // Its subdirectories: childCount of children_ from firstChild on.
        uint32_t firstChild = 0;
        uint32_t childCount = 0;
        // Names in it that are no change when found (not readable, or found
        // before and not taken in by the tree).
        std::vector<std::string> ignored;
        Look* look;
        // Whether the sweeps look at it (every directory, or only those
        // with no watch), and at any directory at or below it.
        bool polled = true;
        bool polledBelow = true;
    };
    // A directory of the sweep's way down, open (held, or owned here).
    struct Frame {
        uint32_t dir;
        int fd;
        UniqueFd owned;
        size_t next = 0;
        size_t relLength = 0;
        bool listed = false;
        Times times;
    };
    // A finding held until dueNs.
    struct Held {
        PollFinding finding;
        int64_t dueNs;
    };
    // A directory that changed lately, open as fd.
    struct Late {
        WatchKey wd;
        std::string rel;
        UniqueFd fd;
        Times times;
        int64_t until;
        int64_t due;
        int64_t relistNs = 0;  // as Look's
    };

    // At the start of a sweep: a new copy where the kernel's changes moved
    // the tree since the last; false once the watch is closed.
    bool NextCopy()
    {
        bool copy;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->Ending() || shared_->tree == nullptr)
                return false;
            since_ = shared_->count;
            // The findings still held were compared with an older copy:
            // the kernel's changes since theirs must still be known when
            // they are handed over.
            shared_->inUse = since_;
            for (const Held& held : holding_)
                shared_->inUse = std::min(shared_->inUse, held.finding.since);
            listAll_ = listAll_ || shared_->timesMissChanges >= kMissesToListAll;
            copy = since_ != copied_ || dirs_.empty();
        }
        return !copy || TakeCopy();
    }

    // Copies the tree's table, a few pages at a time under lock, so that
    // the drain never waits for more than those: what changed meanwhile
    // comes with events, whose count tells the drain to take no finding
    // of the directories they touched. False once the watch is closed.
    bool TakeCopy()
    {
        dirs_.clear();
        index_.Clear();
        std::vector<WatchKey> parents;
        std::vector<std::pair<WatchKey, std::string>> ignored;
        bool haveRoot = false;
        DirTable::Cursor cursor;
        for (bool more = true; more;)
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->tree == nullptr)
                return false;
            DirTree& tree = *shared_->tree;
            if (cursor.instance == 0 && cursor.page == 0)
            {
                rootPath_ = tree.RootPath();
                listedSinceNs_ = tree.ListedSinceNs();
                copied_ = shared_->count;
                ignored = tree.Denied().Entries();
                ignored.insert(ignored.end(), shared_->notTakenIn.begin(), shared_->notTakenIn.end());
                dirs_.reserve(tree.DirectoryCount());
                parents.reserve(tree.DirectoryCount());
            }
            more = tree.Table().ForEachLiveIn(cursor, kCopyPages, [&](WatchKey wd, const DirNode& node) {
                uint32_t& at = index_.At(wd).at;
                if (at != UINT32_MAX)
                    return;  // met before, and moved on in the table since
                at = static_cast<uint32_t>(dirs_.size());
                if (node.flags & kRoot)
                {
                    root_ = at;
                    haveRoot = true;
                }
                const bool polled = !unwatchedOnly_ || IsUnwatched(wd);
                dirs_.push_back(Dir{wd, tree.Table().NameOf(node), 0, 0, {}, nullptr, polled, polled});
                parents.push_back(node.flags & kRoot ? 0 : node.Parent());
            });
        }
        std::vector<uint32_t> parentOf(dirs_.size(), UINT32_MAX);
        for (size_t i = 0; i < dirs_.size(); ++i)
            if (const Index* parent = index_.Find(parents[i]); parent != nullptr && parent->at != UINT32_MAX)
            {
                parentOf[i] = parent->at;
                ++dirs_[parent->at].childCount;
            }
        LinkChildren(parentOf);
        if (unwatchedOnly_)
        {
            // The way down to each polled directory goes through those
            // above it.
            for (size_t i = 0; i < dirs_.size(); ++i)
                if (dirs_[i].polled)
                    for (uint32_t up = parentOf[i], steps = 0;
                         up != UINT32_MAX && !dirs_[up].polledBelow && steps < dirs_.size();
                         up = parentOf[up], ++steps)
                        dirs_[up].polledBelow = true;
        }
        for (const auto& entry : ignored)
            if (const Index* parent = index_.Find(entry.first); parent != nullptr && parent->at != UINT32_MAX)
                dirs_[parent->at].ignored.push_back(entry.second);
        TakeLooks();
        if (!haveRoot)
            dirs_.clear();
        return true;
    }

    // Each directory's children, from their counts, in the copy's order.
    void LinkChildren(const std::vector<uint32_t>& parentOf)
    {
        uint32_t next = 0;
        for (Dir& dir : dirs_)
        {
            dir.firstChild = next;
            next += dir.childCount;
            dir.childCount = 0;
        }
        children_.resize(next);
        for (size_t i = 0; i < dirs_.size(); ++i)
            if (parentOf[i] != UINT32_MAX)
            {
                Dir& parent = dirs_[parentOf[i]];
                children_[parent.firstChild + parent.childCount++] = static_cast<uint32_t>(i);
            }
    }

    // What the sweeps kept of each directory of the copy, and of those no
    // longer in the tree nothing: their descriptors close.
    void TakeLooks()
    {
        ++copies_;
        for (const Dir& dir : dirs_)
            looks_.At(dir.wd).copy = copies_;
        looks_.ForEach([&](Look& look) {
            if (look.copy == copies_ || (!look.known && !look.held))
                return;
            heldDescriptors_ -= look.held ? 1 : 0;
            look = Look();
        });
        // Taken once the table of looks has its size for this copy.
        for (Dir& dir : dirs_)
            dir.look = looks_.Find(dir.wd);
    }

    const uint32_t* ChildrenOf(const Dir& dir) const { return children_.data() + dir.firstChild; }

    // Opens the root by its path, looks at it and puts it at the bottom of
    // the sweep's way down. False once the thread is to end.
    bool BeginSweep()
    {
        stack_.clear();
        if (dirs_.empty())
            return true;
        mounts_.Load(rootPath_);
        mountsBelow_ = mounts_.HasMountBelow("");
        const auto openRoot = [&] { return UniqueFd(open(rootPath_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)); };
        UniqueFd root = openRoot();
        if (!root)
        {
            if (baseline_ || !IsGone(errno))
                return true;
            if (!StaysGone(pacer_, settings_, [&] { return openRoot() ? 0 : errno; }))
                return !pacer_.ending();
            std::lock_guard<std::mutex> guard(shared_->lock);
            PollFinding gone;
            gone.gone = true;
            shared_->Post(std::move(gone));
            return false;
        }
        rel_.clear();
        Frame frame{root_, root.get(), std::move(root), 0, 0, false, Times()};
        const Dir& dir = dirs_[root_];
        if (!dir.polled)
        {
            stack_.push_back(std::move(frame));
            return true;
        }
        bool isDirectory = false;
        if (looker_.Stat(frame.fd, "", true, 0, frame.times, isDirectory) != 0)
            return true;
        const Listing why = ListingFor(dir, frame.times);
        frame.listed = why != Listing::kNo && ListAndCompare(dir, frame.fd, ".", rel_, frame.times, why);
        stack_.push_back(std::move(frame));
        return true;
    }

    // Why a sweep lists a directory.
    enum class Listing {
        kNo,
        kTimes,  // its times changed
        kStep,   // a step of coarse times after it was listed for them
        kTurn,   // its turn came, whatever its times (settings_.listEvery)
    };

    // Whether a sweep lists a directory whose times it has, and why. The
    // first look of all only notes them; a directory new to the sweeps is
    // listed at its first look, for what was made in it since the walk
    // that met it.
    Listing ListingFor(const Dir& dir, const Times& times)
    {
        Look& look = *dir.look;
        if (baseline_)
        {
            look.times = times;
            look.known = true;
            return Listing::kNo;
        }
        if (!look.known && UnchangedSinceListed(times))
        {
            look.times = times;
            look.known = true;
        }
        if (!look.known || look.times != times)
            return Listing::kTimes;
        if (RelistDue(look))
            return Listing::kStep;
        return listAll_ || Turn(dir) ? Listing::kTurn : Listing::kNo;
    }

    // Whether a directory new to the sweeps has not changed since the walk
    // that listed it began: then the table holds what it holds, and its
    // first look need not list it. Only where its times are stamped by this
    // kernel's clock; elsewhere they are another machine's.
    bool UnchangedSinceListed(const Times& times) const
    {
        return !looker_.remote() && listedSinceNs_ > 0 &&
               times.Latest() < listedSinceNs_ - kStampSlackNs - looker_.TimesStepNs();
    }

    static bool RelistDue(const Look& look) { return look.relistNs != 0 && NowNs() >= look.relistNs; }

    // After a listing: when to list again whatever the times, a step later
    // where it was listed for a change of coarse times (0: not).
    int64_t RelistAfter(bool forTimes) const
    {
        const int64_t step = looker_.TimesStepNs();
        return forTimes && step > 0 ? NowNs() + step + kFindingHoldNs : 0;
    }

    bool Turn(const Dir& dir) const
    {
        return settings_.listEvery > 0 && (static_cast<unsigned>(KeyWd(dir.wd)) + sweeps_) % settings_.listEvery == 0;
    }

    // The next directory of the sweep: the next child of the directory at
    // the top of its way down, or, when that one has no more, back up.
    // False once the thread is to end.
    bool Step()
    {
        Frame& top = stack_.back();
        const Dir& dir = dirs_[top.dir];
        if (top.next == dir.childCount)
        {
            stack_.pop_back();
            return true;
        }
        const uint32_t child = ChildrenOf(dir)[top.next++];
        const Dir& sub = dirs_[child];
        if (!sub.polledBelow)
            return true;
        rel_.resize(top.relLength);
        if (!rel_.empty())
            rel_.push_back('/');
        rel_.append(sub.name);
        // Mounted on since the walk met it: another filesystem's.
        if (mountsBelow_ && mounts_.IsMountPoint(rel_))
            return true;
        Visit(top, child);
        return true;
    }

    // Looks at directory child of the frame's, lists it where it must, and
    // where it has directories of its own puts it on the way down.
    void Visit(Frame& parent, uint32_t child)
    {
        const Dir& sub = dirs_[child];
        const bool goesDown = sub.childCount != 0 && stack_.size() < kDeepest;
        Frame frame{child, -1, UniqueFd(), 0, 0, false, Times()};
        if (!sub.polled)
        {
            // Watched: only the way down to those below that are not.
            if (!goesDown)
                return;
            frame.owned.reset(openat(parent.fd, sub.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!frame.owned)
                return;  // gone: its watch tells
            frame.fd = frame.owned.get();
            frame.relLength = rel_.size();
            stack_.push_back(std::move(frame));
            return;
        }
        const int err = LookAt(parent, sub, goesDown, frame);
        if (err != 0)
        {
            // Gone, or no longer a directory: its parent's listing shows it
            // (a watched parent's events tell).
            if (IsGone(err) && !parent.listed && !baseline_ && dirs_[parent.dir].polled)
                parent.listed = ListAndCompare(dirs_[parent.dir], parent.fd, ".", rel_.substr(0, parent.relLength),
                                               parent.times, Listing::kTimes);
            return;
        }
        if (const Listing why = ListingFor(sub, frame.times); why != Listing::kNo)
            frame.listed = frame.fd >= 0 ? ListAndCompare(sub, frame.fd, ".", rel_, frame.times, why)
                                         : ListAndCompare(sub, parent.fd, sub.name.c_str(), rel_, frame.times, why);
        if (goesDown && frame.fd >= 0)
        {
            frame.relLength = rel_.size();
            stack_.push_back(std::move(frame));
        }
    }

    // The times of sub, a directory in parent; where it goes down, or is to
    // be held, frame.fd is open on it (held, or owned by the frame). 0, or
    // the errno (ENOTDIR where it is no longer a directory).
    int LookAt(Frame& parent, const Dir& sub, bool goesDown, Frame& frame)
    {
        Look& look = *sub.look;
        bool isDirectory = false;
        if (look.held)
        {
            if (looker_.Stat(look.held.get(), "", true, 0, frame.times, isDirectory) == 0 && isDirectory)
            {
                frame.fd = look.held.get();
                return 0;
            }
            // Gone from where it was held (a FUSE daemon that names by path
            // knows it no more): by name, as any other.
            look.held.reset();
            --heldDescriptors_;
        }
        const bool toHold = heldDescriptors_ < descriptorBudget_;
        const long waits = looker_.WaitsIfRemote();
        if (goesDown || toHold)
        {
            UniqueFd fd(openat(parent.fd, sub.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd)
                return errno == ELOOP ? ENOTDIR : errno;
            const int err = looker_.Stat(fd.get(), "", false, waits, frame.times, isDirectory);
            if (err != 0)
                return err;
            frame.fd = fd.get();
            if (toHold)
            {
                look.held = std::move(fd);
                ++heldDescriptors_;
            }
            else
            {
                frame.owned = std::move(fd);
            }
            return 0;
        }
        const int err = looker_.Stat(parent.fd, sub.name.c_str(), false, waits, frame.times, isDirectory);
        return err != 0 ? err : isDirectory ? 0 : ENOTDIR;
    }

    // Lists the directory name of dirFd (".": dirFd itself), at rel below
    // the root and whose times are those given, and hands it over where it
    // differs from the copy; whether it could be listed.
    bool ListAndCompare(const Dir& dir, int dirFd, const char* name, const std::string& rel, const Times& times,
                        Listing why)
    {
        if (ListDirectory(dirFd, name, false, true, listing_) != 0)
            return false;
        const bool timesUnchanged = why == Listing::kTurn;
        dir.look->times = times;
        dir.look->known = true;
        dir.look->relistNs = RelistAfter(why == Listing::kTimes);
        known_.clear();
        for (uint32_t i = 0; i < dir.childCount; ++i)
            known_.push_back(dirs_[ChildrenOf(dir)[i]].name);
        if (Differs(known_, dir.ignored, rel, listing_))
            Hand(dir.wd, rel, since_, TimesAfter(dirFd, name, times), timesUnchanged);
        return true;
    }

    // Whether the directory names of a listing differ from those known: a
    // name gained, or one known not in it. Names ignored, and mount points
    // below rel, are no change.
    bool Differs(std::vector<std::string>& known, const std::vector<std::string>& ignored, const std::string& rel,
                 const std::vector<ListedEntry>& listing) const
    {
        std::sort(known.begin(), known.end());
        size_t found = 0;
        for (const ListedEntry& entry : listing)
        {
            if (std::binary_search(known.begin(), known.end(), entry.name))
            {
                ++found;
                continue;
            }
            if (std::find(ignored.begin(), ignored.end(), entry.name) != ignored.end() ||
                (mountsBelow_ && mounts_.IsMountPoint(rel.empty() ? entry.name : rel + "/" + entry.name)))
                continue;
            return true;
        }
        return found != known.size();
    }

    // The times of the directory name of dirFd (".": dirFd itself) again
    // once it was listed, or those before where they cannot be had: a
    // change made between the look at its times and its listing is in the
    // listing, and its time must be in the finding's.
    Times TimesAfter(int dirFd, const char* name, const Times& before) const
    {
        Times after;
        bool isDirectory = false;
        const bool itself = name[0] == '.' && name[1] == '\0';
        const int err = looker_.Stat(dirFd, itself ? "" : name, itself, looker_.WaitsIfRemote(), after, isDirectory);
        return err == 0 ? after : before;
    }

    void Hand(WatchKey wd, const std::string& rel, uint64_t since, const Times& times, bool timesUnchanged)
    {
        PollFinding finding;
        finding.since = since;
        finding.wd = wd;
        finding.rel = rel;
        finding.entries = listing_;
        finding.changedNs = times.Latest();
        finding.timesUnchanged = timesUnchanged;
        finding.foundNs = NowNs();
        finding.timesStepNs = looker_.TimesStepNs();
        const int64_t due = finding.foundNs + kFindingHoldNs + finding.timesStepNs;
        holding_.push_back(Held{std::move(finding), due});
    }

    // Between two looks of a sweep: every few, the directories that changed
    // lately and are due, what was held long enough, and a rest where the
    // looks since the last owe one. False once the thread is to end.
    bool AfterLook()
    {
        if (++lookCount_ % kLooksPerCheck != 0)
            return true;
        LookAtLate();
        ReleaseDue();
        pacer_.Pace(NextWake());
        return !pacer_.ending();
    }

    // The rest at the end of a sweep, woken for the directories that
    // changed lately and for what is held. False once the thread is to end.
    bool RestAfterSweep()
    {
        for (;;)
        {
            const bool rested = pacer_.EndRound(settings_.treeSweepMs * 1000000, NextWake());
            if (pacer_.ending())
                return false;
            LookAtLate();
            ReleaseDue();
            if (rested)
                return true;
        }
    }

    int64_t NextWake() const
    {
        int64_t wake = Pacer::kNever;
        for (const Held& held : holding_)
            wake = std::min(wake, held.dueNs);
        for (const Late& late : late_)
            wake = std::min(wake, late.due);
        return wake;
    }

    void LookAtLate()
    {
        TakeChangedLately();
        const int64_t now = NowNs();
        for (auto it = late_.begin(); it != late_.end();)
        {
            if (it->due > now)
            {
                ++it;
                continue;
            }
            if (it->until < now || !LookAgain(it->wd, it->rel, it->fd.get(), it->times, it->relistNs))
            {
                it = late_.erase(it);
                continue;
            }
            it->due = now + settings_.lateLookMs * 1000000;
            ++it;
        }
    }

    // Once the first finding held is due, hands over all of them together,
    // after a look at the directories above each.
    void ReleaseDue()
    {
        const int64_t now = NowNs();
        if (std::none_of(holding_.begin(), holding_.end(), [&](const Held& held) { return held.dueNs <= now; }))
            return;
        std::vector<PollFinding> due;
        for (Held& held : holding_)
            due.push_back(std::move(held.finding));
        holding_.clear();
        std::vector<std::pair<WatchKey, std::string>> above;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->tree == nullptr)
                return;
            for (const PollFinding& finding : due)
                Above(shared_->tree->Table(), finding.wd, above);
        }
        for (const auto& [wd, rel] : above)
            LookAbove(wd, rel, due);
        std::lock_guard<std::mutex> guard(shared_->lock);
        for (PollFinding& finding : due)
            shared_->Post(std::move(finding));
    }

    // The directories above wd (its parent first, up to the root), each
    // once, with their paths.
    static void Above(const DirTable& table, WatchKey wd, std::vector<std::pair<WatchKey, std::string>>& above)
    {
        const DirNode* node = table.Find(wd);
        while (node != nullptr && !(node->flags & kRoot))
        {
            const WatchKey parent = node->Parent();
            node = table.Find(parent);
            std::string rel;
            if (node == nullptr || !table.PathOf(parent, rel))
                return;
            if (std::none_of(above.begin(), above.end(), [&](const auto& entry) { return entry.first == parent; }))
                above.emplace_back(parent, std::move(rel));
        }
    }

    // A directory above a finding, looked at again by its path; where its
    // times changed since the sweep's look, what differs from the table
    // joins the findings.
    void LookAbove(WatchKey wd, const std::string& rel, std::vector<PollFinding>& due)
    {
        Look* look = looks_.Find(wd);
        if (look == nullptr || !look->known)
            return;
        const std::string path = rel.empty() ? rootPath_ : rootPath_ + "/" + rel;
        const UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd)
            return;
        Times times = look->times;
        const size_t before = holding_.size();
        LookAgain(wd, rel, fd.get(), times, look->relistNs);
        look->times = times;
        // Found now: handed over with what it was looked at for.
        for (size_t i = before; i < holding_.size(); ++i)
            due.push_back(std::move(holding_[i].finding));
        holding_.erase(holding_.begin() + static_cast<std::ptrdiff_t>(before), holding_.end());
    }

    // The directories the drain found changed since, each opened by its
    // path as the table has it; one met again stays late for longer.
    void TakeChangedLately()
    {
        struct Taken {
            WatchKey wd;
            std::string rel;
            bool listAgain;
        };
        std::vector<Taken> taken;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            if (shared_->changedLately.empty() || shared_->tree == nullptr)
                return;
            for (const auto& [wd, listAgain] : shared_->changedLately)
            {
                std::string rel;
                if (shared_->tree->Table().PathOf(wd, rel))
                    taken.push_back(Taken{wd, std::move(rel), listAgain});
            }
            shared_->changedLately.clear();
        }
        const int64_t now = NowNs();
        const int64_t until = now + settings_.lateForMs * 1000000;
        for (Taken& entry : taken)
        {
            const WatchKey wd = entry.wd;
            const auto same = std::find_if(late_.begin(), late_.end(), [&](const Late& late) { return late.wd == wd; });
            if (same != late_.end())
            {
                same->until = until;
                if (entry.listAgain)
                    same->times = Times();
                continue;
            }
            std::string& rel = entry.rel;
            const std::string path = rel.empty() ? rootPath_ : rootPath_ + "/" + rel;
            UniqueFd fd(open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd)
                continue;
            // Its first look compares with what the sweeps last saw of it:
            // the times it has by now may already hide a change made since.
            const Look* look = looks_.Find(wd);
            const Times times = look != nullptr && look->known && !entry.listAgain ? look->times : Times();
            if (late_.size() >= settings_.mostLate)
            {
                if (late_.empty())
                    return;
                late_.erase(std::min_element(late_.begin(), late_.end(),
                                             [](const Late& a, const Late& b) { return a.until < b.until; }));
            }
            late_.push_back(Late{wd, std::move(rel), std::move(fd), times, until, now + settings_.lateLookMs * 1000000});
        }
    }

    // Looks at a directory of the tree open as fd, whose times were those
    // given and whose listing again was due at relistNs (both updated); one
    // whose times changed is listed and compared with the table. False
    // where it is not where it was any more (gone, or moved).
    bool LookAgain(WatchKey wd, const std::string& rel, int fd, Times& last, int64_t& relistNs)
    {
        Times times;
        bool isDirectory = false;
        if (looker_.Stat(fd, "", true, 0, times, isDirectory) != 0)
            return false;
        const bool changed = times != last;
        if (!changed && (relistNs == 0 || NowNs() < relistNs))
            return true;
        if (ListDirectory(fd, ".", false, true, listing_) != 0)
            return false;
        last = times;
        relistNs = RelistAfter(changed);
        if (Look* look = looks_.Find(wd); look != nullptr && look->copy == copies_)
        {
            look->times = times;
            look->relistNs = relistNs;
        }
        uint64_t since;
        std::vector<std::string> ignored;
        {
            std::lock_guard<std::mutex> guard(shared_->lock);
            std::string now;
            if (shared_->tree == nullptr || !shared_->tree->Table().PathOf(wd, now) || now != rel)
                return false;
            since = shared_->count;
            DirTree& tree = *shared_->tree;
            known_.clear();
            tree.Table().ForEachChild(wd, [&](WatchKey child) {
                if (const DirNode* node = tree.Table().Find(child))
                    known_.push_back(tree.Table().NameOf(*node));
            });
            using Names = std::vector<std::pair<WatchKey, std::string>>;
            for (const Names* list : {&tree.Denied().Entries(), static_cast<const Names*>(&shared_->notTakenIn)})
                for (const auto& entry : *list)
                    if (entry.first == wd)
                        ignored.push_back(entry.second);
        }
        if (Differs(known_, ignored, rel, listing_))
            Hand(wd, rel, since, TimesAfter(fd, ".", times), false);
        return true;
    }

    std::shared_ptr<PollShared> shared_;
    const PollSettings settings_;
    Pacer pacer_;
    const Looker looker_;
    const bool unwatchedOnly_;
    std::vector<Dir> dirs_;
    uint32_t root_ = 0;
    std::string rootPath_;
    uint64_t copied_ = 0;
    uint64_t since_ = 0;
    int64_t listedSinceNs_ = 0;
    unsigned sweeps_ = 0;
    bool baseline_ = false;
    // Every directory listed each sweep: its times were found not to follow
    // its changes.
    bool listAll_ = false;
    MountsBelow mounts_;
    bool mountsBelow_ = false;
    ByKey<Look> looks_;
    uint32_t copies_ = 0;
    // The copy's index of each directory by its key (UINT32_MAX: none).
    struct Index {
        uint32_t at = UINT32_MAX;
    };
    ByKey<Index> index_;
    std::vector<uint32_t> children_;
    size_t heldDescriptors_ = 0;
    size_t descriptorBudget_ = 0;
    std::vector<Frame> stack_;
    std::string rel_;
    unsigned lookCount_ = 0;
    std::vector<ListedEntry> listing_;
    std::vector<std::string> known_;
    std::vector<Late> late_;
    std::vector<Held> holding_;
};

}  // namespace

bool StartTreeSweep(const std::shared_ptr<PollShared>& shared, const PollSettings& settings)
{
    bool remote = false;
    {
        std::lock_guard<std::mutex> guard(shared->lock);
        if (shared->tree == nullptr)
            return false;
        const UniqueFd root(open(shared->tree->RootPath().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        remote = root && ChangesBehindKernel(root.get());
    }
    auto sweep = std::make_shared<TreeSweep>(shared, settings, remote);
    sweep->TakeBaseline();
    return StartThread([sweep] { sweep->Run(); });
}

}  // namespace compat
