// Socket-level options (level 0xffff), the hand-over of other levels to
// the protocol, the (empty) accept-filter registry and the small helpers
// that put option values and control data into mbufs.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// Copied in whole as two 32-bit fields; a negative time is refused by socket_set_option.
struct option_linger {
    int32_t on;
    int32_t seconds;
};

// The host's struct timeval as callers pass it: a 64-bit tv_usec is checked whole, not by its low half.
struct option_timeval {
    int64_t seconds;
    int64_t microseconds;
};

// Copied in whole; both fields are cut at their last byte so each ends in a terminator.
struct accept_filter_argument {
    char name[accept_filter_name_size];
    char argument[accept_filter_argument_size];
};

// Boolean options, each stored in so->options as the bit equal to its own name.
constexpr int16_t flag_options = socket_option::debug | socket_option::reuse_address | socket_option::keepalive |
                                 socket_option::dont_route | socket_option::broadcast | socket_option::use_loopback |
                                 socket_option::oob_inline | socket_option::reuse_port | socket_option::timestamp |
                                 socket_option::no_sigpipe | socket_option::bintime;

// A name must be a single bit no higher than 0x2000 and one of flag_options; a two-bit name such
// as 6 fails.
bool is_flag_option(int name) {
    return name > 0 && name <= 0x2000 && (name & (name - 1)) == 0 && (name & flag_options);
}

// Send-buffer names and the send low-water name act on the send buffer; every other name acts on
// the receive buffer. Values below 1 are refused.
int set_buffer_option(socket* so, int name, int value) {
    if (value < 1) return STACK_EINVAL;
    socket_buffer* sb =
        (name == socket_option::send_buffer || name == socket_option::send_low_water) ? &so->send : &so->receive;
    stack_lock_guard g(&sb->mutex);
    if (name == socket_option::send_buffer || name == socket_option::receive_buffer) {
        // Same rule as reserve_one, with queued data kept. 233016 passes and gets a storage limit
        // of 262144.
        if (static_cast<uint32_t>(value) > socket_buffer_max) return STACK_ENOBUFS;
        sb->high_water = static_cast<uint32_t>(value);
        sb->storage_limit = std::min(static_cast<uint32_t>(value) * socket_buffer_storage_factor,
                                     socket_buffer_storage_max);
        if (sb->low_water > value) sb->low_water = value;
    } else {
        // A low water is capped at high water: 4096 in a 2048-byte buffer becomes 2048.
        sb->low_water = static_cast<int32_t>(std::min<uint32_t>(static_cast<uint32_t>(value), sb->high_water));
    }
    return 0;
}

int set_timeout_option(socket* so, socket_option_request* request) {
    option_timeval tv{};
    int error = socket_option_copy_in(request, &tv, sizeof tv, sizeof tv);
    if (error) return error;
    if (tv.seconds < 0 || tv.seconds > socket_timeout_max_seconds || tv.microseconds < 0 ||
        tv.microseconds > 999999)
        return STACK_EDOM;
    // Seconds times hz overflows 32 bits long before the limit is reached.
    int64_t ticks = tv.seconds * hz + tv.microseconds / tick;
    // The field is 32-bit.
    if (ticks > 2147483647) return STACK_EDOM;
    // A positive time shorter than one tick rounds up to 1, because 0 would mean waiting without
    // limit.
    if (ticks == 0 && tv.microseconds != 0) ticks = 1;
    socket_buffer* sb = request->name == socket_option::send_timeout ? &so->send : &so->receive;
    stack_lock_guard g(&sb->mutex);
    sb->timeout = static_cast<int32_t>(ticks);
    return 0;
}

}  // namespace

// Too short gives STACK_EINVAL. Too long is cut to size, and request->size is updated to match. A
// null value gives STACK_EFAULT.
int socket_option_copy_in(socket_option_request* request, void* buffer, int size, int minimum) {
    if (request->size < minimum) return STACK_EINVAL;
    if (request->size > size) request->size = size;
    if (!request->value) return STACK_EFAULT;
    std::memcpy(buffer, request->value, static_cast<size_t>(request->size));
    return 0;
}

accept_filter* accept_filter_find(const char*) {
    stack_lock_guard g(&accept_filter_list_lock);
    return nullptr;  // no accept filter is registered
}

// With a value, the argument is copied in and terminated, and the filter is looked up in the
// registry. Without one, the filter is removed, which only a listening socket allows. The state is
// detached under the socket lock and freed after unlocking.
int accept_filter_set_option(socket* so, socket_option_request* request) {
    if (request->value) {
        accept_filter_argument a{};
        int error = socket_option_copy_in(request, &a, sizeof a, sizeof a);
        if (error) return error;
        a.name[accept_filter_name_size - 1] = 0;
        a.argument[accept_filter_argument_size - 1] = 0;
        if (!accept_filter_find(a.name)) return STACK_ENOENT;
        return STACK_ENOENT;
    }
    if (!(so->options & socket_option::accept_connections)) return STACK_EINVAL;
    socket_lock(so);
    accept_filter_state* state = so->accept_filter;
    so->accept_filter = nullptr;
    so->options &= ~socket_option::accept_filter;
    socket_unlock(so);
    std::free(state);
    return 0;
}

