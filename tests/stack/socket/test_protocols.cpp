// The test-only "testloop" domain: datagrams delivered straight into the
// destination's receive buffer, and a stream protocol whose data sit in the
// sender's send buffer until the peer's receive buffer has room (rcvd moves
// more), so senders block and wake as with a real transport. Detach and
// abort report disconnection as TCP does.
#include "tests/stack/socket/test_protocols.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/net/protocol_switch.h"

namespace socket_test {

namespace {

// Protocol control block that each socket reaches through so->pcb, made by attach_common and
// deleted by detach_common. port 0 means unbound. peer is set only between two connected stream
// pcbs. peer_port is the connect target. fin_sent keeps end of stream from being delivered twice.
struct test_pcb {
    socket* so;
    int protocol;
    uint16_t port = 0;
    uint16_t peer_port = 0;
    test_pcb* peer = nullptr;
    bool listening = false;
    bool fin_sent = false;
};

// Guards the port maps, peers and pending connects. Order: this lock, then
// socket buffer mutexes.
stack_mutex test_lock;
// Each key names one pcb. A port can be used once per protocol, and the stream and datagram maps
// are independent.
std::map<uint16_t, test_pcb*> ports[2];  // [0] datagram, [1] stream
// Stream pcbs whose deferred connect waits for test_stream_complete_pending. detach_common removes
// a pcb from here, so a closed socket is never completed.
std::vector<test_pcb*> pending;
uint16_t next_port = 40000;
// Goes up in attach_common and down in detach_common, so test_pcb_count reaches 0 only when every
// socket has detached.
std::atomic<int> pcb_count{0};

test_pcb* pcb_of(socket* so) { return static_cast<test_pcb*>(so->pcb.load()); }
// Any protocol other than the stream one uses the datagram map.
int index_of(int protocol) { return protocol == TEST_STREAM_PROTOCOL ? 1 : 0; }

socket_address* make_address(uint16_t port) {
    test_address a;
    a.port = port;
    return socket_address_copy(&a, sizeof a);
}

uint16_t port_of(const socket_address* a) {
    test_address t;
    // Copies at most 16 bytes, fewer when the address says it is shorter. An address shorter than
    // 4 bytes therefore leaves port at 0.
    std::memcpy(static_cast<void*>(&t), a, std::min<size_t>(sizeof t, a->length));
    return t.port;
}

int bind_port(test_pcb* p, uint16_t port) {
    auto& map = ports[index_of(p->protocol)];
    // For an automatic port, counting starts at 40000 and skips taken ports. After 65535 the
    // counter wraps to 0 and is reset to 40000, so 0 is never handed out.
    if (port == 0) {
        do {
            port = next_port++;
            if (next_port == 0) next_port = 40000;
        } while (map.count(port));
    } else if (map.count(port)) {
        return STACK_EADDRINUSE;
    }
    // The old key is dropped first, so a rebound pcb holds only its new port.
    if (p->port) map.erase(p->port);
    p->port = port;
    map[port] = p;
    return 0;
}

void unbind(test_pcb* p) {
    auto& map = ports[index_of(p->protocol)];
    auto it = map.find(p->port);
    // Erases only when the entry still names p, leaving any other holder of that port in place.
    if (it != map.end() && it->second == p) map.erase(it);
}

int attach_common(socket* so, int protocol, uint32_t send, uint32_t receive) {
    // When buffers cannot be reserved, no pcb is made and so->pcb stays as it was.
    int error = socket_reserve_buffers(so, send, receive);
    if (error) return error;
    auto* p = new test_pcb{so, protocol};
    pcb_count += 1;
    so->pcb = p;
    return 0;
}

// Caller holds test_lock. The pcb leaves the port map and the pending list before it is deleted,
// so neither keeps a dangling pointer.
void detach_common(socket* so) {
    test_pcb* p = pcb_of(so);
    unbind(p);
    std::erase(pending, p);
    so->pcb = nullptr;
    delete p;
    pcb_count -= 1;
}

int request_sockaddr(socket* so, socket_address** a) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_ECONNRESET;
    *a = make_address(p->port);
    return 0;
}

int request_peeraddr(socket* so, socket_address** a) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_ECONNRESET;
    *a = make_address(p->peer ? p->peer->port : p->peer_port);
    return 0;
}

