/* floorwalk: the least a walk must do to give every directory of a tree an
 * inotify watch, the floor the bench holds dirwatch's setup against.
 * Prints one JSON object.
 *
 *   floorwalk ROOT [--threads 1,2,4,8] [--repeat 5] [--placed]
 *   floorwalk ROOT --serve [--threads N] [--placed]
 *
 * Each thread has an inotify instance and a working directory of its own
 * (unshare(CLONE_FS)). It takes an open directory from a shared stack,
 * makes it its working directory, lists it with getdents64 and adds a watch
 * on each subdirectory by its name; a subdirectory whose link count is 2 has
 * none of its own and is never opened, the others are opened and pushed.
 * No table, no paths kept, no progress. Each walk starts on fresh instances;
 * the clock stops when the last thread is done, before they are closed.
 * Runs of the thread counts alternate, so that a disturbance of the machine
 * spreads over all of them. The descriptor table is grown once, before any
 * thread, to hold what a walk keeps open: grown by doubling as a walk went,
 * each growth in a process of several threads waits for an RCU grace
 * period, and the first walk of the process would pay for them all.
 *
 * --placed: the same walk with each watch in the instance the directory's
 * inode number picks (the hash dirwatch places by), as a walk must place
 * them for a directory it meets again, by another thread, to find its one
 * watch: every thread then adds into every instance.
 *
 * --serve: the floor as a program, timed from outside as a watcher is: one
 * walk on the first thread count given, then the instances stay open and
 * each event's name is printed on a line of its own, flushed, until the
 * process is killed. Nothing is printed before the first event. */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

/* The mask dirwatch gives each directory of a tree. */
#define TREE_MASK                                                                                  \
    (IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_ONLYDIR |           \
     IN_MOVE_SELF | IN_ATTRIB)
#define LISTING_BYTES 32768
#define MOST_THREADS 64
#define MOST_RUNS 64

struct walk {
    pthread_mutex_t lock;
    pthread_cond_t more;
    int* stack;
    size_t count;
    size_t capacity;
    unsigned busy;
    unsigned waiting;
    int done;
    int failed;
};

struct worker {
    struct walk* walk;
    int inotify;
    const int* instances; /* --placed: every thread's, by thread */
    unsigned nInstances;
    size_t watches;
    int err;
    pthread_t thread;
};

static double now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

/* Pushes found[0..n) under the lock; 0, or -1 out of memory. */
static int push(struct walk* walk, const int* found, size_t n)
{
    if (walk->count + n > walk->capacity)
    {
        size_t capacity = walk->capacity * 2 + n + 64;
        int* grown = realloc(walk->stack, capacity * sizeof *grown);
        if (grown == NULL)
            return -1;
        walk->stack = grown;
        walk->capacity = capacity;
    }
    memcpy(walk->stack + walk->count, found, n * sizeof *found);
    walk->count += n;
    return 0;
}

/* The instance of a directory: its own thread's, or with --placed the one
 * its inode number picks. */
static int instance_of(const struct worker* self, unsigned long long ino)
{
    if (self->instances == NULL)
        return self->inotify;
    return self->instances[((ino * 0x9E3779B97F4A7C15ull) >> 32) % self->nInstances];
}

