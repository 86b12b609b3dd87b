// Several threads at once for a few seconds: stream pairs made, used and
// closed; datagrams posted to a socket that an event-queue waiter drains;
// registrations made and dropped by closes while the same queue is
// scanned; receivers blocked while another thread shuts and closes their
// socket. The run must end (a watchdog aborts a deadlock) with every pool
// back at its baseline. Meant for the ThreadSanitizer tree as well.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "tests/stack/kern/kern_fixture.h"
#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

using namespace std::chrono_literals;

using kern_test::watchdog;

class socket_stress : public socket_fixture {};

TEST_F(socket_stress, threads_create_close_wait_send_receive) {
    watchdog dog("the stress run", 120s);
    const auto run_for = 3s;
    std::atomic<bool> stop{false};
    std::atomic<long> streamed{0}, datagrams{0}, events{0}, wakes{0};
    std::vector<std::thread> threads;

    int sink = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(bind_port(sink, 0), 0);
    uint16_t sink_port = local_port(sink);
    call_context c = process_context();
    ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
    int queue = static_cast<int>(c.result);
    stack_event reg{static_cast<uint32_t>(sink), EVFILT_READ, EV_ADD, 0, 0, 0};
    int error = 0;
    ASSERT_EQ(stack_update_event_queue(queue, &reg, 1, nullptr, 0, nullptr, &error), 0);
    call_context cc = process_context();
    ASSERT_EQ(stack_fcntl(&cc, sink, 4, open_file_flag::nonblocking), 0);

    // Stream pairs: connect, move data both ways, close in varying order.
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(t);
            std::vector<char> out(16384, 's'), in(16384);
            while (!stop) {
                stream_pair p;
                p.listener = make_socket(SOCKET_STREAM);
                if (p.listener < 0 || listen_on(p.listener, 4)) {
                    p.close_all();
                    continue;
                }
                p.client = make_socket(SOCKET_STREAM);
                if (p.client < 0 || connect_to(p.client, local_port(p.listener))) {
                    p.close_all();
                    continue;
                }
                p.server = accept_on(p.listener);
                int n = 1 + static_cast<int>(rng() % out.size());
                int sent = send_bytes(p.client, out.data(), n);
                int got = 0;
                while (sent > 0 && got < sent) {
                    int r = receive_bytes(p.server, in.data(), static_cast<int>(in.size()));
                    if (r <= 0) break;
                    got += r;
                }
                streamed += got;
                if (rng() % 2) {
                    int e = 0;
                    stack_shutdown(p.server, 2, &e);
                }
                if (rng() % 2) std::swap(p.client, p.server);
                p.close_all();
            }
        });
    }
    // Datagram senders into the sink.
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            int s = make_socket(SOCKET_DATAGRAM);
            while (!stop) {
                if (send_bytes(s, "ping", 4, 0, nullptr, sink_port) == 4) datagrams += 1;
                std::this_thread::yield();
            }
            close_fd(s);
        });
    }
    // The selector: waits on the queue and drains the sink.
    threads.emplace_back([&] {
        char b[64];
        while (!stop) {
            int ident = -1, readable = 0, writable = 0, e = 0;
            uint32_t fflags = 0;
            int n = stack_wait_event(queue, &ident, 10, &readable, &writable, &e, &fflags);
            if (n == 1 && ident == sink) {
                events += 1;
                while (receive_bytes(sink, b, sizeof b) > 0) {
                }
            }
        }
    });
    // Registrations made on the shared queue and dropped by closes.
    threads.emplace_back([&] {
        while (!stop) {
            int s = make_socket(SOCKET_DATAGRAM);
            if (s < 0) continue;
            bind_port(s, 0);
            stack_event r[2] = {{static_cast<uint32_t>(s), EVFILT_READ, EV_ADD, 0, 0, 0},
                                {static_cast<uint32_t>(s), EVFILT_WRITE, EV_ADD | EV_ONESHOT, 0, 0, 0}};
            int e = 0;
            stack_update_event_queue(queue, r, 2, nullptr, 0, nullptr, &e);
            send_bytes(s, "self", 4, 0, nullptr, local_port(s));
            close_fd(s);
        }
    });
    // A receiver blocked while another thread closes its socket as the SDK does.
    threads.emplace_back([&] {
        while (!stop) {
            stream_pair p;
            p.listener = make_socket(SOCKET_STREAM);
            if (p.listener < 0 || listen_on(p.listener, 2)) {
                p.close_all();
                continue;
            }
            p.client = make_socket(SOCKET_STREAM);
            if (connect_to(p.client, local_port(p.listener)) == 0) p.server = accept_on(p.listener);
            if (p.server >= 0) {
                socket* so = socket_at(p.server);
                std::thread blocked([fd = p.server] {
                    char b[8];
                    receive_bytes(fd, b, sizeof b);
                });
                // Only once it waits inside: closed earlier, the descriptor
                // could be handed to another thread's socket and read there.
                eventually([so] {
                    stack_lock_guard g(&so->receive.mutex);
                    return (so->receive.flags & SB_WAIT) != 0;
                });
                int e = 0;
                stack_shutdown(p.server, 2, &e);
                close_fd(p.server);
                p.server = -1;
                blocked.join();
                wakes += 1;
            }
            p.close_all();
        }
    });

    std::this_thread::sleep_for(run_for);
    stop = true;
    for (auto& t : threads) t.join();
    close_fd(queue);
    close_fd(sink);
    EXPECT_GT(streamed.load(), 0);
    EXPECT_GT(datagrams.load(), 0);
    EXPECT_GT(events.load(), 0);
    EXPECT_GT(wakes.load(), 0);
    std::printf("streamed %ld bytes, %ld datagrams, %ld events, %ld blocked receivers woken\n", streamed.load(),
                datagrams.load(), events.load(), wakes.load());
}

}  // namespace
}  // namespace socket_test
