// The descriptor-level calls: argument checks, connect states, accept with
// address copies, names, shut-down, datagram addresses and control data.
#include <future>

#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

using namespace std::chrono_literals;

class stack_api : public socket_fixture {
protected:
    // Clears defer_connect before the base TearDown because knobs() returns one process-wide
    // instance. If it stayed on, every later test's stream connects would sit in the pending list
    // until something called test_stream_complete_pending.
    void TearDown() override {
        knobs().defer_connect = false;
        socket_fixture::TearDown();
    }
};

// A 256-byte address is rejected as too long and a 1-byte one as invalid. A second datagram socket
// cannot take a port that is already bound. Descriptor 77, which this test never creates, gives a
// bad-descriptor error.
TEST_F(stack_api, bind_address_lengths) {
    int fd = make_socket(SOCKET_DATAGRAM);
    uint8_t big[256] = {};
    int error = 0;
    EXPECT_EQ(stack_bind(fd, big, 256, &error), -1);
    EXPECT_EQ(error, STACK_ENAMETOOLONG);
    EXPECT_EQ(stack_bind(fd, big, 1, &error), -1);
    EXPECT_EQ(error, STACK_EINVAL);
    EXPECT_EQ(bind_port(fd, 5555), 0);
    int other = make_socket(SOCKET_DATAGRAM);
    EXPECT_EQ(bind_port(other, 5555), STACK_EADDRINUSE);
    EXPECT_EQ(bind_port(77, 1), STACK_EBADF);
    close_fd(fd);
    close_fd(other);
}

// With deferral on, the first non-blocking connect leaves the pcb in the pending list and returns
// in-progress. A repeat while it waits gives already. Once test_stream_complete_pending pairs it
// with a new connection from the listener, the next call gives is-connected. Connecting a
// listening socket is not supported.
TEST_F(stack_api, non_blocking_connect_states) {
    int l = make_socket(SOCKET_STREAM);
    ASSERT_EQ(listen_on(l, 4), 0);
    int c = make_socket(SOCKET_STREAM);
    call_context ctx = process_context();
    // Makes c non-blocking, so the deferred connect returns in-progress instead of waiting for
    // completion.
    ASSERT_EQ(stack_fcntl(&ctx, c, 4, open_file_flag::nonblocking), 0);
    knobs().defer_connect = true;
    EXPECT_EQ(connect_to(c, local_port(l)), STACK_EINPROGRESS);
    EXPECT_EQ(connect_to(c, local_port(l)), STACK_EALREADY);
    test_stream_complete_pending();
    EXPECT_EQ(connect_to(c, local_port(l)), STACK_EISCONN);
    EXPECT_EQ(connect_to(l, 1), STACK_EOPNOTSUPP);
    close_fd(c);
    close_fd(l);
}

TEST_F(stack_api, blocking_connect_waits_for_completion_or_refusal) {
    int l = make_socket(SOCKET_STREAM);
    ASSERT_EQ(listen_on(l, 0), 0);  // room for none beyond the first
    knobs().defer_connect = true;
    int c1 = make_socket(SOCKET_STREAM), c2 = make_socket(SOCKET_STREAM), c3 = make_socket(SOCKET_STREAM);
    // The connect runs on another thread because a blocking connect waits until the deferred
    // connect is completed or refused.
    auto f1 = std::async(std::launch::async, [&] { return connect_to(c1, local_port(l)); });
    // Completing before c1 has gone connecting would find nothing in the pending list, and the
    // connect would then wait forever.
    ASSERT_TRUE(eventually([&] { return socket_at(c1)->state & SS_ISCONNECTING; }));
    // Thirty milliseconds without a result shows that the connect really waits while deferred.
    EXPECT_EQ(f1.wait_for(30ms), std::future_status::timeout);
    test_stream_complete_pending();
    EXPECT_EQ(f1.get(), 0);
    auto f2 = std::async(std::launch::async, [&] { return connect_to(c2, local_port(l)); });
    ASSERT_TRUE(eventually([&] { return socket_at(c2)->state & SS_ISCONNECTING; }));
    test_stream_complete_pending();  // the queue is full now
    // complete refuses because the listener's queue is full. test_stream_complete_pending stores
    // the error in so->error and disconnects the socket, which wakes the blocked connect with that
    // error.
    EXPECT_EQ(f2.get(), STACK_ECONNREFUSED);
    knobs().defer_connect = false;
    // With deferral off, stream_connect calls complete directly, finds no listener at port 1 in
    // the stream map, and refuses at once.
    EXPECT_EQ(connect_to(c3, 1), STACK_ECONNREFUSED);  // nobody listens
    for (int fd : {c1, c2, c3, l}) close_fd(fd);
}

TEST_F(stack_api, accept_non_blocking_and_short_address_buffer) {
    int l = make_socket(SOCKET_STREAM);
    ASSERT_EQ(listen_on(l, 4), 0);
    call_context ctx = process_context();
    ASSERT_EQ(stack_fcntl(&ctx, l, 4, open_file_flag::nonblocking), 0);
    int error = 0;
    // The listener was made non-blocking and nobody has connected yet, so accept fails instead of
    // waiting.
    EXPECT_EQ(accept_on(l, &error), -1);
    EXPECT_EQ(error, STACK_EWOULDBLOCK);
    int c = make_socket(SOCKET_STREAM);
    ASSERT_EQ(connect_to(c, local_port(l)), 0);
    // The 4-byte buffer is shorter than the 16-byte address. length stays 4, and the copied bytes
    // still carry the full address's own length byte (16) and the family.
    uint8_t address[4] = {};
    int length = 4;
    accept_args a{l, address, &length};
    ASSERT_EQ(stack_accept(&ctx, &a), 0);
    int s = static_cast<int>(ctx.result);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(address[0], 16);
    EXPECT_EQ(address[1], TEST_FAMILY);
    // The accepted socket inherits the listener's non-blocking state.
    char b[4];
    EXPECT_EQ(receive_bytes(s, b, 4, 0, &error), -1);
    EXPECT_EQ(error, STACK_EWOULDBLOCK);
    // A negative address length is rejected before any connection is taken.
    length = -1;
    EXPECT_EQ(stack_accept(&ctx, &a), STACK_EINVAL);
    int d = make_socket(SOCKET_DATAGRAM);
    // A datagram socket never listened, so accept on it is invalid.
    EXPECT_EQ(accept_on(d, &error), -1);
    EXPECT_EQ(error, STACK_EINVAL);
    for (int fd : {s, c, l, d}) close_fd(fd);
}

