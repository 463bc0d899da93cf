// The two kernel interfaces that serve a change notification: their common
// shape (Backend), making each, and what their drains share.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_NOTIFY_BACKENDS_H
#define DIRWATCH_COMPAT_NOTIFY_BACKENDS_H

#include <poll.h>
#include <sys/epoll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <iterator>
#include <string>
#include <vector>

#include "compat/notify/notification.h"
#include "compat/system/errors.h"
#include "compat/system/sys.h"
#include "compat/system/unique_fd.h"
#include "compat/table/dir_table.h"

namespace compat {

// What serves a notification: the kernel interface with its queues
// (inotify.cpp, fanotify.cpp).
class Backend {
public:
    Backend() = default;
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;
    // The queues close with it.
    virtual ~Backend() = default;

    // Reads and applies the events the kernel has queued, without blocking;
    // whether there were any. Sets n.signalled for a change of the watched
    // kind, and fails n (Fail) where the watch cannot go on.
    virtual bool Drain(Notification& n) = 0;
    // After a failure for want of inotify watches: how many a tree needs at
    // least; 0 where no tree is watched.
    virtual size_t NeededWatches() const { return 0; }

    // The descriptors the wait polls, none where there is none: a fanotify
    // group and an inotify instance, or the inotify instances of a tree.
    static constexpr int kMostQueues = static_cast<int>(kMostInstances);
    UniqueFd queues[kMostQueues];
    // The first count of them as the calls that only read them take them.
    void QueueFds(int* fds, size_t count) const
    {
        for (size_t k = 0; k < count; ++k)
            fds[k] = queues[k].get();
    }
    // Where a tree has several queues: an epoll set of them, which the wait
    // polls in their place and the drain asks which of them hold anything,
    // so that a look costs one descriptor and a read only the ready queues
    // however many there are (a storm wakes the program once for every few
    // events); none where there is none.
    UniqueFd queueSet;
};

// Over inotify (inotify.cpp): the directory at path, or with
// subtree the tree below it, on an instance of its own, and with withPoll
// the poll beside it (poll/poll.h), for a filesystem that changes behind
// this kernel. ERROR_SUCCESS, or the code of the failure (said on standard
// error when a limit ran out).
DWORD WatchWithInotify(Notification& n, const std::string& path, bool subtree, bool withPoll);

// Over fanotify (fanotify.cpp): the tree at path, where it is the
// root of a whole filesystem and the process may mark one. ERROR_SUCCESS,
// or the code of the failure; serves says whether fanotify could serve at
// all: if not, inotify takes over.
DWORD WatchFilesystem(Notification& n, const std::string& path, bool& serves);

// An inotify instance of its own, or the code why there is none (said on
// standard error when it is the limit of instances).
UniqueFd NewInotifyInstance(DWORD& code);

// The longest event of an inotify queue: a read that leaves room for one
// more took everything queued.
constexpr size_t kLongestInotifyEvent = sizeof(struct inotify_event) + NAME_MAX + 1;
// A drain reads at most this many buffers, so that a storm of events never
// keeps a wait from returning.
constexpr int kReadsPerDrain = 64;

// A rename queues its two halves one right after the other (the entry's
// old name, then its new one), and a read may come between them. When a
// read ends on a first half that signalled, the queue is looked at again
// for at most this long, so that one rename gives one notice, not one for
// each half.
constexpr int64_t kOtherHalfNs = 100000;

// Reads the queue of fd without blocking, a buffer at a time, for at most
// kReadsPerDrain buffers, so that a storm of events never keeps a wait from
// returning; apply gets the bytes of each, and says whether they end on the
// first half of a rename whose other half is still to come.
template <typename Apply>
bool ReadQueue(Notification& n, int fd, size_t longestEventBytes, Apply apply)
{
    bool anyRead = false;
    bool onHalf = false;
    int64_t halfSince = 0;
    for (int round = 0; round < kReadsPerDrain && n.failure == ERROR_SUCCESS;)
    {
        const ssize_t bytes = read(fd, n.events.data(), n.events.size());
        if (bytes < 0 && errno == EINTR)
            continue;
        if (bytes < 0 && errno != EAGAIN)
        {
            Fail(n, Win32FromErrno(errno));
            break;
        }
        if (bytes > 0)
        {
            anyRead = true;
            onHalf = apply(static_cast<size_t>(bytes));
            halfSince = onHalf ? NowNs() : 0;
            if (static_cast<size_t>(bytes) + longestEventBytes > n.events.size())
            {
                ++round;
                continue;
            }
        }
        // The queue is empty, unless the other half of a rename is coming.
        if (!onHalf || NowNs() - halfSince > kOtherHalfNs)
            break;
        sched_yield();
    }
    return anyRead;
}

// Gives each event of a buffer read from an inotify queue to each; whether
// the last one is the first half of a rename (IN_MOVED_FROM).
template <typename Each>
bool ForEachInotifyEvent(const std::vector<char>& buffer, size_t bytes, Each each)
{
    uint32_t lastMask = 0;
    for (size_t pos = 0; pos < bytes;)
    {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buffer.data() + pos);
        pos += sizeof(struct inotify_event) + event->len;
        lastMask = event->mask;
        each(*event);
    }
    return (lastMask & IN_MOVED_FROM) != 0;
}

