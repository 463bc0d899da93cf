// The layer's one owning type for a descriptor (UniqueFd): move-only, it
// closes what it holds when it goes, so that no path out of a function,
// a failure's or an exception's, leaves one open.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_UNIQUE_FD_H
#define DIRWATCH_COMPAT_SYSTEM_UNIQUE_FD_H

#include <unistd.h>

#include <cerrno>

namespace compat {

// Owns one descriptor, or none (-1). A function that only uses a
// descriptor, and leaves it to its owner, takes it as a plain int (get()).
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up to the caller, who closes it; -1 is left.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes the descriptor held, if any, and holds fd instead. errno stays
    // as it was: a descriptor closed on the way out of a failure leaves the
    // failure's errno for the caller to read.
    void reset(int fd = -1) noexcept
    {
        const int old = fd_;
        fd_ = fd;
        if (old >= 0 && old != fd)
        {
            const int err = errno;
            close(old);
            errno = err;
        }
    }

private:
    int fd_ = -1;
};

}  // namespace compat

#endif