int request_bind(socket* so, socket_address* a, call_context*) {
    if (a->length < 4 || a->family != TEST_FAMILY) return STACK_EINVAL;
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_EINVAL;
    return bind_port(p, port_of(a));
}

// Takes accept_lock and then the socket lock, in that order, before handing the socket to
// socket_free.
int free_after_abort(socket* so) {
    stack_lock(&accept_lock);
    socket_lock(so);
    socket_free(so);
    return 0;
}

// Datagrams.

int dgram_attach(socket* so, int, call_context*) { return attach_common(so, TEST_DGRAM_PROTOCOL, 9216, 42080); }

int dgram_detach(socket* so) {
    stack_lock_guard g(&test_lock);
    // A socket that is already detached has no pcb, so a repeated detach does nothing.
    if (pcb_of(so)) detach_common(so);
    return 0;
}

int dgram_abort(socket* so) {
    dgram_detach(so);
    return free_after_abort(so);
}

int dgram_connect(socket* so, socket_address* a, call_context*) {
    {
        stack_lock_guard g(&test_lock);
        test_pcb* p = pcb_of(so);
        if (!p) return STACK_EINVAL;
        // An unbound socket gets an automatic port first, so the datagrams it sends carry a source
        // port.
        if (!p->port) bind_port(p, 0);
        p->peer_port = port_of(a);
    }
    // Runs after the scoped block has released test_lock.
    socket_connected(so);
    return 0;
}

int dgram_disconnect(socket* so) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_ENOTCONN;
    p->peer_port = 0;
    // The socket lock is taken inside test_lock, the documented order.
    socket_lock(so);
    so->state &= ~SS_ISCONNECTED;
    socket_unlock(so);
    return 0;
}

int dgram_send(socket* so, int, mbuf* m, socket_address* a, mbuf* control, call_context*) {
    // Runs before any lock is taken, so a test can hold the sender here without blocking other
    // sockets.
    if (knobs().send_gate) knobs().send_gate();
    if (control) mbuf_free_chain(control);
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) {
        mbuf_free_chain(m);
        return STACK_EINVAL;
    }
    if (!p->port) bind_port(p, 0);
    // An explicit destination wins over the connected peer_port. When neither is set, the port is
    // 0, which no map holds, so the datagram is dropped.
    uint16_t to = a ? port_of(a) : p->peer_port;
    auto it = ports[0].find(to);
    if (it == ports[0].end()) {
        mbuf_free_chain(m);
        return 0;  // nobody there: dropped, as a datagram would be
    }
    socket* dst = it->second->so;
    test_address from;
    from.port = p->port;
    stack_lock(&dst->receive.mutex);
    // Fails when the receive buffer has no room. The datagram is then freed and still reported as
    // sent.
    if (!socket_buffer_append_address_locked(&dst->receive, reinterpret_cast<socket_address*>(&from), m,
                                             nullptr)) {
        stack_unlock(&dst->receive.mutex);
        mbuf_free_chain(m);
        return 0;
    }
    socket_read_wakeup_locked(dst);
    return 0;
}

int dgram_shutdown(socket* so) {
    socket_cannot_send_more(so);
    return 0;
}

// Streams.

