// Monitor supervisor: the sampler pair, the host-information thread, the
// monitor epoch, the counters, the sample ring, the process list, the host
// information cell and the fork child handler.
//
// Every item of process-wide state here is a plain value, an atomic or a
// pthread primitive with a constant initialiser (or a heap object that is never
// freed): nothing has a static destructor, so a background thread that is
// still running while the process exits never meets destroyed state, and the
// fork child handler can put everything back with plain stores.
#include "monitor/monitor.h"
#include "monitor/procfs.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace callvane::monitor {

std::atomic<uint64_t> STATS_ITERS{0};
std::atomic<uint64_t> PROCESS_ITERS{0};
std::atomic<uint64_t> WORKER_STARTS{0};
std::atomic<uint64_t> RECURSION_GUARD_FIRES{0};

namespace {

// The stop flag of one sampler pair, shared by the supervisor's record and the
// two threads; the last holder frees it.
// A sampler thread is claimed by whichever comes first: its own first step
// (running) or a stop (dismissed). A stop joins a running thread and detaches
// a thread that has not run yet, instead of waiting for the scheduler to give
// it a first turn only to see the stop; a dismissed thread returns at once
// when it runs (the shared object is never unmapped, see the glue).
enum : int { kNotStarted = 0, kRunning = 1, kDismissed = 2 };

struct PairShared {
    detail::StopSignal stop;
    std::atomic<bool> system_done{false};
    std::atomic<bool> process_done{false};
    std::atomic<int> system_state{kNotStarted};
    std::atomic<int> process_state{kNotStarted};
    std::atomic<int> refs{1};
};

PairShared* new_pair() noexcept {
    void* mem = mi_malloc(sizeof(PairShared));
    return mem ? new (mem) PairShared() : nullptr;
}

void release_pair(PairShared* p) noexcept {
    if (p && p->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        p->~PairShared();
        mi_free(p);
    }
}

void fresh_mutex(pthread_mutex_t* m) noexcept {
    static const pthread_mutex_t kUnlocked = PTHREAD_MUTEX_INITIALIZER;
    memcpy(static_cast<void*>(m), &kUnlocked, sizeof kUnlocked);
}

// Holds a pthread mutex for a scope; `ok` is false when it could not be taken.
class Guard {
public:
    explicit Guard(pthread_mutex_t* m) noexcept : m_(m), ok_(pthread_mutex_lock(m) == 0) {}
    ~Guard() {
        if (ok_) pthread_mutex_unlock(m_);
    }
    bool ok() const noexcept { return ok_; }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

private:
    pthread_mutex_t* m_;
    bool ok_;
};

int64_t mono_now_ns() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

// Supervisor.
pthread_mutex_t g_supervisor = PTHREAD_MUTEX_INITIALIZER;
bool g_has_pair = false;
pthread_t g_system_thread{};
pthread_t g_process_thread{};
PairShared* g_pair = nullptr;
uint32_t g_monitor_pid = 0;
std::atomic<bool> g_host_info_started{false};
pthread_once_t g_fork_once = PTHREAD_ONCE_INIT;

// Epoch.
pthread_mutex_t g_epoch_lock = PTHREAD_MUTEX_INITIALIZER;
bool g_epoch_set = false;
int64_t g_epoch_ns = 0;

// Sample ring.
pthread_mutex_t g_ring_lock = PTHREAD_MUTEX_INITIALIZER;
constinit detail::SampleRing g_ring{};

// Process list (allocated on first publication, never freed).
pthread_mutex_t g_process_lock = PTHREAD_MUTEX_INITIALIZER;
Vector<ProcessSnapshot>* g_processes = nullptr;

// Host information (set once, never freed).
std::atomic<SystemStats*> g_system_stats{nullptr};

// Milliseconds since the epoch at `now_ns`, setting the epoch when unset; 0
// when the epoch lock cannot be taken.
uint32_t elapsed_at(int64_t now_ns) noexcept {
    int64_t epoch;
    {
        Guard g(&g_epoch_lock);
        if (!g.ok()) return 0;
        if (!g_epoch_set) {
            g_epoch_ns = now_ns;
            g_epoch_set = true;
        }
        epoch = g_epoch_ns;
    }
    return detail::millis_between(epoch, now_ns);
}

bool claim_start(std::atomic<int>& state) noexcept {
    int expected = kNotStarted;
    return state.compare_exchange_strong(expected, kRunning, std::memory_order_acq_rel);
}

// Joins a claimed-running thread; detaches one that had not run yet.
void join_or_dismiss(pthread_t thread, std::atomic<int>& state) noexcept {
    int expected = kNotStarted;
    if (state.compare_exchange_strong(expected, kDismissed, std::memory_order_acq_rel)) {
        pthread_detach(thread);
    } else {
        pthread_join(thread, nullptr);
    }
}

void* system_sampler_main(void* arg) {
    auto* pair = static_cast<PairShared*>(arg);
    if (claim_start(pair->system_state)) detail::run_system_sampler(pair->stop);
    pair->system_done.store(true, std::memory_order_release);
    release_pair(pair);
    return nullptr;
}

void* process_sampler_main(void* arg) {
    auto* pair = static_cast<PairShared*>(arg);
    if (claim_start(pair->process_state)) detail::run_process_sampler(pair->stop);
    pair->process_done.store(true, std::memory_order_release);
    release_pair(pair);
    return nullptr;
}

void* host_info_main(void*) {
    detail::collect_host_info();
    return nullptr;
}

void register_fork_handler() {
    pthread_atfork(procfs::fork_prepare, procfs::fork_parent, detail::reset_after_fork);
}

// Stops and joins the recorded pair (supervisor lock held).
void stop_recorded_pair() noexcept {
    if (!g_has_pair) return;
    g_pair->stop.stop();
    join_or_dismiss(g_system_thread, g_pair->system_state);
    join_or_dismiss(g_process_thread, g_pair->process_state);
    release_pair(g_pair);
    g_pair = nullptr;
    g_has_pair = false;
}

}  // namespace

