// Provides the entry point: main turns the arguments into wide strings,
// losslessly, and calls the program's wmain on a stack of the size a
// Windows image gives its main thread, whatever stack limit the shell set.
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "compat/windows.h"
#include "compat/win32/text.h"
#include "compat/system/sys.h"

namespace {

// The stack reserve of a Windows image, which the program is written for:
// 1 MiB unless the linker was told otherwise. It keeps a path buffer of
// 32,768 wide characters there, 128 KiB where wchar_t is 4 bytes.
constexpr size_t kStackBytes = size_t{1} << 20;

struct WmainCall {
    int argc;
    WCHAR** argv;
    int status;
};
WmainCall gCall;
ucontext_t gCallerContext;
ucontext_t gProgramContext;

void* gFakeStack = nullptr;  // the sanitizer's, while the program runs
const void* gCallerBottom = nullptr;
size_t gCallerSize = 0;

// The sanitizers are told of each switch of stacks, so that they follow
// the program onto its stack and back (without them, nothing to tell).
#if defined(__SANITIZE_ADDRESS__)
void LeaveStack(void** save, const void* bottom, size_t size)
{
    __sanitizer_start_switch_fiber(save, bottom, size);
}
void EnterStack(void* saved, const void** oldBottom, size_t* oldSize)
{
    __sanitizer_finish_switch_fiber(saved, oldBottom, oldSize);
}
#else
void LeaveStack(void**, const void*, size_t) {}
void EnterStack(void*, const void**, size_t*) {}
#endif

void RunWmain()
{
    EnterStack(nullptr, &gCallerBottom, &gCallerSize);
    gCall.status = wmain(gCall.argc, gCall.argv);
    // Back to main by the context's link; this stack is done with.
    LeaveStack(nullptr, gCallerBottom, gCallerSize);
}

// Runs wmain on a stack of kStackBytes of its own, on this thread (a new
// thread might not be had under a limit of threads), above a page that
// stops an overflow with a fault instead of writing past it. False when
// that stack cannot be had (the address space is nearly used up).
bool RunOnOwnStack()
{
    const size_t pageBytes = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t mapBytes = kStackBytes + pageBytes;
    void* map = mmap(nullptr, mapBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (map == MAP_FAILED)
        return false;
    char* stack = static_cast<char*>(map) + pageBytes;
    if (mprotect(map, pageBytes, PROT_NONE) != 0 || getcontext(&gProgramContext) != 0)
    {
        const int err = errno;
        munmap(map, mapBytes);
        errno = err;
        return false;
    }
    gProgramContext.uc_stack.ss_sp = stack;
    gProgramContext.uc_stack.ss_size = kStackBytes;
    gProgramContext.uc_link = &gCallerContext;
    makecontext(&gProgramContext, RunWmain, 0);
    // getcontext returns a second time when wmain has returned.
    static volatile bool returned = false;
    if (getcontext(&gCallerContext) != 0)
        return false;
    if (!returned)
    {
        returned = true;
        LeaveStack(&gFakeStack, stack, kStackBytes);
        setcontext(&gProgramContext);
        return false;  // setcontext returns only when it failed
    }
    EnterStack(gFakeStack, nullptr, nullptr);
    return true;
}

}  // namespace

int main(int argc, char* argv[])
{
    setlocale(LC_CTYPE, "");
    // Held where every thread and a leak check find them, wherever the
    // program ends: wmain does not run on this stack.
    static std::vector<std::wstring> arguments;
    arguments.reserve(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        arguments.push_back(compat::DecodeBytes(argv[i], strlen(argv[i])));
    static std::vector<WCHAR*> wideArgv;
    for (std::wstring& argument : arguments)
        wideArgv.push_back(argument.data());
    wideArgv.push_back(nullptr);
    gCall = WmainCall{argc, wideArgv.data(), 0};
    if (!RunOnOwnStack())
    {
        // Too little address space left even for the stack: the program
        // cannot start.
        compat::WriteStderr(std::string(program_invocation_short_name) +
                            ": no memory for the program's stack of 1 MiB: " + strerror(errno) + "\n");
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    fflush(nullptr);
    return gCall.status;
}
