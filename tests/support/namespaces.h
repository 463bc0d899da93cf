// Namespaces of a test's own: a user namespace, a private mount namespace
// (its mounts reach no other process), and tmpfs and bind mounts in it.
#ifndef DIRWATCH_TESTS_SUPPORT_NAMESPACES_H
#define DIRWATCH_TESTS_SUPPORT_NAMESPACES_H

#include <string>

namespace testsupport {

// Every function here gives "" when done, else the reason why not.

// Root of a user namespace of its own, mapped onto this process's own ids:
// the per-namespace limits (/proc/sys/user) are then its to set. Only while
// the process has one thread.
std::string EnterUserNamespace();

// A mount namespace of its own whose mounts reach no other process: as
// root directly; otherwise, or where root may not, as root of a user
// namespace of its own (then *viaUserNamespace is set).
std::string EnterPrivateMountNamespace(bool* viaUserNamespace = nullptr);

// The same for this very process, as root only (it stays who it is), done
// once, while the process has one thread; later calls give the first
// answer. A process that entered a private mount namespace already
// (EnterPrivateMountNamespace) has it at once.
std::string PrivateMountsForThisProcess();

// Mounts a fresh tmpfs on the directory path, for good: for a mount that
// the caller unmounts itself or that ends with its process. A mount for a
// scope is a ScopedMount.
std::string MountTmpfs(const std::string& path, const std::string& options = "mode=0755", unsigned long flags = 0);

// A mount on an existing directory for a scope (a test, a fixture, a case),
// in this process's private mounts (PrivateMountsForThisProcess), undone
// lazily at the end, so that a mount the scope unmounted itself or left
// busy does no harm. Every suite's scoped mounts are these.
class ScopedMount {
public:
    ScopedMount(const char* source, const std::string& path, const char* type, unsigned long flags,
                const char* data, const std::string& what);
    ScopedMount(const ScopedMount&) = delete;
    ScopedMount& operator=(const ScopedMount&) = delete;
    ~ScopedMount();
    // "" when mounted, else why not.
    const std::string& why() const { return why_; }

private:
    std::string path_;
    std::string why_;
};

// A tmpfs mounted on an existing directory, unmounted at the end.
class TmpfsMount : public ScopedMount {
public:
    explicit TmpfsMount(const std::string& path, const std::string& options = "mode=0755", unsigned long flags = 0);
};

// The directory from shown again at to, unmounted at the end.
class BindMount : public ScopedMount {
public:
    BindMount(const std::string& from, const std::string& to);
};

}  // namespace testsupport

#endif
