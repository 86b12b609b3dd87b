/*
 * Serves a socket's interface requests under giant_lock: interface_ioctl copies the request's
 * name, finds the interface and offers the command to interface_hardware_ioctl, handing it to the
 * socket's protocol only when that answers interface_not_mine. Flag changes go through
 * change_flags, which brings the interface down or up before storing the new flags and telling the
 * driver. interface_set_link_address writes the new hardware address into both the link-level
 * address and the Ethernet record under interface_address_lock, bounces an up interface through
 * change_flags, then calls the registered announcer for each IPv4 address. Address listing builds
 * the whole list in a string buffer first and copies out only whole entries.
 */
#include "lib/stack/if/interface_ioctl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "lib/stack/fd/descriptor.h"
#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/string_buffer.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Null until an announcer is registered; interface_set_link_address then skips the announcements.
std::atomic<link_address_announcer> announcer{nullptr};

// The largest list built in one go.
constexpr int list_limit = 0x1FFFF;
// Interfaces with this flag have their driver called while holding giant_lock.
constexpr uint32_t IFF_NEEDSGIANT_STACK = 0x100000;

using unique_guard = std::unique_lock<std::shared_mutex>;
using shared_guard = std::shared_lock<std::shared_mutex>;

// Null when the interface has no link-level address.
socket_address_link* link_record(net_interface* ifp) {
    interface_address* ia = interface_link_address(ifp);
    return ia ? reinterpret_cast<socket_address_link*>(ia->address) : nullptr;
}

// A request for the driver: 45 without one; a change it accepts is
// stamped.
int to_driver(net_interface* ifp, unsigned long command, void* request) {
    if (!ifp->ioctl) return STACK_EOPNOTSUPP;
    int error;
    if (ifp->flags & IFF_NEEDSGIANT_STACK) {
        stack_lock_guard giant(&giant_lock);
        error = ifp->ioctl(ifp, command, request);
    } else {
        error = ifp->ioctl(ifp, command, request);
    }
    // Only a change the driver accepts updates last_change.
    if (error == 0) current_time(&ifp->last_change);
    return error;
}

int change_flags(net_interface* ifp, interface_request* r) {
    // The halves go through uint16_t so a negative low half does not spill into the high bits:
    // flags 0x1043 and flags_high 0x0002 give 0x00021043, and flags -1 gives 0x0000FFFF, not all
    // ones.
    const uint32_t requested = static_cast<uint16_t>(r->u.f.flags) | static_cast<uint32_t>(static_cast<uint16_t>(r->u.f.flags_high)) << 16;
    if (!(ifp->flags & IFF_SMART_STACK)) {
        if ((ifp->flags & IFF_UP_STACK) && !(requested & IFF_UP_STACK))
            interface_down(ifp);
        else if ((requested & IFF_UP_STACK) && !(ifp->flags & IFF_UP_STACK))
            interface_up(ifp);
    }
    // Fixed bits keep the interface's current values whatever the request holds; only the rest
    // come from the request.
    uint32_t flags = (ifp->flags & interface_flags_fixed) | (requested & ~interface_flags_fixed);
    // Permanent promiscuity forces the promiscuous flag; without it, the flag is cleared only when
    // no promiscuous users are counted.
    if (flags & IFF_PPROMISC_STACK)
        flags |= IFF_PROMISC_STACK;
    else if (ifp->promiscuous_count == 0)
        flags &= ~uint32_t{IFF_PROMISC_STACK};
    ifp->flags = flags;
    // The driver's answer does not change the result, which is 0 here.
    if (ifp->ioctl) to_driver(ifp, interface_command::set_flags, r);
    current_time(&ifp->last_change);
    return 0;
}

int change_name(net_interface* ifp, interface_request* r) {
    if (!r->u.data) return STACK_EFAULT;
    char name[16];
    // Exactly 16 bytes are read and the last forced to zero, so names are at most 15 characters;
    // an empty name is EINVAL and one already in use EEXIST.
    std::memcpy(name, r->u.data, sizeof name);
    name[15] = 0;
    if (!name[0]) return STACK_EINVAL;
    if (interface_find_by_name(name)) return STACK_EEXIST;
    const int length = static_cast<int>(std::strlen(name));
    unique_guard g(interface_address_lock());
    std::memset(ifp->name, 0, sizeof ifp->name);
    std::memcpy(ifp->name, name, static_cast<size_t>(length));
    if (interface_address* ia = ifp->attached ? ifp->addresses : nullptr) {
        // The link-level address (first on the list): the name, then the
        // hardware address moved behind it; the netmask covers the name.
        auto* a = reinterpret_cast<socket_address_link*>(ia->address);
        auto* m = reinterpret_cast<socket_address_link*>(ia->netmask);
        uint8_t hardware[sizeof a->data];
        // The hardware part is clipped so name and address still fit: a 5-byte name like "tun10"
        // with a 6-byte address leaves both whole, name_length becomes 5, and the netmask's first
        // 5 bytes are 0xff.
        const int hardware_length = std::min<int>(a->address_length, static_cast<int>(sizeof a->data) - length);
        std::memcpy(hardware, a->data + a->name_length, static_cast<size_t>(hardware_length));
        std::memset(a->data, 0, sizeof a->data);
        std::memcpy(a->data, name, static_cast<size_t>(length));
        std::memcpy(a->data + length, hardware, static_cast<size_t>(hardware_length));
        a->name_length = static_cast<uint8_t>(length);
        std::memset(m->data, 0, sizeof m->data);
        std::memset(m->data, 0xff, static_cast<size_t>(length));
    }
    current_time(&ifp->last_change);
    return 0;
}

