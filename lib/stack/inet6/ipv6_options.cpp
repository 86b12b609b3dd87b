// IPv6 packet options and the IPv6-level socket options.
#include "lib/stack/inet6/ipv6_options.h"

#include <cstring>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

constexpr int tcp_protocol = 6;
constexpr int icmpv6_protocol = 58;

// Copies at most request->size bytes of the value and sets request->size to the count actually
// copied, so a short buffer gets a truncated value. Example: request->size 2 with an int gives 2
// bytes and size 2. A negative size copies nothing and reports 0.
int copy_out(socket_option_request* request, const void* value, int size) {
    if (!request->value) return STACK_EFAULT;
    int n = request->size < size ? request->size : size;
    if (n < 0) n = 0;
    if (n) std::memcpy(request->value, value, static_cast<size_t>(n));
    request->size = n;
    return 0;
}

// The int lives on this frame; copy_out only reads it before returning.
int copy_out_int(socket_option_request* request, int value) { return copy_out(request, &value, sizeof value); }

// Accepts exactly four bytes. The value goes through memcpy, so an unaligned source is read
// safely. Any other length or a null pointer fails without touching *out.
bool read_int(const void* value, int length, int* out) {
    if (length != 4 || !value) return false;
    std::memcpy(out, value, 4);
    return true;
}

// Maps an option name to the inpcb flag bit it switches. The RFC 2292 and RFC 3542 names for the
// same item share one bit. Names without a flag give 0, which callers then test or set as a no-op.
uint32_t receive_flag_of(int name) {
    switch (name) {
    case IPV6_2292PKTINFO_OPT:
    case IPV6_RECVPKTINFO_OPT:
        return IN6P_PKTINFO;
    case IPV6_2292HOPLIMIT_OPT:
    case IPV6_RECVHOPLIMIT_OPT:
        return IN6P_HOPLIMIT;
    case IPV6_2292RTHDR_OPT:
    case IPV6_RECVRTHDR_OPT:
        return IN6P_RTHDR;
    case IPV6_2292HOPOPTS_OPT:
    case IPV6_RECVHOPOPTS_OPT:
        return IN6P_HOPOPTS;
    case IPV6_2292DSTOPTS_OPT:
        // The RFC 2292 destination-options switch covers both places such a header can appear, so
        // it maps to two bits at once.
        return IN6P_DSTOPTS | IN6P_RTHDRDSTOPTS;
    case IPV6_RECVDSTOPTS_OPT:
        return IN6P_DSTOPTS;
    case IPV6_RECVRTHDRDSTOPTS_OPT:
        return IN6P_RTHDRDSTOPTS;
    case IPV6_FAITH_OPT:
        return INP_FAITH;
    case IPV6_RECVPATHMTU_OPT:
        return IN6P_MTU;
    case IPV6_RECVTCLASS_OPT:
        return IN6P_TCLASS;
    case IPV6_AUTOFLOWLABEL_OPT:
        return INP_AUTOFLOWLABEL;
    default:
        return 0;
    }
}

// Options that fail while the block speaks RFC 2292.
bool refused_in_2292_mode(int name) {
    switch (name) {
    case IPV6_RECVPKTINFO_OPT: case IPV6_RECVHOPLIMIT_OPT: case IPV6_RECVRTHDR_OPT: case IPV6_RECVTCLASS_OPT:
    case IPV6_HOPLIMIT_OPT: case IPV6_RTHDRDSTOPTS_OPT: case IPV6_PKTINFO_OPT: case IPV6_NEXTHOP_OPT:
    case IPV6_HOPOPTS_OPT: case IPV6_DSTOPTS_OPT: case IPV6_RTHDR_OPT:
        return true;
    default:
        return false;
    }
}

// Needs a connected socket, since the path is looked up toward block->connection.foreign. The
// 32-byte reply is all zero except the MTU in its last four bytes. The MTU is capped at 65535, so
// a larger result is reported as 65535.
int path_mtu_option(inpcb* block, socket* so, socket_option_request* request) {
    if (!(so->state.load() & SS_ISCONNECTED)) return STACK_ENOTCONN;
    ipv6_address foreign;
    std::memcpy(foreign.bytes, block->connection.foreign.bytes, 16);
    uint32_t mtu = 0;
    bool always = false;
    // A lookup error is returned as is and nothing is copied out.
    if (int error = ipv6_path_mtu(tun0, foreign, &mtu, &always)) return error;
    if (mtu > 65535) mtu = 65535;
    uint8_t reply[32] = {};
    std::memcpy(reply + 28, &mtu, 4);
    return copy_out(request, reply, sizeof reply);
}

}  // namespace

