// The per-trace histogram of host samples and its retention worker.
//
// The worker's stop channel is a pthread mutex, a CLOCK_MONOTONIC condition
// variable and a flag. A worker inherited by a forked child is never touched
// in the child (no signal, no join, no destroy): its thread does not exist
// there and its locks may have been held at the fork, so the child leaks it.
#include "monitor/trace_histogram.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <new>

#include "monitor/monitor.h"

namespace callvane::profiler {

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

// ---- retention worker ------------------------------------------------------------

namespace {

struct StopChannel {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t cond;
    bool stopped = false;
    std::atomic<int> refs{2};  // the worker object and the thread
};

StopChannel* new_channel() noexcept {
    void* mem = mi_malloc(sizeof(StopChannel));
    if (!mem) return nullptr;
    auto* ch = new (mem) StopChannel();
    bool ok = false;
    pthread_condattr_t attr;
    if (pthread_condattr_init(&attr) == 0) {
        ok = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0 && pthread_cond_init(&ch->cond, &attr) == 0;
        pthread_condattr_destroy(&attr);
    }
    if (!ok) {
        mi_free(ch);
        return nullptr;
    }
    return ch;
}

void destroy_channel(StopChannel* ch) noexcept {
    pthread_cond_destroy(&ch->cond);
    pthread_mutex_destroy(&ch->mutex);
    mi_free(ch);
}

void release_channel(StopChannel* ch) noexcept {
    if (ch->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) destroy_channel(ch);
}

struct RunArgs {
    StopChannel* channel;
    TraceHistogram histogram;
    int32_t start;
};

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

// Waits up to `wait_ms` for the stop message; true when it came.
bool wait_for_stop(StopChannel* ch, uint32_t wait_ms) noexcept {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += wait_ms / 1000;
    deadline.tv_nsec += static_cast<long>(wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&ch->mutex);
    while (!ch->stopped) {
        if (pthread_cond_timedwait(&ch->cond, &ch->mutex, &deadline) == ETIMEDOUT) break;
    }
    bool stopped = ch->stopped;
    pthread_mutex_unlock(&ch->mutex);
    return stopped;
}

void* retention_main(void* arg) {
    auto* args = static_cast<RunArgs*>(arg);
    StopChannel* ch = args->channel;
    try {
        for (;;) {
            try {
                retain_newest(args->histogram, args->start);
            } catch (...) {
            }
            int32_t now = monitor::elapsed_trace_ms();
            uint32_t wait = retention_interval_ms(sat_sub(now, args->start));
            if (wait_for_stop(ch, wait)) break;
        }
    } catch (...) {
    }
    MiDelete<RunArgs>()(args);  // drops the histogram reference
    release_channel(ch);
    return nullptr;
}

}  // namespace

struct TraceHistogramRetentionWorker::Impl {
    StopChannel* channel = nullptr;
    pthread_t handle{};
    bool joinable = false;
    pid_t owner_pid = 0;
};

Box<TraceHistogramRetentionWorker> TraceHistogramRetentionWorker::start(const TraceHistogram& histogram,
                                                                        int32_t trace_start) {
    if (!histogram) return nullptr;
    Box<Impl> impl = make_box<Impl>();
    Box<TraceHistogramRetentionWorker> worker;
    StopChannel* ch = new_channel();
    if (!ch) return nullptr;
    Box<RunArgs> args;
    try {
        args = make_box<RunArgs>(RunArgs{ch, histogram, trace_start});
        worker = make_box<TraceHistogramRetentionWorker>(nullptr);
    } catch (...) {
        destroy_channel(ch);
        throw;
    }
    if (!monitor::detail::spawn_thread(&impl->handle, retention_main, args.get(), "callvane-trace-retention")) {
        args.reset();
        destroy_channel(ch);
        return nullptr;
    }
    args.release();  // owned by the thread now
    impl->channel = ch;
    impl->joinable = true;
    impl->owner_pid = getpid();
    worker->impl_ = impl.release();
    return worker;
}

void TraceHistogramRetentionWorker::stop() noexcept {
    Impl* impl = impl_;
    if (!impl) return;
    // Inherited through fork(): the thread is not ours and its channel may be
    // in any state; leave everything alone.
    if (getpid() != impl->owner_pid) return;
    if (!impl->channel) return;  // already stopped
    StopChannel* ch = impl->channel;
    pthread_mutex_lock(&ch->mutex);
    ch->stopped = true;
    pthread_cond_signal(&ch->cond);
    pthread_mutex_unlock(&ch->mutex);
    if (impl->joinable) {
        pthread_join(impl->handle, nullptr);
        impl->joinable = false;
    }
    impl->channel = nullptr;
    release_channel(ch);
}

TraceHistogramRetentionWorker::~TraceHistogramRetentionWorker() {
    stop();
    if (impl_ && getpid() == impl_->owner_pid) MiDelete<Impl>()(impl_);
    impl_ = nullptr;  // in a forked child the inherited state is leaked on purpose
}

}  // namespace callvane::profiler
