// Shared set-up of the kernel tests: the kernel and the packet zones made
// once, the pool snapshot to compare against at the end of a case
// (pool_snapshot.h), and a watchdog that ends a hung run with a message
// instead of a silent time-out.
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
#include "tests/stack/kern/pool_snapshot.h"

namespace kern_test {

using namespace Kstn::System::Net;

inline void kernel_up() {
    kernel_init();
    mbuf_init();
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
