// Provides WaitForMultipleObjects over the queues of change notifications,
// as a few named steps: check the arguments, collect what is signalled,
// plan the look (which queues, for how long), build the poll set, and take
// in what is ready. The storm pause (StormPause) leaves a queue of only
// dull changes out for a moment. A wait also watches standard output, when
// it is a pipe or a socket, and ends the process once its reader has gone.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "compat/notify/backends.h"
#include "compat/notify/handles.h"
#include "compat/system/errors.h"
#include "compat/win32/console.h"
#include "compat/system/sys.h"
#include "compat/notify/notification.h"

namespace compat {

namespace {

// While one handle is signalled, the queues of those after it are still
// read at least this often, so that none fills up.
constexpr int64_t kReadAtLeastEveryMs = 10;
// The position of the first signalled handle when none is.
constexpr DWORD kNoneSignalled = MAXIMUM_WAIT_OBJECTS;

// The storm pause: a queue whose drain found only changes of no interest
// twice within kPauseMs is left out of the wait, and the wait polls the
// others for at most kPauseMs before every queue is waited on again.
class StormPause {
public:
    bool IsLeftOut(DWORD i) const { return leftOut_[i]; }
    bool Any() const { return any_; }

    // The drain of handle i at nowMs read changes, none of interest.
    void NoteNothingOfInterest(DWORD i, Notification& n, int64_t nowMs)
    {
        if (nowMs - n.lastNoInterestMs <= kPauseMs)
        {
            leftOut_[i] = true;
            any_ = true;
        }
        n.lastNoInterestMs = nowMs;
    }

    // While a queue is left out, a poll lasts at most the pause; whether it
    // cut timeout short.
    bool Cap(int& timeout) const
    {
        if (any_ && (timeout < 0 || timeout > kPauseMs))
        {
            timeout = static_cast<int>(kPauseMs);
            return true;
        }
        return false;
    }

    // The pause is over: every queue is waited on again.
    void End()
    {
        memset(leftOut_, 0, sizeof leftOut_);
        any_ = false;
    }

private:
    bool leftOut_[MAXIMUM_WAIT_OBJECTS] = {};
    bool any_ = false;
};

// Standard output when it is a pipe, a FIFO or a socket, -1 otherwise
// (looked at once, at the first wait). A wait polls it too, with no events
// asked: the kernel says POLLERR for a pipe whose reader has gone, POLLHUP
// for a socket whose peer has.
std::atomic<int>& WatchedOutput()
{
    static std::atomic<int> fd{[] {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
            return -1;
        return STDOUT_FILENO;
    }()};
    return fd;
}

// The reader of standard output has gone: the process ends as its next
// notice would end it. That is SIGPIPE, unless the signal is ignored
// (blocked, or caught); then status 1, and the line that says why. A socket
// with an error of its own (a connection reset) gives that error instead,
// and no signal.
[[noreturn]] void EndForOutputGone()
{
    int err = 0;
    socklen_t errSize = sizeof err;
    if (getsockopt(STDOUT_FILENO, SOL_SOCKET, SO_ERROR, &err, &errSize) != 0 || err == 0)
    {
        err = EPIPE;
        raise(SIGPIPE);
    }
    NoteOutputFailure(err);
    ExitProcess(1);
}

// One call of WaitForMultipleObjects.
class Wait {
public:
    Wait(DWORD count, BOOL waitAll, DWORD timeoutMs)
        : count_(count), waitAll_(waitAll != FALSE), timeoutMs_(timeoutMs)
    {
    }

    // The notifications of the handles; false, with the last error set,
    // where the arguments are not a wait that can be done.
    bool CheckArguments(const HANDLE* handles);

    // Waits; the result of WaitForMultipleObjects.
    DWORD Run();

private:
    // Which handles are signalled, and the first of them (the lowest
    // position wins); true with the result when all are, for a wait for all.
    bool CollectSignalled(DWORD& result);
    // Which queues to look at and how long to wait: one look without
    // waiting at those below the first signalled handle and at those not
    // read for a while, or a wait on every queue not left out, up to the
    // time limit. True with the result where the wait is over.
    bool PlanLook(bool polled, DWORD& result);
    // The descriptors of the queues chosen; true with the result where
    // there are none to wait on.
    bool BuildPollSet(DWORD& result);
    // Ends the process where the poll found the reader of standard output
    // gone.
    void CheckOutput(int ready);
    // Drains the handles whose queues are ready, and notes the look at the
    // others.
    void DrainReady(int ready);

