// The generic receive path every protocol uses (its receive_path slot):
// the receive buffer's I/O lock -> wait for enough data -> the record's
// source address and control mbufs -> copy data out, never across the
// out-of-band mark or a change of data type -> rcvd to the protocol. The
// buffer's mutex and I/O lock are held by a socket_buffer_lock.
// Also out-of-band receive and the flushing of the receive side.
#include <algorithm>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

namespace {

// After the head of the buffer changed: the first mbuf takes over the
// next-record link; the last pointers follow an empty or single record.
void push_sync(socket_buffer* sb, mbuf* next_record) {
    if (sb->first) {
        sb->first->next_packet = next_record;
    } else {
        sb->first = next_record;
    }
    if (!sb->first) {
        sb->last = nullptr;
        sb->last_record = nullptr;
    } else if (!sb->first->next_packet) {
        sb->last_record = sb->first;
    }
}

// Unlinks the buffer's first mbuf (accounting it out) and returns it.
mbuf* take_head(socket_buffer* sb, mbuf* next_record) {
    mbuf* m = sb->first;
    socket_buffer_unaccount(sb, m);
    sb->first = m->next;
    m->next = nullptr;
    m->next_packet = nullptr;
    push_sync(sb, next_record);
    return m;
}

void call_rcvd(socket* so, int flags) {
    if ((so->protocol->flags & PR_WANTRCVD) && so->pcb.load()) {
        stack_unlock(&so->receive.mutex);
        so->protocol->requests->rcvd(so, flags);
        stack_lock(&so->receive.mutex);
    }
}

enum class receive_state {
    copy,  // there is something to take
    end,   // nothing to take: an error, the end, or nothing asked for
    wait,  // wait for more
};

// Whether the buffer holds what this receive waits for: enough bytes (the
// low-water mark, or everything with MSG_WAITALL), a whole record, an
// out-of-band byte or a record end; or else a pending error, the end of
// the stream, or a reason not to wait. I/O lock held.
receive_state ready_to_receive(socket* so, const io_transfer* io, int flags, int* error) {
    socket_buffer* sb = &so->receive;
    protocol_switch* pr = so->protocol;
    mbuf* m = sb->first;
    const bool short_of_data =
        !(flags & message_flag::dont_wait) && static_cast<long>(sb->bytes) < io->resid &&
        (static_cast<long>(sb->bytes) < sb->low_water ||
         ((flags & message_flag::wait_all) && io->resid <= static_cast<long>(sb->high_water)));
    if (m && !(short_of_data && !m->next_packet && !(pr->flags & PR_ATOMIC))) return receive_state::copy;
    if (so->error.load()) {
        if (m) return receive_state::copy;
        *error = so->error.load();
        if (!(flags & message_flag::peek)) so->error = 0;
        return receive_state::end;
    }
    if (sb->state & SBS_CANTRCVMORE) return m ? receive_state::copy : receive_state::end;
    for (mbuf* n = m; n; n = n->next) {
        if (n->type == MT_OOBDATA || (n->flags & MBUF_END_OF_RECORD)) return receive_state::copy;
    }
    if (!(so->state & (SS_ISCONNECTED | SS_ISCONNECTING)) && (pr->flags & PR_CONNREQUIRED)) {
        *error = STACK_ENOTCONN;
        return receive_state::end;
    }
    if (io->resid == 0) return receive_state::end;
    if ((so->state & SS_NBIO) || (flags & (message_flag::dont_wait | message_flag::nonblocking))) {
        *error = STACK_EWOULDBLOCK;
        return receive_state::end;
    }
    return receive_state::wait;
}

// What comes ahead of a record's data: its source address and its control
// mbufs, handed out (copied with MSG_PEEK). Either makes the receive count
// as progress (*orig_resid = 0). Returns the record's first data mbuf, or
// null.
mbuf* take_address_and_control(socket* so, socket_address** address, mbuf** control, int flags,
                               mbuf* next_record, long* orig_resid) {
    socket_buffer* sb = &so->receive;
    mbuf* m = sb->first;
    if (so->protocol->flags & PR_ADDR) {
        *orig_resid = 0;
        if (m->type == MT_SONAME) {
            if (address) *address = socket_address_copy(m->data, std::min<int>(m->length, m->data[0]));
            if (flags & message_flag::peek) {
                m = m->next;
            } else {
                mbuf_free_one(take_head(sb, next_record));
                m = sb->first == next_record ? nullptr : sb->first;
            }
        }
    }
    while (m && m->type == MT_CONTROL) {
        if (flags & message_flag::peek) {
            if (control) {
                mbuf* copy = mbuf_copy(m, 0, m->length, 0);
                if (copy) {
                    *control = copy;
                    control = &copy->next;
                }
            }
            m = m->next;
        } else {
            mbuf* c = take_head(sb, next_record);
            if (control) {
                *control = c;
                control = &c->next;
            } else {
                mbuf_free_one(c);
            }
            m = sb->first == next_record ? nullptr : sb->first;
        }
        *orig_resid = 0;
    }
    return m;
}

// Copies a record's data out from m on, never across the out-of-band mark
// or a change between ordinary and out-of-band data; with MSG_WAITALL a
// stream waits for the rest. Returns 0, or the error of such a wait.
int copy_data(socket* so, socket_buffer_lock& lock, io_transfer* io, mbuf*& m, mbuf*& next_record, int16_t type,
              int& flags) {
    socket_buffer* sb = &so->receive;
    protocol_switch* pr = so->protocol;
    long moff = 0, offset = 0;
    while (m && io->resid > 0) {
        if (m->type == MT_OOBDATA) {
            if (type != MT_OOBDATA) break;
        } else if (type == MT_OOBDATA) {
            break;
        }
        sb->state &= ~SBS_RCVATMARK;
        long len = io->resid;
        if (so->oob_mark && len > static_cast<long>(so->oob_mark) - offset)
            len = static_cast<long>(so->oob_mark) - offset;
        if (len > m->length - moff) len = m->length - moff;
        lock.unlock();
        io_transfer_move(m->data + moff, static_cast<int>(len), io);
        lock.relock();
        if (len == m->length - moff) {
            if (m->flags & MBUF_END_OF_RECORD) flags |= message_flag::end_of_record;
            if (flags & message_flag::peek) {
                m = m->next;
                moff = 0;
            } else {
                next_record = m->next_packet;
                mbuf* done = take_head(sb, next_record);
                mbuf_free_one(done);
                m = sb->first == next_record ? nullptr : sb->first;
            }
        } else if (flags & message_flag::peek) {
            moff += len;
        } else {
            m->data += len;
            m->length -= static_cast<int32_t>(len);
            sb->bytes -= static_cast<uint32_t>(len);
        }
        if (so->oob_mark) {
            if (!(flags & message_flag::peek)) {
                so->oob_mark -= static_cast<uint32_t>(len);
                if (so->oob_mark == 0) {
                    sb->state |= SBS_RCVATMARK;
                    break;
                }
            } else {
                offset += len;
                if (offset == static_cast<long>(so->oob_mark)) break;
            }
        }
        if (flags & message_flag::end_of_record) break;
        while ((flags & message_flag::wait_all) && !m && io->resid > 0 && !(pr->flags & PR_ATOMIC) && !next_record) {
            if (so->error.load() || (sb->state & SBS_CANTRCVMORE)) break;
            call_rcvd(so, flags);
            if (int error = lock.wait()) return error;
            m = sb->first;
            if (m) next_record = m->next_packet;
        }
    }
    return 0;
}

}  // namespace