static void* work(void* arg)
{
    struct worker* self = arg;
    struct walk* walk = self->walk;
    char* listing = malloc(LISTING_BYTES);
    int* found = NULL;
    size_t foundCapacity = 0;
    if (listing == NULL || unshare(CLONE_FS) != 0)
    {
        pthread_mutex_lock(&walk->lock);
        walk->failed = 1;
        walk->done = 1;
        pthread_cond_broadcast(&walk->more);
        pthread_mutex_unlock(&walk->lock);
        free(listing);
        return NULL;
    }
    pthread_mutex_lock(&walk->lock);
    for (;;)
    {
        while (walk->count == 0 && !walk->done)
        {
            if (walk->busy == 0)
            {
                walk->done = 1;
                pthread_cond_broadcast(&walk->more);
                break;
            }
            ++walk->waiting;
            pthread_cond_wait(&walk->more, &walk->lock);
            --walk->waiting;
        }
        if (walk->done)
            break;
        const int fd = walk->stack[--walk->count];
        ++walk->busy;
        pthread_mutex_unlock(&walk->lock);

        size_t nFound = 0;
        if (fchdir(fd) == 0)
        {
            for (;;)
            {
                const long cb = syscall(SYS_getdents64, fd, listing, LISTING_BYTES);
                if (cb <= 0)
                    break;
                for (long pos = 0; pos < cb;)
                {
                    const struct dirent64* entry = (const struct dirent64*)(listing + pos);
                    pos += entry->d_reclen;
                    const char* name = entry->d_name;
                    if (entry->d_type != DT_DIR || (name[0] == '.' && (name[1] == '\0' ||
                                                                       (name[1] == '.' && name[2] == '\0'))))
                        continue;
                    if (inotify_add_watch(instance_of(self, entry->d_ino), name, TREE_MASK | IN_DONT_FOLLOW) < 0)
                    {
                        /* Out of watches (or worse): no floor to speak of. */
                        if (errno != ENOENT && errno != ENOTDIR && errno != EACCES)
                            self->err = errno;
                        continue;
                    }
                    ++self->watches;
                    struct statx stx;
                    if (statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC, STATX_NLINK, &stx) != 0 ||
                        stx.stx_nlink == 2)
                        continue;
                    const int child = openat(AT_FDCWD, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                    if (child < 0)
                        continue;
                    if (nFound == foundCapacity)
                    {
                        size_t capacity = foundCapacity * 2 + 64;
                        int* grown = realloc(found, capacity * sizeof *grown);
                        if (grown == NULL)
                        {
                            close(child);
                            continue;
                        }
                        found = grown;
                        foundCapacity = capacity;
                    }
                    found[nFound++] = child;
                }
            }
        }
        close(fd);

        pthread_mutex_lock(&walk->lock);
        if (nFound > 0 && push(walk, found, nFound) != 0)
            walk->failed = 1;
        --walk->busy;
        if (nFound > 0 && walk->waiting > 0)
            pthread_cond_broadcast(&walk->more);
    }
    pthread_mutex_unlock(&walk->lock);
    free(listing);
    free(found);
    return NULL;
}

/* One walk of root on `threads` threads; its time in ms, or -1. Its
 * instances are closed, unless kept is given: they are then left open in
 * kept[0..threads) after a walk that succeeded. */
static double walk_once(const char* root, unsigned threads, int placed, size_t* watches, int* kept)
{
    struct walk walk;
    struct worker workers[MOST_THREADS];
    int instances[MOST_THREADS];
    memset(&walk, 0, sizeof walk);
    pthread_mutex_init(&walk.lock, NULL);
    pthread_cond_init(&walk.more, NULL);
    for (unsigned t = 0; t < threads; ++t)
    {
        workers[t].walk = &walk;
        workers[t].watches = 0;
        workers[t].err = 0;
        workers[t].inotify = inotify_init1(IN_CLOEXEC);
        workers[t].instances = placed ? instances : NULL;
        workers[t].nInstances = threads;
        instances[t] = workers[t].inotify;
        if (workers[t].inotify < 0)
        {
            fprintf(stderr, "floorwalk: inotify_init1: %s\n", strerror(errno));
            for (unsigned k = 0; k < t; ++k)
                close(workers[k].inotify);
            return -1;
        }
    }
    const double start = now_ms();
    const int rootFd = open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    double ms = -1;
    if (rootFd >= 0 && inotify_add_watch(workers[0].inotify, root, TREE_MASK) >= 0 && push(&walk, &rootFd, 1) == 0)
    {
        unsigned started = 0;
        for (; started < threads; ++started)
            if (pthread_create(&workers[started].thread, NULL, work, &workers[started]) != 0)
                break;
        for (unsigned t = 0; t < started; ++t)
            pthread_join(workers[t].thread, NULL);
        const double end = now_ms();
        if (started > 0 && !walk.failed)
            ms = end - start;
        *watches = 1;
        for (unsigned t = 0; t < threads; ++t)
        {
            *watches += workers[t].watches;
            if (workers[t].err != 0)
            {
                fprintf(stderr, "floorwalk: inotify_add_watch: %s\n", strerror(workers[t].err));
                ms = -1;
            }
        }
    }
    else
    {
        fprintf(stderr, "floorwalk: %s: %s\n", root, strerror(errno));
        if (rootFd >= 0)
            close(rootFd);
    }
    for (unsigned t = 0; t < threads; ++t)
    {
        if (kept != NULL && ms >= 0)
            kept[t] = workers[t].inotify;
        else
            close(workers[t].inotify);
    }
    free(walk.stack);
    pthread_mutex_destroy(&walk.lock);
    pthread_cond_destroy(&walk.more);
    return ms;
}

/* The descriptor table, grown to hold 4,096 descriptors (or up to the
 * limit) while the process has one thread. */
static void grow_descriptor_table(void)
{
    struct rlimit limit;
    long height = 4096;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        (rlim_t)height >= limit.rlim_cur)
        height = (long)limit.rlim_cur - 1;
    const int fd = height > 0 ? fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, (int)height) : -1;
    if (fd >= 0)
        close(fd);
}

