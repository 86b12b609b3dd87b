// Shared set-up of the kernel tests: the kernel and the packet zones made
// once, a baseline of the zones to compare against at the end of a case, and
// a watchdog that ends a hung run with a message instead of a silent
// time-out.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"

namespace kern_test {

using namespace Kstn::System::Net;

inline void kernel_up() {
    kernel_init();
    mbuf_init();
}

struct zone_baseline {
    uint32_t mbufs = 0, clusters = 0, mbuf_used = 0, cluster_used = 0;
    static zone_baseline take() {
        return {mbstat.mbufs_in_use.load(), mbstat.clusters_in_use.load(), zone_used(&mbuf_zone),
                zone_used(&cluster_zone)};
    }
    bool operator==(const zone_baseline&) const = default;
};

inline void PrintTo(const zone_baseline& b, std::ostream* os) {
    *os << "{mbufs " << b.mbufs << ", clusters " << b.clusters << ", mbuf zone " << b.mbuf_used
        << ", cluster zone " << b.cluster_used << "}";
}

class watchdog {
public:
    watchdog(const char* what, std::chrono::seconds limit) : thread_([this, what, limit] {
        std::unique_lock<std::mutex> lk(m_);
        if (!cv_.wait_for(lk, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s did not finish within %lld s\n", what,
                         static_cast<long long>(limit.count()));
            std::abort();
        }
    }) {}
    ~watchdog() {
        {
            std::lock_guard<std::mutex> lk(m_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace kern_test
