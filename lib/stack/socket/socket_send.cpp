// The generic send path every protocol uses (its send_path slot):
// checks -> the send buffer's I/O lock -> wait for space -> build mbufs from
// the caller's segments -> the protocol's send request, batch by batch.
//
// A pending socket error found after some bytes were already handed over
// stays pending, so the caller reports the short count now and the error on
// its next call. The buffer's mutex and I/O lock, and the chains until the
// protocol takes them, have owners that let go on every way out.
#include <algorithm>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

int io_transfer_move(void* buffer, int count, io_transfer* io) {
    auto* p = static_cast<uint8_t*>(buffer);
    while (count > 0 && io->resid > 0 && io->segment_count > 0) {
        io_segment* seg = io->segments;
        if (seg->length == 0) {
            io->segments += 1;
            io->segment_count -= 1;
            continue;
        }
        int n = static_cast<int>(std::min<size_t>(seg->length, static_cast<size_t>(count)));
        if (io->space != IO_SPACE_NONE) {
            if (io->direction == IO_READ) {
                std::copy(p, p + n, static_cast<uint8_t*>(seg->base));
            } else {
                const auto* from = static_cast<const uint8_t*>(seg->base);
                std::copy(from, from + n, p);
            }
        }
        seg->base = static_cast<uint8_t*>(seg->base) + n;
        seg->length -= static_cast<size_t>(n);
        io->resid -= n;
        io->offset += n;
        p += n;
        count -= n;
    }
    return 0;
}

namespace {

// Builds mbufs from the transfer onto the end of top while data and space
// last (the whole message for atomic protocols). 55 when buffers run out
// (what was built stays in top).
int build_chain(io_transfer* io, mbuf_chain& top, long* space, bool atomic, int flags) {
    mbuf* last = top.get();
    while (last && last->next) last = last->next;
    do {
        long resid = io->resid;
        mbuf* m;
        int len;
        bool first = !top;
        if (resid >= MBUF_MIN_CLUSTER) {
            m = mbuf_get_cluster(MT_DATA, first ? static_cast<uint32_t>(MBUF_PACKET_HEADER) : 0u);
            if (!m) return STACK_ENOBUFS;
            len = static_cast<int>(std::min<long>({MBUF_CLUSTER_SIZE, resid, std::max<long>(*space, 0)}));
        } else if (first) {
            m = mbuf_get(MT_DATA, MBUF_PACKET_HEADER);
            if (!m) return STACK_ENOBUFS;
            len = static_cast<int>(std::min<long>({MBUF_HEADER_DATA, resid, std::max<long>(*space, 0)}));
            if (atomic) m->data += MBUF_HEADER_DATA - len;
        } else {
            m = mbuf_get(MT_DATA, 0);
            if (!m) return STACK_ENOBUFS;
            len = static_cast<int>(std::min<long>({MBUF_PLAIN_DATA, resid, std::max<long>(*space, 0)}));
        }
        *space -= len;
        io_transfer_move(m->data, len, io);
        m->length = len;
        if (last) {
            last->next = m;
        } else {
            top.reset(m);
        }
        last = m;
        if (top->flags & MBUF_PACKET_HEADER) mbuf_packet_header(top.get()).total_length += len;
        if (io->resid <= 0) {
            if (flags & message_flag::end_of_record) m->flags |= MBUF_END_OF_RECORD;
            break;
        }
    } while (*space > 0 && atomic);
    return 0;
}

}  // namespace

int socket_send(socket* so, socket_address* address, io_transfer* io, mbuf* data, mbuf* control_data, int flags,
                call_context* context) {
    // Freed on every way out unless handed to the protocol.
    mbuf_chain top(data), control(control_data);
    protocol_switch* pr = so->protocol;
    long resid = io ? io->resid : mbuf_packet_header(top.get()).total_length;
    const long initial = resid;
    const bool atomic = (pr->flags & PR_ATOMIC) || top;
    long clen = control ? mbuf_chain_length(control.get()) : 0;

    if (resid < 0 || (so->type == SOCKET_STREAM && (flags & message_flag::end_of_record))) return STACK_EINVAL;
    const bool dontroute =
        (flags & message_flag::dont_route) && !(so->options & socket_option::dont_route) && atomic;

    socket_buffer* sb = &so->send;
    socket_buffer_lock lock(sb);
    // Each round: the checks, a wait for space when there is too little,
    // then the data handed over in batches while space lasts.
    for (;;) {
        if (int error = lock.take_io(!(flags & message_flag::dont_wait))) return error;
        if (sb->state & SBS_CANTSENDMORE) return STACK_EPIPE;
        if (int error = so->error.load()) {
            // Bytes already went: the error stays for the caller's next call.
            if (resid == initial) so->error = 0;
            return error;
        }
        if (!(so->state & SS_ISCONNECTED)) {
            bool control_only = resid == 0 && clen != 0;
            if ((pr->flags & PR_CONNREQUIRED) && !(pr->flags & PR_IMPLOPCL)) {
                if (!(so->state & SS_ISCONFIRMING) && !control_only) return STACK_ENOTCONN;
            } else if (!address && !control_only) {
                return (pr->flags & PR_CONNREQUIRED) ? STACK_ENOTCONN : STACK_EDESTADDRREQ;
            }
        }
        long space = socket_buffer_space(sb);
        if (flags & message_flag::oob) space += socket_oob_extra_space;
        if ((atomic && resid > static_cast<long>(sb->high_water)) || clen > static_cast<long>(sb->high_water))
            return STACK_EMSGSIZE;
        if (space < resid + clen && (atomic || space < sb->low_water || space < clen)) {
            if ((so->state & SS_NBIO) || (flags & message_flag::nonblocking)) return STACK_EWOULDBLOCK;
            lock.release_io();
            if (int error = lock.wait()) return error;
            continue;
        }
        lock.unlock();
        space -= clen;
        do {
            if (!io) {
                resid = 0;
                if (flags & message_flag::end_of_record) top->flags |= MBUF_END_OF_RECORD;
            } else {
                int error = build_chain(io, top, &space, atomic, flags);
                resid = io->resid;
                if (error) return error;
            }
            if (dontroute) {
                socket_lock(so);
                so->options |= socket_option::dont_route;
                socket_unlock(so);
            }
            int send_flags = (flags & message_flag::oob) ? PRUS_OOB
                             : ((flags & message_flag::eof) && (pr->flags & PR_IMPLOPCL) && resid <= 0) ? PRUS_EOF
                             : (resid > 0 && space > 0) ? PRUS_MORETOCOME
                                                        : 0;
            int error = pr->requests->send(so, send_flags, top.release(), address, control.release(), context);
            if (dontroute) {
                socket_lock(so);
                so->options &= ~socket_option::dont_route;
                socket_unlock(so);
            }
            clen = 0;
            if (error) return error;
        } while (resid > 0 && space > 0);
        lock.relock();
        if (resid <= 0) return 0;
    }
}

}  // namespace Kstn::System::Net
