// The catch-all input of IPv6: every next header without an entry of its
// own (routing and destination-options headers included) ends here. Raw
// IPv6 sockets cannot be opened on this stack (the raw entry has no attach
// request), so no socket ever takes such a packet: it is answered with a
// parameter problem, code 1, pointing at the field that named the unknown
// header; "no next header" (59) is freed silently.
#include "lib/stack/inet6/icmpv6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/kern/mbuf.h"

namespace Kstn::System::Net {

namespace {

struct raw6_statistics {
    ipv6_counter received, no_socket;
};
raw6_statistics raw6stat;

// Offset of the next-header field naming the header at offset: the IPv6
// header's (6), or the first byte of the extension header ending there.
int naming_field_offset(const mbuf* m, int offset) {
    if (offset <= IPV6_HEADER_LENGTH) return 6;
    int at = IPV6_HEADER_LENGTH;
    uint8_t type = 0;
    if (mbuf_copy_data(m, 6, 1, &type) != 0) return 6;
    int previous = 6;
    while (at < offset) {
        uint8_t h[2];
        if (mbuf_copy_data(m, at, 2, h) != 0) break;
        int length = type == ipv6_nh::fragment ? 8 : ipv6_extension_length(type, h[1]);
        previous = at;
        type = h[0];
        at += length;
    }
    return previous;
}

}  // namespace

int raw6_input(mbuf** mp, int* offp, int next_header) {
    mbuf* m = *mp;
    count6(raw6stat.received);
    count6(raw6stat.no_socket);
    count6(ip6stat.delivered, static_cast<uint64_t>(-1));
    *mp = nullptr;
    if (next_header == ipv6_nh::none) {
        mbuf_free_chain(m);
        return ipv6_nh::done;
    }
    icmpv6_error(m, icmpv6_type::parameter_problem, icmpv6_parameter::next_header,
                 static_cast<uint32_t>(naming_field_offset(m, *offp)));
    return ipv6_nh::done;
}

}  // namespace Kstn::System::Net
