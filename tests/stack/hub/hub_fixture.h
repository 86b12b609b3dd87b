// The stack in hub mode for the hub tests, in process: started once per
// test program (with or without the test-only hub hook) behind a fake
// session client that records the frames the stack sends; Ethernet and
// ARP frames built and read byte by byte; a wait for the protocol queues;
// and the baseline every case ends with (pools, routes, ARP entries).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/hub_test_hook.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/arp_wire.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/route/route.h"
#include "lib/stack/socket/socket_address.h"
#include "stack/ipv4/stack_fixture.h"

namespace hubtest {

using namespace Kstn::System::Net;
using bytes = std::vector<uint8_t>;
using ipv4test::addr;
using ipv4test::FakeClient;

inline const bytes our_mac{0x02, 0x51, 0x58, 0x00, 0x00, 0x02};
inline const bytes peer_mac{0x02, 0x51, 0x58, 0x00, 0x00, 0x07};
inline const bytes other_mac{0x02, 0x51, 0x58, 0x00, 0x00, 0x08};
inline const bytes broadcast_mac(6, 0xff);
inline const bytes zero_mac(6, 0);
inline constexpr const char* our_ip = "198.18.0.2";

inline bytes ethernet_frame(const bytes& destination, const bytes& source, uint16_t type, const bytes& payload) {
    bytes f(destination);
    f.insert(f.end(), source.begin(), source.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// An ARP packet field by field; the address fields are written with the
// lengths given (shorter hardware addresses are cut, longer ones padded).
struct arp_fields {
    uint16_t hardware_type = arp_hardware_ethernet;
    uint16_t protocol_type = arp_protocol_ipv4;
    uint8_t hardware_length = 6;
    uint8_t protocol_length = 4;
    uint16_t operation = arp_operation::request;
    bytes sender_hardware;
    uint32_t sender_protocol = 0;  // network order
    bytes target_hardware;
    uint32_t target_protocol = 0;  // network order
};

inline bytes arp_packet(const arp_fields& f) {
    bytes p(arp_fixed_length);
    store_be16(p.data(), f.hardware_type);
    store_be16(p.data() + 2, f.protocol_type);
    p[4] = f.hardware_length;
    p[5] = f.protocol_length;
    store_be16(p.data() + 6, f.operation);
    auto put = [&p](const bytes& value, size_t length) {
        for (size_t i = 0; i < length; ++i) p.push_back(i < value.size() ? value[i] : 0);
    };
    auto put_ip = [&p, &put, &f](uint32_t a) {
        uint8_t b[4];
        std::memcpy(b, &a, 4);
        put(bytes(b, b + 4), f.protocol_length);
    };
    put(f.sender_hardware, f.hardware_length);
    put_ip(f.sender_protocol);
    put(f.target_hardware, f.hardware_length);
    put_ip(f.target_protocol);
    return p;
}

inline arp_fields parse_arp(const bytes& p) {
    arp_fields f;
    if (p.size() < 28) return f;
    f.hardware_type = load_be16(p.data());
    f.protocol_type = load_be16(p.data() + 2);
    f.hardware_length = p[4];
    f.protocol_length = p[5];
    f.operation = load_be16(p.data() + 6);
    f.sender_hardware.assign(p.begin() + 8, p.begin() + 14);
    std::memcpy(&f.sender_protocol, p.data() + 14, 4);
    f.target_hardware.assign(p.begin() + 18, p.begin() + 24);
    std::memcpy(&f.target_protocol, p.data() + 24, 4);
    return f;
}

inline bool operator==(const arp_fields& a, const arp_fields& b) {
    return std::tie(a.hardware_type, a.protocol_type, a.hardware_length, a.protocol_length, a.operation,
                    a.sender_hardware, a.sender_protocol, a.target_hardware, a.target_protocol) ==
           std::tie(b.hardware_type, b.protocol_type, b.hardware_length, b.protocol_length, b.operation,
                    b.sender_hardware, b.sender_protocol, b.target_hardware, b.target_protocol);
}

inline void PrintTo(const arp_fields& f, std::ostream* os) {
    auto mac = [os](const bytes& m) {
        for (size_t i = 0; i < m.size(); ++i) *os << (i ? ":" : "") << std::hex << int(m[i]) << std::dec;
    };
    *os << "{op " << f.operation << " hw " << f.hardware_type << "/" << int(f.hardware_length) << " sha ";
    mac(f.sender_hardware);
    *os << " spa " << std::hex << be32_to_host(f.sender_protocol) << " tha ";
    mac(f.target_hardware);
    *os << " tpa " << std::hex << be32_to_host(f.target_protocol) << std::dec << "}";
}

// Parts of a sent frame.
inline bytes destination_of(const bytes& f) { return bytes(f.begin(), f.begin() + 6); }
inline bytes source_of(const bytes& f) { return bytes(f.begin() + 6, f.begin() + 12); }
inline uint16_t type_of(const bytes& f) { return load_be16(f.data() + 12); }
inline bytes payload_of(const bytes& f) { return bytes(f.begin() + 14, f.end()); }

// What the stack sends for an ARP request from us for target.
inline arp_fields our_request(uint32_t target, uint32_t sender = addr(our_ip)) {
    return {.operation = arp_operation::request,
            .sender_hardware = our_mac,
            .sender_protocol = sender,
            .target_hardware = zero_mac,
            .target_protocol = target};
}

inline std::shared_ptr<FakeClient>& client() {
    static std::shared_ptr<FakeClient> c;
    return c;
}

// Hub mode, the fake client, 198.18.0.2 on tun0, and with hook the
// interface completed (up, running, our_mac, the cloning route of
// 198.18.0.0/24). The clock is virtual from here on.
inline void start_hub(bool hook) {
    static std::once_flag once;
    std::call_once(once, [hook] {
        stack_init(1);
        stack_clock_use_virtual();
        client() = std::make_shared<FakeClient>(64);
        tunnel_publish_client(client());
        ASSERT_EQ(ipv4test::install(our_ip), 0);
        if (hook) {
            ASSERT_EQ(hub_enable_for_tests(our_mac.data()), 0);
        }
    });
}

// Feeds one frame as the session client would.
inline void feed(const bytes& frame) { tunnel_receive(frame.data(), static_cast<int>(frame.size())); }

// Waits (real time, generous bound) until the input queues have handled
// everything queued so far.
inline bool settle_queues() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (protocol_queue_idle(PROTOCOL_QUEUE_IPV4) && protocol_queue_idle(PROTOCOL_QUEUE_ARP) &&
            protocol_queue_idle(PROTOCOL_QUEUE_IPV6))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// Runs the virtual clock forward.
inline void advance_seconds(int seconds) { timer_service_advance(static_cast<uint64_t>(seconds) * 1000); }

// Moves the clock to just after a run of the ARP timer, so that a case
// has the next 300 s to itself.
inline void align_after_arp_timer() {
    uint32_t runs = arpstat.timer_runs.load();
    for (int i = 0; i < arp_limit::timer_period_seconds + 2 && arpstat.timer_runs.load() == runs; ++i)
        advance_seconds(1);
}

struct baseline {
    kern_test::pool_snapshot pools;
    int routes, entries;
    bool operator==(const baseline&) const = default;
};

inline void PrintTo(const baseline& b, std::ostream* os) {
    kern_test::PrintTo(b.pools, os);
    *os << " routes " << b.routes << ", ARP entries " << b.entries;
}

inline baseline current() { return {kern_test::pool_snapshot::take(), route_count(AF_INET_STACK), arp_entry_count()}; }

// Every case starts from, and ends at, the same pools, routes and ARP
// entries (after its neighbour entries are flushed).
class HubTest : public ::testing::Test {
protected:
    explicit HubTest(bool hook) : hook_(hook) {}
    void SetUp() override {
        start_hub(hook_);
        ASSERT_TRUE(settle_queues());
        arp_flush_for_tests();
        ipv4_drain();
        base_ = current();
        client()->take();
    }
    void TearDown() override {
        EXPECT_TRUE(settle_queues());
        arp_flush_for_tests();
        ipv4_drain();
        EXPECT_EQ(current(), base_) << "pools, routes or ARP entries not back at their baseline";
    }
    // The frames sent since the last call.
    std::vector<bytes> sent() {
        EXPECT_TRUE(settle_queues());
        return client()->take();
    }

    baseline base_{};

private:
    bool hook_;
};

}  // namespace hubtest
