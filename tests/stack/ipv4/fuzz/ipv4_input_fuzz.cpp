// libFuzzer target: arbitrary bytes as a received IPv4 packet. Invariant:
// after each input (and a drain of incomplete reassembly queues) the mbuf
// and cluster use is back at its baseline, so no drop path leaks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/mbuf.h"
#include "stack/discard_client.h"
#include "stack/stack_fuzz_support.h"

namespace {

using namespace Kstn::System::Net;
using stacktest::DiscardClient;

stack_fuzz::buffer_baseline baseline;

void start() {
    stack_init(0);
    tunnel_publish_client(std::make_shared<DiscardClient>());
    socket_address_ipv4 a = make_socket_address_ipv4(host_to_be32(0xc6120002u));  // 198.18.0.2
    if (stack_set_tunnel_address(&a, 16, 1) != 0) std::abort();
    baseline.take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool started = (start(), true);
    (void)started;
    if (size == 0 || size > 65535) return 0;
    // The first byte says how the rest is fed: cut into up to 4 packets (so
    // reassembly sees several fragments of one datagram), and with bit 7 the
    // header counts as checked valid, so the fuzzer gets past the header
    // checksum into options, reassembly and ICMP.
    int pieces = 1 + data[0] % 4;
    bool checked = (data[0] & 0x80) != 0;
    const uint8_t* p = data + 1;
    size_t left = size - 1;
    for (int i = 0; i < pieces && left > 0; ++i) {
        size_t n = i + 1 == pieces ? left : left / static_cast<size_t>(pieces - i);
        if (n == 0) n = left;
        if (mbuf* m = mbuf_from_buffer(p, static_cast<int>(n), 0, tun0)) {
            if (checked) mbuf_packet_header(m).checksum_flags = CSUM_IP_CHECKED | CSUM_IP_VALID;
            ipv4_input(m);
        }
        p += n;
        left -= n;
    }
    ipv4_drain();
    baseline.check();
    return 0;
}
