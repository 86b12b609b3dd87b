// Domain list, default requests, protocol lookup, control broadcast and the
// fast and slow protocol timers.
#include <algorithm>

#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/tunables.h"
#include "lib/stack/net/protocol_switch.h"

namespace Kstn::System::Net {

// domain_add pushes at the front, so after domain_init the list starts with internet6, followed by
// internet.
protocol_domain* domain_list;
int domain_startup_state;
timer_callout protocol_fast_callout;
timer_callout protocol_slow_callout;

namespace {

// Copied in by protocol_set_socket_layer_defaults and read only while entries are filled, so
// defaults registered after domain_init never reach the tables.
socket_layer_defaults layer_defaults{};
// Several entries may point at the same unsupported_user_requests table; this flag limits filling
// it to the first of them.
bool unsupported_filled = false;
// The first error an init entry told (under domain_list_lock).
int start_error = 0;

template <class F>
void fill(F*& slot, F* value) {
    // Only an empty slot takes the default; a handler the protocol set stays.
    if (!slot) slot = value;
}

// accept, connect, connect2, control, listen, rcvd and rcvoob always fall back to refusal, and
// label to a no-op. attach, bind, send and the other core slots are filled only for the
// unsupported table. The socket layer's sense is applied before that branch, so the unsupported
// table can get it too.
void fill_requests(user_request_table* t, bool unsupported) {
    fill(t->accept, &request_not_supported<socket*, socket_address**>);
    fill(t->connect, &request_not_supported<socket*, socket_address*, call_context*>);
    fill(t->connect2, &request_not_supported<socket*, socket*>);
    fill(t->control, &request_not_supported<socket*, unsigned long, void*, net_interface*, call_context*>);
    fill(t->listen, &request_not_supported<socket*, call_context*>);
    fill(t->rcvd, &request_not_supported<socket*, int>);
    fill(t->rcvoob, &request_not_supported<socket*, mbuf*, int>);
    fill(t->label, &request_label_none);
    if (layer_defaults.sense) fill(t->sense, layer_defaults.sense);
    if (unsupported) {
        // Every slot refuses, the send and receive paths and poll included.
        fill(t->abort, &request_not_supported<socket*>);
        fill(t->attach, &request_not_supported<socket*, int, call_context*>);
        fill(t->bind, &request_not_supported<socket*, socket_address*, call_context*>);
        fill(t->detach, &request_not_supported<socket*>);
        fill(t->disconnect, &request_not_supported<socket*>);
        fill(t->peeraddr, &request_not_supported<socket*, socket_address**>);
        fill(t->send, &request_not_supported<socket*, int, mbuf*, socket_address*, mbuf*, call_context*>);
        fill(t->shutdown, &request_not_supported<socket*>);
        fill(t->sockaddr, &request_not_supported<socket*, socket_address**>);
        fill(t->send_path,
             &request_not_supported<socket*, socket_address*, io_transfer*, mbuf*, mbuf*, int, call_context*>);
        fill(t->receive_path,
             &request_not_supported<socket*, socket_address**, io_transfer*, mbuf**, mbuf**, int*>);
        fill(t->poll, &request_not_supported<socket*, int, void*, call_context*>);
        return;
    }
    // Socket-layer paths are used only when registered; otherwise these slots stay null.
    if (layer_defaults.send_path) fill(t->send_path, layer_defaults.send_path);
    if (layer_defaults.receive_path) fill(t->receive_path, layer_defaults.receive_path);
    if (layer_defaults.poll) fill(t->poll, layer_defaults.poll);
}

// Walks every domain's table without a lock, relying on the list and tables not changing after
// start-up.
void for_each_entry(void (*visit)(protocol_switch*, void*), void* argument) {
    for (protocol_domain* d = domain_list; d; d = d->next) {
        for (protocol_switch* p = d->protocols; p < d->protocols_end; ++p) visit(p, argument);
    }
}

}  // namespace

void request_label_none(socket*) {}

void protocol_set_socket_layer_defaults(const socket_layer_defaults& defaults) { layer_defaults = defaults; }

void protocol_fill_default_requests(protocol_switch* entry, protocol_domain*) {
    // An entry with no requests table still has its init run below.
    if (entry->requests) {
        bool unsupported = entry->requests == &unsupported_user_requests;
        if (!unsupported || !unsupported_filled) fill_requests(entry->requests, unsupported);
        if (unsupported) unsupported_filled = true;
    }
    // Runs right after this entry is filled, so an entry's init sees its own table complete while
    // entries later in the table are not yet filled.
    if (entry->init) entry->init();
}

void domain_add(protocol_domain* domain) {
    // Only the link is made under the lock. The inits below run without it, because an init that
    // fails calls protocol_init_failed, which takes domain_list_lock.
    stack_lock(&domain_list_lock);
    domain->next = domain_list;
    domain_list = domain;
    stack_unlock(&domain_list_lock);
    if (domain->init) domain->init();
    for (protocol_switch* p = domain->protocols; p < domain->protocols_end; ++p)
        protocol_fill_default_requests(p, domain);
}

void protocol_init_failed(int error) {
    stack_lock_guard g(&domain_list_lock);
    // Only the first error is kept; later ones are dropped.
    if (start_error == 0) start_error = error;
}

int domain_init() {
    kernel_init();
    mbuf_init();
    {
        // Runs once: the list and the tables never change afterwards.
        stack_lock_guard g(&domain_list_lock);
        // Any nonzero state, including 1 while another call is still adding domains, returns the
        // error recorded so far without adding the domains again.
        if (domain_startup_state != 0) return start_error;
    }
    // Raises max_link_header to at least 16 and keeps any larger value already set.
    max_link_header = std::max(max_link_header, 16);
    timer_callout_init(&protocol_fast_callout);
    timer_callout_init(&protocol_slow_callout);
    stack_lock(&domain_list_lock);
    domain_startup_state = 1;
    stack_unlock(&domain_list_lock);
    domain_add(&internet_domain);
    domain_add(&internet6_domain);
    stack_lock(&domain_list_lock);
    domain_startup_state = 2;
    stack_unlock(&domain_list_lock);
    // Each timer's first pass runs one tick after start; each pass then re-arms its own timer.
    timer_callout_reset(&protocol_fast_callout, 1, protocol_fast_timer, nullptr);
    timer_callout_reset(&protocol_slow_callout, 1, protocol_slow_timer, nullptr);
    stack_lock_guard g(&domain_list_lock);
    // Read under the lock because init entries write it through protocol_init_failed.
    return start_error;
}

protocol_switch* protocol_find(int family, int protocol, int type) {
    protocol_domain* d = domain_list;
    while (d && d->family != family) d = d->next;
    if (!d) return nullptr;
    protocol_switch* raw_wildcard = nullptr;
    for (protocol_switch* p = d->protocols; p < d->protocols_end; ++p) {
        // An exact protocol-and-type match anywhere in the table wins over the wildcard. For a raw
        // request with protocol 17 and no raw entry for 17, the first raw entry with protocol 0 is
        // returned; for other types, no exact match gives null.
        if (p->protocol == protocol && p->type == type) return p;
        if (type == SOCKET_RAW && p->type == SOCKET_RAW && p->protocol == 0 && !raw_wildcard) raw_wildcard = p;
    }
    return raw_wildcard;
}

protocol_switch* protocol_find_by_type(int family, int type) {
    protocol_domain* d = domain_list;
    while (d && d->family != family) d = d->next;
    if (!d) return nullptr;
    for (protocol_switch* p = d->protocols; p < d->protocols_end; ++p)
        if (p->type != 0 && p->type == type) return p;
    return nullptr;
}

void protocol_control_broadcast(int command, socket_address* address) {
    // for_each_entry passes a single pointer, so both values travel in this struct. The lambda
    // captures nothing, which lets it convert to the function pointer.
    struct args {
        int command;
        socket_address* address;
    } a{command, address};
    for_each_entry(
        [](protocol_switch* p, void* v) {
            auto* x = static_cast<args*>(v);
            // Entries without control_input are skipped, and the extra argument is always null
            // here.
            if (p->control_input) p->control_input(x->command, x->address, nullptr);
        },
        &a);
}

void protocol_fast_timer(void*) {
    for_each_entry([](protocol_switch* p, void*) { if (p->fast_timer) p->fast_timer(); }, nullptr);
    // Re-armed after the pass at hz / 5 = 200 ticks, which is 200 ms at one tick per millisecond.
    timer_callout_reset(&protocol_fast_callout, hz / 5, protocol_fast_timer, nullptr);
}

void protocol_slow_timer(void*) {
    // Buffers ran out since the last pass: the protocols give back what
    // they hold for later (drains first, so that TCP's slow timer below
    // runs the drain TCP asked for in this same pass).
    if (mbuf_take_shortage()) for_each_entry([](protocol_switch* p, void*) { if (p->drain) p->drain(); }, nullptr);
    // Every drain runs before any slow timer of the same pass.
    for_each_entry([](protocol_switch* p, void*) { if (p->slow_timer) p->slow_timer(); }, nullptr);
    // hz / 2 = 500 ticks, which is 500 ms.
    timer_callout_reset(&protocol_slow_callout, hz / 2, protocol_slow_timer, nullptr);
}

void domain_stop_timers() {
    timer_callout_stop(&protocol_fast_callout);
    timer_callout_stop(&protocol_slow_callout);
    timer_callout_destroy(&protocol_fast_callout);
    timer_callout_destroy(&protocol_slow_callout);
}

}  // namespace Kstn::System::Net