int socket_receive(socket* so, socket_address** address, io_transfer* io, mbuf** chain, mbuf** control,
                   int* flagsp) {
    if (address) *address = nullptr;
    if (control) *control = nullptr;
    if (chain) *chain = nullptr;
    int flags = flagsp ? (*flagsp & ~message_flag::end_of_record) : 0;
    // Receiving into a chain is not offered: every caller reads into segments.
    if (chain || !io) return STACK_EOPNOTSUPP;
    if (flags & message_flag::oob) return socket_receive_oob(so, io, flags);
    protocol_switch* pr = so->protocol;
    if ((pr->flags & PR_WANTRCVD) && (so->state & SS_ISCONFIRMING) && io->resid) pr->requests->rcvd(so, 0);

    socket_buffer* sb = &so->receive;
    socket_buffer_lock lock(sb);
    int16_t type = 0;
    // Each pass: wait for enough data, take one record's worth; a pass that
    // moved nothing (only an address or control, or data of another type)
    // starts again.
    for (;;) {
        long orig_resid = io->resid;
        if (int error = lock.take_io(!(flags & message_flag::dont_wait))) return error;
        int error = 0;
        switch (ready_to_receive(so, io, flags, &error)) {
        case receive_state::end:
            return error;
        case receive_state::wait:
            lock.release_io();
            if ((error = lock.wait())) return error;
            continue;
        case receive_state::copy:
            break;
        }

        mbuf* next_record = sb->first->next_packet;
        mbuf* m = take_address_and_control(so, address, control, flags, next_record, &orig_resid);
        if (m) type = m->type;
        if (type == MT_OOBDATA) flags |= message_flag::oob;
        if ((error = copy_data(so, lock, io, m, next_record, type, flags))) return error;

        if (m && (pr->flags & PR_ATOMIC)) {
            flags |= message_flag::truncated;
            if (!(flags & message_flag::peek)) socket_buffer_drop_record(sb);
        }
        if (!(flags & message_flag::peek)) {
            if (!m) push_sync(sb, sb->first ? sb->first->next_packet : nullptr);
            call_rcvd(so, flags);
        }
        if (orig_resid == io->resid && orig_resid && !(flags & message_flag::end_of_record) &&
            !(sb->state & SBS_CANTRCVMORE)) {
            lock.release_io();
            continue;
        }
        if (flagsp) *flagsp |= flags;
        return 0;
    }
}