// An option of -1 resets every field; any other value resets only the matching field. -1 in
// hop_limit, traffic_class, minimum_mtu and prefer_temporary means not set, and the getters and
// parsers here treat it that way.
void ipv6_clear_packet_options(ipv6_packet_options* o, int option) {
    if (!o) return;
    if (option == IPV6_PKTINFO_OPT || option == -1) {
        o->has_packet_info = false;
        o->packet_info = {};
    }
    if (option == IPV6_HOPLIMIT_OPT || option == -1) o->hop_limit = -1;
    if (option == IPV6_TCLASS_OPT || option == -1) o->traffic_class = -1;
    if (option == IPV6_USE_MIN_MTU_OPT || option == -1) o->minimum_mtu = -1;
    if (option == IPV6_PREFER_TEMPADDR_OPT || option == -1) o->prefer_temporary = -1;
    if (option == IPV6_DONTFRAG_OPT || option == -1) o->flags &= ~IPV6_OPTIONS_DONT_FRAGMENT;
}

// Copies the whole structure by assignment; both pointers must be non-null.
int ipv6_copy_packet_options(ipv6_packet_options* to, const ipv6_packet_options* from) {
    if (!to || !from) return STACK_EINVAL;
    *to = *from;
    return 0;
}

// Returns null when allocation fails. Without a source, the new set keeps tracked_new's default
// contents.
ipv6_packet_options* ipv6_new_packet_options(const ipv6_packet_options* from) {
    auto* o = tracked_new<ipv6_packet_options>();
    if (o && from) *o = *from;
    return o;
}

void ipv6_free_packet_options(ipv6_packet_options* o) { tracked_delete(o); }

