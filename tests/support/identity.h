// Who a test's program or child runs as: root, or uid/gid 65534 with no
// supplementary groups; dropping to an ordinary user, and whether this
// machine lets uid 65534 be had and run a given binary.
#ifndef DIRWATCH_TESTS_SUPPORT_IDENTITY_H
#define DIRWATCH_TESTS_SUPPORT_IDENTITY_H

#include <sys/types.h>

#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

constexpr uid_t kNobody = 65534;

// The program picks its kernel interface by privilege (fanotify as root,
// inotify otherwise), and both must behave the same.
enum class Identity { Privileged, Unprivileged };
const char* IdentityName(Identity identity);
const std::vector<Identity>& AllIdentities();
inline void PrintTo(Identity identity, std::ostream* os)
{
    *os << IdentityName(identity);
}

// Makes this process uid and gid `id` with no supplementary groups. Only
// system calls, so that a child may call it between fork and exec. 0 when
// done, else the step that failed (errno says why): 1 setgroups,
// 2 setresgid, 3 setresuid.
int DropTo(uid_t id);

// What uid 65534 can do here: take that identity at all (root of a user
// namespace cannot, with only its own id mapped), and then run the binary
// where it lies (a checkout under a home directory of mode 0700 keeps it
// out).
enum class Nobody { CannotBecome, CannotReach, CanRun };
Nobody ProbeNobody(const std::string& binary);

}  // namespace testsupport

#endif