// Which of the count queues fds hold anything (isReady), by their epoll set
// where there is one, else by one poll of all; all of them where neither
// can tell, but those without a descriptor (-1: given back).
inline void WhichQueuesHoldAny(const int* fds, size_t count, int queueSet, bool* isReady)
{
    if (queueSet >= 0)
    {
        struct epoll_event ready[Backend::kMostQueues];
        // Room for every queue of the set, the poll's among them, so that
        // none of the count is left out of a look.
        const int found = epoll_wait(queueSet, ready, Backend::kMostQueues, 0);
        if (found >= 0)
        {
            std::fill(isReady, isReady + count, false);
            for (int k = 0; k < found; ++k)
                if (ready[k].data.u32 < count)
                    isReady[ready[k].data.u32] = true;
            return;
        }
    }
    struct pollfd ready[Backend::kMostQueues];
    for (size_t queue = 0; queue < count; ++queue)
        ready[queue] = pollfd{fds[queue], POLLIN, 0};
    const bool polled = poll(ready, static_cast<nfds_t>(count), 0) >= 0;
    for (size_t queue = 0; queue < count; ++queue)
        isReady[queue] = fds[queue] >= 0 && (!polled || ready[queue].revents != 0);
}

// Reads the queues fds[0..count) of a tree spread over several inotify
// instances, each as ReadQueue does; apply(queue, bytes) gets the bytes of each
// read. The two halves of a rename (its old parent's and its new one's) may
// be on different queues, the second queued just after the first: while the
// first half of one that signalled has not met its second half on any
// queue, every queue is read again, for at most kOtherHalfNs.
template <typename Apply>
bool ReadQueues(Notification& n, const int* fds, size_t count, int queueSet, Apply apply)
{
    bool anyRead = false;
    uint32_t halfCookie = 0;
    int64_t halfSince = 0;
    uint32_t secondHalves[16] = {};  // of this drain, the latest
    size_t seconds = 0;
    for (;;)
    {
        // Which queues hold anything: one call, where reading each of them
        // would be one for each (a storm on one queue drains it a thousand
        // times a second).
        count = std::min<size_t>(count, Backend::kMostQueues);
        bool isReady[Backend::kMostQueues];
        WhichQueuesHoldAny(fds, count, queueSet, isReady);
        for (size_t queue = 0; queue < count; ++queue)
        {
            if (!isReady[queue])
                continue;
            anyRead |= ReadQueue(n, fds[queue], kLongestInotifyEvent, [&](size_t bytes) {
                apply(queue, bytes);
                ForEachInotifyEvent(n.events, bytes, [&](const struct inotify_event& event) {
                    uint32_t* seenEnd = secondHalves + std::min(seconds, std::size(secondHalves));
                    if ((event.mask & IN_MOVED_FROM) && std::find(secondHalves, seenEnd, event.cookie) == seenEnd)
                    {
                        halfCookie = event.cookie;
                        halfSince = NowNs();
                    }
                    else if (event.mask & IN_MOVED_TO)
                    {
                        if (event.cookie == halfCookie)
                            halfCookie = 0;
                        secondHalves[seconds++ % std::size(secondHalves)] = event.cookie;
                    }
                });
                return false;
            });
        }
        if (halfCookie == 0 || !n.signalled || n.failure != ERROR_SUCCESS || NowNs() - halfSince > kOtherHalfNs)
            return anyRead;
        sched_yield();
    }
}

}  // namespace compat

#endif