int socket_receive_oob(socket* so, io_transfer* io, int flags) {
    mbuf_chain m(mbuf_get(MT_DATA, 0));
    if (!m) return STACK_ENOBUFS;
    int error = so->protocol->requests->rcvoob(so, m.get(), flags & message_flag::peek);
    if (!error) {
        while (m && io->resid > 0) {
            io_transfer_move(m->data, std::min<int>(static_cast<int>(io->resid), m->length), io);
            m.reset(mbuf_free_one(m.release()));
        }
    }
    return error;
}

void socket_flush_receive(socket* so) {
    socket_buffer* sb = &so->receive;
    stack_lock(&sb->mutex);
    sb->flags |= SB_NOINTR;
    socket_buffer_io_lock(sb, true);
    sb->state |= SBS_CANTRCVMORE;
    socket_buffer_wakeup(so, sb);
    stack_lock(&sb->mutex);
    socket_buffer_io_unlock(sb);
    // Take the data out under the mutex and free them after: the buffer
    // stays usable (and empty) for anyone still holding the socket.
    mbuf* first = sb->first;
    sb->first = sb->last = sb->last_record = nullptr;
    sb->bytes = sb->storage = sb->control_bytes = 0;
    sb->high_water = sb->storage_limit = 0;
    sb->low_water = 0;
    sb->timeout = 0;  // the flags stay: waiters, event notes and the upcall still hang on the buffer
    stack_unlock(&sb->mutex);
    while (first) {
        mbuf* next = first->next_packet;
        mbuf_free_chain(first);
        first = next;
    }
    socket_wake_acceptors(so);
}

}  // namespace Kstn::System::Net