// sticky is true when the value is stored on the socket and false for a single send. Some options
// are refused in one mode or checked differently in it. protocol lets TCP sockets get stricter
// handling.
int ipv6_set_packet_option(int option, const void* value, int length, ipv6_packet_options* o, bool privileged,
                           bool sticky, bool from_control, int protocol) {
    (void)privileged;
    (void)from_control;
    // RFC 2292 numbers: only their per-send forms mean anything.
    switch (option) {
    // The RFC 2292 names are turned into their RFC 3542 equivalents and then handled by the second
    // switch. As socket options they fail with ENOPROTOOPT.
    case IPV6_2292PKTINFO_OPT:
        if (sticky) return STACK_ENOPROTOOPT;
        option = IPV6_PKTINFO_OPT;
        break;
    case IPV6_2292HOPLIMIT_OPT:
        if (sticky) return STACK_ENOPROTOOPT;
        option = IPV6_HOPLIMIT_OPT;
        break;
    case IPV6_2292NEXTHOP_OPT: case IPV6_2292HOPOPTS_OPT: case IPV6_2292DSTOPTS_OPT:
        // The RFC 2292 next-hop and header options fail with ENOPROTOOPT as socket options and
        // with EPERM per send.
        return sticky ? STACK_ENOPROTOOPT : STACK_EPERM;
    case IPV6_2292RTHDR_OPT:
        if (sticky) return STACK_ENOPROTOOPT;
        option = IPV6_RTHDR_OPT;
        break;
    default:
        break;
    }
    int v = 0;
    switch (option) {
    case IPV6_RTHDRDSTOPTS_OPT: case IPV6_NEXTHOP_OPT: case IPV6_HOPOPTS_OPT: case IPV6_DSTOPTS_OPT:
        // Headers only a privileged caller may set; no caller here is.
        return STACK_EPERM;
    case IPV6_PKTINFO_OPT: {
        // Packet info is exactly 20 bytes. A value of all zero bytes clears the option instead of
        // storing it.
        if (length != 20 || !value) return STACK_EINVAL;
        ipv6_packet_info info;
        std::memcpy(&info, value, 20);
        static const ipv6_packet_info zero{};
        if (std::memcmp(&info, &zero, sizeof zero) == 0) {
            ipv6_clear_packet_options(o, IPV6_PKTINFO_OPT);
            return 0;
        }
        // A sticky source address is refused on TCP sockets; only the unspecified address, which
        // leaves the choice to the stack, is let through.
        if (sticky && protocol == tcp_protocol && !ipv6_is_unspecified(info.address)) return STACK_EINVAL;
        // Interface index 0 means no interface. Any other index must fit in 16 bits and name an
        // existing interface, or the call fails with ENXIO.
        if (info.interface_index != 0 &&
            (info.interface_index > 0xffff || !interface_by_index(static_cast<int>(info.interface_index))))
            return STACK_ENXIO;
        o->packet_info = info;
        o->has_packet_info = true;
        return 0;
    }
    case IPV6_HOPLIMIT_OPT:
        // The hop limit can only be given per send. Accepted values are -1, meaning the default,
        // through 255.
        if (sticky) return STACK_ENOPROTOOPT;
        if (!read_int(value, length, &v)) return STACK_EINVAL;
        if (v < -1 || v > 255) return STACK_EINVAL;
        o->hop_limit = v;
        return 0;
    case IPV6_RTHDR_OPT: {
        if (length == 0) return 0;  // clears the (never stored) header
        // Validated as a type-0 header would be; type 0 itself is refused
        // (RFC 5095), and no other type is accepted.
        const auto* h = static_cast<const uint8_t*>(value);
        if (!h || length < 4 || length != (h[1] + 1) * 8) return STACK_EINVAL;
        return STACK_EINVAL;
    }
    case IPV6_USE_MIN_MTU_OPT:
        if (!read_int(value, length, &v) || v < -1 || v > 1) return STACK_EINVAL;
        o->minimum_mtu = v;
        return 0;
    case IPV6_TCLASS_OPT:
        if (!read_int(value, length, &v) || v < -1 || v > 255) return STACK_EINVAL;
        o->traffic_class = v;
        return 0;
    case IPV6_DONTFRAG_OPT:
        if (!read_int(value, length, &v)) return STACK_EINVAL;
        // TCP sockets never keep the don't-fragment flag. Any nonzero value sets it for other
        // protocols.
        if (protocol == tcp_protocol || v == 0) o->flags &= ~IPV6_OPTIONS_DONT_FRAGMENT;
        else o->flags |= IPV6_OPTIONS_DONT_FRAGMENT;
        return 0;
    case IPV6_PREFER_TEMPADDR_OPT:
        if (!read_int(value, length, &v) || v < -1 || v > 1) return STACK_EINVAL;
        o->prefer_temporary = v;
        return 0;
    default:
        return STACK_ENOPROTOOPT;
    }
}

// Allocates the socket's set on first use and stores it in *slot. The set stays in place even if
// the option itself is then rejected.
int ipv6_set_sticky_option(int option, const void* value, int length, ipv6_packet_options** slot,
                           bool privileged, int protocol) {
    if (!*slot) {
        *slot = ipv6_new_packet_options();
        if (!*slot) return STACK_ENOBUFS;
    }
    // Passes sticky=true, so per-send-only options such as the hop limit fail here.
    return ipv6_set_packet_option(option, value, length, *slot, privileged, true, false, protocol);
}

// o may be null, meaning nothing was ever set, and each option then reports its default. The
// traffic class reports 0 while unset (-1) rather than a negative number.
int ipv6_get_sticky_option(const ipv6_packet_options* o, int option, socket_option_request* request) {
    switch (option) {
    case IPV6_RTHDRDSTOPTS_OPT: case IPV6_HOPOPTS_OPT: case IPV6_DSTOPTS_OPT: case IPV6_RTHDR_OPT:
    case IPV6_NEXTHOP_OPT:
        request->size = 0;  // never set (see the header)
        return 0;
    case IPV6_USE_MIN_MTU_OPT:
        // Reports -1 when there is no set, the same value a cleared set holds.
        return copy_out_int(request, o ? o->minimum_mtu : -1);
    case IPV6_PKTINFO_OPT: {
        ipv6_packet_info info{};
        if (o && o->has_packet_info) info = o->packet_info;
        // Reports 20 zero bytes when no packet info is stored.
        return copy_out(request, &info, sizeof info);
    }
    case IPV6_TCLASS_OPT:
        return copy_out_int(request, o && o->traffic_class >= 0 ? o->traffic_class : 0);
    case IPV6_DONTFRAG_OPT:
        return copy_out_int(request, o && (o->flags & IPV6_OPTIONS_DONT_FRAGMENT) ? 1 : 0);
    case IPV6_PREFER_TEMPADDR_OPT:
        return copy_out_int(request, o ? o->prefer_temporary : -1);
    default:
        return STACK_ENOPROTOOPT;
    }
}

