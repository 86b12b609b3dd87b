// libFuzzer target: arbitrary bytes as received IPv6 packets. An input is
// a flags byte, then packets, each a 16-bit big-endian length and that
// many bytes (a short tail is one last packet), so that the fragments of
// one datagram meet in one input. Flag bit 0 fills the version nibble and
// the payload length of every packet from its size; bit 1 also fills the
// upper-layer checksum of packets whose next header is ICMPv6 or TCP, so
// that the fuzzer gets past them into option, reassembly, ICMPv6 and TCP
// processing.
//
// Invariant: after each input (and a drain of incomplete reassembly
// queues) the mbuf and cluster use is back at its baseline. Protocol time
// runs on the virtual clock, a second per input, so that the error limit
// starts afresh each time.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/timer.h"
#include "stack/discard_client.h"
#include "stack/stack_fuzz_support.h"

namespace {

using namespace Kstn::System::Net;

stack_fuzz::buffer_baseline baseline;

void start() {
    stack_clock_use_virtual();
    stack_init(0);
    tunnel_publish_client(std::make_shared<stacktest::DiscardClient>());
    socket_address_ipv4 v4 = make_socket_address_ipv4(host_to_be32(0xc6120002u));  // 198.18.0.2
    socket_address_ipv6 v6 = make_socket_address_ipv6(ipv6_address{{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 0, 0, 0, 0, 0,
                                                                     0, 0, 0, 2}});  // 2001:db8:1::2
    if (stack_set_tunnel_address(&v4, 16, 1) != 0 || stack_set_tunnel_address(&v6, 28, 0) != 0) std::abort();
    baseline.take();
}

// RFC 1071 over the pseudo header and the upper layer after the fixed
// header, stored at the checksum's place.
void fill_checksum(std::vector<uint8_t>& p) {
    int next = p[6];
    size_t at = next == ipv6_nh::icmpv6 ? 42 : next == ipv6_nh::tcp ? 56 : 0;
    if (at == 0 || p.size() < at + 2) return;
    p[at] = p[at + 1] = 0;
    uint32_t sum = 0;
    for (size_t k = 8; k < 40; k += 2) sum += static_cast<uint32_t>(p[k] << 8 | p[k + 1]);
    uint32_t length = static_cast<uint32_t>(p.size() - 40);
    sum += (length >> 16) + (length & 0xffff) + static_cast<uint32_t>(next);
    for (size_t k = 40; k < p.size(); k += 2)
        sum += static_cast<uint32_t>(p[k] << 8 | (k + 1 < p.size() ? p[k + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    p[at] = static_cast<uint8_t>(~sum >> 8);
    p[at + 1] = static_cast<uint8_t>(~sum);
}

void feed(std::vector<uint8_t> p, int flags) {
    if (p.empty()) return;
    if ((flags & 1) && p.size() >= 40) {
        p[0] = static_cast<uint8_t>(0x60 | (p[0] & 0x0f));
        size_t payload = p.size() - 40;
        if (payload <= 0xffff) {
            p[4] = static_cast<uint8_t>(payload >> 8);
            p[5] = static_cast<uint8_t>(payload);
        }
        if (flags & 2) fill_checksum(p);
    }
    if (mbuf* m = mbuf_from_buffer(p.data(), static_cast<int>(p.size()), 0, tun0)) ipv6_input(m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = (start(), true);
    (void)started;
    if (size == 0 || size > 200000) return 0;
    int flags = data[0];
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    while (left > 0) {
        size_t n = left;
        if (left >= 2) {
            n = static_cast<size_t>(p[0] << 8 | p[1]);
            p += 2;
            left -= 2;
            if (n > left) n = left;
        }
        feed(std::vector<uint8_t>(p, p + n), flags);
        p += n;
        left -= n;
    }
    ipv6_drain();
    timer_service_advance(1000);
    baseline.check();
    return 0;
}
