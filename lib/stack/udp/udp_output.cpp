// UDP output of both families: the datagram's addresses (binding an
// unbound socket to an automatic port on its first send), the headers and
// the checksum, then IP output. The chain and the control data are
// consumed on every path.
#include <cstring>

#include "lib/stack/inet/inpcb.h"
#include "lib/stack/inet/ipv4.h"
#include "lib/stack/inet6/inpcb6.h"
#include "lib/stack/inet6/ipv6.h"
#include "lib/stack/inet6/ipv6_limits.h"
#include "lib/stack/inet6/ipv6_options.h"
#include "lib/stack/inet6/ipv6_source.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"
#include "lib/stack/socket/socket_limits.h"
#include "lib/stack/udp/udp_limits.h"
#include "lib/stack/udp/udp_protocol.h"
#include "lib/stack/udp/udp_wire.h"

namespace Kstn::System::Net {

namespace {

// IP-level control message that names the source of one datagram.
constexpr int ip_send_source_address = 7;

// The IPv4 control data of a send: records {length, level, type, data},
// each on a 4-byte boundary. 0 with the send-from address (if any), 22 for
// a malformed record, 42 for another IP-level type.
int read_ipv4_control(const mbuf* control, bool* has_source, uint32_t* source) {
    // The control data must be a single mbuf. Records are walked while bytes remain, and each
    // record's length must cover its header and fit in what is left. Only level-0 records are
    // examined: type 7 with exactly four data bytes gives the source, and any other level-0 type
    // fails. Records of other levels are skipped.
    if (control->next) return STACK_EINVAL;
    const uint8_t* p = control->data;
    int left = control->length;
    while (left > 0) {
        if (left < control_header_size) return STACK_EINVAL;
        uint32_t header[3];
        // memcpy reads the header without assuming the buffer is aligned for uint32_t.
        std::memcpy(header, p, sizeof header);
        const int length = static_cast<int>(header[0]);
        if (length < control_header_size || length > left) return STACK_EINVAL;
        if (header[1] == 0) {
            if (header[2] != ip_send_source_address) return STACK_ENOPROTOOPT;
            if (length != control_header_size + 4) return STACK_EINVAL;
            // A later source record overwrites an earlier one.
            std::memcpy(source, p + control_header_size, 4);
            *has_source = true;
        }
        // Records are padded to four bytes: a length of 13 steps 16, and a length of 16 also steps
        // 16. A step that reaches or passes the end ends the walk, so trailing padding is never
        // read as a record.
        const int step = (length + 3) & ~3;
        if (step >= left) break;
        p += step;
        left -= step;
    }
    return 0;
}

// Translates socket options and the block's ones-broadcast flag into IPv4 output flags.
// IP_SENDONES pairs with the all-ones pseudo-header destination used in udp_output.
int ipv4_output_flags(const inpcb* b) {
    const int options = inpcb_socket_options(b->so);
    int flags = 0;
    if (options & SO_DONTROUTE_STACK) flags |= IP_ROUTETOIF;
    if (options & socket_option::broadcast) flags |= IP_ALLOWBROADCAST;
    if (b->flags & INP_ONESBCAST) flags |= IP_SENDONES;
    return flags;
}

}  // namespace

// A block flagged IPv4 without IPv6 never has an IPv6 local address. Otherwise its IPv6 local
// address counts only when it is neither unspecified nor IPv4-mapped.
bool udp_has_ipv6_local_address(const inpcb* b) {
    if ((b->version_flags & INP_IPV4) && !(b->version_flags & INP_IPV6)) return false;
    const ipv6_address local = inpcb6_local(b);
    return !ipv6_is_unspecified(local) && !ipv6_is_v4_mapped(local);
}

int udp_output(inpcb* b, mbuf* chain, socket_address* address, mbuf* control_data) {
    mbuf_chain m(chain), control(control_data);
    // The payload length is read from the packet header before any headers are prepended.
    const int length = mbuf_packet_header(m.get()).total_length;
    // The IPv4 header, the 8-byte UDP header and the payload together may not exceed 65535 bytes.
    // This runs before the control data is read, so an oversize send fails with EMSGSIZE even when
    // its control data is malformed.
    if (length + static_cast<int>(sizeof(ipv4_header)) + udp_header_size > udp_ipv4_max_datagram) return STACK_EMSGSIZE;
    bool has_source = false;
    uint32_t source = 0;
    if (control) {
        const int error = read_ipv4_control(control.get(), &has_source, &source);
        // The control data is freed right after parsing, so every later return leaves only the
        // chain for m to release.
        control.reset();
        if (error) return error;
    }
    const auto* to = address ? as_ipv4(address) : nullptr;
    // The list lock is needed only when this send may bind or hash the block, that is, with a
    // send-from address or a destination. A null pointer takes no lock. The order is the list
    // lock, then the block lock.
    stack_unique_lock list((has_source || to) ? &udp_control_blocks.lock : nullptr);
    stack_lock_guard block(&b->lock);
    // laddr and lport start as the block's binding; the setup calls below may replace them for
    // this datagram.
    uint32_t laddr = b->local_ipv4();
    uint16_t lport = b->connection.local_port;
    uint32_t faddr = 0;
    uint16_t fport = 0;
    if (has_source) {
        // A send-from address is accepted only once the socket has a port, because that port is
        // reused for it.
        if (lport == 0) return STACK_EINVAL;
        const socket_address_ipv4 from = make_socket_address_ipv4(source, lport);
        if (int error = inpcb_bind_setup(b, &from, &laddr, &lport)) return error;
    }
    if (to) {
        // An explicit destination on a connected socket is refused.
        if (b->foreign_ipv4() != 0) return STACK_EISCONN;
        // Recorded before connect setup, which may choose a port into lport.
        const bool unbound = b->local_ipv4() == 0 && b->connection.local_port == 0;
        if (int error = inpcb_connect_setup(b, to, &laddr, &lport, &faddr, &fport, nullptr)) return error;
        // The port stays with the socket; the address was for this
        // datagram only.
        if (unbound) {
            b->connection.local_port = lport;
            // The port is stored before hashing so that the hash uses it. If insertion fails, the
            // port is cleared again, the block stays unbound, and the send fails with EAGAIN.
            if (inpcb_hash_insert(b) != 0) {
                b->connection.local_port = 0;
                return STACK_EAGAIN;
            }
            // Marks the port as automatically chosen.
            b->flags |= INP_ANONPORT;
        }
    } else {
        if (b->foreign_ipv4() == 0) return STACK_ENOTCONN;
        faddr = b->foreign_ipv4();
        fport = b->connection.foreign_port;
    }
    constexpr int headers = static_cast<int>(sizeof(ipv4_header)) + udp_header_size;
    // release hands the chain to mbuf_prepend_room. The returned chain, with room for both headers
    // in front, is owned by m again.
    mbuf* p = mbuf_prepend_room(m.release(), headers, 0);
    if (!p) return STACK_ENOBUFS;
    m.reset(p);
    auto* ip = reinterpret_cast<ipv4_header*>(m->data);
    std::memset(ip, 0, sizeof *ip);
    // Total length and fragment field in host order, as IPv4 output takes
    // them.
    ip->total_length = static_cast<uint16_t>(length + headers);
    // Don't-fragment comes from the block flag. Header fields not set here stay zero from the
    // memset.
    ip->fragment = (b->flags & INP_DONTFRAG) ? ipv4_fragment_field::dont_fragment : 0;
    ip->tos = b->tos;
    ip->ttl = b->ttl;
    ip->protocol = IPPROTO_UDP_STACK;
    ip->source = laddr;
    ip->destination = faddr;
    auto* uh = reinterpret_cast<udp_header*>(m->data + sizeof(ipv4_header));
    // Ports are stored as the block keeps them, with no byte swap; only the length is converted.
    uh->source_port = lport;
    uh->destination_port = fport;
    store_be16(uh->length, static_cast<uint16_t>(length + udp_header_size));
    // IPv4 output completes the sum over the datagram from this start.
    const uint32_t pseudo_destination = (b->flags & INP_ONESBCAST) ? 0xffffffffu : faddr;
    const uint16_t pseudo = internet_checksum_pseudo_header(
        laddr, pseudo_destination, host_to_be32(static_cast<uint32_t>(length + udp_header_size + IPPROTO_UDP_STACK)));
    std::memcpy(uh->checksum, &pseudo, 2);
    packet_header& ph = mbuf_packet_header(m.get());
    ph.checksum_flags = CSUM_UDP;
    // Offset 6: the checksum follows the two 2-byte ports and the 2-byte length. CSUM_UDP tells IP
    // output to finish the sum there.
    ph.checksum_data = offsetof(udp_header, checksum);
    count(udpstat.sent);
    const int flags = ipv4_output_flags(b);
    // The list lock is dropped before IP output, while the block lock stays held until ipv4_output
    // returns.
    list.unlock();
    // ipv4_output takes the chain; the block supplies the IP options and multicast options.
    return ipv4_output(m.release(), b->ipv4_options, nullptr, flags, b->ipv4_multicast_options, b);
}

int udp6_output(inpcb* b, mbuf* chain, socket_address* address, mbuf* control_data) {
    mbuf_chain m(chain), control(control_data);
    const auto* to = address ? as_ipv6(address) : nullptr;
    // Only a send with a destination takes the list lock, since only such a send may assign a
    // port.
    stack_unique_lock list(to ? &udp_control_blocks.lock : nullptr);
    stack_lock_guard block(&b->lock);
    auto* sticky = static_cast<ipv6_packet_options*>(b->ipv6_output_options);
    ipv6_packet_options per_send;
    // The sticky options apply unless control data is given. In that case per_send is built from
    // the control data, with the sticky options passed in too, and used instead.
    const ipv6_packet_options* options = sticky;
    if (control) {
        const int error = ipv6_packet_options_from_control(control.get(), &per_send, sticky, false, IPPROTO_UDP_STACK);
        control.reset();
        if (error) return error;
        options = &per_send;
    }
    const bool ipv6_only = (b->flags & INP_IPV6ONLY) != 0;
    bool over_ipv4 = false;
    ipv6_address laddr{}, faddr{};
    uint16_t fport = 0;
    if (to) {
        // A destination port of 0 is refused.
        if (to->port == 0) return STACK_EADDRNOTAVAIL;
        if (!ipv6_is_unspecified(inpcb6_foreign(b))) return STACK_EISCONN;
        if (ipv6_is_v4_mapped(to->address)) {
            // An IPv4-mapped destination is refused for an IPv6-only block and for one bound to a
            // real IPv6 address.
            if (ipv6_only || udp_has_ipv6_local_address(b)) return STACK_EINVAL;
            over_ipv4 = true;
        } else {
            const ipv6_address own = inpcb6_local(b);
            // A native destination gets a source chosen from the destination, the options and the
            // block's local address. The source is kept only in laddr.
            if (int error = ipv6_select_source_address(*to, options, &own, nullptr, &laddr)) return error;
        }
        // Only the port stays with the socket; the source was chosen for
        // this datagram.
        if (b->connection.local_port == 0) {
            if (int error = inpcb6_set_port(inpcb6_local(b), b)) return error;
        }
        faddr = to->address;
        fport = to->port;
    } else {
        // Without a destination, the connected peer and the block's local address are used.
        faddr = inpcb6_foreign(b);
        if (ipv6_is_unspecified(faddr)) return STACK_ENOTCONN;
        if (ipv6_is_v4_mapped(faddr)) {
            if (ipv6_only) return STACK_EINVAL;
            over_ipv4 = true;
        }
        laddr = inpcb6_local(b);
        fport = b->connection.foreign_port;
    }
    const int length = mbuf_packet_header(m.get()).total_length;
    mbuf* p = mbuf_prepend_room(
        m.release(), (over_ipv4 ? static_cast<int>(sizeof(ipv4_header)) : IPV6_HEADER_LENGTH) + udp_header_size, 0);
    if (!p) return STACK_ENOBUFS;
    m.reset(p);
    // IPv4-mapped peers are reached through the IPv4 entry, never here.
    if (over_ipv4) return STACK_EAFNOSUPPORT;
    auto* ip = reinterpret_cast<ipv6_header*>(m->data);
    std::memset(ip, 0, sizeof *ip);
    // The block's flow word is converted to host order, and its version bits are replaced by
    // IPv6's.
    ip->set_flow((be32_to_host(b->flow_info) & ~IPV6_VERSION_MASK) | IPV6_VERSION_WORD);
    ip->next_header = ipv6_nh::udp;
    // A hop limit of -1, as attach sets it, means the default.
    ip->hop_limit = static_cast<uint8_t>(b->ipv6_hop_limit >= 0 ? b->ipv6_hop_limit : ipv6_default_hop_limit);
    ip->source = laddr;
    ip->destination = faddr;
    auto* uh = reinterpret_cast<udp_header*>(m->data + IPV6_HEADER_LENGTH);
    // The source port is read from the block, because it may have been assigned above.
    uh->source_port = b->connection.local_port;
    uh->destination_port = fport;
    const int datagram = length + udp_header_size;
    // A datagram larger than IPV6_MAX_PAYLOAD gets 0 in its length field.
    store_be16(uh->length, static_cast<uint16_t>(datagram > IPV6_MAX_PAYLOAD ? 0 : datagram));
    // The checksum field lies inside the summed range, so it is zeroed first.
    uh->checksum[0] = uh->checksum[1] = 0;
    uint16_t sum = ipv6_upper_checksum(m.get(), ipv6_nh::udp, IPV6_HEADER_LENGTH, datagram);
    // A computed 0 is sent as 0xffff, because on the wire 0 means no checksum, as has_checksum
    // reads it.
    if (sum == 0) sum = 0xffff;
    std::memcpy(uh->checksum, &sum, 2);
    count(udpstat.sent);
    // As in udp_output, the list lock is released before IP output and the block lock stays held.
    list.unlock();
    return ipv6_output(m.release(), const_cast<ipv6_packet_options*>(options), nullptr, 0, b->ipv6_multicast_options,
                       nullptr, b);
}

}  // namespace Kstn::System::Net
