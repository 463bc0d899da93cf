// A library to preload that makes each inotify_add_watch of the process
// take a while (DIRWATCH_SLOW_WATCH_US microseconds, 500 by default), one
// call at a time across its threads: a walk of a few thousand directories
// then lasts seconds on any machine, long enough for its progress line to
// show, be rewritten and be interrupted.
#include <dlfcn.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

std::mutex gOneAtATime;

useconds_t Delay()
{
    static const useconds_t delay = [] {
        const char* value = getenv("DIRWATCH_SLOW_WATCH_US");
        return static_cast<useconds_t>(value != nullptr ? atol(value) : 500);
    }();
    return delay;
}

}  // namespace

extern "C" int inotify_add_watch(int fd, const char* path, uint32_t mask)
{
    using Function = int (*)(int, const char*, uint32_t);
    static const Function real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "inotify_add_watch"));
    {
        std::lock_guard<std::mutex> guard(gOneAtATime);
        usleep(Delay());
    }
    return real(fd, path, mask);
}
