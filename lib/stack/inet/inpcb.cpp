// Control-block allocation, hashing, binding, connecting and lookups.
#include "lib/stack/inet/inpcb.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <new>

#include "lib/stack/if/net_interface.h"
#include "lib/stack/inet/ipv4_address.h"
#include "lib/stack/inet/port_randomization.h"
#include "lib/stack/kern/hash_table.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/route/route.h"
#include "lib/stack/socket/socket_address.h"

namespace Kstn::System::Net {

namespace {

// Socket callbacks set by inpcb_set_socket_ops; until they are set, every query below answers 0 or
// false.
std::atomic<const inpcb_socket_ops*> socket_ops{nullptr};

int so_options(const socket* so) {
    const inpcb_socket_ops* ops = socket_ops.load();
    return so && ops && ops->options ? ops->options(so) : 0;
}
int so_type(const socket* so) {
    const inpcb_socket_ops* ops = socket_ops.load();
    return so && ops && ops->type ? ops->type(so) : 0;
}
bool so_inet6(const socket* so) {
    const inpcb_socket_ops* ops = socket_ops.load();
    return so && ops && ops->family && ops->family(so) == 23;
}

// The two ports are taken in network order: their xor is byte-swapped, then both halves of the
// foreign address are folded in and the mask applied. An unconnected block has faddr 0 and fport
// 0, so its bucket is just the host-order local port masked. That is the same bucket that
// inpcb_lookup_local and the wildcard pass of inpcb_lookup_hash scan.
uint32_t connection_hash(uint32_t faddr, uint16_t lport, uint16_t fport, uint32_t mask) {
    return (be16_to_host(static_cast<uint16_t>(lport ^ fport)) ^ (faddr >> 16) ^ faddr) & mask;
}

// Port records are bucketed by the host-order port but compared in network order, the form the
// blocks store.
inpcb_port* find_port(inpcb_list* list, uint16_t port) {
    for (inpcb_port* p = list->port_hash[be16_to_host(port) & list->port_hash_mask]; p; p = p->hash_next)
        if (p->port == port) return p;
    return nullptr;
}

// hash_prev points at whichever pointer points at the block (the bucket head or the previous
// block's hash_next), so a block can be unlinked without knowing its bucket.
void hash_link(inpcb** bucket, inpcb* block) {
    block->hash_next = *bucket;
    if (*bucket) (*bucket)->hash_prev = &block->hash_next;
    *bucket = block;
    block->hash_prev = bucket;
}

// A null hash_prev marks a block that is in no bucket, so a second unlink does nothing.
void hash_unlink(inpcb* block) {
    if (!block->hash_prev) return;
    *block->hash_prev = block->hash_next;
    if (block->hash_next) block->hash_next->hash_prev = block->hash_prev;
    block->hash_next = nullptr;
    block->hash_prev = nullptr;
}

bool is_multicast(uint32_t a) { return ipv4_is_multicast(a); }

}  // namespace

// Picks the next free port in the block's range, starting after the list's last pick for that
// range. The high and default ranges count up from 49152 to 65535, and the low range counts down
// from 1023 to 600. At most span + 1 ports are tried, each port of the range once; false means all
// were in use. The port comes out in network order, and the last pick moves even on failure.
bool inpcb_pick_port(inpcb* block, bool randomize, uint16_t* port, const std::function<bool(uint16_t)>& in_use) {
    inpcb_list* list = block->list;
    uint16_t* last;
    int first, final;
    if (block->flags & INP_HIGHPORT) {
        first = 49152;
        final = 65535;
        last = &list->last_high;
    } else if (block->flags & INP_LOWPORT) {
        first = 1023;
        final = 600;
        last = &list->last_low;
    } else {
        first = 49152;
        final = 65535;
        last = &list->last_port;
    }
    bool up = final > first;
    int span = up ? final - first : first - final;
    // The random start lies inside the range in both directions.
    if (span && randomize) {
        // With r = 100, the high range restarts at 49252 and tries 49253 first; the low range
        // restarts at 923 and tries 922 first.
        int r = stack_random() % span;
        *last = static_cast<uint16_t>(up ? first + r : first - r);
    }
    for (int tries = span + 1; tries > 0; --tries) {
        int next = up ? *last + 1 : *last - 1;
        // Leaving the range in either direction wraps to the first port; for example, after 600 in
        // the low range the next try is 1023.
        if (up ? (next > final || next < first) : (next < final || next > first)) next = first;
        *last = static_cast<uint16_t>(next);
        *port = host_to_be16(static_cast<uint16_t>(next));
        if (!in_use(*port)) return true;
    }
    return false;
}

int inpcb_socket_options(const socket* so) { return so_options(so); }
int inpcb_socket_type(const socket* so) { return so_type(so); }
bool inpcb_socket_is_inet6(const socket* so) { return so_inet6(so); }

uint32_t inpcb_connection_bucket(const inpcb_list* list, uint32_t foreign_last_word, uint16_t local_port,
                                 uint16_t foreign_port) {
    return connection_hash(foreign_last_word, local_port, foreign_port, list->hash_mask);
}

inpcb_port* inpcb_find_port(inpcb_list* list, uint16_t port) { return find_port(list, port); }

// The callbacks are copied into one static object built on the first call. Later calls overwrite
// that object in place and publish the same pointer.
void inpcb_set_socket_ops(const inpcb_socket_ops& ops) {
    static load_static<inpcb_socket_ops> storage;
    static inpcb_socket_ops* stored = storage.construct();
    *stored = ops;
    socket_ops.store(stored);
}

// Builds the connection and port hash tables, the block zone and the lock, returning false when
// any of them cannot be made.
bool inpcb_list_init(inpcb_list* list, const char* zone_name, int capacity, int hash_size, bool udp) {
    *list = inpcb_list{};
    uint32_t mask = 0;
    hash_list_head* h = hash_table_alloc(hash_size, 0, &mask);
    hash_list_head* p = hash_table_alloc(hash_size, 0, &list->port_hash_mask);
    if (!h || !p) return false;
    list->hash = reinterpret_cast<inpcb**>(h);
    list->hash_mask = mask;
    list->port_hash = reinterpret_cast<inpcb_port**>(p);
    list->block_zone = tracked_new<zone>();
    if (!list->block_zone || !zone_create(zone_name, sizeof(inpcb), nullptr, nullptr, list->block_zone) ||
        !zone_set_capacity(list->block_zone, capacity))
        return false;
    list->is_udp = udp;
    // The last picks start at each range's first port, so without randomization the first high
    // port handed out is 49153 and the first low one 1022.
    list->last_port = 49152;
    list->last_high = 49152;
    list->last_low = 1023;
    return stack_mutex_init(&list->lock);
}

void inpcb_list_destroy(inpcb_list* list) {
    hash_table_free(reinterpret_cast<hash_list_head*>(list->hash));
    hash_table_free(reinterpret_cast<hash_list_head*>(list->port_hash));
    if (list->block_zone) {
        zone_destroy(list->block_zone);
        tracked_delete(list->block_zone);
    }
    stack_mutex_destroy(&list->lock);
    *list = inpcb_list{};
}

// Blocks come zeroed from the zone and are value-initialised. Each gets the default TTL and is
// pushed on the head of the list of all blocks. A block whose socket's family callback reports 23
// is marked IPv6 and IPv6-only; every other block is IPv4. The attach callback then links the
// socket to the block.
int inpcb_alloc(socket* so, inpcb_list* list, const char*) {
    auto* block = static_cast<inpcb*>(zone_alloc(list->block_zone, nullptr, ZONE_NOWAIT | ZONE_ZERO));
    if (!block) return STACK_ENOBUFS;
    new (block) inpcb{};
    if (!stack_mutex_init(&block->lock)) {
        zone_free(list->block_zone, block);
        return STACK_ENOBUFS;
    }
    // list->generation rises on every alloc, remove and free, and each block keeps the value of
    // its last change.
    block->generation = ++list->generation;
    block->list = list;
    block->so = so;
    block->ttl = ipv4_default_ttl;
    if (so_inet6(so)) {
        block->version_flags = INP_IPV6PROTO;
        block->flags |= INP_IPV6ONLY;
    } else {
        block->version_flags = INP_IPV4;
    }
    block->list_next = list->all;
    if (list->all) list->all->list_prev = &block->list_next;
    list->all = block;
    block->list_prev = &list->all;
    list->count += 1;
    block->flags |= INP_AUTOFLOWLABEL;
    const inpcb_socket_ops* ops = socket_ops.load();
    if (so && ops && ops->attach) ops->attach(so, block);
    return 0;
}

// Takes the block out of every list, releases its socket and stored options, drops every level of
// its lock and returns the memory to the zone. The caller must hold the block's lock and must not
// touch the block afterwards.
void inpcb_free(inpcb* block) {
    inpcb_list* list = block->list;
    block->generation = ++list->generation;
    inpcb_remove(block);
    if (block->so) {
        const inpcb_socket_ops* ops = socket_ops.load();
        if (ops && ops->release) ops->release(block->so);
        block->so = nullptr;
    }
    if (block->ipv4_options) mbuf_free_chain(block->ipv4_options);
    block->ipv4_options = nullptr;
    block->version_flags = 0;
    // The caller holds the block's lock: release every level before the
    // lock goes.
    while (stack_mutex_owned(&block->lock)) stack_unlock(&block->lock);
    stack_mutex_destroy(&block->lock);
    zone_free(list->block_zone, block);
}

// Finds or creates the record for the local port and pushes the block at the head of that port's
// list. It then links the block into the connection bucket for its current addresses. The only
// failure is a port record that cannot be allocated, before anything is linked.
int inpcb_hash_insert(inpcb* block) {
    inpcb_list* list = block->list;
    uint16_t lport = block->connection.local_port;
    inpcb_port* port = find_port(list, lport);
    if (!port) {
        port = tracked_new<inpcb_port>();
        if (!port) return STACK_ENOBUFS;
        port->port = lport;
        inpcb_port** bucket = &list->port_hash[be16_to_host(lport) & list->port_hash_mask];
        port->hash_next = *bucket;
        if (*bucket) (*bucket)->hash_prev = &port->hash_next;
        *bucket = port;
        port->hash_prev = bucket;
    }
    block->port = port;
    block->port_next = port->blocks;
    if (port->blocks) port->blocks->port_prev = &block->port_next;
    port->blocks = block;
    block->port_prev = &port->blocks;
    hash_link(&list->hash[connection_hash(block->foreign_ipv4(), lport, block->connection.foreign_port,
                                          list->hash_mask)],
              block);
    block->hashed = true;
    return 0;
}

// Needed after the foreign address or port changes, because the connection bucket depends on them;
// the port list stays as it is because the local port does not change.
void inpcb_rehash(inpcb* block) {
    inpcb_list* list = block->list;
    hash_unlink(block);
    hash_link(&list->hash[connection_hash(block->foreign_ipv4(), block->connection.local_port,
                                          block->connection.foreign_port, list->hash_mask)],
              block);
}

// A second call only bumps the generation, since both unlinks check their links first. The port
// record is deleted when its last block leaves.
void inpcb_remove(inpcb* block) {
    inpcb_list* list = block->list;
    block->generation = ++list->generation;
    if (block->hashed) {
        hash_unlink(block);
        *block->port_prev = block->port_next;
        if (block->port_next) block->port_next->port_prev = block->port_prev;
        inpcb_port* port = block->port;
        if (!port->blocks) {
            *port->hash_prev = port->hash_next;
            if (port->hash_next) port->hash_next->hash_prev = port->hash_prev;
            tracked_delete(port);
        }
        block->port = nullptr;
        block->port_next = nullptr;
        block->port_prev = nullptr;
        block->hashed = false;
    }
    if (block->list_prev) {
        *block->list_prev = block->list_next;
        if (block->list_next) block->list_next->list_prev = block->list_prev;
        block->list_prev = nullptr;
        block->list_next = nullptr;
        list->count -= 1;
    }
}

inpcb* inpcb_lookup_local(inpcb_list* list, uint32_t laddr, uint16_t lport, bool wildcard) {
    if (!wildcard) {
        for (inpcb* b = list->hash[be16_to_host(lport) & list->hash_mask]; b; b = b->hash_next)
            if ((b->version_flags & INP_IPV4) && b->foreign_ipv4() == 0 && b->local_ipv4() == laddr &&
                b->connection.local_port == lport)
                return b;
        return nullptr;
    }
    inpcb_port* port = find_port(list, lport);
    if (!port) return nullptr;
    inpcb* best = nullptr;
    // The worst possible cost is 3 + 1 + 1 = 5, so any candidate beats the starting 6.
    int best_cost = 6;
    for (inpcb* b = port->blocks; b; b = b->port_next) {
        if (!(b->version_flags & INP_IPV4)) continue;
        int cost = (b->version_flags & INP_IPV6) ? 3 : 0;
        if (b->foreign_ipv4() != 0) cost += 1;
        if (b->local_ipv4() != 0) {
            if (laddr == 0) cost += 1;
            else if (b->local_ipv4() != laddr) continue;
        } else if (laddr != 0) {
            cost += 1;
        }
        if (cost < best_cost) {
            best = b;
            best_cost = cost;
            if (cost == 0) break;
        }
    }
    return best;
}

// The first pass looks for an exact match of all four values in the connection bucket. With
// wildcard, it then looks at unconnected IPv4 blocks on the local port: one bound to laddr wins at
// once. Otherwise a wildcard-bound block of a non-IPv6 socket is preferred over one of an IPv6
// socket.
inpcb* inpcb_lookup_hash(inpcb_list* list, uint32_t faddr, uint16_t fport, uint32_t laddr, uint16_t lport,
                         bool wildcard, void*) {
    for (inpcb* b = list->hash[connection_hash(faddr, lport, fport, list->hash_mask)]; b; b = b->hash_next)
        if ((b->version_flags & INP_IPV4) && b->foreign_ipv4() == faddr && b->local_ipv4() == laddr &&
            b->connection.foreign_port == fport && b->connection.local_port == lport)
            return b;
    if (!wildcard) return nullptr;
    inpcb* any4 = nullptr;
    inpcb* any6 = nullptr;
    for (inpcb* b = list->hash[be16_to_host(lport) & list->hash_mask]; b; b = b->hash_next) {
        if (!(b->version_flags & INP_IPV4) || b->foreign_ipv4() != 0 || b->connection.local_port != lport) continue;
        if (b->local_ipv4() == laddr) return b;
        if (b->local_ipv4() == 0) {
            if (so_inet6(b->so)) any6 = b;
            else any4 = b;
        }
    }
    return any4 ? any4 : any6;
}

// Refuses a block that already has a local port or address. If hashing fails, the local values are
// cleared again and EAGAIN is returned. INP_ANONPORT records that the port was picked rather than
// requested.
int inpcb_bind(inpcb* block, const socket_address_ipv4* address) {
    if (block->connection.local_port || block->local_ipv4()) return STACK_EINVAL;
    bool anonymous = !address || address->port == 0;
    uint32_t laddr = block->local_ipv4();
    uint16_t lport = block->connection.local_port;
    int error = inpcb_bind_setup(block, address, &laddr, &lport);
    if (error) return error;
    block->connection.local.set_ipv4(laddr);
    block->connection.local_port = lport;
    if (inpcb_hash_insert(block) != 0) {
        block->connection.local.set_ipv4(0);
        block->connection.local_port = 0;
        return STACK_EAGAIN;
    }
    if (anonymous) block->flags |= INP_ANONPORT;
    return 0;
}

// Checks a requested address and port, or picks a free port, and writes the results through
// local_address and local_port without changing the block. It fails with EADDRNOTAVAIL while
// ipv4_any_address() is false. reuse holds the reuse-port bit when set, and wildcard lookups run
// only when neither reuse option is set.
int inpcb_bind_setup(inpcb* block, const socket_address_ipv4* address, uint32_t* local_address,
                     uint16_t* local_port) {
    inpcb_list* list = block->list;
    if (!ipv4_any_address()) return STACK_EADDRNOTAVAIL;
    if (address && *local_address != 0) return STACK_EINVAL;
    int options = so_options(block->so);
    int reuse = options & SO_REUSEPORT_STACK;
    bool wildcard = !(options & (SO_REUSEADDR_STACK | SO_REUSEPORT_STACK));
    uint32_t laddr = *local_address;
    uint16_t lport = 0;
    if (address) {
        if (address->length != 16) return STACK_EINVAL;
        if (*local_port != 0) {
            // A bound block keeps its port: another port is refused, and
            // the same one (or none) stays as it is.
            if (address->port != 0 && address->port != *local_port) return STACK_EINVAL;
            *local_address = address->address;
            // A non-group address must belong to some interface.
            if (address->address != 0 && !is_multicast(address->address)) {
                socket_address_ipv4 key = make_socket_address_ipv4(address->address);
                if (!find_interface_address(as_socket_address(&key))) return STACK_EADDRNOTAVAIL;
            }
            return 0;
        }
        lport = address->port;
        // A group address is no interface's: it is taken as given, and
        // with reuse-address its port may be shared like reuse-port's.
        if (is_multicast(address->address)) {
            if (options & SO_REUSEADDR_STACK) reuse = SO_REUSEADDR_STACK | SO_REUSEPORT_STACK;
        } else if (address->address != 0) {
            socket_address_ipv4 key = make_socket_address_ipv4(address->address);
            if (!find_interface_address(as_socket_address(&key))) return STACK_EADDRNOTAVAIL;
        }
        laddr = address->address;
    }
    // A requested port gets two checks. The first is skipped for group addresses and looks
    // wildcard-wide: a live block on the port conflicts unless this socket's type is 1 and that
    // block is connected, or both are wildcard-bound and the other has reuse-port. The second uses
    // this socket's own wildcard setting. A time-wait block there conflicts unless its saved
    // options share the reuse bits. Any other block conflicts unless it has those bits, or both
    // are wildcard-bound with different IPv6-ness.
    if (lport) {
        if (!is_multicast(laddr)) {
            inpcb* t = inpcb_lookup_local(list, laddr, lport, true);
            if (t && !(t->version_flags & INP_TIMEWAIT)) {
                bool ok = (so_type(block->so) == 1 && t->foreign_ipv4() != 0) ||
                          (laddr == 0 && t->local_ipv4() == 0 && (so_options(t->so) & SO_REUSEPORT_STACK));
                if (!ok) return STACK_EADDRINUSE;
            }
        }
        inpcb* t = inpcb_lookup_local(list, laddr, lport, wildcard);
        if (t && (t->version_flags & INP_TIMEWAIT)) {
            if (!(t->timewait_socket_options & reuse)) return STACK_EADDRINUSE;
        } else if (t && t != block) {
            bool ok = (so_options(t->so) & reuse) ||
                      (laddr == 0 && t->local_ipv4() == 0 && so_inet6(t->so) != so_inet6(block->so));
            if (!ok) return STACK_EADDRINUSE;
        }
    } else {
        // UDP ports are always randomized. Other lists randomize only while the stop counter is
        // zero, and they count each allocation in port_randomization.
        bool randomize = list->is_udp || port_randomization.stop_counter.load(std::memory_order_relaxed) == 0;
        if (!list->is_udp) port_randomization.allocations.fetch_add(1, std::memory_order_relaxed);
        if (!inpcb_pick_port(block, randomize, &lport,
                             [&](uint16_t port) { return inpcb_lookup_local(list, laddr, port, wildcard) != nullptr; }))
            return STACK_EADDRNOTAVAIL;
    }
    *local_address = laddr;
    *local_port = lport;
    return 0;
}

// Checks the destination (length 16, family 2, nonzero port) and makes sure there is a local
// address and port. Results go through the out pointers and the block is not changed. When the
// four values are already taken, it returns EADDRINUSE with that block in *conflicting.
int inpcb_connect_setup(inpcb* block, const socket_address_ipv4* address, uint32_t* local_address,
                        uint16_t* local_port, uint32_t* foreign_address, uint16_t* foreign_port,
                        inpcb** conflicting) {
    if (conflicting) *conflicting = nullptr;
    if (address->length != 16) return STACK_EINVAL;
    if (address->family != 2) return STACK_EAFNOSUPPORT;
    if (address->port == 0) return STACK_EADDRNOTAVAIL;
    uint32_t faddr = address->address;
    // With no local address, the block is bound to tun0's current address, keeping any local port;
    // a port of 0 there makes inpcb_bind_setup pick one.
    if (*local_address == 0) {
        // The source is tun0's current IPv4 address; without one there is
        // nothing to connect from.
        ipv4_interface_address* r = ipv4_interface_first_address(tun0);
        if (!r) return STACK_EADDRNOTAVAIL;
        const uint32_t own = interface_address_read(r->address.address);
        socket_address_ipv4 bind_to = make_socket_address_ipv4(own, *local_port);
        int error = inpcb_bind_setup(block, &bind_to, local_address, local_port);
        if (error) return error;
        if (*local_address == 0) *local_address = own;
    }
    // A wildcard destination means tun0's own address. All-ones on a broadcast-capable tun0 means
    // the destination field of its first address.
    if (ipv4_any_address()) {
        ipv4_interface_address* first = ipv4_interface_first_address(tun0);
        if (first) {
            if (faddr == 0) {
                faddr = interface_address_read(first->address.address);
            } else if (faddr == 0xffffffffu && (tun0->flags & IFF_BROADCAST_STACK)) {
                faddr = interface_address_read(first->destination.address);
            }
        }
    }
    if (inpcb* t = inpcb_lookup_hash(block->list, faddr, address->port, *local_address, *local_port, false,
                                     nullptr)) {
        if (conflicting) *conflicting = t;
        return STACK_EADDRINUSE;
    }
    // Reached only when a local address was already set but no port.
    if (*local_port == 0) {
        int error = inpcb_bind_setup(block, nullptr, local_address, local_port);
        if (error) return error;
    }
    *foreign_address = faddr;
    *foreign_port = address->port;
    return 0;
}

// anonymous is read before setup because setup may pick the port. On success the connection holds
// all four values and the block sits in the bucket for them. If the first hashing fails, the whole
// connection is cleared and EAGAIN is returned.
int inpcb_connect(inpcb* block, const socket_address_ipv4* address) {
    bool anonymous = block->connection.local_port == 0;
    uint32_t laddr = block->local_ipv4();
    uint16_t lport = block->connection.local_port;
    uint32_t faddr = 0;
    uint16_t fport = 0;
    int error = inpcb_connect_setup(block, address, &laddr, &lport, &faddr, &fport, nullptr);
    if (error) return error;
    block->connection.local.set_ipv4(laddr);
    block->connection.local_port = lport;
    block->connection.foreign.set_ipv4(faddr);
    block->connection.foreign_port = fport;
    if (!block->hashed) {
        if (inpcb_hash_insert(block) != 0) {
            block->connection = connection_info{};
            return STACK_EAGAIN;
        }
    } else {
        inpcb_rehash(block);
    }
    if (anonymous) block->flags |= INP_ANONPORT;
    return 0;
}

// Calls notify for each IPv4 block connected to faddr that still has a socket. The list lock is
// held throughout, and each block's lock is held during its call. When notify returns the block,
// its lock is released here; a null return leaves the lock to notify. next is read before the
// call, so the walk does not depend on b after a null return.
void inpcb_notify_all(inpcb_list* list, uint32_t faddr, int error, inpcb* (*notify)(inpcb*, int)) {
    stack_lock_guard g(&list->lock);
    for (inpcb* b = list->all; b;) {
        inpcb* next = b->list_next;
        stack_lock(&b->lock);
        if ((b->version_flags & INP_IPV4) && b->foreign_ipv4() == faddr && b->so) {
            if (notify(b, error)) stack_unlock(&b->lock);
        } else {
            stack_unlock(&b->lock);
        }
        b = next;
    }
}

namespace {

// Copies the address and port under the list lock and then the block lock, in that order. It
// returns them in a new object that the caller must delete; a null block gives ECONNRESET.
int address_query(inpcb* block, socket_address_ipv4** out, bool peer) {
    if (!block) return STACK_ECONNRESET;
    uint32_t a;
    uint16_t port;
    {
        stack_lock_guard g(&block->list->lock);
        stack_lock_guard b(&block->lock);
        a = peer ? block->foreign_ipv4() : block->local_ipv4();
        port = peer ? block->connection.foreign_port : block->connection.local_port;
    }
    auto* s = new (std::nothrow) socket_address_ipv4(make_socket_address_ipv4(a, port));
    if (!s) return STACK_ENOBUFS;
    *out = s;
    return 0;
}

}  // namespace

int inpcb_local_address(inpcb* block, socket_address_ipv4** out) { return address_query(block, out, false); }
int inpcb_peer_address(inpcb* block, socket_address_ipv4** out) { return address_query(block, out, true); }

// The query's object is copied into a generic socket address and then deleted; a failed copy gives
// ENOBUFS.
int inpcb_socket_address(inpcb* block, socket_address** out, bool peer) {
    socket_address_ipv4* a = nullptr;
    if (int error = address_query(block, &a, peer)) return error;
    *out = socket_address_copy(a, sizeof *a);
    delete a;
    return *out ? 0 : STACK_ENOBUFS;
}

// Maps control events, such as those made by ICMP input, to error numbers. Events without an
// entry, such as 4, 15 and 19, give 0.
int ipv4_control_error(int command) {
    switch (command) {
    case 5: case 12: return STACK_EMSGSIZE;
    case 6: return STACK_EHOSTDOWN;
    case 7: case 8: case 9: case 13: case 18: return STACK_EHOSTUNREACH;
    case 10: case 11: case 21: return STACK_ECONNREFUSED;
    case 20: return STACK_ENOPROTOOPT;
    default: return 0;
    }
}

// Replaces the block's stored options with m and takes it over: m is freed on refusal and kept on
// success, and a null or empty m just clears the options. The stored form has a 4-byte first-hop
// slot in front of the options, zero unless a source route fills it. Options must be a multiple of
// 4 bytes, and the buffer needs 4 bytes of trailing room for the shift.
int ipv4_set_options(inpcb* block, int, mbuf* m) {
    if (block->ipv4_options) mbuf_free_chain(block->ipv4_options);
    block->ipv4_options = nullptr;
    if (!m || m->length == 0) {
        if (m) mbuf_free_chain(m);
        return 0;
    }
    auto refuse = [&] {
        mbuf_free_chain(m);
        return STACK_EINVAL;
    };
    if (m->length < 0 || (m->length & 3) || mbuf_trailing_space(m) < 4) return refuse();
    int cnt = m->length;
    std::memmove(m->data + 4, m->data, static_cast<size_t>(cnt));
    std::memset(m->data, 0, 4);
    m->length += 4;
    uint8_t* cp = m->data + 4;
    // A nop steps one byte through the loop's update; every other option needs a length byte
    // between 2 and the bytes left.
    for (int optlen; cnt > 0; cnt -= optlen, cp += optlen) {
        uint8_t opt = cp[0];
        if (opt == ipv4_option::end) break;
        if (opt == ipv4_option::nop) {
            optlen = 1;
            continue;
        }
        if (cnt < 2) return refuse();
        optlen = cp[1];
        if (optlen < 2 || optlen > cnt) return refuse();
        // A source route's first address, at bytes 3 to 6 of the option, becomes the first-hop
        // slot and is cut from the option. An 11-byte option with two addresses ends up 7 bytes
        // long with only the second left, and the whole buffer shrinks by 4.
        if (opt == ipv4_option::loose_source_route || opt == ipv4_option::strict_source_route) {
            if (optlen < 7) return refuse();
            // The first hop moves in front; the option loses it.
            std::memcpy(m->data, cp + 3, 4);
            std::memmove(cp + 3, cp + 7, static_cast<size_t>(cnt - 7));
            m->length -= 4;
            cnt -= 4;
            optlen -= 4;
            cp[1] = static_cast<uint8_t>(optlen);
        }
    }
    // The limit is the 4-byte slot plus at most 40 bytes of options.
    if (m->length > 44) return refuse();
    block->ipv4_options = m;
    return 0;
}

}  // namespace Kstn::System::Net