// One entry per address: the name, then the address in 16 bytes, or the
// whole of a longer one. Returns the length up to the last whole entry.
int list_into(string_buffer* sb, int* needed) {
    // Tracks the buffer length after the last entry written without overflow, while needed sums
    // every byte, so a caller can retry with the full size.
    int valid = 0;
    *needed = 0;
    auto add = [&](const void* bytes, int count) {
        string_buffer_append(sb, bytes, count);
        *needed += count;
    };
    shared_guard g(interface_address_lock());
    for (net_interface* ifp = interface_list; ifp; ifp = ifp->list_next) {
        char name[16] = {};
        std::memcpy(name, ifp->name, std::min(std::strlen(ifp->name), sizeof name));
        int addresses = 0;
        // Example: one interface with three short addresses and one with none gives four 32-byte
        // entries, 128 bytes.
        for (interface_address* ia = ifp->addresses; ia; ia = ia->next) {
            ++addresses;
            add(name, sizeof name);
            const int length = socket_address_length(ia->address);
            if (length <= 16) {
                uint8_t padded[16] = {};
                std::memcpy(padded, ia->address, static_cast<size_t>(length));
                add(padded, sizeof padded);
            } else {
                add(ia->address, length);
            }
            if (!(sb->flags & STRING_BUFFER_OVERFLOWED)) valid = sb->length;
        }
        if (addresses == 0) {
            uint8_t zero[16] = {};
            add(name, sizeof name);
            add(zero, sizeof zero);
            if (!(sb->flags & STRING_BUFFER_OVERFLOWED)) valid = sb->length;
        }
    }
    return valid;
}

}  // namespace

void interface_set_link_address_announcer(link_address_announcer a) { announcer.store(a); }

int interface_list_addresses(interface_list_request* request) {
    if (!request->buffer) return STACK_EFAULT;
    // Never more than list_limit in one pass, whatever length the caller gives.
    int space = std::min(request->length, list_limit);
    for (;;) {
        // One byte of a string buffer always stays free.
        string_buffer* sb = string_buffer_new(nullptr, 0, space + 1);
        if (!sb) return STACK_ENOMEM;
        int needed = 0;
        int valid = list_into(sb, &needed);
        const bool overflowed = (sb->flags & STRING_BUFFER_OVERFLOWED) != 0;
        // A retry happens only when the cap cut the first pass short and the caller's buffer can
        // hold more: e.g. length 200000, first pass 131071, needed 140000, second pass 140000.
        if (overflowed && space < request->length && needed > space) {
            // The list grew past what was tried: once more with its size.
            string_buffer_delete(sb);
            space = std::min(needed, request->length);
            continue;
        }
        // Only whole entries reach the caller; length is rewritten to the bytes copied.
        request->length = valid;
        std::memcpy(request->buffer, sb->data, static_cast<size_t>(valid));
        string_buffer_delete(sb);
        return 0;
    }
}

int interface_set_link_address(net_interface* ifp, const uint8_t* bytes, int length) {
    socket_address_link* a = link_record(ifp);
    // The new address must have exactly the current length.
    if (!a || length != a->address_length) return STACK_EINVAL;
    switch (ifp->type) {
    // Only these interface types accept a new address; any other gives ENODEV.
    case 6: case 9: case 15: case 26: case 35: case 135: case 209:
        break;
    default:
        return STACK_ENODEV;
    }
    {
        unique_guard g(interface_address_lock());
        // Both copies change under the unique lock, so ethernet_copy_address never reads a
        // half-written address.
        std::memcpy(a->data + a->name_length, bytes, static_cast<size_t>(length));
        // The Ethernet layer sends from its own record; its readers copy
        // the address under this lock (ethernet_copy_address).
        if (ethernet_link* link = ethernet_link_of(ifp); link && length == ethernet_address_length)
            std::memcpy(link->address, bytes, ethernet_address_length);
    }
    // An interface that is up and has a driver is taken down and up again through change_flags:
    // the first request lacks the up flag, so interface_down runs, and the second has it, so
    // interface_up runs, unless the interface routes for itself.
    if (ifp->flags & IFF_UP_STACK) {
        if (ifp->ioctl) {
            interface_request down{};
            std::memcpy(down.name, ifp->name, sizeof down.name);
            down.u.f.flags = static_cast<int16_t>(ifp->flags & ~uint32_t{IFF_UP_STACK});
            down.u.f.flags_high = static_cast<int16_t>(ifp->flags >> 16);
            interface_request up = down;
            up.u.f.flags = static_cast<int16_t>(ifp->flags);
            change_flags(ifp, &down);
            change_flags(ifp, &up);
        }
        // Neighbours learn the new address from an announcement for each
        // of our IPv4 addresses.
        if (link_address_announcer announce = announcer.load()) {
            // The IPv4 addresses are gathered under the shared lock and announced after it is
            // released.
            std::vector<ipv4_interface_address*> addresses;
            {
                shared_guard g(interface_address_lock());
                for (interface_address* ia = ifp->addresses; ia; ia = ia->next)
                    if (socket_address_family(ia->address) == AF_INET_STACK)
                        addresses.push_back(reinterpret_cast<ipv4_interface_address*>(ia));
            }
            for (ipv4_interface_address* r : addresses) announce(ifp, r);
        }
    }
    return 0;
}

