/* floorpoll: the least a poll must do to look at every directory of a tree
 * once, the floor the bench holds dirwatch's poll against (on a FUSE mount,
 * where the kernel's watches cannot see what changes beneath it).
 * Prints one JSON object.
 *
 *   floorpoll ROOT [--looks held,name,name-sync,walk] [--sweeps 5] [--rest MS]
 *
 * First, untimed, it walks the tree once and keeps each directory's parent
 * and name. Then, for each way of looking, in turn, as many sweeps as asked,
 * each a look at every directory's times (statx of its type, mtime and
 * ctime), back to back, in the walk's order:
 *
 *   held       statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC) on an
 *              O_PATH descriptor of each directory, held open from the start:
 *              one request to the filesystem whatever its caches hold;
 *   name       statx(parent, name) from the parent's O_PATH descriptor (held
 *              open), the caches left to the kernel: one request where they
 *              have expired, none where they still hold the directory;
 *   name-sync  the same with AT_STATX_FORCE_SYNC;
 *   walk       statx(parent, name) as a sweep that holds nothing between
 *              sweeps must: depth first, each directory with subdirectories
 *              opened (O_PATH) while the sweep is below it, then closed.
 *
 * Before each sweep it rests --rest ms (default 1500, longer than FUSE's
 * default caches of 1 s), so that a look by name meets the caches as a poll
 * whose rounds are that far apart does. Each sweep gives its processor time
 * (CLOCK_THREAD_CPUTIME_ID, the clock dirwatch's poll paces itself by), its
 * time on the clock, and its waits in the kernel (voluntary context
 * switches: a look that asked a FUSE daemon waited for its answer), all
 * divided by nothing: the bench does the dividing. "held" needs a
 * descriptor per directory, "name" one per directory with subdirectories:
 * each raises its own limit where it may, and is left out ("held": null)
 * where it cannot have them. "walk" needs one a level. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#define LISTING_BYTES 32768
#define MOST_SWEEPS 64
#define TIMES (STATX_TYPE | STATX_MTIME | STATX_CTIME)

struct dir {
    unsigned parent; /* its index; the root's is its own (0) */
    unsigned hasChildren;
    char* name;
    int fd; /* O_PATH, or -1 */
};

static struct dir* dirs;
static size_t nDirs;
static size_t capacity;

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static double cpu_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static long waits(void)
{
    struct rusage usage;
    return getrusage(RUSAGE_THREAD, &usage) == 0 ? usage.ru_nvcsw : 0;
}

static int add(unsigned parent, const char* name)
{
    if (nDirs == capacity)
    {
        capacity = capacity * 2 + 1024;
        struct dir* grown = realloc(dirs, capacity * sizeof *grown);
        if (grown == NULL)
            return -1;
        dirs = grown;
    }
    dirs[nDirs].parent = parent;
    dirs[nDirs].hasChildren = 0;
    dirs[nDirs].name = strdup(name);
    dirs[nDirs].fd = -1;
    if (dirs[nDirs].name == NULL)
        return -1;
    ++nDirs;
    return 0;
}

/* The walk, depth first as dirwatch's poll goes: each directory's
 * subdirectories follow it. Untimed. */
static int walk(int fd, unsigned self, char* listing)
{
    for (;;)
    {
        const long cb = syscall(SYS_getdents64, fd, listing, LISTING_BYTES);
        if (cb < 0)
            return -1;
        if (cb == 0)
            return 0;
        for (long pos = 0; pos < cb;)
        {
            const struct dirent64* entry = (const struct dirent64*)(listing + pos);
            pos += entry->d_reclen;
            const char* name = entry->d_name;
            if (entry->d_type != DT_DIR || (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))))
                continue;
            const int child = openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (child < 0)
                continue;
            dirs[self].hasChildren = 1;
            if (add(self, name) != 0)
                return -1;
            /* The listing buffer is the caller's: each level lists into its own. */
            char* inner = malloc(LISTING_BYTES);
            const int rc = inner == NULL ? -1 : walk(child, (unsigned)(nDirs - 1), inner);
            free(inner);
            close(child);
            if (rc != 0)
                return rc;
        }
    }
}