    const DWORD count_;
    const bool waitAll_;
    const DWORD timeoutMs_;
    std::shared_ptr<Notification> objects_[MAXIMUM_WAIT_OBJECTS];
    int64_t deadline_ = 0;
    // Whether the one look without waiting that a signalled handle allows
    // was made already.
    bool peeked_ = false;
    StormPause pause_;
    // This round's look: the first signalled handle, and whether this
    // round only looks, without waiting (a handle is signalled).
    DWORD firstSignalled_ = kNoneSignalled;
    int64_t lastLook_[MAXIMUM_WAIT_OBJECTS];
    bool selected_[MAXIMUM_WAIT_OBJECTS];
    bool peekRound_ = false;
    int timeout_ = -1;
    bool capped_ = false;
    // Each handle's queues; the kernel says which have something to read.
    // After them (not counted in nfds_), standard output where it is watched.
    struct pollfd fds_[Backend::kMostQueues * MAXIMUM_WAIT_OBJECTS + 1];
    DWORD owners_[Backend::kMostQueues * MAXIMUM_WAIT_OBJECTS];
    nfds_t nfds_ = 0;
    bool outputPolled_ = false;
};

bool Wait::CheckArguments(const HANDLE* handles)
{
    if (count_ == 0 || count_ > MAXIMUM_WAIT_OBJECTS || handles == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    for (DWORD i = 0; i < count_; ++i)
    {
        objects_[i] = Lookup(handles[i]);
        if (!objects_[i])
        {
            SetLastError(ERROR_INVALID_HANDLE);
            return false;
        }
        // Waiting for all of a list that names one object twice is refused.
        for (DWORD j = 0; waitAll_ && j < i; ++j)
        {
            if (objects_[j] == objects_[i])
            {
                SetLastError(ERROR_INVALID_PARAMETER);
                return false;
            }
        }
    }
    return true;
}

DWORD Wait::Run()
{
    deadline_ = timeoutMs_ == INFINITE ? 0 : NowMs() + timeoutMs_;
    for (bool polled = false;; polled = true)
    {
        DWORD result = WAIT_FAILED;
        if (CollectSignalled(result) || PlanLook(polled, result) || BuildPollSet(result))
            return result;
        const int ready = poll(fds_, nfds_ + (outputPolled_ ? 1 : 0), timeout_);
        if (ready < 0 && errno != EINTR)
        {
            SetLastError(Win32FromErrno(errno));
            return WAIT_FAILED;
        }
        CheckOutput(ready);
        if (ready <= 0 && capped_)
        {
            pause_.End();
            continue;
        }
        if (ready == 0 && timeout_ > 0)
            return WAIT_TIMEOUT;
        DrainReady(ready);
    }
}

bool Wait::CollectSignalled(DWORD& result)
{
    firstSignalled_ = kNoneSignalled;
    DWORD signalled = 0;
    for (DWORD i = 0; i < count_; ++i)
    {
        Notification& n = *objects_[i];
        std::lock_guard<std::mutex> guard(n.lock);
        lastLook_[i] = n.lastLookMs;
        if (n.signalled)
        {
            ++signalled;
            if (firstSignalled_ == kNoneSignalled)
                firstSignalled_ = i;
        }
    }
    if (waitAll_ && signalled == count_)
    {
        result = WAIT_OBJECT_0;
        return true;
    }
    return false;
}

bool Wait::PlanLook(bool polled, DWORD& result)
{
    const int64_t now = NowMs();
    timeout_ = -1;
    capped_ = false;
    peekRound_ = !waitAll_ && firstSignalled_ != kNoneSignalled;
    if (peekRound_)
    {
        // One look without waiting: the handles below the first
        // signalled one (the lowest position wins), and those after it
        // that no wait has read for a while.
        if (peeked_)
        {
            result = WAIT_OBJECT_0 + firstSignalled_;
            return true;
        }
        peeked_ = true;
        for (DWORD i = 0; i < count_; ++i)
            selected_[i] =
                i < firstSignalled_ || (i > firstSignalled_ && now - lastLook_[i] >= kReadAtLeastEveryMs);
        timeout_ = 0;
        return false;
    }
    for (DWORD i = 0; i < count_; ++i)
        selected_[i] = !pause_.IsLeftOut(i);
    if (timeoutMs_ != INFINITE)
    {
        const int64_t remaining = deadline_ - now;
        // Past the time limit, once the queues were looked at: even
        // a storm of changes of no interest does not hold the wait.
        if (remaining <= 0 && polled)
        {
            result = WAIT_TIMEOUT;
            return true;
        }
        timeout_ = remaining <= 0 ? 0 : remaining > INT_MAX ? INT_MAX : static_cast<int>(remaining);
    }
    capped_ = pause_.Cap(timeout_);
    return false;
}

bool Wait::BuildPollSet(DWORD& result)
{
    nfds_ = 0;
    for (DWORD i = 0; i < count_; ++i)
    {
        if (!selected_[i])
            continue;
        Notification& n = *objects_[i];
        std::lock_guard<std::mutex> guard(n.lock);
        if (!n.backend)
            continue;
        if (n.backend->queueSet)
        {
            owners_[nfds_] = i;
            fds_[nfds_++] = pollfd{n.backend->queueSet.get(), POLLIN, 0};
            continue;
        }
        for (const UniqueFd& queue : n.backend->queues)
        {
            if (queue)
            {
                owners_[nfds_] = i;
                fds_[nfds_++] = pollfd{queue.get(), POLLIN, 0};
            }
        }
    }
    if (nfds_ == 0)
    {
        if (peekRound_)
        {
            result = WAIT_OBJECT_0 + firstSignalled_;
            return true;
        }
        if (!pause_.Any())
        {
            // Every handle without a queue is signalled, so this is not
            // met; it must never become a wait without end.
            SetLastError(ERROR_INVALID_HANDLE);
            result = WAIT_FAILED;
            return true;
        }
    }
    const int outputFd = WatchedOutput().load(std::memory_order_relaxed);
    outputPolled_ = outputFd >= 0;
    if (outputPolled_)
        fds_[nfds_] = pollfd{outputFd, 0, 0};
    return false;
}

void Wait::CheckOutput(int ready)
{
    if (ready <= 0 || !outputPolled_ || fds_[nfds_].revents == 0)
        return;
    if (fds_[nfds_].revents & (POLLERR | POLLHUP))
        EndForOutputGone();
    // Not open (POLLNVAL): nothing to watch there.
    WatchedOutput().store(-1, std::memory_order_relaxed);
}

void Wait::DrainReady(int ready)
{
    const int64_t drained = NowMs();
    // A handle whose queues the kernel found empty has been looked at
    // just now as much as one that was read: no look without waiting
    // needs to ask again.
    bool isReady[MAXIMUM_WAIT_OBJECTS] = {};
    for (nfds_t k = 0; ready > 0 && k < nfds_; ++k)
        isReady[owners_[k]] = isReady[owners_[k]] || fds_[k].revents != 0;
    for (nfds_t k = 0; ready >= 0 && k < nfds_; ++k)
    {
        // Each handle once: its queues are next to each other.
        if (isReady[owners_[k]] || (k > 0 && owners_[k - 1] == owners_[k]))
            continue;
        Notification& n = *objects_[owners_[k]];
        std::lock_guard<std::mutex> guard(n.lock);
        n.lastLookMs = drained;
    }
    bool wasDrained[MAXIMUM_WAIT_OBJECTS] = {};
    for (nfds_t k = 0; ready > 0 && k < nfds_; ++k)
    {
        if (fds_[k].revents == 0 || wasDrained[owners_[k]])
            continue;  // nothing there, or that handle was just drained (all its queues)
        const DWORD i = owners_[k];
        wasDrained[i] = true;
        Notification& n = *objects_[i];
        std::lock_guard<std::mutex> guard(n.lock);
        const bool anyRead = Drain(n);
        n.lastLookMs = drained;
        if (n.signalled && !waitAll_ && !peekRound_)
            break;  // the rest can wait: this one is the answer, or one below it
        if (anyRead && !n.signalled && !peekRound_)
            pause_.NoteNothingOfInterest(i, n, drained);
    }
}

}  // namespace

}  // namespace compat

DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    compat::Wait wait(nCount, bWaitAll, dwMilliseconds);
    if (!wait.CheckArguments(lpHandles))
        return WAIT_FAILED;
    return wait.Run();
}
