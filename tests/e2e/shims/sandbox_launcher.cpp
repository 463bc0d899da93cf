// A launcher that takes kernel features away before it runs a program, as a
// sandbox or an older kernel would: system calls refused with a chosen errno
// by a seccomp filter, and CAP_SYS_ADMIN dropped. With --probe it runs no
// program but tries each call the matrix of end-to-end tests takes away and
// prints how it fared, so that a test can see the filter bite.
//
//   dirwatch-sandbox [--deny RULE]... [--drop-cap sys_admin] -- PROGRAM [ARG]...
//   dirwatch-sandbox [--deny RULE]... [--drop-cap sys_admin] --probe DIRECTORY
//
// RULE is CALL=ERRNO (every call of CALL fails with ERRNO) or
// CALL&ARG:MASK=ERRNO (only calls whose argument ARG, counted from 0, has
// all the bits of MASK), e.g. statx=ENOSYS, fanotify_mark&1:0x400=EINVAL.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#ifndef FAN_MARK_IGNORE
#define FAN_MARK_IGNORE 0x00000400
#endif

namespace {

struct ErrnoName {
    const char* name;
    int value;
};

const ErrnoName kErrnos[] = {
    {"ENOSYS", ENOSYS}, {"EINVAL", EINVAL}, {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP},
    {"EACCES", EACCES}, {"EIO", EIO},       {"ENOENT", ENOENT},
};

[[noreturn]] void Usage(const char* why)
{
    fprintf(stderr,
            "dirwatch-sandbox: %s\n"
            "usage: dirwatch-sandbox [--deny CALL[&ARG:MASK]=ERRNO]... [--drop-cap sys_admin] "
            "(-- PROGRAM [ARG]... | --probe DIRECTORY)\n",
            why);
    exit(125);
}

[[noreturn]] void Die(const std::string& what, int err)
{
    fprintf(stderr, "dirwatch-sandbox: %s: %s\n", what.c_str(), strerror(err));
    exit(125);
}

std::string NameOfErrno(int err)
{
    for (const ErrnoName& known : kErrnos)
        if (known.value == err)
            return known.name;
    return "errno " + std::to_string(err);
}

struct Rule {
    int syscall;
    int err;
    int arg = -1;  // -1: every call
    unsigned long long mask = 0;
};

Rule ParseRule(const std::string& text)
{
    const size_t equals = text.rfind('=');
    if (equals == std::string::npos)
        Usage(("no =ERRNO in " + text).c_str());
    std::string call = text.substr(0, equals);
    const std::string errName = text.substr(equals + 1);
    Rule rule{};
    rule.err = -1;
    for (const ErrnoName& known : kErrnos)
        if (errName == known.name)
            rule.err = known.value;
    if (rule.err < 0)
        Usage(("unknown errno " + errName).c_str());
    const size_t amp = call.find('&');
    if (amp != std::string::npos)
    {
        const std::string condition = call.substr(amp + 1);
        call = call.substr(0, amp);
        const size_t colon = condition.find(':');
        if (colon == std::string::npos)
            Usage(("no ARG:MASK in " + text).c_str());
        rule.arg = atoi(condition.substr(0, colon).c_str());
        rule.mask = strtoull(condition.substr(colon + 1).c_str(), nullptr, 0);
        if (rule.arg < 0 || rule.arg > 5 || rule.mask == 0)
            Usage(("bad ARG:MASK in " + text).c_str());
    }
    rule.syscall = seccomp_syscall_resolve_name(call.c_str());
    if (rule.syscall == __NR_SCMP_ERROR)
        Usage(("unknown system call " + call).c_str());
    return rule;
}

void InstallFilter(const std::vector<Rule>& rules)
{
    if (rules.empty())
        return;
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == nullptr)
        Die("seccomp_init", ENOMEM);
    for (const Rule& rule : rules)
    {
        int rc;
        if (rule.arg < 0)
            rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(rule.err), rule.syscall, 0);
        else
            rc = seccomp_rule_add(filter, SCMP_ACT_ERRNO(rule.err), rule.syscall, 1,
                                  SCMP_CMP(static_cast<unsigned>(rule.arg), SCMP_CMP_MASKED_EQ, rule.mask, rule.mask));
        if (rc != 0)
            Die("seccomp_rule_add", -rc);
    }
    // libseccomp sets no_new_privs first, which lets a user without
    // CAP_SYS_ADMIN load a filter.
    const int rc = seccomp_load(filter);
    seccomp_release(filter);
    if (rc != 0)
        Die("seccomp_load", -rc);
}

bool HasEffective(int capability)
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        Die("capget", errno);
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