// Builds the options for one send. It starts from a copy of the sticky set, or from defaults, and
// then applies each IPv6-level record in control on top. Control must be a single buffer. The
// first bad record returns its error and leaves o partly filled.
int ipv6_packet_options_from_control(mbuf* control, ipv6_packet_options* o, const ipv6_packet_options* sticky,
                                     bool privileged, int protocol) {
    *o = sticky ? *sticky : ipv6_packet_options{};
    if (!control) return 0;
    if (control->next) return STACK_EINVAL;
    const uint8_t* p = control->data;
    int left = control->length;
    while (left > 0) {
        // Each record starts with three 32-bit words: total length including these 12 bytes,
        // level, and option type.
        if (left < 12) return STACK_EINVAL;
        uint32_t header[3];
        std::memcpy(header, p, sizeof header);
        int length = static_cast<int>(header[0]);
        if (length < 12 || length > left) return STACK_EINVAL;
        // Records of other levels are skipped without being checked.
        if (header[1] == IPPROTO_IPV6_LEVEL) {
            int error = ipv6_set_packet_option(static_cast<int>(header[2]), p + 12, length - 12, o, privileged,
                                               false, true, protocol);
            if (error) return error;
        }
        // Records are padded to a multiple of four. Example: length 13 steps 16 bytes. If only 13
        // bytes remain, the padded step exceeds them and the walk ends there without an error.
        int step = (length + 3) & ~3;
        if (step > left) break;
        p += step;
        left -= step;
    }
    return 0;
}

// Replaces the whole sticky set from a control buffer. An empty or absent buffer frees the set and
// leaves *slot null.
int ipv6_replace_sticky_options(ipv6_packet_options** slot, mbuf* buffer, socket* so) {
    int protocol = so && so->protocol ? so->protocol->protocol : 0;
    // Clearing first means fields the new buffer does not mention fall back to unset.
    if (*slot) ipv6_clear_packet_options(*slot, -1);
    if (!buffer || buffer->length == 0) {
        ipv6_free_packet_options(*slot);
        *slot = nullptr;
        return 0;
    }
    ipv6_packet_options* o = *slot ? *slot : ipv6_new_packet_options();
    if (!o) return STACK_ENOBUFS;
    // sticky is null, so the parse starts from defaults rather than from the old set.
    int error = ipv6_packet_options_from_control(buffer, o, nullptr, false, protocol);
    // On failure the set is freed, and *slot is nulled whether it was the old set or a new one.
    // The socket is then left with no sticky options at all.
    if (error) {
        ipv6_free_packet_options(o);
        *slot = nullptr;
        return error;
    }
    *slot = o;
    return 0;
}