TEST_F(stack_api, names_and_shutdown_arguments) {
    stream_pair p;
    p.open();
    int lone = make_socket(SOCKET_STREAM);
    test_address a;
    int length = sizeof a, error = 0;
    EXPECT_EQ(stack_getpeername(lone, &a, &length, &error), -1);
    EXPECT_EQ(error, STACK_ENOTCONN);
    EXPECT_EQ(stack_getpeername(p.client, &a, &length, &error), 0);
    // The peer is the accepted server socket. complete gave it an automatic port, which
    // request_peeraddr reports through a 16-byte test_address.
    EXPECT_EQ(length, 16);
    EXPECT_EQ(a.port, local_port(p.server));
    length = -1;
    EXPECT_EQ(stack_getsockname(p.client, &a, &length, &error), -1);
    EXPECT_EQ(error, STACK_EINVAL);
    // 3 is rejected, while 1 here and 2 in the stress test are accepted.
    EXPECT_EQ(stack_shutdown(p.client, 3, &error), -1);
    EXPECT_EQ(error, STACK_EINVAL);
    // stream_shutdown marks the client as unable to send more. push then finds the send buffer
    // empty and sets end of stream on the server's receive buffer, so the server's read returns 0.
    EXPECT_EQ(stack_shutdown(p.client, 1, &error), 0);
    char b[4];
    EXPECT_EQ(receive_bytes(p.server, b, 4), 0);  // end of stream
    int one = 1;
    // A null option value faults. The same call with a 4-byte value of 1 sets the reuse_address
    // option bit.
    EXPECT_EQ(stack_set_reuseaddr(lone, 0xffff, 4, nullptr, 4, &error), -1);
    EXPECT_EQ(error, STACK_EFAULT);
    EXPECT_EQ(stack_set_reuseaddr(lone, 0xffff, 4, &one, 4, &error), 0);
    EXPECT_TRUE(socket_at(lone)->options & socket_option::reuse_address);
    close_fd(lone);
    p.close_all();
}

TEST_F(stack_api, datagram_source_address_and_truncation) {
    int a = make_socket(SOCKET_DATAGRAM), b = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(bind_port(a, 0), 0);
    ASSERT_EQ(bind_port(b, 0), 0);
    // dgram_send appends each datagram as its own record with the sender's port as the source
    // address, so the 10-byte and 4-byte sends stay separate.
    ASSERT_EQ(send_bytes(a, "0123456789", 10, 0, nullptr, local_port(b)), 10);
    ASSERT_EQ(send_bytes(a, "next", 4, 0, nullptr, local_port(b)), 4);
    char buf[4];
    test_address from;
    int from_length = sizeof from;
    call_context c = process_context();
    recvfrom_args r{b, buf, 4, 0, &from, &from_length};
    ASSERT_EQ(stack_recvfrom(&c, &r), 0);
    EXPECT_EQ(c.result, 4);  // the rest of the datagram is dropped
    EXPECT_EQ(from_length, 16);
    EXPECT_EQ(from.port, local_port(a));
    char more[16];
    // Truncation dropped only the tail of the first record, so the next read gets the whole second
    // datagram.
    EXPECT_EQ(receive_bytes(b, more, sizeof more), 4);
    EXPECT_EQ(std::string(more, 4), "next");
    close_fd(a);
    close_fd(b);
}

// The address length 300 is too long and 1 is invalid. The control lengths 11 and 2049 are
// rejected while 12 passes.
TEST_F(stack_api, send_path_checks_address_and_control_lengths) {
    int a = make_socket(SOCKET_DATAGRAM);
    io_segment seg{const_cast<char*>("x"), 1};
    uint8_t control[2049] = {};
    test_address to;
    call_context c = process_context();
    message_record m{&to, 300, &seg, 1, nullptr, 0, 0};
    EXPECT_EQ(socket_send_path(&c, a, &m, 0), STACK_ENAMETOOLONG);
    m = {&to, 1, &seg, 1, nullptr, 0, 0};
    EXPECT_EQ(socket_send_path(&c, a, &m, 0), STACK_EINVAL);
    m = {&to, 16, &seg, 1, control, 11, 0};
    EXPECT_EQ(socket_send_path(&c, a, &m, 0), STACK_EINVAL);
    m = {&to, 16, &seg, 1, control, 2049, 0};
    EXPECT_EQ(socket_send_path(&c, a, &m, 0), STACK_EINVAL);
    m = {&to, 16, &seg, 1, control, 12, 0};
    // to still has port 0, and bind_port never puts 0 in a map, so dgram_send finds no receiver
    // and drops the datagram. The send still succeeds, with c.result reporting the 1 byte given.
    EXPECT_EQ(socket_send_path(&c, a, &m, 0), 0);
    EXPECT_EQ(c.result, 1);
    close_fd(a);
}

}  // namespace
}  // namespace socket_test