int socket_set_option(socket* so, socket_option_request* request) {
    protocol_switch* pr = so->protocol;
    // Options of other levels belong to the protocol alone.
    if (request->level != socket_option_level) {
        if (pr->control_output) return pr->control_output(so, request);
        return STACK_ENOPROTOOPT;
    }
    int error = 0;
    int name = request->name;
    if (is_flag_option(name)) {
        int32_t value = 0;
        error = socket_option_copy_in(request, &value, sizeof value, sizeof value);
        if (!error) {
            socket_lock(so);
            // Any nonzero value sets the bit.
            if (value) {
                so->options |= static_cast<int16_t>(name);
            } else {
                so->options &= static_cast<int16_t>(~name);
            }
            socket_unlock(so);
        }
    } else if (name == socket_option::linger) {
        option_linger l{};
        error = socket_option_copy_in(request, &l, sizeof l, sizeof l);
        // Refused rather than stored: a negative time is neither the reset
        // on close that 0 asks for nor a time to wait.
        if (!error && l.seconds < 0) error = STACK_EINVAL;
        if (!error) {
            socket_lock(so);
            // The time is stored in 16 bits, so it is clamped at 32767.
            so->linger = static_cast<int16_t>(std::min(l.seconds, socket_linger_max));
            if (l.on) {
                so->options |= socket_option::linger;
            } else {
                so->options &= ~socket_option::linger;
            }
            socket_unlock(so);
        }
    } else if (name >= socket_option::send_buffer && name <= socket_option::receive_low_water) {
        int32_t value = 0;
        error = socket_option_copy_in(request, &value, sizeof value, sizeof value);
        if (!error) error = set_buffer_option(so, name, value);
    } else if (name == socket_option::send_timeout || name == socket_option::receive_timeout) {
        error = set_timeout_option(so, request);
    } else if (name == socket_option::accept_filter) {
        error = accept_filter_set_option(so, request);
    } else if (name == socket_option::label) {
        error = STACK_EOPNOTSUPP;
    } else {
        error = STACK_ENOPROTOOPT;
    }
    // The protocol also sees each socket-level option that succeeded; its result is ignored.
    if (!error && pr->control_output) pr->control_output(so, request);
    return error;
}

// Builds a chain whose lengths total request->size, using a cluster for any remainder over a plain
// mbuf. 3000 bytes with a 2048-byte cluster give 2048 then 952. A zero size still gets one mbuf.
// On failure the partial chain is freed and *out is null.
int socket_option_to_mbuf(socket_option_request* request, mbuf** out) {
    int left = request->size;
    *out = nullptr;
    mbuf** tail = out;
    bool first = true;
    do {
        mbuf* m = left > MBUF_PLAIN_DATA ? mbuf_get_cluster(MT_DATA, 0) : mbuf_get(MT_DATA, 0);
        if (!m) {
            mbuf_free_chain(*out);
            *out = nullptr;
            return STACK_ENOBUFS;
        }
        m->length = std::min(left, mbuf_area_size(m));
        left -= m->length;
        *tail = m;
        tail = &m->next;
        first = false;
    } while (left > 0);
    (void)first;
    return 0;
}

int socket_address_to_mbuf(mbuf** out, const void* bytes, int length, int type) {
    *out = nullptr;
    // At most one cluster's worth of bytes; *out stays null on every failure.
    if (length < 0 || length > control_max_size) return STACK_EINVAL;
    mbuf* m = length > MBUF_PLAIN_DATA ? mbuf_get_cluster(static_cast<int16_t>(type), 0)
                                        : mbuf_get(static_cast<int16_t>(type), 0);
    if (!m) return STACK_ENOBUFS;
    if (length) std::memcpy(m->data, bytes, static_cast<size_t>(length));
    m->length = length;
    *out = m;
    return 0;
}

// Locks send then receive, as socket_reserve_buffers does. A read needs low water met, receiving
// shut, a completed connection or a pending error. The in_ignore_eof test drops the shutdown case.
int socket_poll(socket* so, int events, void*, call_context*) {
    int revents = 0;
    stack_lock(&so->send.mutex);
    stack_lock(&so->receive.mutex);
    socket_buffer* r = &so->receive;
    socket_buffer* s = &so->send;
    bool readable = static_cast<int32_t>(r->bytes) >= r->low_water || (r->state & SBS_CANTRCVMORE) ||
                    so->completed_count.load() > 0 || so->error.load();
    if (events & (poll_event::in | poll_event::read_normal)) {
        if (readable) revents |= events & (poll_event::in | poll_event::read_normal);
    }
    if (events & poll_event::in_ignore_eof) {
        if (static_cast<int32_t>(r->bytes) >= r->low_water || so->completed_count.load() > 0 || so->error.load())
            revents |= poll_event::in_ignore_eof;
    }
    if (events & poll_event::out) {
        // Writable once space reaches low water on a connected socket, or on a protocol that needs
        // no connection. Shutdown or an error also reports writable, so the writer sees it.
        bool writable = (socket_buffer_space(s) >= s->low_water &&
                         ((so->state & SS_ISCONNECTED) || !(so->protocol->flags & PR_CONNREQUIRED))) ||
                        (s->state & SBS_CANTSENDMORE) || so->error.load();
        if (writable) revents |= poll_event::out;
    }
    if (events & (poll_event::priority | poll_event::read_band)) {
        if (so->oob_mark || (r->state & SBS_RCVATMARK))
            revents |= events & (poll_event::priority | poll_event::read_band);
    }
    // With nothing ready, SB_SEL is set on each buffer asked about. Since SB_SEL is in
    // SB_WAKEUP_MASK, the next read or write wake-up on that buffer runs socket_buffer_wakeup.
    if (revents == 0) {
        if (events & (poll_event::in | poll_event::priority | poll_event::read_normal | poll_event::read_band |
                      poll_event::in_ignore_eof))
            r->flags |= SB_SEL;
        if (events & poll_event::out) s->flags |= SB_SEL;
    }
    stack_unlock(&so->receive.mutex);
    stack_unlock(&so->send.mutex);
    return revents;
}

}  // namespace Kstn::System::Net
