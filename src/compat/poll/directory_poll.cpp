// Provides the poll of one watched directory (DirectoryPoll, poll.h):
// its rounds, each a listing of the directory through a descriptor of its
// own, wherever it has moved, compared with the one before, and the
// drain's side, which sets what they found against the names the kernel's
// events told of.
#include "compat/poll/poll_thread.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>

namespace compat {

namespace {

// The rounds over a watched directory, open as dirFd (O_PATH, the
// thread's own): each lists the directory itself, wherever it has moved.
void DirectoryRounds(const std::shared_ptr<PollShared>& shared, const PollSettings& settings, int dirFd, DWORD filter,
                     std::vector<ListedEntry> last, bool bHaveLast)
{
    Pacer pacer(*shared, settings.directoryCpuShare);
    const bool bFiles = (filter & FILE_NOTIFY_CHANGE_FILE_NAME) != 0;
    const bool bDirectories = (filter & FILE_NOTIFY_CHANGE_DIR_NAME) != 0;
    uint64_t lastSince = 0;
    std::vector<ListedEntry> now;
    std::vector<ListedEntry> differing;
    while (pacer.Rest(settings.directoryRoundMs))
    {
        uint64_t since;
        {
            std::lock_guard<std::mutex> guard(shared->lock);
            since = shared->count;
        }
        // Removed, the directory still opens through its descriptor, and
        // lists empty; the kernel tells it by no link left to it.
        const auto list = [&] {
            const int err = ListDirectory(dirFd, ".", true, false, now);
            struct stat st;
            if (err != 0 || !now.empty())
                return err;
            if (fstat(dirFd, &st) != 0)
                return errno;
            return st.st_nlink == 0 ? ENOENT : 0;
        };
        const int err = list();
        if (err != 0)
        {
            if (IsGone(err) && StaysGone(pacer, settings, list))
            {
                std::lock_guard<std::mutex> guard(shared->lock);
                PollFinding gone;
                gone.bGone = true;
                shared->Post(std::move(gone));
                return;
            }
            continue;  // not readable now: looked at again next round
        }
        differing.clear();
        if (bHaveLast)
        {
            std::set_symmetric_difference(last.begin(), last.end(), now.begin(), now.end(),
                                          std::back_inserter(differing));
            differing.erase(std::remove_if(differing.begin(), differing.end(),
                                           [&](const ListedEntry& entry) {
                                               return entry.bDirectory ? !bDirectories : !bFiles;
                                           }),
                            differing.end());
        }
        std::lock_guard<std::mutex> guard(shared->lock);
        if (!differing.empty())
        {
            PollFinding finding;
            finding.since = lastSince;
            finding.entries = differing;
            shared->Post(std::move(finding));
        }
        lastSince = since;
        shared->inUse = since;
        last.swap(now);
        bHaveLast = true;
    }
}

}  // namespace

std::unique_ptr<DirectoryPoll> DirectoryPoll::Start(const std::string& path, DWORD filter)
{
    std::shared_ptr<PollShared> shared = NewShared();
    if (!shared)
        return nullptr;
    // Kept open as long as the thread runs: it keeps the mount busy, as
    // any open file there does.
    const int dirFd = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0)
        return nullptr;
    std::vector<ListedEntry> first;
    const bool bHaveFirst = ListDirectory(dirFd, ".", true, false, first) == 0;
    const bool bStarted = StartThread([shared, settings = ThePollSettings(), dirFd, filter, first = std::move(first),
                                       bHaveFirst]() mutable {
        DirectoryRounds(shared, settings, dirFd, filter, std::move(first), bHaveFirst);
        close(dirFd);
    });
    if (!bStarted)
    {
        close(dirFd);
        return nullptr;
    }
    return std::unique_ptr<DirectoryPoll>(new DirectoryPoll(std::move(shared)));
}

void DirectoryPoll::KernelTold(const char* lpName)
{
    ++shared_->count;
    if (lpName == nullptr)
        shared_->allSince = shared_->count;
    else
        shared_->touchedNames[lpName] = shared_->count;
}

void DirectoryPoll::TakeFindings(bool& bChange, bool& bGone)
{
    PollShared& shared = *shared_;
    for (const PollFinding& finding : shared.Take())
    {
        if (finding.bGone)
        {
            bGone = true;
            continue;
        }
        if (shared.allSince > finding.since)
            continue;
        for (const ListedEntry& entry : finding.entries)
        {
            const auto told = shared.touchedNames.find(entry.name);
            if (told == shared.touchedNames.end() || told->second <= finding.since)
                bChange = true;
        }
    }
    shared.Prune(shared.touchedNames);
}

}  // namespace compat
