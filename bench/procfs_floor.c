// The kernel's share of the monitor's idle cost: two bare threads that make
// the same reads at the same cadence as callvane's samplers and nothing else
// (no parsing, no ring, no locks), so that their CPU is what Linux spends
// generating the /proc texts plus what a timer wake-up costs.
//
//   host   every 30 ms: /proc/stat, /proc/meminfo, /proc/self/statm,
//          /proc/self/io, /proc/net/dev (descriptors kept open, one pread
//          each) and the process CPU clock
//   procs  every 500 ms: the numeric entries of /proc and one
//          open + pread + close of /proc/<pid>/stat per process
//
// Usage: procfs_floor SECONDS. Prints "host PCT WAKEUPS" and "procs PCT
// WAKEUPS N" (percent of a core from schedstat run time, wake-ups per second,
// processes read in the last cycle).
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int stop_flag;

struct result {
    double pct;
    double wakeups;
    int procs;
};

static void schedstat(long long* run, long long* slices) {
    char b[128] = {0};
    int fd = open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    ssize_t n = read(fd, b, sizeof b - 1);
    close(fd);
    if (n <= 0) return;
    *run = atoll(b);
    char* p = strchr(b, ' ');
    p = p ? strchr(p + 1, ' ') : NULL;
    *slices = p ? atoll(p + 1) : 0;
}

static double mono_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

static void finish(struct result* r, long long run0, long long sl0, double t0) {
    long long run = 0, sl = 0;
    schedstat(&run, &sl);
    double dt = mono_s() - t0;
    r->pct = (run - run0) / (dt * 1e9) * 100.0;
    r->wakeups = (sl - sl0) / dt;
}

static void* host(void* arg) {
    struct result* r = arg;
    static const char* files[] = {"/proc/stat", "/proc/meminfo", "/proc/self/statm", "/proc/self/io",
                                  "/proc/net/dev"};
    static char buf[1 << 16];
    int fds[5];
    for (int i = 0; i < 5; i++) fds[i] = open(files[i], O_RDONLY | O_CLOEXEC);
    long long run0 = 0, sl0 = 0;
    schedstat(&run0, &sl0);
    double t0 = mono_s();
    while (!atomic_load(&stop_flag)) {
        for (int i = 0; i < 5; i++)
            if (fds[i] >= 0) (void)!pread(fds[i], buf, sizeof buf, 0);
        struct timespec cpu;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu);
        struct timespec pause = {0, 30 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    finish(r, run0, sl0, t0);
    return NULL;
}

static void* procs(void* arg) {
    struct result* r = arg;
    static char buf[8192], dents[1 << 16];
    int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long long run0 = 0, sl0 = 0;
    schedstat(&run0, &sl0);
    double t0 = mono_s();
    while (!atomic_load(&stop_flag) && dir >= 0) {
        int count = 0;
        lseek(dir, 0, SEEK_SET);
        long n;
        while ((n = syscall(SYS_getdents64, dir, dents, sizeof dents)) > 0) {
            for (long off = 0; off < n;) {
                unsigned short reclen;
                memcpy(&reclen, dents + off + 16, sizeof reclen);
                const char* name = dents + off + 19;
                if (name[0] >= '1' && name[0] <= '9') {
                    char rel[64];
                    snprintf(rel, sizeof rel, "%s/stat", name);
                    int fd = openat(dir, rel, O_RDONLY | O_CLOEXEC);
                    if (fd >= 0) {
                        (void)!pread(fd, buf, sizeof buf, 0);
                        close(fd);
                        count++;
                    }
                }
                off += reclen;
            }
        }
        r->procs = count;
        struct timespec pause = {0, 500 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    finish(r, run0, sl0, t0);
    return NULL;
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 10.0;
    struct result h = {0}, p = {0};
    pthread_t th, tp;
    pthread_create(&th, NULL, host, &h);
    pthread_create(&tp, NULL, procs, &p);
    struct timespec d = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
    nanosleep(&d, NULL);
    atomic_store(&stop_flag, 1);
    pthread_join(th, NULL);
    pthread_join(tp, NULL);
    printf("host %.6f %.1f\nprocs %.6f %.1f %d\n", h.pct, h.wakeups, p.pct, p.wakeups, p.procs);
    return 0;
}