// ---- supervisor ----------------------------------------------------------------

void start_workers() noexcept {
    pthread_once(&g_fork_once, register_fork_handler);

    Guard g(&g_supervisor);
    if (!g.ok()) return;

    const uint32_t pid = static_cast<uint32_t>(getpid());
    if (g_has_pair) {
        if (g_monitor_pid == pid) {
            bool sys_done = g_pair->system_done.load(std::memory_order_acquire);
            bool proc_done = g_pair->process_done.load(std::memory_order_acquire);
            if (!sys_done && !proc_done) return;  // the common path: the pair runs
            // One thread of the pair has ended: stop the other one as well, so
            // that a process never runs two host samplers side by side.
            stop_recorded_pair();
        } else {
            // Recorded by another process (we were forked without the child
            // handler running): its handles and flag are not ours to touch.
            g_pair = nullptr;
            g_has_pair = false;
        }
    }

    {
        int64_t now = mono_now_ns();
        Guard eg(&g_epoch_lock);
        if (eg.ok()) {
            g_epoch_ns = now;
            g_epoch_set = true;
        }
    }

    PairShared* pair = new_pair();
    if (!pair) return;

    pthread_t sys{}, proc{};
    pair->refs.fetch_add(1, std::memory_order_relaxed);
    if (!detail::spawn_thread(&sys, system_sampler_main, pair, "callvane-sample")) {
        pair->refs.fetch_sub(1, std::memory_order_relaxed);
        release_pair(pair);
        return;
    }
    pair->refs.fetch_add(1, std::memory_order_relaxed);
    if (!detail::spawn_thread(&proc, process_sampler_main, pair, "callvane-procs")) {
        pair->refs.fetch_sub(1, std::memory_order_relaxed);
        pair->stop.stop();
        join_or_dismiss(sys, pair->system_state);
        release_pair(pair);
        return;
    }

    if (!g_host_info_started.exchange(true)) {
        pthread_t info{};
        if (detail::spawn_thread(&info, host_info_main, nullptr, "callvane-hostinfo")) {
            pthread_detach(info);
        } else {
            g_host_info_started.store(false);  // try again at the next start
        }
    }

    g_monitor_pid = pid;
    g_system_thread = sys;
    g_process_thread = proc;
    g_pair = pair;
    g_has_pair = true;
    WORKER_STARTS.fetch_add(1, std::memory_order_relaxed);
}

void stop_workers() noexcept {
    Guard g(&g_supervisor);
    if (!g.ok()) return;
    if (g_has_pair && g_monitor_pid != static_cast<uint32_t>(getpid())) {
        g_pair = nullptr;  // another process's threads
        g_has_pair = false;
        return;
    }
    stop_recorded_pair();
}