// Handles every IPv6-level socket option; request->direction 1 means set and anything else means
// get. Values are copied in first, then the block is locked, re-checked and changed.
int ipv6_socket_options(socket* so, socket_option_request* request) {
    auto* block = static_cast<inpcb*>(so->pcb.load());
    if (!block) return STACK_ECONNRESET;
    if (request->level != IPPROTO_IPV6_LEVEL) return STACK_EINVAL;
    int name = request->name;
    // Option names outside 4..63 are refused before any copying.
    if (name < 4 || name > 63) return STACK_ENOPROTOOPT;
    int protocol = so->protocol ? so->protocol->protocol : 0;
    bool set = request->direction == 1;

    // A larger value (sticky headers, RFC 2292 packet options) is copied in
    // before the block is locked.
    uint8_t buffer[ipv6_max_extension_copy];
    int length = 0;
    bool takes_buffer = name == IPV6_RTHDRDSTOPTS_OPT || name == IPV6_PKTINFO_OPT || name == IPV6_NEXTHOP_OPT ||
                        name == IPV6_HOPOPTS_OPT || name == IPV6_DSTOPTS_OPT || name == IPV6_RTHDR_OPT ||
                        name == IPV6_2292PKTOPTIONS_OPT;
    int value = 0;
    if (set) {
        if (takes_buffer) {
            // A buffered value may be 0 to 2048 bytes; zero bytes copy nothing and later clear or
            // empty the option.
            if (request->size < 0 || request->size > ipv6_max_extension_copy) return STACK_EINVAL;
            length = request->size;
            if (length > 0) {
                if (int error = socket_option_copy_in(request, buffer, length, length)) return error;
            }
        } else if (name != IPV6_HOPLIMIT_OPT && name != IPV6_PATHMTU_OPT) {
            if (request->size != 4) return STACK_EINVAL;
            if (int error = socket_option_copy_in(request, &value, 4, 4)) return error;
        }
    }

    stack_lock_guard g(&block->lock);
    // The socket may have lost or swapped its block while the copy-in ran unlocked, so the pointer
    // is checked again under the lock.
    if (so->pcb.load() != block) return STACK_ECONNRESET;
    auto** sticky = reinterpret_cast<ipv6_packet_options**>(&block->ipv6_output_options);
    // Once RFC 2292 mode is on, the RFC 3542 names in refused_in_2292_mode fail with EINVAL.
    if ((block->flags & IN6P_RFC2292) && refused_in_2292_mode(name)) return STACK_EINVAL;
    switch (name) {
    case IPV6_UNICAST_HOPS_OPT:
        if (!set) return copy_out_int(request, block->ipv6_hop_limit);
        if (value < -1 || value > 255) return STACK_EINVAL;
        block->ipv6_hop_limit = static_cast<int16_t>(value);
        // A socket that also carries IPv4 mirrors the value into its TTL. -1 becomes the default
        // of 64.
        if (block->version_flags & INP_IPV4)
            block->ttl = static_cast<uint8_t>(value == -1 ? ipv6_default_hop_limit : value);
        return 0;
    case IPV6_PORTRANGE_OPT:
        if (!set)
            return copy_out_int(request, (block->flags & INP_HIGHPORT) ? 1 : (block->flags & INP_LOWPORT) ? 2 : 0);
        if (value < 0 || value > 2) return STACK_EINVAL;
        block->flags &= ~uint32_t{INP_HIGHPORT | INP_LOWPORT};
        if (value == 1) block->flags |= INP_HIGHPORT;
        if (value == 2) block->flags |= INP_LOWPORT;
        return 0;
    case IPV6_2292PKTINFO_OPT: case IPV6_2292HOPLIMIT_OPT: case IPV6_2292RTHDR_OPT: {
        uint32_t flag = receive_flag_of(name);
        if (!set) return copy_out_int(request, (block->flags & flag) ? 1 : 0);
        // Setting any RFC 2292 receive option, even to 0, switches the block into RFC 2292 mode
        // for good, since no path here clears IN6P_RFC2292.
        block->flags |= IN6P_RFC2292;
        if (value) block->flags |= flag;
        else block->flags &= ~flag;
        return 0;
    }
    case IPV6_2292HOPOPTS_OPT: case IPV6_2292DSTOPTS_OPT:
    case IPV6_RECVHOPOPTS_OPT: case IPV6_RECVDSTOPTS_OPT: case IPV6_RECVRTHDRDSTOPTS_OPT:
        // These receive options can be read but not turned on, since setting them fails with
        // EPERM.
        if (set) return STACK_EPERM;
        return copy_out_int(request, (block->flags & receive_flag_of(name)) ? 1 : 0);
    case IPV6_2292PKTOPTIONS_OPT: {
        if (!set) {
            // Reading the RFC 2292 packet options always returns an empty value.
            request->size = 0;
            return 0;
        }
        mbuf* m = nullptr;
        if (length > 0) {
            // The copied bytes go into a control buffer, with a cluster when they exceed the plain
            // data area. The buffer is freed right after the replace, so the parsed set does not
            // keep it.
            m = length > MBUF_PLAIN_DATA ? mbuf_get_cluster(MT_CONTROL, 0) : mbuf_get(MT_CONTROL, 0);
            if (!m) return STACK_ENOBUFS;
            std::memcpy(m->data, buffer, static_cast<size_t>(length));
            m->length = length;
        }
        int error = ipv6_replace_sticky_options(sticky, m, so);
        if (m) mbuf_free_chain(m);
        return error;
    }
    case IPV6_V6ONLY_OPT:
        if (!set) return copy_out_int(request, (block->flags & INP_IPV6ONLY) ? 1 : 0);
        {
            static const uint8_t none[16] = {};
            // Only an unbound block can change this: no local port and an all-zero local address.
            // Setting it removes IPv4 from the block, and clearing it restores IPv4.
            if (block->connection.local_port != 0 || std::memcmp(block->connection.local.bytes, none, 16) != 0)
                return STACK_EINVAL;
        }
        if (value) {
            block->flags |= INP_IPV6ONLY;
            block->version_flags &= static_cast<uint8_t>(~INP_IPV4);
        } else {
            block->flags &= ~uint32_t{INP_IPV6ONLY};
            block->version_flags |= INP_IPV4;
        }
        return 0;
    case IPV6_FAITH_OPT: case IPV6_RECVPKTINFO_OPT: case IPV6_RECVHOPLIMIT_OPT: case IPV6_RECVRTHDR_OPT:
    case IPV6_RECVTCLASS_OPT: case IPV6_AUTOFLOWLABEL_OPT: case IPV6_RECVPATHMTU_OPT: {
        uint32_t flag = receive_flag_of(name);
        if (!set) return copy_out_int(request, (block->flags & flag) ? 1 : 0);
        // Path-MTU reports are for datagram sockets: TCP follows the path
        // itself.
        if (name == IPV6_RECVPATHMTU_OPT && protocol == tcp_protocol) return 0;
        if (value) block->flags |= flag;
        else block->flags &= ~flag;
        return 0;
    }
    case IPV6_PATHMTU_OPT:
        if (set) return STACK_ENOPROTOOPT;
        return path_mtu_option(block, so, request);
    case IPV6_HOPLIMIT_OPT:
        return STACK_ENOPROTOOPT;
    case IPV6_RTHDRDSTOPTS_OPT: case IPV6_PKTINFO_OPT: case IPV6_NEXTHOP_OPT: case IPV6_HOPOPTS_OPT:
    case IPV6_DSTOPTS_OPT: case IPV6_RTHDR_OPT:
        // Buffered values are passed with their copied length, which may be 0.
        if (set) return ipv6_set_sticky_option(name, buffer, length, sticky, false, protocol);
        return ipv6_get_sticky_option(*sticky, name, request);
    case IPV6_USE_MIN_MTU_OPT: case IPV6_TCLASS_OPT: case IPV6_DONTFRAG_OPT: case IPV6_PREFER_TEMPADDR_OPT:
        // The four-byte int copied in earlier is handed on as the option value.
        if (set) return ipv6_set_sticky_option(name, &value, 4, sticky, false, protocol);
        return ipv6_get_sticky_option(*sticky, name, request);
    default:
        return STACK_ENOPROTOOPT;
    }
}

