// In-process stack for the IPv4 tests: started once per test program, a
// fake session client that records the frames the stack sends, and the
// buffer-baseline check every case ends with.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_switch.h"
#include "tests/stack/kern/pool_snapshot.h"

namespace ipv4test {

using namespace Kstn::System::Net;

class FakeClient : public tunnel_client_port {
public:
    explicit FakeClient(size_t frames) : storage_(frames) {
        for (auto& f : storage_) free_.push_back(f.data());
    }
    void* try_alloc_frame(uint8_t** payload) override {
        std::lock_guard<std::mutex> g(mutex_);
        if (free_.empty()) return nullptr;
        uint8_t* f = free_.back();
        free_.pop_back();
        *payload = f;
        return f;
    }
    void queue_frame(void* frame, int length) override {
        auto* f = static_cast<uint8_t*>(frame);
        std::lock_guard<std::mutex> g(mutex_);
        sent_.emplace_back(f, f + length);
        free_.push_back(f);
    }
    void release_frame(void* frame) override {
        std::lock_guard<std::mutex> g(mutex_);
        free_.push_back(static_cast<uint8_t*>(frame));
    }
    std::vector<std::vector<uint8_t>> take() {
        std::lock_guard<std::mutex> g(mutex_);
        return std::move(sent_);
    }
    // Waits (real time) until n frames have been sent.
    std::vector<std::vector<uint8_t>> wait(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (sent_.size() >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return take();
    }
    // Empties the pool (frames taken by someone else).
    void exhaust() {
        std::lock_guard<std::mutex> g(mutex_);
        held_.insert(held_.end(), free_.begin(), free_.end());
        free_.clear();
    }
    void refill() {
        std::lock_guard<std::mutex> g(mutex_);
        free_.insert(free_.end(), held_.begin(), held_.end());
        held_.clear();
    }

private:
    std::vector<std::array<uint8_t, 4096>> storage_;
    std::mutex mutex_;
    std::vector<uint8_t*> free_, held_;
    std::vector<std::vector<uint8_t>> sent_;
};

inline uint32_t addr(const char* dotted) {
    unsigned a, b, c, d;
    std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d);
    return host_to_be32((a << 24) | (b << 16) | (c << 8) | d);
}

inline int install(const char* dotted, int attach = 1) {
    socket_address_ipv4 a = make_socket_address_ipv4(addr(dotted));
    return stack_set_tunnel_address(&a, 16, attach);
}

// A 20-byte header plus payload, checksums filled, in wire order.
inline std::vector<uint8_t> ip_packet(uint32_t src, uint32_t dst, uint8_t proto, const std::vector<uint8_t>& payload,
                                      uint16_t id = 1, uint16_t fragment = 0) {
    std::vector<uint8_t> p(20 + payload.size());
    ipv4_header h{};
    h.set_version_length(20);
    h.total_length = host_to_be16(static_cast<uint16_t>(p.size()));
    h.id = host_to_be16(id);
    h.fragment = host_to_be16(fragment);
    h.ttl = 64;
    h.protocol = proto;
    h.source = src;
    h.destination = dst;
    std::memcpy(p.data(), &h, 20);
    std::memcpy(p.data() + 20, payload.data(), payload.size());
    uint16_t sum = ipv4_header_checksum(p.data());
    std::memcpy(p.data() + 10, &sum, 2);
    return p;
}

inline std::vector<uint8_t> echo_request(size_t data, uint16_t seq = 1) {
    std::vector<uint8_t> icmp(8 + data, 0x5a);
    icmp[0] = 8;
    icmp[1] = 0;
    icmp[2] = icmp[3] = 0;
    icmp[4] = 0x12;
    icmp[5] = 0x34;
    icmp[6] = static_cast<uint8_t>(seq >> 8);
    icmp[7] = static_cast<uint8_t>(seq);
    uint16_t sum = static_cast<uint16_t>(~checksum_fold16(internet_checksum_buffer(icmp.data(), static_cast<int>(icmp.size()))));
    std::memcpy(icmp.data() + 2, &sum, 2);
    return icmp;
}

// The stack, started once for the program, with the fake client.
inline std::shared_ptr<FakeClient>& fake_client() {
    static std::shared_ptr<FakeClient> client;
    return client;
}

inline void stack_up() {
    static std::once_flag once;
    std::call_once(once, [] {
        stack_init(0);
        fake_client() = std::make_shared<FakeClient>(64);
        tunnel_publish_client(fake_client());
        ASSERT_EQ(install("198.18.0.2"), 0);
    });
}

// Every case starts and ends with the same pools in use (after incomplete
// reassembly queues are drained).
class StackTest : public ::testing::Test {
protected:
    void SetUp() override {
        stack_up();
        kern_test::settle_pools(drain);
        baseline_ = kern_test::pool_snapshot::take();
        fake_client()->take();
    }
    void TearDown() override {
        kern_test::wait_for_pools(baseline_, drain);
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_) << "pools not back at their baseline";
    }
    static constexpr auto drain = [] { ipv4_drain(); };
    kern_test::pool_snapshot baseline_;
};

}  // namespace ipv4test
