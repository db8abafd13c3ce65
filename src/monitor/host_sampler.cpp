// The host sampler thread: about every 30 ms one host sample into the ring.
#include "monitor/monitor.h"
#include "zend/wall_time.h"
#include "monitor/procfs.h"

namespace callvane::monitor {

namespace {

// The pause between two cycles: three 10 ms sleeps, taken as one wait that a
// stop ends at once.
constexpr uint32_t kPauseMs = 30;
constexpr uint32_t kFirstPeriodMs = 2;

SystemStatSnapshot sample_from(const procfs::HostProbe& probe) noexcept {
    SystemStatSnapshot s;
    s.system_memory_mb = static_cast<uint32_t>((probe.total_memory() - probe.available_memory()) >> 20);
    s.process_memory_mb = static_cast<uint32_t>(probe.process_rss() >> 20);
    s.system_cpu = detail::percent_x100(probe.host_cpu_percent());
    s.process_cpu = detail::percent_x100(probe.process_cpu_percent());
    s.disk_read_bytes = probe.disk_read_delta();
    s.disk_written_bytes = probe.disk_write_delta();
    s.net_received_bytes = probe.net_rx_delta();
    s.net_transmitted_bytes = probe.net_tx_delta();
    return s;
}

}  // namespace

uint32_t detail::percent_x100(float percent) noexcept {
    float v = percent * 100.0f;
    if (!(v > 0.0f)) return 0;  // also NaN
    if (v >= 4294967296.0f) return 4294967295u;
    return static_cast<uint32_t>(v);
}

void detail::run_system_sampler(StopSignal& stop) noexcept {
    try {
        // A short-lived process may stop the pair before this thread first
        // runs (a new thread often waits for the CPU of the thread that made
        // it): then there is nothing to set up, and the stop's join is not
        // held up by it.
        if (stop.stopped()) return;
        wall_time::calibrate_tsc();
        procfs::HostProbe probe{procfs::Root()};
        if (stop.stopped()) return;
        probe.refresh();
        {
            // The first sample: memory figures only, time 0, not counted.
            SystemStatSnapshot first;
            first.system_memory_mb = static_cast<uint32_t>((probe.total_memory() - probe.available_memory()) >> 20);
            first.process_memory_mb = static_cast<uint32_t>(probe.process_rss() >> 20);
            store_sample(first, true);
        }
        // The precise clock reads the time-stamp counter once it has a first
        // period, which needs 1 ms of reference: the first pause is taken in
        // two parts so that short requests get it after a few ms, not 30.
        bool first_pause = true;
        while (!stop.stopped()) {
            try {
                probe.refresh();
                store_sample(sample_from(probe), false);
            } catch (...) {
                // a failed cycle stores nothing; keep sampling
            }
            if (first_pause) {
                first_pause = false;
                if (stop.wait_ms(kFirstPeriodMs)) return;
                wall_time::calibrate_tsc();
                if (stop.wait_ms(kPauseMs - kFirstPeriodMs)) return;
            } else if (stop.wait_ms(kPauseMs)) {
                return;
            }
            wall_time::calibrate_tsc();
        }
    } catch (...) {
    }
}

}  // namespace callvane::monitor