// Handles the checksum offset of raw IPv6 sockets. For ICMPv6 the offset is fixed at 2: setting 2
// succeeds without storing anything, any other value fails, and reading always gives 2.
int ipv6_raw_checksum_option(socket* so, socket_option_request* request) {
    auto* block = static_cast<inpcb*>(so->pcb.load());
    if (!block) return STACK_ECONNRESET;
    if (request->level != IPPROTO_IPV6_LEVEL) return STACK_EINVAL;
    if (request->name != IPV6_CHECKSUM_OPT) return STACK_ENOPROTOOPT;
    bool icmp = so->protocol && so->protocol->protocol == icmpv6_protocol;
    if (request->direction == 1) {
        if (request->size != 4) return STACK_EINVAL;
        int value = 0;
        if (int error = socket_option_copy_in(request, &value, 4, 4)) return error;
        // Only even offsets pass, so -1 is refused here as well.
        if (value & 1) return STACK_EINVAL;  // odd offsets, -1 included
        if (icmp) return value == 2 ? 0 : STACK_EINVAL;
        // The lock is taken only for the store; the checks above touch no block state.
        stack_lock_guard g(&block->lock);
        block->ipv6_checksum_offset = value;
        return 0;
    }
    stack_lock_guard g(&block->lock);
    return copy_out_int(request, icmp ? 2 : block->ipv6_checksum_offset);
}

}  // namespace Kstn::System::Net
