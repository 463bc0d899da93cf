// A library to preload that makes one filesystem look like another type, as
// the layer asks for it: with DIRWATCH_SHIM_FSTYPE set (a type as the mount
// table names it: nfs4, fuse.sshfs, fuseblk...), statfs and fstatfs (and
// their 64 variants) of anything on the filesystem that holds
// DIRWATCH_SHIM_PATH give DIRWATCH_SHIM_MAGIC as f_type, and
// /proc/self/mountinfo, opened with open or openat, names that type for that
// filesystem's mounts (the lines of its device). Each process that gets a
// faked answer appends "statfs NAME" or "mountinfo NAME" to the file named
// by DIRWATCH_SHIM_MARK, once each, so that a test can tell that the program
// went through it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Fake {
    bool active = false;
    dev_t device = 0;
    unsigned long magic = 0;
    std::string type;
};

const Fake& TheFake()
{
    static const Fake fake = [] {
        Fake f;
        const char* type = getenv("DIRWATCH_SHIM_FSTYPE");
        const char* path = getenv("DIRWATCH_SHIM_PATH");
        const char* magic = getenv("DIRWATCH_SHIM_MAGIC");
        struct stat st;
        if (type == nullptr || path == nullptr || magic == nullptr || stat(path, &st) != 0)
            return f;
        f.active = true;
        f.device = st.st_dev;
        f.magic = strtoul(magic, nullptr, 0);
        f.type = type;
        return f;
    }();
    return fake;
}

std::atomic<bool> gMarkedStatfs{false};
std::atomic<bool> gMarkedMountinfo{false};

void Mark(std::atomic<bool>& marked, const char* what)
{
    if (marked.exchange(true))
        return;
    const char* path = getenv("DIRWATCH_SHIM_MARK");
    if (path == nullptr)
        return;
    const int saved = errno;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd >= 0)
    {
        const std::string line = std::string(what) + " " + program_invocation_short_name + "\n";
        ssize_t written = write(fd, line.data(), line.size());
        (void)written;
        close(fd);
    }
    errno = saved;
}

template <typename Buffer>
void FakeType(dev_t device, Buffer* buf)
{
    const Fake& fake = TheFake();
    if (!fake.active || device != fake.device)
        return;
    buf->f_type = static_cast<decltype(buf->f_type)>(fake.magic);
    Mark(gMarkedStatfs, "statfs");
}

template <typename Function>
Function Real(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

bool IsOwnMountinfo(const char* path)
{
    if (path == nullptr)
        return false;
    if (strcmp(path, "/proc/self/mountinfo") == 0 || strcmp(path, "/proc/thread-self/mountinfo") == 0)
        return true;
    const std::string own = "/proc/" + std::to_string(getpid()) + "/mountinfo";
    return own == path;
}

// The mount table with the type of the faked device's lines replaced, in a
// memory file opened for reading; -1 (errno set) when it cannot be made.
int RewrittenMountinfo(int flags)
{
    static const auto realOpen = Real<int (*)(const char*, int, ...)>("open");
    const int in = realOpen("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return -1;
    std::string text;
    char chunk[4096];
    ssize_t n;
    while ((n = read(in, chunk, sizeof chunk)) > 0)
        text.append(chunk, static_cast<size_t>(n));
    close(in);
    const Fake& fake = TheFake();
    const std::string device = std::to_string(major(fake.device)) + ":" + std::to_string(minor(fake.device));
    std::string out;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        start = end;
        // Field 3 is the device, the type follows the " - " separator.
        const size_t first = line.find(' ');
        const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
        const size_t third = second == std::string::npos ? second : line.find(' ', second + 1);
        const size_t dash = line.find(" - ");
        if (third != std::string::npos && dash != std::string::npos &&
            line.compare(second + 1, third - second - 1, device) == 0)
        {
            const size_t typeEnd = line.find(' ', dash + 3);
            if (typeEnd != std::string::npos)
                line.replace(dash + 3, typeEnd - dash - 3, fake.type);
        }
        out += line;
    }
    const int fd = memfd_create("mountinfo", (flags & O_CLOEXEC) != 0 ? MFD_CLOEXEC : 0);
    if (fd < 0)
        return -1;
    if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size()) || lseek(fd, 0, SEEK_SET) != 0)
    {
        close(fd);
        errno = EIO;
        return -1;
    }
    Mark(gMarkedMountinfo, "mountinfo");
    return fd;
}

bool Faking()
{
    const int saved = errno;
    const bool active = TheFake().active;
    errno = saved;
    return active;
}

int StatOf(const char* path, struct stat* st)
{
    return stat(path, st);
}

int StatOf(int fd, struct stat* st)
{
    return fstat(fd, st);
}

// The real call, then the faked type where `of` (a path or a descriptor)
// is on the faked filesystem.
template <typename Of, typename Buffer>
int Statfs(int (*real)(Of, Buffer*), Of of, Buffer* buf)
{
    const int rc = real(of, buf);
    struct stat st;
    if (rc == 0 && Faking() && StatOf(of, &st) == 0)
        FakeType(st.st_dev, buf);
    return rc;
}

mode_t ModeOf(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// The mode argument of a call of the open family, read in the variadic
// function itself.
#define SHIM_MODE(flags)                                    \
    ({                                                      \
        va_list args_;                                      \
        va_start(args_, flags);                             \
        const mode_t mode_ = ModeOf(flags, args_);          \
        va_end(args_);                                      \
        mode_;                                              \
    })

bool Rewritten(const char* path)
{
    return IsOwnMountinfo(path) && Faking();
}

using OpenFunction = int (*)(const char*, int, ...);
using OpenatFunction = int (*)(int, const char*, int, ...);

}  // namespace

extern "C" {

int statfs(const char* path, struct statfs* buf)
{
    static const auto real = Real<int (*)(const char*, struct statfs*)>("statfs");
    return Statfs(real, path, buf);
}

int fstatfs(int fd, struct statfs* buf)
{
    static const auto real = Real<int (*)(int, struct statfs*)>("fstatfs");
    return Statfs(real, fd, buf);
}

int statfs64(const char* path, struct statfs64* buf)
{
    static const auto real = Real<int (*)(const char*, struct statfs64*)>("statfs64");
    return Statfs(real, path, buf);
}

int fstatfs64(int fd, struct statfs64* buf)
{
    static const auto real = Real<int (*)(int, struct statfs64*)>("fstatfs64");
    return Statfs(real, fd, buf);
}

int open(const char* path, int flags, ...)
{
    static const auto real = Real<OpenFunction>("open");
    const mode_t mode = SHIM_MODE(flags);
    return Rewritten(path) ? RewrittenMountinfo(flags) : real(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static const auto real = Real<OpenFunction>("open64");
    const mode_t mode = SHIM_MODE(flags);
    return Rewritten(path) ? RewrittenMountinfo(flags) : real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    static const auto real = Real<OpenatFunction>("openat");
    const mode_t mode = SHIM_MODE(flags);
    return Rewritten(path) ? RewrittenMountinfo(flags) : real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    static const auto real = Real<OpenatFunction>("openat64");
    const mode_t mode = SHIM_MODE(flags);
    return Rewritten(path) ? RewrittenMountinfo(flags) : real(dirfd, path, flags, mode);
}

}  // extern "C"
