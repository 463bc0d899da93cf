// Provides the small system helpers every room of the layer shares: the
// clock, a line on standard error, the /proc path of a descriptor, closing
// one, and the parent of a path.
// Layer-internal: nothing of it crosses into the program.
#ifndef DIRWATCH_COMPAT_SYSTEM_SYS_H
#define DIRWATCH_COMPAT_SYSTEM_SYS_H

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>

namespace compat {

// Nanoseconds and milliseconds of the monotonic clock.
inline int64_t NowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

inline int64_t NowMs()
{
    return NowNs() / 1000000;
}

// The system's clock (CLOCK_REALTIME), in ns: the clock of local files'
// times.
inline int64_t RealNowNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Writes the bytes to standard error past the stdio streams, so that the
// program's use of stderr stays its own; a failure ends the write quietly.
inline void WriteStderr(const char* text, size_t bytes)
{
    while (bytes > 0)
    {
        const ssize_t done = write(STDERR_FILENO, text, bytes);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        text += done;
        bytes -= static_cast<size_t>(done);
    }
}

inline void WriteStderr(const std::string& text)
{
    WriteStderr(text.data(), text.size());
}

// The path /proc/self/fd/N of descriptor fd: a call given it reaches what fd
// is open on, whatever the length of that one's own path.
class FdPath {
public:
    explicit FdPath(int fd) { snprintf(text_, sizeof text_, "/proc/self/fd/%d", fd); }
    const char* c_str() const { return text_; }

private:
    char text_[40];
};

inline void CloseFd(int fd)
{
    if (fd >= 0)
        close(fd);
}

inline std::string WithoutTrailingSlashes(const std::string& path)
{
    size_t end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    return path.substr(0, end);
}

// The directory that holds the last component of path.
inline std::string ParentOf(const std::string& path)
{
    const std::string trimmed = WithoutTrailingSlashes(path);
    const size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return trimmed.substr(0, slash);
}

}  // namespace compat

#endif