// Moves what fits from p's send buffer into its peer's receive buffer, and
// the end of stream once everything went. test_lock held.
void push(test_pcb* p) {
    test_pcb* q = p->peer;
    if (!q) return;
    socket* from = p->so;
    socket* to = q->so;
    stack_lock(&from->send.mutex);
    stack_lock(&to->receive.mutex);
    long room = socket_buffer_space(&to->receive);
    // Negative space counts as 0. For example, with 10000 bytes waiting and 4000 free at the peer,
    // 4000 move now and 6000 wait for stream_rcvd.
    int n = static_cast<int>(std::min<long>(from->send.bytes, std::max<long>(room, 0)));
    if (n > 0) {
        // Copies before dropping, so a failed copy leaves the data in the send buffer.
        mbuf* copy = mbuf_copy(from->send.first, 0, n, 0);
        if (copy) {
            socket_buffer_append_stream(&to->receive, copy);
            socket_buffer_drop(&from->send, n);
        }
    }
    // End of stream is passed on only after every byte has left and sending was shut. fin_sent
    // keeps it from being set again.
    if (from->send.bytes == 0 && (from->send.state & SBS_CANTSENDMORE) && !p->fin_sent) {
        p->fin_sent = true;
        to->receive.state |= SBS_CANTRCVMORE;
    }
    socket_read_wakeup_locked(to);
    socket_write_wakeup_locked(from);
}

int stream_attach(socket* so, int, call_context*) {
    return attach_common(so, TEST_STREAM_PROTOCOL, knobs().stream_send_size, knobs().stream_receive_size);
}

// Ends the connection as TCP's close does: the peer sees it disconnected
// (end of stream, sends fail), and so do threads still blocked on this one.
int stream_detach(socket* so) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return 0;
    // push first delivers what still fits. Both links are cleared before the peer is disconnected,
    // so a later push or send on it finds no peer.
    if (test_pcb* q = p->peer) {
        push(p);
        q->peer = nullptr;
        p->peer = nullptr;
        socket_disconnected(q->so);
    }
    detach_common(so);
    socket_disconnected(so);
    return 0;
}

int stream_abort(socket* so) {
    stream_detach(so);
    return free_after_abort(so);
}

int stream_listen(socket* so, call_context*) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_EINVAL;
    // A connected stream cannot become a listener.
    if (p->peer) return STACK_EINVAL;
    if (!p->port) bind_port(p, 0);
    p->listening = true;
    socket_lock(so);
    so->options |= socket_option::accept_connections;
    socket_unlock(so);
    return 0;
}

// test_lock held. 0, or 61 when nobody listens or the queue is full.
int complete(test_pcb* p) {
    auto it = ports[1].find(p->peer_port);
    if (it == ports[1].end() || !it->second->listening) return STACK_ECONNREFUSED;
    // Returns null when the listener's queue is full, and that is reported as refused.
    socket* s2 = socket_new_connection(it->second->so, SS_ISCONNECTED);
    if (!s2) return STACK_ECONNREFUSED;
    test_pcb* q = pcb_of(s2);
    q->peer = p;
    p->peer = q;
    // The accepted side gets its own automatic port. This is the port that accept and getpeername
    // report for it.
    bind_port(q, 0);
    socket_connected(p->so);
    return 0;
}

int stream_connect(socket* so, socket_address* a, call_context*) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_EINVAL;
    if (!p->port) bind_port(p, 0);
    p->peer_port = port_of(a);
    if (knobs().defer_connect) {
        auto it = ports[1].find(p->peer_port);
        // The listener check is not deferred, so no listener refuses at once even with
        // defer_connect on.
        if (it == ports[1].end() || !it->second->listening) return STACK_ECONNREFUSED;
        socket_connecting(so);
        pending.push_back(p);
        return 0;
    }
    return complete(p);
}

int stream_disconnect(socket* so) {
    socket_disconnecting(so);
    stack_lock_guard g(&test_lock);
    if (test_pcb* p = pcb_of(so)) push(p);
    return 0;
}

int stream_send(socket* so, int, mbuf* m, socket_address*, mbuf* control, call_context*) {
    if (control) mbuf_free_chain(control);
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    // Not connected, or the peer has already detached: the data are freed.
    if (!p || !p->peer) {
        mbuf_free_chain(m);
        return STACK_ENOTCONN;
    }
    stack_lock(&so->send.mutex);
    socket_buffer_append_stream(&so->send, m);
    stack_unlock(&so->send.mutex);
    push(p);
    return 0;
}