/* Opens an O_PATH descriptor of each directory where wanted (all, or only
 * those with subdirectories); 0, or -1 where they cannot all be had. */
static int hold(const char* root, int all)
{
    for (size_t i = 0; i < nDirs; ++i)
    {
        if (dirs[i].fd >= 0 || (!all && !dirs[i].hasChildren && i != 0))
            continue;
        dirs[i].fd = i == 0 ? open(root, O_PATH | O_DIRECTORY | O_CLOEXEC)
                            : openat(dirs[dirs[i].parent].fd, dirs[i].name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dirs[i].fd < 0)
            return -1;
    }
    return 0;
}

static void release_leaves(void)
{
    for (size_t i = 1; i < nDirs; ++i)
        if (!dirs[i].hasChildren && dirs[i].fd >= 0)
        {
            close(dirs[i].fd);
            dirs[i].fd = -1;
        }
}

/* Room for a descriptor per directory, where this process may have it. */
static void raise_limit(size_t want)
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= want)
        return;
    struct rlimit wanted = {want, want > limit.rlim_max ? want : limit.rlim_max};
    if (setrlimit(RLIMIT_NOFILE, &wanted) != 0)
    {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

enum look { HELD, NAME, NAME_SYNC, WALK };

/* A sweep of the walk's way: the descriptors of the directories above the
 * one looked at, opened on the way down and closed on the way up. */
static size_t sweep_walk(int rootFd)
{
    size_t failed = 0;
    struct statx sx;
    /* Directory indexes and descriptors of the way down; the root at 0. */
    static unsigned* way;
    static int* fds;
    if (way == NULL)
    {
        way = malloc(nDirs * sizeof *way);
        fds = malloc(nDirs * sizeof *fds);
        if (way == NULL || fds == NULL)
            return nDirs;
    }
    size_t depth = 1;
    way[0] = 0;
    fds[0] = rootFd;
    failed += statx(rootFd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, TIMES, &sx) != 0;
    for (size_t i = 1; i < nDirs; ++i)
    {
        while (depth > 1 && way[depth - 1] != dirs[i].parent)
            close(fds[--depth]);
        if (way[depth - 1] != dirs[i].parent)
        {
            ++failed; /* its parent did not open */
            continue;
        }
        const int parentFd = fds[depth - 1];
        failed += statx(parentFd, dirs[i].name, AT_SYMLINK_NOFOLLOW, TIMES, &sx) != 0;
        if (!dirs[i].hasChildren)
            continue;
        const int fd = openat(parentFd, dirs[i].name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        way[depth] = (unsigned)i;
        fds[depth++] = fd;
    }
    while (depth > 1)
        close(fds[--depth]);
    return failed;
}

/* One sweep; the looks that failed. */
static size_t sweep(enum look look)
{
    size_t failed = 0;
    struct statx sx;
    for (size_t i = 0; i < nDirs; ++i)
    {
        int rc;
        if (look == HELD || i == 0)
            rc = statx(dirs[i].fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, TIMES, &sx);
        else
            rc = statx(dirs[dirs[i].parent].fd, dirs[i].name,
                       AT_SYMLINK_NOFOLLOW | (look == NAME_SYNC ? AT_STATX_FORCE_SYNC : 0), TIMES, &sx);
        failed += rc != 0;
    }
    return failed;
}

static void sleep_ms(double ms)
{
    struct timespec ts = {(time_t)(ms / 1e3), (long)((ms - (time_t)(ms / 1e3) * 1e3) * 1e6)};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR)
    {
    }
}

/* Whether name is one of the comma-separated list. */
static int wanted(const char* list, const char* name)
{
    const size_t n = strlen(name);
    for (const char* at = list; *at != '\0';)
    {
        const char* end = strchr(at, ',');
        const size_t len = end ? (size_t)(end - at) : strlen(at);
        if (len == n && strncmp(at, name, n) == 0)
            return 1;
        at += len + (end != NULL);
    }
    return 0;
}

static void print_list(const char* key, const double* values, int n, const char* after)
{
    printf("\"%s\": [", key);
    for (int i = 0; i < n; ++i)
        printf("%s%.4f", i ? ", " : "", values[i]);
    printf("]%s", after);
}

int main(int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf(stderr, "usage: floorpoll ROOT [--looks held,name,name-sync,walk] [--sweeps N] [--rest MS]\n");
        return 2;
    }
    const char* root = argv[1];
    const char* looks = "held,name,name-sync";
    int sweeps = 5;
    double rest = 1500;
    for (int i = 2; i + 1 < argc; i += 2)
    {
        if (strcmp(argv[i], "--looks") == 0)
            looks = argv[i + 1];
        else if (strcmp(argv[i], "--sweeps") == 0)
            sweeps = atoi(argv[i + 1]);
        else if (strcmp(argv[i], "--rest") == 0)
            rest = atof(argv[i + 1]);
        else
        {
            fprintf(stderr, "floorpoll: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (sweeps < 1 || sweeps > MOST_SWEEPS)
    {
        fprintf(stderr, "floorpoll: --sweeps takes 1 to %d\n", MOST_SWEEPS);
        return 2;
    }

    const double walk0 = now_ms();
    char* listing = malloc(LISTING_BYTES);
    const int rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing == NULL || rootFd < 0 || add(0, ".") != 0 || walk(rootFd, 0, listing) != 0)
    {
        fprintf(stderr, "floorpoll: the walk of %s failed: %s\n", root, strerror(errno));
        return 1;
    }
    close(rootFd);
    free(listing);
    const double walkMs = now_ms() - walk0;
    size_t parents = 0;
    for (size_t i = 0; i < nDirs; ++i)
        parents += dirs[i].hasChildren || i == 0;
    raise_limit(parents + 64);
    /* Without every parent held, only the walk's way can look. */
    const int parentsHeld = hold(root, 0) == 0;
    if (!parentsHeld)
        for (size_t i = 0; i < nDirs; ++i)
            if (dirs[i].fd >= 0)
            {
                close(dirs[i].fd);
                dirs[i].fd = -1;
            }
    const int walkRoot = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (walkRoot < 0)
    {
        fprintf(stderr, "floorpoll: %s did not open: %s\n", root, strerror(errno));
        return 1;
    }

    printf("{\"root\": \"%s\", \"directories\": %zu, \"walk_ms\": %.1f, \"rest_ms\": %.0f", root, nDirs, walkMs, rest);
    static const char* names[] = {"held", "name", "name-sync", "walk"};
    for (enum look look = HELD; look <= WALK; ++look)
    {
        if (!wanted(looks, names[look]))
            continue;
        printf(", \"%s\": ", names[look]);
        if (look != WALK && !parentsHeld)
        {
            printf("null");
            continue;
        }
        if (look == HELD)
        {
            raise_limit(nDirs + 64);
            if (hold(root, 1) != 0)
            {
                printf("null");
                release_leaves();
                continue;
            }
        }
        double cpu[MOST_SWEEPS], wall[MOST_SWEEPS], waited[MOST_SWEEPS];
        size_t failed = 0;
        for (int s = 0; s < sweeps; ++s)
        {
            sleep_ms(rest);
            const long w0 = waits();
            const double c0 = cpu_ms(), t0 = now_ms();
            failed += look == WALK ? sweep_walk(walkRoot) : sweep(look);
            cpu[s] = cpu_ms() - c0;
            wall[s] = now_ms() - t0;
            waited[s] = (double)(waits() - w0);
        }
        if (look == HELD)
            release_leaves();
        printf("{");
        print_list("cpu_ms", cpu, sweeps, ", ");
        print_list("wall_ms", wall, sweeps, ", ");
        print_list("waits", waited, sweeps, ", ");
        printf("\"failed\": %zu}", failed);
    }
    printf("}\n");
    return 0;
}
