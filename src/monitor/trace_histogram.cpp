// The per-trace histogram of host samples and its retention worker.
//
// Each profiling thread has one thread "callvane-trace-retention", started
// with its first trace and then kept: between traces it waits, parked, for
// the next one. A trace hands it a job (the histogram and the trace start)
// and takes it back at the trace's end, so a trace costs two short critical
// sections instead of a thread start and a join. The job and the stop
// channel are one pthread mutex with a CLOCK_MONOTONIC condition variable;
// the worker holds the mutex while it copies a sample, so once a stop has
// taken the job back the worker never touches that histogram again.
//
// A thread inherited by a forked child is never touched in the child (no
// signal, no join, no destroy): it does not exist there and its locks may
// have been held at the fork, so the child leaks it and starts its own.
#include "monitor/trace_histogram.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>

#include "monitor/monitor.h"

namespace callvane::trace_histogram {

TraceHistogram new_trace_histogram() { return make_shared_mi<HistogramCell>(); }

uint32_t retention_interval_ms(int32_t age_ms) noexcept {
    double v;
    if (age_ms <= 120000) {
        double x = age_ms > 0 ? static_cast<double>(age_ms) : 0.0;
        v = std::fma(std::expm1(x / 104081.51), 4602.076761, 25.0);
    } else {
        int64_t beyond = static_cast<int64_t>(age_ms) - 120000;  // exact before the conversion
        v = 10000.0 * std::exp2(static_cast<double>(beyond) / 600000.0);
    }
    v = std::min(v, 300000.0);
    v = std::max(v, 25.0);
    return static_cast<uint32_t>(std::round(v));  // halves away from zero
}

void push_boundary_sample(const TraceHistogram& histogram, int32_t time) noexcept {
    if (!histogram) return;
    std::optional<SystemStatSnapshot> newest = monitor::newest_sample();  // ring lock, released
    if (!newest) return;
    try {
        std::lock_guard<std::mutex> g(histogram->mutex);
        auto& samples = histogram->samples;
        if (samples.empty() || static_cast<int32_t>(samples.back().t_ms) < time) {
            newest->t_ms = static_cast<uint32_t>(time);
            samples.push_back(*newest);
        }
    } catch (...) {
    }
}

void seed_from_ring(const TraceHistogram& histogram) noexcept {
    if (!histogram) return;
    try {
        std::lock_guard<std::mutex> g(histogram->mutex);  // histogram lock before ring lock
        try {
            histogram->samples = monitor::copy_ring();
        } catch (...) {
            histogram->samples.clear();
        }
    } catch (...) {
    }
}

Vector<SystemStatSnapshot> copy_samples(const TraceHistogram& histogram) {
    if (!histogram) return {};
    try {
        std::lock_guard<std::mutex> g(histogram->mutex);
        return histogram->samples;
    } catch (...) {
        return {};
    }
}

// ---- process id ------------------------------------------------------------------

namespace {

std::atomic<pid_t> g_pid{0};
pthread_once_t g_pid_once = PTHREAD_ONCE_INIT;

void refresh_pid_after_fork() { g_pid.store(getpid(), std::memory_order_relaxed); }

void register_pid_cache() {
    g_pid.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, refresh_pid_after_fork);
}

}  // namespace

pid_t process_id() noexcept {
    pid_t pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    pthread_once(&g_pid_once, register_pid_cache);
    return g_pid.load(std::memory_order_relaxed);
}

// ---- retention worker ------------------------------------------------------------

namespace {

// Shared by the worker thread, the profiling thread that owns it and the job
// handles given out for its traces; destroyed by the last of them.
struct RetentionControl {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    // The job: set while a trace runs, null while the thread is parked.
    TraceHistogram histogram;
    int32_t start = 0;
    uint64_t job = 0;  // raised at every job start and stop
    bool quit = false;
    bool waiting = false;  // the worker waits on `cond`
    std::atomic<int> refs{1};
    pid_t owner_pid = 0;
    pthread_t handle{};
    bool running = false;  // a thread was started and not joined yet
};

RetentionControl* new_control() noexcept {
    void* mem = mi_malloc(sizeof(RetentionControl));
    if (!mem) return nullptr;
    auto* c = new (mem) RetentionControl();
    bool ok = false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) == 0) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&c->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        c->~RetentionControl();
        mi_free(c);
        return nullptr;
    }
    c->owner_pid = process_id();
    return c;
}

void retain_control(RetentionControl* c) noexcept { c->refs.fetch_add(1, std::memory_order_relaxed); }

void release_control(RetentionControl* c) noexcept {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    pthread_cond_destroy(&c->cond);
    pthread_mutex_destroy(&c->mutex);
    c->~RetentionControl();
    mi_free(c);
}

