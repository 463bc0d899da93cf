// User and private mount namespaces, and the mounts the tests make in them.
#include "support/namespaces.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>

#include "support/files.h"

namespace testsupport {

namespace {

// Whether this process's mounts are its own already.
bool g_bPrivateMounts = false;

std::string UnshareMounts()
{
    return unshare(CLONE_NEWNS) == 0 ? "" : ErrnoText("unshare(CLONE_NEWNS)", errno);
}

std::string MakeMountsPrivate()
{
    // A new mount namespace starts with copies that may still be shared with the old one; without
    // this recursive change, mounts made here could show up there.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return ErrnoText("cannot make the mounts private", errno);
    return "";
}

}  // namespace

std::string EnterUserNamespace()
{
    // Read before unshare: inside the new namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0)
        return ErrnoText("no user namespace (unshare(CLONE_NEWUSER)", errno) + ")";
    // The kernel accepts gid_map from an unprivileged process only after setgroups is denied. Each
    // map covers one id: "0 1000 1" makes outer id 1000 root inside. The chain stops at the first
    // failure, so errno belongs to that write.
    if (!WriteFileText("/proc/self/setgroups", "deny") ||
        !WriteFileText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !WriteFileText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return ErrnoText("cannot map the user namespace", errno);
    return "";
}

std::string EnterPrivateMountNamespace(bool* viaUserNamespace)
{
    // An empty string means the direct way worked; otherwise it holds the reason, which later
    // joins the message and also tells that a user namespace was used.
    const std::string direct = geteuid() == 0 ? UnshareMounts() : "not root";
    if (!direct.empty())
    {
        std::string viaUser = EnterUserNamespace();
        if (viaUser.empty())
            viaUser = UnshareMounts();
        if (!viaUser.empty())
            return "no private mount namespace (" + direct + "; " + viaUser + ")";
    }
    if (viaUserNamespace != nullptr)
        *viaUserNamespace = !direct.empty();
    const std::string why = MakeMountsPrivate();
    // Lets PrivateMountsForThisProcess answer at once instead of unsharing again.
    g_bPrivateMounts = why.empty();
    return why;
}

std::string PrivateMountsForThisProcess()
{
    if (g_bPrivateMounts)
        return "";
    // The static's initializer runs once, so a failure is remembered too and is not tried again.
    static const std::string why = []() -> std::string {
        if (geteuid() != 0)
            return "mounting a filesystem needs root";
        const std::string unshared = UnshareMounts();
        return unshared.empty() ? MakeMountsPrivate() : "no mount namespace (" + unshared + ")";
    }();
    return why;
}

std::string MountTmpfs(const std::string& path, const std::string& options, unsigned long flags)
{
    if (mount("tmpfs", path.c_str(), "tmpfs", flags, options.c_str()) != 0)
        return ErrnoText("cannot mount a tmpfs on " + Escape(path), errno);
    return "";
}

ScopedMount::ScopedMount(const char* source, const std::string& path, const char* type, unsigned long flags,
                         const char* data, const std::string& what)
    : path_(path), why_(PrivateMountsForThisProcess())
{
    // why_ doubles as the state: it stays empty only if both the namespace and the mount
    // succeeded, and the destructor unmounts on that alone.
    if (why_.empty() && mount(source, path.c_str(), type, flags, data) != 0)
        why_ = ErrnoText("cannot mount " + what + " on " + Escape(path), errno);
}

ScopedMount::~ScopedMount()
{
    if (why_.empty())
        umount2(path_.c_str(), MNT_DETACH);
}

TmpfsMount::TmpfsMount(const std::string& path, const std::string& options, unsigned long flags)
    : ScopedMount("dirwatch-test", path, "tmpfs", flags, options.c_str(), "a tmpfs")
{
}

// A bind mount ignores the filesystem type and data, hence the two nulls.
BindMount::BindMount(const std::string& from, const std::string& to)
    : ScopedMount(from.c_str(), to, nullptr, MS_BIND, nullptr, "a bind of " + from)
{
}

}  // namespace testsupport
