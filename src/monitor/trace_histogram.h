// The per-trace histogram of host samples and its retention worker thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/alloc.h"
#include "structs/system.h"

namespace callvane::trace_histogram {

// Shared between a profiler and its retention worker; every access under `mutex`.
struct HistogramCell {
    std::mutex mutex;
    Vector<SystemStatSnapshot> samples;
};
using TraceHistogram = std::shared_ptr<HistogramCell>;

TraceHistogram new_trace_histogram();

// Wait in whole milliseconds (25 .. 300,000) for a trace age in milliseconds.
uint32_t retention_interval_ms(int32_t age_ms) noexcept;

// Appends a copy of the newest ring sample stamped with `time`, when the ring is
// not empty and the histogram is empty or its last time (signed) is below `time`.
void push_boundary_sample(const TraceHistogram& histogram, int32_t time) noexcept;

// Trace seeding: replaces the histogram's content with a copy of the sample ring
// (histogram lock taken before the ring lock).
void seed_from_ring(const TraceHistogram& histogram) noexcept;

// A copy of the samples in order (empty when the lock is unusable).
Vector<SystemStatSnapshot> copy_samples(const TraceHistogram& histogram);

// The id of the calling process, kept up to date across fork() without a
// system call per question.
pid_t process_id() noexcept;

// One trace's retention job, run by the calling thread's thread
// "callvane-trace-retention": it copies the newest ring sample into the
// histogram at once and then at growing intervals until stopped. The thread
// is started with the first job and parked between jobs; it ends when the
// calling thread exits.
class TraceHistogramRetentionWorker {
public:
    // Starts the job; returns null when the thread cannot be started.
    static Box<TraceHistogramRetentionWorker> start(const TraceHistogram& histogram, int32_t trace_start);
    // Takes the job back: when it returns, the thread no longer touches the
    // histogram and holds no reference to it. Only in the process that
    // started the job (in a forked child nothing is touched).
    void stop() noexcept;
    // True from start until stop.
    bool running() const noexcept;
    ~TraceHistogramRetentionWorker();

    struct Impl;
    explicit TraceHistogramRetentionWorker(Impl* impl) noexcept : impl_(impl) {}
    TraceHistogramRetentionWorker(const TraceHistogramRetentionWorker&) = delete;
    TraceHistogramRetentionWorker& operator=(const TraceHistogramRetentionWorker&) = delete;

private:
    Impl* impl_;
};

// Ends the calling thread's retention thread (woken and joined); the next
// job starts a new one. Also done when the calling thread exits.
void end_retention_thread() noexcept;

}  // namespace callvane::trace_histogram
