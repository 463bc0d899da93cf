// A library to preload that makes statx answer as kernels 4.11 to 5.7 do:
// without a mount id (STATX_MNT_ID cleared from stx_mask). Each process it
// serves appends its name to the file named by DIRWATCH_SHIM_MARK, once, so
// that a test can tell that the program really called through it.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using StatxFunction = int (*)(int, const char*, int, unsigned int, struct statx*);

std::atomic<bool> gMarked{false};

void Mark()
{
    if (gMarked.exchange(true))
        return;
    const char* path = getenv("DIRWATCH_SHIM_MARK");
    if (path == nullptr)
        return;
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    char line[64];
    const size_t cb = strnlen(program_invocation_short_name, sizeof line - 2);
    memcpy(line, program_invocation_short_name, cb);
    line[cb] = '\n';
    ssize_t written = write(fd, line, cb + 1);
    (void)written;
    close(fd);
}

}  // namespace

extern "C" int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) noexcept
{
    static const auto real = reinterpret_cast<StatxFunction>(dlsym(RTLD_NEXT, "statx"));
    if (real == nullptr)
    {
        errno = ENOSYS;
        return -1;
    }
    const int saved = errno;
    Mark();
    errno = saved;
    const int rc = real(dirfd, path, flags, mask, buf);
    if (rc == 0)
    {
        buf->stx_mask &= ~static_cast<unsigned int>(STATX_MNT_ID);
        buf->stx_mnt_id = 0;
    }
    return rc;
}