// Out of the bounding set (so that no exec gives it back) and out of the
// sets of this process.
void DropCapability(int capability)
{
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
    {
        // Without CAP_SETPCAP (an ordinary user) there is nothing to drop,
        // as long as it is not held; no exec may bring it.
        if (errno != EPERM || HasEffective(capability))
            Die("prctl(PR_CAPBSET_DROP)", errno);
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
            Die("prctl(PR_SET_NO_NEW_PRIVS)", errno);
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        Die("capget", errno);
    const unsigned bit = 1u << (capability % 32);
    data[capability / 32].effective &= ~bit;
    data[capability / 32].permitted &= ~bit;
    data[capability / 32].inheritable &= ~bit;
    if (syscall(SYS_capset, &header, data) != 0)
        Die("capset", errno);
    prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_LOWER, capability, 0, 0);
}

std::string Outcome(long rc)
{
    return rc >= 0 ? "ok" : NameOfErrno(errno);
}

// Each call the matrix takes away, tried the way the program makes it, on
// a directory of the filesystem under test.
void Probe(const char* directory)
{
    struct statx stx;
    memset(&stx, 0, sizeof stx);
    // The system call itself: the C library's wrapper may stand in for a
    // missing one.
    const long rc = syscall(SYS_statx, AT_FDCWD, directory, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &stx);
    printf("statx: %s\n", Outcome(rc).c_str());
    // Through the wrapper, as the program calls it (a preloaded library
    // stands in for it there).
    memset(&stx, 0, sizeof stx);
    if (statx(AT_FDCWD, directory, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MNT_ID, &stx) != 0)
        printf("statx mount id: %s\n", NameOfErrno(errno).c_str());
    else
        printf("statx mount id: %s\n", (stx.stx_mask & STATX_MNT_ID) ? "given" : "not given");

    const int group = fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_DFID_NAME | FAN_CLOEXEC | FAN_NONBLOCK,
                                    O_RDONLY | O_CLOEXEC);
    printf("fanotify_init: %s\n", Outcome(group).c_str());
    if (group >= 0)
    {
        const int mark = fanotify_mark(group, FAN_MARK_ADD, FAN_CREATE | FAN_ONDIR, AT_FDCWD, directory);
        printf("fanotify_mark: %s\n", Outcome(mark).c_str());
        const int ignore = fanotify_mark(group, FAN_MARK_ADD | FAN_MARK_IGNORE | FAN_MARK_IGNORED_SURV_MODIFY,
                                         FAN_CREATE, AT_FDCWD, directory);
        printf("fanotify_mark ignore: %s\n", Outcome(ignore).c_str());
        close(group);
    }
    else
    {
        printf("fanotify_mark: no group\nfanotify_mark ignore: no group\n");
    }

    const int inotify = inotify_init1(IN_CLOEXEC);
    printf("inotify_init1: %s\n", Outcome(inotify).c_str());
    if (inotify >= 0)
        close(inotify);

    const int dir = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        Die(std::string("open ") + directory, errno);
    char listing[4096];
    printf("getdents64: %s\n", Outcome(syscall(SYS_getdents64, dir, listing, sizeof listing)).c_str());
    close(dir);

    struct {
        file_handle header;
        unsigned char bytes[MAX_HANDLE_SZ];
    } handle;
    handle.header.handle_bytes = MAX_HANDLE_SZ;
    int mountId = 0;
    printf("name_to_handle_at: %s\n", Outcome(name_to_handle_at(AT_FDCWD, directory, &handle.header, &mountId, 0)).c_str());
    printf("cap_sys_admin: %s\n", HasEffective(CAP_SYS_ADMIN) ? "held" : "not held");
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<Rule> rules;
    bool bDropSysAdmin = false;
    const char* probe = nullptr;
    int i = 1;
    for (; i < argc; ++i)
    {
        const std::string arg = argv[i];
        if (arg == "--deny" && i + 1 < argc)
            rules.push_back(ParseRule(argv[++i]));
        else if (arg == "--drop-cap" && i + 1 < argc && std::string(argv[i + 1]) == "sys_admin")
        {
            bDropSysAdmin = true;
            ++i;
        }
        else if (arg == "--probe" && i + 1 < argc)
            probe = argv[++i];
        else if (arg == "--")
            break;
        else
            Usage(("unknown option " + arg).c_str());
    }
    if ((probe == nullptr) == (i + 1 >= argc))
        Usage("give either --probe DIRECTORY or -- PROGRAM");

    if (bDropSysAdmin)
        DropCapability(CAP_SYS_ADMIN);
    InstallFilter(rules);
    if (probe != nullptr)
    {
        Probe(probe);
        return 0;
    }
    execv(argv[i + 1], argv + i + 1);
    Die(std::string("execv ") + argv[i + 1], errno);
}
