// The per-trace histogram of host samples and its retention worker thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "common/alloc.h"
#include "structs/system.h"

namespace callvane::profiler {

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

// The thread "callvane-trace-retention": copies the newest ring sample into the
// histogram at growing intervals until stopped.
class TraceHistogramRetentionWorker {
public:
    // Starts the thread; returns null when it cannot be started.
    static Box<TraceHistogramRetentionWorker> start(const TraceHistogram& histogram, int32_t trace_start);
    // Sends the stop message; joins only in the process that started the thread.
    void stop() noexcept;
    ~TraceHistogramRetentionWorker();

    struct Impl;
    explicit TraceHistogramRetentionWorker(Impl* impl) noexcept : impl_(impl) {}
    TraceHistogramRetentionWorker(const TraceHistogramRetentionWorker&) = delete;
    TraceHistogramRetentionWorker& operator=(const TraceHistogramRetentionWorker&) = delete;

private:
    Impl* impl_;
};

}  // namespace callvane::profiler