int32_t sat_sub(int32_t a, int32_t b) noexcept {
    int64_t d = static_cast<int64_t>(a) - b;
    if (d > INT32_MAX) return INT32_MAX;
    if (d < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(d);
}

// One cycle's copy: the newest ring sample, when it belongs to the trace and is
// newer than the histogram's last entry.
void retain_newest(const TraceHistogram& histogram, int32_t start) {
    std::optional<SystemStatSnapshot> newest = monitor::newest_sample();
    if (!newest || static_cast<int32_t>(newest->t_ms) < start) return;
    std::lock_guard<std::mutex> g(histogram->mutex);
    auto& samples = histogram->samples;
    if (samples.empty() || static_cast<int32_t>(samples.back().t_ms) < static_cast<int32_t>(newest->t_ms)) {
        samples.push_back(*newest);
    }
}

// The thread: parked while there is no job; with one, a cycle at once and
// then one after every wait, until the job is taken back or replaced.
void* retention_main(void* arg) {
    auto* c = static_cast<RetentionControl*>(arg);
    pthread_mutex_lock(&c->mutex);
    while (!c->quit) {
        if (!c->histogram) {
            c->waiting = true;
            pthread_cond_wait(&c->cond, &c->mutex);
            c->waiting = false;
            continue;
        }
        const uint64_t job = c->job;
        const int32_t start = c->start;
        try {
            retain_newest(c->histogram, start);
        } catch (...) {
        }
        // The epoch lock is taken with no other lock held.
        pthread_mutex_unlock(&c->mutex);
        const int32_t now = monitor::elapsed_trace_ms();
        const timespec deadline =
            monitor::detail::monotonic_deadline_after(retention_interval_ms(sat_sub(now, start)));
        pthread_mutex_lock(&c->mutex);
        c->waiting = true;
        while (!c->quit && c->job == job) {
            if (pthread_cond_timedwait(&c->cond, &c->mutex, &deadline) == ETIMEDOUT) break;
        }
        c->waiting = false;
    }
    pthread_mutex_unlock(&c->mutex);
    release_control(c);
    return nullptr;
}

// The calling thread's retention thread: made with its first trace, ended
// (woken and joined) when the calling thread exits.
struct RetentionHome {
    RetentionControl* control = nullptr;

    ~RetentionHome() { shut_down(); }

    void shut_down() noexcept {
        RetentionControl* c = control;
        control = nullptr;
        if (!c) return;
        if (c->owner_pid != process_id()) return;  // another process's thread: leaked
        pthread_mutex_lock(&c->mutex);
        c->quit = true;
        c->histogram.reset();
        ++c->job;
        pthread_cond_signal(&c->cond);
        const bool running = c->running;
        c->running = false;
        pthread_mutex_unlock(&c->mutex);
        if (running) pthread_join(c->handle, nullptr);
        release_control(c);
    }

    // The running thread of this process, started when there is none.
    RetentionControl* get() noexcept {
        if (control && control->owner_pid != process_id()) control = nullptr;  // forked: leave it
        if (control) return control;
        RetentionControl* c = new_control();
        if (!c) return nullptr;
        retain_control(c);  // the thread's reference
        if (!monitor::detail::spawn_thread(&c->handle, retention_main, c, "callvane-trace-retention")) {
            c->refs.store(1, std::memory_order_relaxed);
            release_control(c);
            return nullptr;  // no thread: try again at the next trace
        }
        c->running = true;
        control = c;
        return c;
    }
};

thread_local RetentionHome RETENTION_HOME;

}  // namespace

struct TraceHistogramRetentionWorker::Impl {
    RetentionControl* control = nullptr;
    uint64_t job = 0;
    bool active = false;
};

Box<TraceHistogramRetentionWorker> TraceHistogramRetentionWorker::start(const TraceHistogram& histogram,
                                                                        int32_t trace_start) {
    if (!histogram) return nullptr;
    Box<Impl> impl = make_box<Impl>();
    Box<TraceHistogramRetentionWorker> worker = make_box<TraceHistogramRetentionWorker>(nullptr);
    RetentionControl* c = RETENTION_HOME.get();
    if (!c) return nullptr;
    pthread_mutex_lock(&c->mutex);
    // One job at a time: a job still in place is replaced (its handle's stop
    // then changes nothing).
    c->histogram = histogram;
    c->start = trace_start;
    const uint64_t job = ++c->job;
    if (c->waiting) pthread_cond_signal(&c->cond);
    pthread_mutex_unlock(&c->mutex);
    retain_control(c);
    impl->control = c;
    impl->job = job;
    impl->active = true;
    worker->impl_ = impl.release();
    return worker;
}

void TraceHistogramRetentionWorker::stop() noexcept {
    Impl* impl = impl_;
    if (!impl || !impl->active) return;
    RetentionControl* c = impl->control;
    // Inherited through fork(): the thread is not ours and its lock may be
    // in any state; leave everything alone.
    if (c->owner_pid != process_id()) return;
    impl->active = false;
    pthread_mutex_lock(&c->mutex);
    if (c->job == impl->job) {
        // No wake-up: the worker finds the job gone at its next deadline and parks.
        c->histogram.reset();
        ++c->job;
    }
    pthread_mutex_unlock(&c->mutex);
}

bool TraceHistogramRetentionWorker::running() const noexcept { return impl_ && impl_->active; }

TraceHistogramRetentionWorker::~TraceHistogramRetentionWorker() {
    stop();
    Impl* impl = impl_;
    impl_ = nullptr;
    if (!impl) return;
    if (impl->control->owner_pid != process_id()) return;  // in a forked child: leaked on purpose
    release_control(impl->control);
    MiDelete<Impl>()(impl);
}

void end_retention_thread() noexcept { RETENTION_HOME.shut_down(); }

}  // namespace callvane::trace_histogram
