// Provides the poll of one watched directory (DirectoryPoll, poll.h): its
// rounds, each a listing of the directory through a descriptor of its own,
// wherever it has moved, compared with the one before, and the drain's
// side, which sets what they found against the names the kernel's events
// told of.
#include "compat/poll/poll_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "compat/system/unique_fd.h"

namespace compat {

namespace {

// The rounds over a watched directory, open as dir (O_PATH, the thread's
// own): each lists the directory itself, wherever it has moved.
class DirectoryRounds {
public:
    DirectoryRounds(std::shared_ptr<PollShared> shared, const PollSettings& settings, UniqueFd dir, DWORD filter,
                    std::vector<ListedEntry> last, bool haveLast)
        : shared_(std::move(shared)), settings_(settings), pacer_(*shared_, settings.directoryCpuShare),
          dir_(std::move(dir)), files_((filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0),
          directories_((filter & FILE_NOTIFY_CHANGE_DIR_NAME) != 0), last_(std::move(last)), haveLast_(haveLast)
    {
    }

    void Run()
    {
        while (pacer_.EndRound(settings_.directoryListMs * 1000000))
        {
            uint64_t since;
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                since = shared_->count;
            }
            const int err = List();
            if (err == 0)
            {
                Compare(since);
                continue;
            }
            if (IsGone(err) && StaysGone(pacer_, settings_, [this] { return List(); }))
            {
                std::lock_guard<std::mutex> guard(shared_->lock);
                PollFinding gone;
                gone.gone = true;
                shared_->Post(std::move(gone));
                return;
            }
            // Not readable now: looked at again next round.
        }
    }

private:
    // Removed, the directory still opens through its descriptor, and lists
    // empty; the kernel tells it by no link left to it.
    int List()
    {
        const int err = ListDirectory(dir_.get(), ".", true, false, now_);
        struct stat st;
        if (err != 0 || !now_.empty())
            return err;
        if (fstat(dir_.get(), &st) != 0)
            return errno;
        return st.st_nlink == 0 ? ENOENT : 0;
    }

    // Hands over the names of the watched kinds that differ from the
    // listing before; since: the kernel's count before this listing.
    void Compare(uint64_t since)
    {
        differing_.clear();
        if (haveLast_)
        {
            std::set_symmetric_difference(last_.begin(), last_.end(), now_.begin(), now_.end(),
                                          std::back_inserter(differing_));
            differing_.erase(std::remove_if(differing_.begin(), differing_.end(),
                                            [&](const ListedEntry& entry) {
                                                return entry.isDirectory ? !directories_ : !files_;
                                            }),
                             differing_.end());
        }
        std::lock_guard<std::mutex> guard(shared_->lock);
        if (!differing_.empty())
        {
            PollFinding finding;
            finding.since = lastSince_;
            finding.entries = differing_;
            shared_->Post(std::move(finding));
        }
        lastSince_ = since;
        shared_->inUse = since;
        last_.swap(now_);
        haveLast_ = true;
    }

    std::shared_ptr<PollShared> shared_;
    const PollSettings settings_;
    Pacer pacer_;
    UniqueFd dir_;
    const bool files_;
    const bool directories_;
    std::vector<ListedEntry> last_;
    bool haveLast_;
    std::vector<ListedEntry> now_;
    std::vector<ListedEntry> differing_;
    uint64_t lastSince_ = 0;
};

}  // namespace

std::unique_ptr<DirectoryPoll> DirectoryPoll::Start(const std::string& path, DWORD filter)
{
    std::shared_ptr<PollShared> shared = NewShared();
    if (!shared)
        return nullptr;
    // Kept open as long as the thread runs: it keeps the mount busy, as
    // any open file there does.
    UniqueFd dir(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir)
        return nullptr;
    std::vector<ListedEntry> first;
    const bool haveFirst = ListDirectory(dir.get(), ".", true, false, first) == 0;
    auto rounds = std::make_shared<DirectoryRounds>(shared, ThePollSettings(), std::move(dir), filter,
                                                    std::move(first), haveFirst);
    if (!StartThread([rounds] { rounds->Run(); }))
        return nullptr;
    return std::unique_ptr<DirectoryPoll>(new DirectoryPoll(std::move(shared)));
}

void DirectoryPoll::KernelTold(const char* name)
{
    ++shared_->count;
    if (name == nullptr)
        shared_->allSince = shared_->count;
    else
        shared_->touchedNames[name] = shared_->count;
}

void DirectoryPoll::TakeFindings(bool& changed, bool& gone)
{
    PollShared& shared = *shared_;
    for (const PollFinding& finding : shared.Take())
    {
        if (finding.gone)
        {
            gone = true;
            continue;
        }
        if (shared.allSince > finding.since)
            continue;
        for (const ListedEntry& entry : finding.entries)
        {
            const auto told = shared.touchedNames.find(entry.name);
            if (told == shared.touchedNames.end() || told->second <= finding.since)
                changed = true;
        }
    }
    shared.Prune(shared.touchedNames);
}

}  // namespace compat
