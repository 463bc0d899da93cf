// The identities of the tests, dropping to them, and the probe of uid 65534.
#include "support/identity.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testsupport {

const char* IdentityName(Identity identity)
{
    return identity == Identity::Privileged ? "Privileged" : "Unprivileged";
}

const std::vector<Identity>& AllIdentities()
{
    static const std::vector<Identity> identities = {Identity::Privileged, Identity::Unprivileged};
    return identities;
}

int DropTo(uid_t id)
{
    // The order matters: once the uid is no longer root's, the process loses the right to change
    // its groups and gid. Setting the real, effective and saved ids together leaves no saved id to
    // switch back to.
    if (setgroups(0, nullptr) != 0)
        return 1;
    if (setresgid(id, id, id) != 0)
        return 2;
    if (setresuid(id, id, id) != 0)
        return 3;
    return 0;
}

Nobody ProbeNobody(const std::string& binary)
{
    const pid_t pid = fork();
    if (pid < 0)
        return Nobody::CannotBecome;
    if (pid == 0)
    {
        if (DropTo(kNobody) != 0)
            _exit(2);
        // access judges by the real uid, which DropTo changed too. Exit codes carry the answer: 0
        // can run, 1 cannot reach, 2 no such identity.
        _exit(access(binary.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 2)
        return Nobody::CannotBecome;
    return WEXITSTATUS(status) == 0 ? Nobody::CanRun : Nobody::CannotReach;
}

}  // namespace testsupport
