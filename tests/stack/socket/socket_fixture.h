// Shared set-up of the socket tests: the socket layer and the test domain,
// helpers that speak the descriptor-level API the way the SDK does, and a
// teardown check that sockets, files, control blocks and packet buffers are
// all back at their baseline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/zone.h"
#include "lib/stack/socket/socket.h"
#include "tests/stack/kern/pool_snapshot.h"
#include "tests/stack/socket/test_protocols.h"

namespace socket_test {

inline int make_socket(int type, int* error = nullptr) {
    call_context c = process_context();
    socket_args a{TEST_FAMILY, type, type == SOCKET_STREAM ? TEST_STREAM_PROTOCOL : TEST_DGRAM_PROTOCOL};
    int e = stack_socket(&c, &a);
    if (error) *error = e;
    return e ? -1 : static_cast<int>(c.result);
}

inline int bind_port(int fd, uint16_t port) {
    test_address a;
    a.port = port;
    int error = 0;
    stack_bind(fd, &a, sizeof a, &error);
    return error;
}

inline uint16_t local_port(int fd) {
    test_address a;
    int len = sizeof a;
    int error = 0;
    stack_getsockname(fd, &a, &len, &error);
    return error ? 0 : a.port;
}

// The SDK's listen: the socket's listen request, then the queue limit.
inline int listen_on(int fd, int backlog) {
    open_file* f = nullptr;
    int error = socket_from_descriptor(stack_process.table, fd, &f);
    if (error) return error;
    auto* so = static_cast<socket*>(f->data);
    error = so->protocol->requests->listen(so, nullptr);
    if (!error) {
        stack_lock(&accept_lock);
        so->queue_limit = static_cast<uint16_t>(backlog);
        stack_unlock(&accept_lock);
    }
    call_context c = process_context();
    file_release(f, &c);
    return error;
}

inline int connect_to(int fd, uint16_t port) {
    test_address a;
    a.port = port;
    call_context c = process_context();
    return stack_connect(&c, fd, socket_address_copy(&a, sizeof a));
}

inline int accept_on(int fd, int* error = nullptr) {
    call_context c = process_context();
    accept_args a{fd, nullptr, nullptr};
    int e = stack_accept(&c, &a);
    if (error) *error = e;
    return e ? -1 : static_cast<int>(c.result);
}

inline int send_bytes(int fd, const void* p, int n, int flags = 0, int* error = nullptr, uint16_t to_port = 0) {
    test_address a;
    a.port = to_port;
    int e = 0;
    int r = stack_sendto(fd, p, n, flags, to_port ? &a : nullptr, to_port ? static_cast<int>(sizeof a) : 0, &e);
    if (error) *error = e;
    return r;
}

inline int receive_bytes(int fd, void* p, int n, int flags = 0, int* error = nullptr) {
    call_context c = process_context();
    recvfrom_args a{fd, p, n, flags, nullptr, nullptr};
    int e = stack_recvfrom(&c, &a);
    if (error) *error = e;
    return e ? -1 : static_cast<int>(c.result);
}

inline int close_fd(int fd) {
    int error = 0;
    stack_close(fd, &error);
    return error;
}

inline int set_option(int fd, int name, const void* value, int size) {
    open_file* f = nullptr;
    int error = socket_from_descriptor(stack_process.table, fd, &f);
    if (error) return error;
    socket_option_request r{1, socket_option_level, name, const_cast<void*>(value), size, nullptr};
    error = socket_set_option(static_cast<socket*>(f->data), &r);
    call_context c = process_context();
    file_release(f, &c);
    return error;
}

// The socket behind a descriptor, for reading its fields in a test (the
// descriptor must stay open meanwhile).
inline socket* socket_at(int fd) {
    open_file* f = nullptr;
    if (socket_from_descriptor(stack_process.table, fd, &f)) return nullptr;
    auto* so = static_cast<socket*>(f->data);
    call_context c = process_context();
    file_release(f, &c);
    return so;
}

// Whether a call on another thread sleeps in the receive (or send) buffer's
// wait (the flag is set, and its time limit taken, under the buffer's mutex
// before the call lets the mutex go).
inline bool sleeping_in_buffer(int fd, bool sending) {
    socket* so = socket_at(fd);
    if (!so) return false;
    auto& buffer = sending ? so->send : so->receive;
    stack_lock(&buffer.mutex);
    bool sleeping = (buffer.flags & SB_WAIT) != 0;
    stack_unlock(&buffer.mutex);
    return sleeping;
}
inline bool receiver_sleeping(int fd) { return sleeping_in_buffer(fd, false); }
inline bool sender_sleeping(int fd) { return sleeping_in_buffer(fd, true); }

// How many references the descriptor's socket has: its open file holds
// one, and a call in progress (accept, connect, ...) one more.
inline int socket_references(int fd) {
    socket* so = socket_at(fd);
    if (!so) return -1;
    socket_lock(so);
    int references = so->references;
    socket_unlock(so);
    return references;
}

// A connected stream pair: client and the accepted server side.
struct stream_pair {
    int listener = -1, client = -1, server = -1;
    void open() {
        listener = make_socket(SOCKET_STREAM);
        ASSERT_GE(listener, 0);
        ASSERT_EQ(listen_on(listener, 8), 0);
        client = make_socket(SOCKET_STREAM);
        ASSERT_EQ(connect_to(client, local_port(listener)), 0);
        server = accept_on(listener);
        ASSERT_GE(server, 0);
    }
    void close_all() {
        for (int* fd : {&client, &server, &listener}) {
            if (*fd >= 0) close_fd(*fd);
            *fd = -1;
        }
    }
};

class socket_fixture : public ::testing::Test {
protected:
    void SetUp() override {
        test_domain_init();
        baseline_ = kern_test::pool_snapshot::take();
        pcbs_ = test_pcb_count();
    }
    void TearDown() override {
        EXPECT_EQ(kern_test::pool_snapshot::take(), baseline_);
        EXPECT_EQ(test_pcb_count(), pcbs_);
    }

    kern_test::pool_snapshot baseline_;
    int pcbs_ = 0;
};

// Waits (real time, bounded) until pred holds.
template <class P>
bool eventually(P pred, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return pred();
}

}  // namespace socket_test