int interface_hardware_ioctl(unsigned long command, net_interface* ifp, interface_request* r) {
    using namespace interface_command;
    switch (command) {
    case get_flags: {
        // Interface and driver flags are merged, then split into low and high halves.
        const uint32_t flags = ifp->flags | ifp->driver_flags;
        r->u.f.flags = static_cast<int16_t>(flags & 0xffff);
        r->u.f.flags_high = static_cast<int16_t>(flags >> 16);
        return 0;
    }
    case get_metric:
        r->u.value = static_cast<int32_t>(ifp->metric);
        return 0;
    case get_capabilities:
        r->u.capabilities.requested = static_cast<int32_t>(ifp->capabilities);
        r->u.capabilities.enabled = static_cast<int32_t>(ifp->enabled_capabilities);
        return 0;
    case get_index:
        r->u.index = ifp->index;
        return 0;
    case get_mtu:
        r->u.value = static_cast<int32_t>(ifp->mtu);
        return 0;
    case get_physical:
        r->u.value = ifp->physical;
        return 0;
    case set_flags:
        return change_flags(ifp, r);
    case set_metric:
        ifp->metric = static_cast<uint32_t>(r->u.value);
        current_time(&ifp->last_change);
        return 0;
    case set_name:
        return change_name(ifp, r);
    case set_link_address: {
        // A socket address: its length byte counts the address bytes after
        // the family.
        const int length = r->u.address[0];
        if (length > static_cast<int>(sizeof r->u.address) - 2) return STACK_EINVAL;
        return interface_set_link_address(ifp, r->u.address + 2, length);
    }
    case set_mtu:
        // MTUs outside 72 to 65535 are refused before the driver sees them.
        if (r->u.value < 72 || r->u.value > 65535) return STACK_EINVAL;
        return to_driver(ifp, command, r);
    case set_capabilities:
        if (!ifp->ioctl) return STACK_EOPNOTSUPP;
        // Asking for any capability the interface lacks gives EINVAL.
        if (static_cast<uint32_t>(r->u.capabilities.requested) & ~ifp->capabilities) return STACK_EINVAL;
        return to_driver(ifp, command, r);
    // The driver's own (media, multicast filters, VLANs, descriptions...).
    // Nothing of a request is changed before the driver takes it.
    case 0x80206936: case 0x80206939: case 0x80206949: case 0x80406946: case 0x80806946: case 0x8118694A:
    case 0xC020693A: case 0xC0206947: case 0xC0206948: case 0xC0286938: case 0xC118694B: case 0xC331693B:
        return to_driver(ifp, command, r);
    default:
        return interface_not_mine;
    }
}

int interface_ioctl(socket* so, unsigned long command, void* data, call_context* context) {
    if (!data) return STACK_EFAULT;
    int error;
    bool up_changed = false;
    {
        stack_lock_guard giant(&giant_lock);
        // Listing needs no interface name and returns before the name lookup; a length below 1 is
        // EINVAL.
        if (command == interface_command::list_addresses || command == interface_command::list_addresses_alternate) {
            auto* list = static_cast<interface_list_request*>(data);
            if (list->length < 1) return STACK_EINVAL;
            return interface_list_addresses(list);
        }
        auto* r = static_cast<interface_request*>(data);
        // Seventeen bytes so the name is terminated even when all 16 request bytes are used.
        char name[17] = {};
        std::memcpy(name, r->name, 16);
        net_interface* ifp = interface_find_by_name(name);
        if (!ifp) return STACK_ENXIO;
        // Flags from before the request let the up-change check see what the request changed.
        const uint32_t before = ifp->flags;
        error = interface_hardware_ioctl(command, ifp, r);
        // Unknown commands go to the socket's protocol with the interface found; without a
        // protocol control handler the result is EOPNOTSUPP.
        if (error == interface_not_mine) {
            error = so && so->protocol && so->protocol->requests
                        ? so->protocol->requests->control(so, command, data, ifp, context)
                        : STACK_EOPNOTSUPP;
        }
        up_changed = ((before ^ ifp->flags) & IFF_UP_STACK) != 0;
    }
    // A link that went up or down is given a moment to settle.
    if (up_changed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return error;
}

// Called at stack start so the socket layer routes interface commands here.
void interface_ioctl_init() { socket_set_interface_ioctl(interface_ioctl); }

}  // namespace Kstn::System::Net