static int compare(const void* a, const void* b)
{
    const double x = *(const double*)a, y = *(const double*)b;
    return x < y ? -1 : x > y;
}

static int parse_list(const char* text, unsigned* out, unsigned* n)
{
    *n = 0;
    for (const char* p = text; *p;)
    {
        char* end = NULL;
        const unsigned long value = strtoul(p, &end, 10);
        if (end == p || value == 0 || value > MOST_THREADS || *n == MOST_RUNS)
            return -1;
        out[(*n)++] = (unsigned)value;
        p = end;
        if (*p == ',')
            ++p;
        else if (*p != '\0')
            return -1;
    }
    return *n > 0 ? 0 : -1;
}

static int usage(void)
{
    fprintf(stderr, "usage: floorwalk ROOT [--threads 1,2,4,8] [--repeat N] [--placed]\n"
                    "       floorwalk ROOT --serve [--threads N] [--placed]\n");
    return 2;
}

/* After one walk: each event's name on a line, flushed, until killed. */
static int serve(const char* root, unsigned threads, int placed)
{
    int fds[MOST_THREADS];
    size_t watches = 0;
    if (walk_once(root, threads, placed, &watches, fds) < 0)
        return 1;
    struct pollfd waits[MOST_THREADS];
    for (unsigned t = 0; t < threads; ++t)
    {
        waits[t].fd = fds[t];
        waits[t].events = POLLIN;
    }
    char events[LISTING_BYTES] __attribute__((aligned(__alignof__(struct inotify_event))));
    for (;;)
    {
        if (poll(waits, threads, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            fprintf(stderr, "floorwalk: poll: %s\n", strerror(errno));
            return 1;
        }
        for (unsigned t = 0; t < threads; ++t)
        {
            if (!(waits[t].revents & POLLIN))
                continue;
            const ssize_t cb = read(fds[t], events, sizeof events);
            if (cb <= 0)
                continue;
            for (ssize_t pos = 0; pos < cb;)
            {
                const struct inotify_event* event = (const struct inotify_event*)(events + pos);
                pos += (ssize_t)(sizeof *event + event->len);
                if (event->len > 0)
                    printf("%s\n", event->name);
                else if (event->mask & IN_Q_OVERFLOW)
                    printf("OVERFLOW\n");
            }
            fflush(stdout);
        }
    }
}

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const char* root = argv[1];
    unsigned counts[MOST_RUNS] = {1, 2, 4, 8};
    unsigned nCounts = 4;
    int repeat = 5;
    int placed = 0;
    int serving = 0;
    for (int i = 2; i < argc; ++i)
    {
        if (strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
        {
            if (parse_list(argv[++i], counts, &nCounts) != 0)
                return usage();
        }
        else if (strcmp(argv[i], "--repeat") == 0 && i + 1 < argc)
        {
            repeat = atoi(argv[++i]);
            if (repeat < 1 || repeat > 1000)
                return usage();
        }
        else if (strcmp(argv[i], "--placed") == 0)
        {
            placed = 1;
        }
        else if (strcmp(argv[i], "--serve") == 0)
        {
            serving = 1;
        }
        else
        {
            return usage();
        }
    }
    grow_descriptor_table();
    if (serving)
        return serve(root, counts[0], placed);
    double* ms = calloc((size_t)nCounts * (size_t)repeat, sizeof *ms);
    size_t watches[MOST_RUNS] = {0};
    if (ms == NULL)
        return 1;
    for (int r = 0; r < repeat; ++r)
    {
        for (unsigned c = 0; c < nCounts; ++c)
        {
            const double t = walk_once(root, counts[c], placed, &watches[c], NULL);
            if (t < 0)
                return 1;
            ms[c * (size_t)repeat + (size_t)r] = t;
        }
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    const int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    printf("{\"cpus\": %d, \"placed\": %s, \"walks\": [", cpus, placed ? "true" : "false");
    for (unsigned c = 0; c < nCounts; ++c)
    {
        double* runs = ms + c * (size_t)repeat;
        qsort(runs, (size_t)repeat, sizeof *runs, compare);
        const double median = repeat % 2 ? runs[repeat / 2] : (runs[repeat / 2 - 1] + runs[repeat / 2]) / 2;
        printf("%s{\"threads\": %u, \"median_ms\": %.3f, \"runs_ms\": [", c ? ", " : "", counts[c], median);
        for (int r = 0; r < repeat; ++r)
            printf("%s%.3f", r ? ", " : "", runs[r]);
        printf("], \"watches\": %zu}", watches[c]);
    }
    printf("]}\n");
    free(ms);
    return 0;
}