// ---- stop signal -----------------------------------------------------------------

detail::StopSignal::StopSignal() noexcept {
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) == 0) {
        if (pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0) cond_ok_ = pthread_cond_init(&cond_, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
}

detail::StopSignal::~StopSignal() {
    if (cond_ok_) pthread_cond_destroy(&cond_);
}

void detail::StopSignal::stop() noexcept {
    if (!cond_ok_) {
        stop_.store(true, std::memory_order_relaxed);
        return;
    }
    pthread_mutex_lock(&mutex_);
    stop_.store(true, std::memory_order_relaxed);
    pthread_cond_broadcast(&cond_);
    pthread_mutex_unlock(&mutex_);
}

timespec detail::monotonic_deadline_after(uint32_t ms) noexcept {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += ms / 1000;
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    return deadline;
}

bool detail::StopSignal::wait_ms(uint32_t ms) noexcept {
    const timespec deadline = monotonic_deadline_after(ms);
    if (!cond_ok_) {
        // No condition variable: sleep in slices of at most 10 ms.
        for (;;) {
            if (stopped()) return true;
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            int64_t left = (deadline.tv_sec - now.tv_sec) * 1000000000LL + (deadline.tv_nsec - now.tv_nsec);
            if (left <= 0) return stopped();
            timespec slice{0, static_cast<long>(left < 10000000 ? left : 10000000)};
            nanosleep(&slice, nullptr);
        }
    }
    pthread_mutex_lock(&mutex_);
    while (!stopped()) {
        int rc = pthread_cond_timedwait(&cond_, &mutex_, &deadline);
        if (rc == ETIMEDOUT) break;
    }
    bool s = stopped();
    pthread_mutex_unlock(&mutex_);
    return s;
}

// ---- threads ---------------------------------------------------------------------

namespace {

// What a new thread needs to name itself before it runs its body: naming the
// calling thread is one prctl, where naming another thread writes a /proc file
// on the starting (request) thread.
struct ThreadStart {
    void* (*body)(void*);
    void* arg;
    char name[16];
};

void* thread_start_main(void* p) {
    ThreadStart start = *static_cast<ThreadStart*>(p);
    mi_free(p);
    pthread_setname_np(pthread_self(), start.name);
    return start.body(start.arg);
}

}  // namespace

bool detail::spawn_thread(pthread_t* out, void* (*body)(void*), void* arg, const char* name) noexcept {
    auto* start = static_cast<ThreadStart*>(mi_malloc(sizeof(ThreadStart)));
    if (start) {
        start->body = body;
        start->arg = arg;
        size_t n = strnlen(name, 15);
        memcpy(start->name, name, n);
        start->name[n] = '\0';
    }
    sigset_t all, old;
    sigfillset(&all);
    bool masked = pthread_sigmask(SIG_SETMASK, &all, &old) == 0;
    int rc = start ? pthread_create(out, nullptr, thread_start_main, start) : pthread_create(out, nullptr, body, arg);
    if (masked) pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (rc != 0) {
        mi_free(start);
        return false;
    }
    if (!start) {
        char short_name[16];
        size_t n = strnlen(name, 15);
        memcpy(short_name, name, n);
        short_name[n] = '\0';
        pthread_setname_np(*out, short_name);
    }
    return true;
}

// ---- epoch -------------------------------------------------------------------

uint32_t detail::millis_between(int64_t epoch_ns, int64_t now_ns) noexcept {
    if (now_ns <= epoch_ns) return 0;
    // Both are non-negative monotonic readings, so the difference cannot overflow.
    uint64_t ms = static_cast<uint64_t>(now_ns - epoch_ns) / 1000000u;
    return ms > 4294967295u ? 4294967295u : static_cast<uint32_t>(ms);
}

uint32_t elapsed_ms() noexcept {
    int64_t now = mono_now_ns();  // read before the lock
    return elapsed_at(now);
}

void detail::unset_epoch_for_testing() noexcept {
    Guard g(&g_epoch_lock);
    if (g.ok()) g_epoch_set = false;
}

// ---- sample ring ---------------------------------------------------------------

void detail::SampleRing::push_and_trim(const SystemStatSnapshot& s) noexcept {
    if (count == kCap) {  // cannot happen after a trim; keeps the buffer safe regardless
        head = (head + 1) % kCap;
        --count;
    }
    items[(head + count) % kCap] = s;
    ++count;
    int32_t t = static_cast<int32_t>(s.t_ms);
    int32_t cutoff = t < INT32_MIN + kMaxAgeMs ? INT32_MIN : t - kMaxAgeMs;
    while (count > 0 && static_cast<int32_t>(items[head].t_ms) < cutoff) {
        head = (head + 1) % kCap;
        --count;
    }
    while (count > kMax) {
        head = (head + 1) % kCap;
        --count;
    }
}

void detail::store_sample(SystemStatSnapshot sample, bool first) noexcept {
    Guard g(&g_ring_lock);
    if (!g.ok()) return;
    if (first) {
        sample.t_ms = 0;
    } else {
        sample.t_ms = elapsed_at(mono_now_ns());  // ring lock before epoch lock
    }
    g_ring.push_and_trim(sample);
    if (!first) STATS_ITERS.fetch_add(1, std::memory_order_relaxed);
}

void detail::replace_ring_for_testing(const Vector<SystemStatSnapshot>& samples) noexcept {
    Guard g(&g_ring_lock);
    if (!g.ok()) return;
    g_ring.clear();
    size_t skip = samples.size() > SampleRing::kMax ? samples.size() - SampleRing::kMax : 0;
    for (size_t i = skip; i < samples.size(); ++i) {
        g_ring.items[g_ring.count++] = samples[i];
    }
}

Vector<SystemStatSnapshot> copy_ring() {
    Vector<SystemStatSnapshot> out;
    out.reserve(detail::SampleRing::kCap);  // allocate before taking the lock
    Guard g(&g_ring_lock);
    if (!g.ok()) return out;
    for (uint32_t i = 0; i < g_ring.count; ++i) out.push_back(g_ring.at(i));
    return out;
}

std::optional<SystemStatSnapshot> newest_sample() noexcept {
    Guard g(&g_ring_lock);
    if (!g.ok() || g_ring.count == 0) return std::nullopt;
    return g_ring.back();
}

uint32_t ring_size() noexcept {
    Guard g(&g_ring_lock);
    return g.ok() ? g_ring.count : 0;
}

// ---- process list ----------------------------------------------------------------

void detail::publish_processes(Vector<ProcessSnapshot>& list) noexcept {
    Guard g(&g_process_lock);
    if (!g.ok()) return;
    if (!g_processes) {
        void* mem = mi_malloc(sizeof(Vector<ProcessSnapshot>));
        if (!mem) return;
        g_processes = new (mem) Vector<ProcessSnapshot>();
    }
    g_processes->swap(list);
}

Vector<ProcessSnapshot> copy_process_snapshots() {
    Guard g(&g_process_lock);
    if (!g.ok() || !g_processes) return {};
    return *g_processes;
}

// ---- host information ------------------------------------------------------------

void detail::set_system_stats(SystemStats* stats) noexcept {
    if (!stats) return;
    SystemStats* expected = nullptr;
    if (!g_system_stats.compare_exchange_strong(expected, stats, std::memory_order_acq_rel)) {
        MiDelete<SystemStats>()(stats);
    }
}

const SystemStats* system_stats() noexcept { return g_system_stats.load(std::memory_order_acquire); }

// ---- fork ------------------------------------------------------------------------

// Runs in the child right after fork(), single-threaded: only plain stores. The
// parent's threads do not exist here; their handles, flag, buffers and host
// information are abandoned, never destroyed.
void detail::reset_after_fork() noexcept {
    fresh_mutex(&g_supervisor);
    g_has_pair = false;
    g_pair = nullptr;

    fresh_mutex(&g_ring_lock);
    g_ring.clear();

    fresh_mutex(&g_process_lock);
    g_processes = nullptr;

    fresh_mutex(&g_epoch_lock);
    g_epoch_set = false;

    g_system_stats.store(nullptr, std::memory_order_relaxed);
    g_host_info_started.store(false, std::memory_order_relaxed);
    g_monitor_pid = 0;

    // The parent's samplers kept a few /proc files open; they are of no use here.
    procfs::close_kept_files_after_fork();
}

}  // namespace callvane::monitor
