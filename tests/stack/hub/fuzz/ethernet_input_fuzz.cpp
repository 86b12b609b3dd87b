// libFuzzer target: arbitrary bytes as Ethernet frames received in hub
// mode, with the test-only hub hook on, so that ARP input (and IPv4 behind
// Ethernet, answers through ARP included) is reached. Invariant: once the
// input queues have handled an input and its neighbour entries are
// flushed, the mbuf and cluster use is back at its baseline and only the
// network's cloning route is left, so no drop path leaks.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/hub_test_hook.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"
#include "stack/discard_client.h"

namespace {

using namespace Kstn::System::Net;
using stacktest::DiscardClient;

const uint8_t our_mac[6] = {0x02, 0x51, 0x58, 0x00, 0x00, 0x02};
uint32_t baseline_mbufs, baseline_clusters;
int baseline_routes;

void start() {
    stack_init(1);
    tunnel_publish_client(std::make_shared<DiscardClient>());
    socket_address_ipv4 a = make_socket_address_ipv4(host_to_be32(0xc6120002u));  // 198.18.0.2
    if (stack_set_tunnel_address(&a, 16, 1) != 0 || hub_enable_for_tests(our_mac) != 0) std::abort();
    baseline_mbufs = mbstat.mbufs_in_use.load();
    baseline_clusters = mbstat.clusters_in_use.load();
    baseline_routes = route_count(AF_INET_STACK);
}

// Waits until the queues have handled what they took.
void settle() {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!protocol_queue_idle(PROTOCOL_QUEUE_IPV4) || !protocol_queue_idle(PROTOCOL_QUEUE_ARP) ||
           !protocol_queue_idle(PROTOCOL_QUEUE_IPV6)) {
        if (std::chrono::steady_clock::now() > end) {
            std::fprintf(stderr, "input queues did not settle\n");
            std::abort();
        }
        std::this_thread::yield();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = (start(), true);
    (void)started;
    if (size == 0 || size > 16384) return 0;
    // The first byte says how the rest is fed: cut into up to 4 frames;
    // bit 7 marks them as carrying an FCS; bits 5 and 6 put a ready header
    // (to us, from a neighbour) of type ARP or IPv4 in front, so that the
    // fuzzer spends its time on what follows the header.
    const int pieces = 1 + data[0] % 4;
    const bool fcs = (data[0] & 0x80) != 0;
    const int header = (data[0] >> 5) & 3;  // 0 none, 1 ARP, 2 IPv4, 3 ARP to broadcast
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    for (int i = 0; i < pieces && left > 0; ++i) {
        size_t n = i + 1 == pieces ? left : left / static_cast<size_t>(pieces - i);
        if (n == 0) n = left;
        std::vector<uint8_t> frame;
        if (header) {
            static const uint8_t neighbour[6] = {0x02, 0x51, 0x58, 0x00, 0x00, 0x07};
            frame.resize(ethernet_header_length);
            ethernet_write_header(frame.data(), header == 3 ? std::vector<uint8_t>(6, 0xff).data() : our_mac,
                                  neighbour, header == 2 ? ethernet_type::ipv4 : ethernet_type::arp);
        }
        frame.insert(frame.end(), p, p + n);
        // As the glue takes a frame in.
        if (mbuf* m = mbuf_from_buffer(frame.data(), static_cast<int>(frame.size()), ethernet_receive_offset, tun0)) {
            if (fcs) m->flags |= M_HASFCS;
            ethernet_input(tun0, m);
        }
        p += n;
        left -= n;
    }
    settle();
    arp_flush_for_tests();
    ipv4_drain();
    if (mbstat.mbufs_in_use.load() != baseline_mbufs || mbstat.clusters_in_use.load() != baseline_clusters ||
        route_count(AF_INET_STACK) != baseline_routes || arp_entry_count() != 0) {
        std::fprintf(stderr, "left behind: mbufs %u (baseline %u), clusters %u (baseline %u), routes %d (%d), ARP %d\n",
                     mbstat.mbufs_in_use.load(), baseline_mbufs, mbstat.clusters_in_use.load(), baseline_clusters,
                     route_count(AF_INET_STACK), baseline_routes, arp_entry_count());
        std::abort();
    }
    return 0;
}