int stream_rcvd(socket* so, int) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    // Reading freed room in this socket's receive buffer, so the peer's held data move on and the
    // peer's writers wake.
    if (p && p->peer) push(p->peer);
    return 0;
}

int stream_shutdown(socket* so) {
    // Marked before push, so push can deliver end of stream when the send buffer is already empty.
    socket_cannot_send_more(so);
    stack_lock_guard g(&test_lock);
    if (test_pcb* p = pcb_of(so)) push(p);
    return 0;
}

int stream_accept(socket* so, socket_address** a) {
    stack_lock_guard g(&test_lock);
    test_pcb* p = pcb_of(so);
    if (!p) return STACK_ECONNABORTED;
    *a = make_address(p->peer ? p->peer->port : 0);
    return 0;
}

// Filled in by test_domain_init. Requests it does not set stay empty.
user_request_table dgram_requests{};
user_request_table stream_requests{};
protocol_domain test_domain{};
protocol_switch test_protocols[2]{};

}  // namespace

test_protocol_knobs& knobs() {
    static test_protocol_knobs k;
    return k;
}

void test_stream_complete_pending() {
    stack_lock_guard g(&test_lock);
    std::vector<test_pcb*> list;
    // Takes the whole list under test_lock, so every pcb queued so far is completed or refused
    // exactly once.
    list.swap(pending);
    for (test_pcb* p : list) {
        int error = complete(p);
        if (error) {
            // Keeping the error and disconnecting wakes a blocked connect, which then returns the
            // refusal.
            p->so->error = static_cast<uint16_t>(error);
            socket_disconnected(p->so);
        }
    }
}

int test_pcb_count() { return pcb_count.load(); }

void test_domain_init() {
    static std::once_flag once;
    // Registration happens once per process, however many tests call this. socket_layer_init and
    // the lock's setup come before any request can run.
    std::call_once(once, [] {
        socket_layer_init();
        stack_mutex_init(&test_lock);
        dgram_requests.attach = dgram_attach;
        dgram_requests.detach = dgram_detach;
        dgram_requests.abort = dgram_abort;
        dgram_requests.bind = request_bind;
        dgram_requests.connect = dgram_connect;
        dgram_requests.disconnect = dgram_disconnect;
        dgram_requests.send = dgram_send;
        dgram_requests.shutdown = dgram_shutdown;
        dgram_requests.sockaddr = request_sockaddr;
        dgram_requests.peeraddr = request_peeraddr;
        stream_requests.attach = stream_attach;
        stream_requests.detach = stream_detach;
        stream_requests.abort = stream_abort;
        stream_requests.bind = request_bind;
        stream_requests.listen = stream_listen;
        stream_requests.connect = stream_connect;
        stream_requests.disconnect = stream_disconnect;
        stream_requests.send = stream_send;
        stream_requests.rcvd = stream_rcvd;
        stream_requests.shutdown = stream_shutdown;
        stream_requests.accept = stream_accept;
        stream_requests.sockaddr = request_sockaddr;
        stream_requests.peeraddr = request_peeraddr;
        test_domain.family = TEST_FAMILY;
        test_domain.name = "testloop";
        test_domain.protocols = test_protocols;
        test_domain.protocols_end = test_protocols + 2;
        test_protocols[0].type = SOCKET_DATAGRAM;
        test_protocols[0].domain = &test_domain;
        test_protocols[0].protocol = TEST_DGRAM_PROTOCOL;
        test_protocols[0].flags = PR_ATOMIC | PR_ADDR;
        test_protocols[0].requests = &dgram_requests;
        test_protocols[1].type = SOCKET_STREAM;
        test_protocols[1].domain = &test_domain;
        test_protocols[1].protocol = TEST_STREAM_PROTOCOL;
        // The stream protocol requires a connection, and PR_WANTRCVD asks the socket layer for
        // rcvd calls after reads, which is how stream_rcvd moves held data.
        test_protocols[1].flags = PR_CONNREQUIRED | PR_WANTRCVD;
        test_protocols[1].requests = &stream_requests;
        domain_add(&test_domain);
    });
}

}  // namespace socket_test
