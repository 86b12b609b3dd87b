// A test-only protocol domain (family 99, "testloop") with a loop-back
// datagram protocol and a stream protocol whose connections complete
// through the socket layer's own state changes. Registered only by tests.
//
// Addresses: {16, 99, port (2 bytes, host order), zeros}.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

#include "lib/stack/socket/socket.h"

namespace socket_test {

using namespace Kstn::System::Net;

inline constexpr int TEST_FAMILY = 99;
inline constexpr int TEST_DGRAM_PROTOCOL = 17;
inline constexpr int TEST_STREAM_PROTOCOL = 6;

struct test_address {
    uint8_t length = 16;
    uint8_t family = TEST_FAMILY;
    uint16_t port = 0;
    uint8_t zero[12] = {};
};
static_assert(sizeof(test_address) == 16);

// Registers the domain once (after socket_layer_init).
void test_domain_init();

// Knobs.
struct test_protocol_knobs {
    // Stream connects stay "connecting" until test_stream_complete_pending.
    std::atomic<bool> defer_connect{false};
    // Called inside the datagram send request (outside protocol locks), so a
    // test can hold a sender there.
    std::function<void()> send_gate;
    std::atomic<uint32_t> stream_send_size{16384};
    std::atomic<uint32_t> stream_receive_size{16384};
};
test_protocol_knobs& knobs();

// Completes (or refuses with 61) every deferred connect.
void test_stream_complete_pending();
// Number of live protocol control blocks (0 when every socket detached).
int test_pcb_count();

}  // namespace socket_test
