// The socket layer through the descriptor-level calls: one table of cases
// (limits, errors, waits, queues, and threads woken by closes), plus the
// option rules.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

using namespace std::chrono_literals;

// The layout of a time option's value: seconds and microseconds as two 64-bit fields, passed with
// sizeof of the whole struct.
struct option_timeval {
    int64_t seconds;
    int64_t microseconds;
};

// Moves the virtual clock while another thread waits on it.
void advance_ms(uint64_t ms) { stack_clock_virtual_set(stack_clock_ms() + ms); }

// A thread's call that should block: a future plus a check that it is
// still blocked.
template <class F>
auto start_blocking(F f) {
    // std::launch::async forces a new thread, so the call can block without stopping the test. The
    // returned future's destructor waits for that thread, so a failed ASSERT that leaves the case
    // early still waits for the call to end.
    return std::async(std::launch::async, std::move(f));
}

template <class T>
bool still_blocked(std::future<T>& f) {
    // This is a timing heuristic, not proof. It reports true if the call has not finished after 50
    // ms of real time.
    return f.wait_for(50ms) == std::future_status::timeout;
}

// One entry in the parameterized table. name becomes the test's name, and run holds the body,
// which runs under socket_fixture's SetUp and TearDown checks.
struct layer_case {
    const char* name;
    std::function<void()> run;
};

std::vector<layer_case> cases() {
    return {
        {"message_too_long",
         [] {
             int fd = make_socket(SOCKET_DATAGRAM);
             int size = 65536;
             // The 4 is sizeof int. With a 65536-byte send buffer, a 70000-byte datagram is
             // refused whole with EMSGSIZE.
             ASSERT_EQ(set_option(fd, socket_option::send_buffer, &size, 4), 0);
             std::vector<char> data(70000);
             int error = 0;
             EXPECT_EQ(send_bytes(fd, data.data(), 70000, 0, &error, 1), -1);
             EXPECT_EQ(error, STACK_EMSGSIZE);
             close_fd(fd);
         }},
        {"not_connected_and_destination_required",
         [] {
             // A stream socket that is not connected gets ENOTCONN. A datagram socket with no
             // destination port (to_port 0 passes no address) gets EDESTADDRREQ.
             int s = make_socket(SOCKET_STREAM);
             int d = make_socket(SOCKET_DATAGRAM);
             int error = 0;
             EXPECT_EQ(send_bytes(s, "x", 1, 0, &error), -1);
             EXPECT_EQ(error, STACK_ENOTCONN);
             EXPECT_EQ(send_bytes(d, "x", 1, 0, &error), -1);
             EXPECT_EQ(error, STACK_EDESTADDRREQ);
             close_fd(s);
             close_fd(d);
         }},
        {"buffer_limit",
         [] {
             int fd = make_socket(SOCKET_DATAGRAM);
             // 233016 is the largest receive size accepted here, and storage_limit comes back as
             // 262144. One byte more is refused with ENOBUFS, and a zero send size with EINVAL.
             int size = 233016;
             EXPECT_EQ(set_option(fd, socket_option::receive_buffer, &size, 4), 0);
             socket* so = socket_at(fd);
             {
                 stack_lock_guard g(&so->receive.mutex);
                 EXPECT_EQ(so->receive.storage_limit, 262144u);
                 EXPECT_EQ(so->receive.high_water, 233016u);
             }
             size = 233017;
             EXPECT_EQ(set_option(fd, socket_option::receive_buffer, &size, 4), STACK_ENOBUFS);
             size = 0;
             EXPECT_EQ(set_option(fd, socket_option::send_buffer, &size, 4), STACK_EINVAL);
             close_fd(fd);
         }},
        {"receive_timeout",
         [] {
             // Switches to the virtual clock so the test sets the time. The 200000 µs limit is 200
             // ms of that clock.
             stack_clock_use_virtual();
             int fd = make_socket(SOCKET_DATAGRAM);
             ASSERT_EQ(bind_port(fd, 0), 0);
             option_timeval tv{0, 200000};
             ASSERT_EQ(set_option(fd, socket_option::receive_timeout, &tv, sizeof tv), 0);
             auto f = start_blocking([fd] {
                 char b[8];
                 int error = 0;
                 receive_bytes(fd, b, sizeof b, 0, &error);
                 return error;
             });
             // The limit counts from the moment the receiver sleeps.
             ASSERT_TRUE(eventually([fd] { return receiver_sleeping(fd); }, 60000));
             // 150 ms after the receiver went to sleep it is under the 200 ms limit; 60 more
             // brings it to 210 and past it, so the call then ends with EWOULDBLOCK.
             advance_ms(150);
             EXPECT_TRUE(still_blocked(f));
             advance_ms(60);
             ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
             EXPECT_EQ(f.get(), STACK_EWOULDBLOCK);
             close_fd(fd);
         }},
        {"io_lock_taken_dontwait",
         [] {
             int a = make_socket(SOCKET_DATAGRAM);
             int b = make_socket(SOCKET_DATAGRAM);
             ASSERT_EQ(bind_port(b, 0), 0);
             uint16_t to = local_port(b);
             std::mutex m;
             std::condition_variable cv;
             bool inside = false, release = false;
             // The test hook runs inside the first send and parks it until release is set. While
             // it waits, that send is still in progress on socket a.
             knobs().send_gate = [&] {
                 std::unique_lock<std::mutex> lk(m);
                 inside = true;
                 cv.notify_all();
                 cv.wait(lk, [&] { return release; });
             };
             auto first = start_blocking([&] {
                 int error = 0;
                 return send_bytes(a, "first", 5, 0, &error, to);
             });
             {
                 std::unique_lock<std::mutex> lk(m);
                 // Waits until the first send is parked in the hook, so the second send surely
                 // overlaps it.
                 cv.wait(lk, [&] { return inside; });
             }
             int error = 0;
             // With dont_wait set, the overlapping send returns EWOULDBLOCK at once instead of
             // waiting for the first.
             EXPECT_EQ(send_bytes(a, "second", 6, message_flag::dont_wait, &error, to), -1);
             EXPECT_EQ(error, STACK_EWOULDBLOCK);
             {
                 std::lock_guard<std::mutex> lk(m);
                 release = true;
             }
             cv.notify_all();
             EXPECT_EQ(first.get(), 5);
             // The hook is cleared so later cases are not gated. Only the first datagram reached
             // b, as the 5-byte receive shows.
             knobs().send_gate = nullptr;
             char buf[16];
             EXPECT_EQ(receive_bytes(b, buf, sizeof buf), 5);
             close_fd(a);
             close_fd(b);
         }},
        {"backlog_overflow_at_three_halves",
         [] {
             // i runs one past fits, so the last connect checks the refusal. Backlog 4 admits 7
             // connections and refuses the 8th; backlog 1 admits 2 and refuses the 3rd.
             for (auto [backlog, fits] : {std::pair{4, 7}, std::pair{1, 2}}) {
                 int l = make_socket(SOCKET_STREAM);
                 ASSERT_EQ(listen_on(l, backlog), 0);
                 std::vector<int> clients;
                 for (int i = 0; i <= fits; ++i) {
                     int c = make_socket(SOCKET_STREAM);
                     clients.push_back(c);
                     EXPECT_EQ(connect_to(c, local_port(l)), i < fits ? 0 : STACK_ECONNREFUSED)
                         << "backlog " << backlog << " connection " << i + 1;
                 }
                 // The listener's completed queue holds exactly the admitted connections.
                 EXPECT_EQ(socket_at(l)->completed_count.load(), fits);
                 for (int c : clients) close_fd(c);
                 close_fd(l);
             }
         }},
        {"closed_listener_aborts_queue",
         [] {
             int l = make_socket(SOCKET_STREAM);
             ASSERT_EQ(listen_on(l, 4), 0);
             int c1 = make_socket(SOCKET_STREAM), c2 = make_socket(SOCKET_STREAM);
             ASSERT_EQ(connect_to(c1, local_port(l)), 0);
             ASSERT_EQ(connect_to(c2, local_port(l)), 0);
             // Counts the sockets alive before the close, so the drop of 3 covers the listener and
             // both unaccepted server sides.
             uint32_t sockets_before = zone_used(&socket_zone);
             EXPECT_EQ(close_fd(l), 0);
             // Listener and both queued connections are gone.
             EXPECT_EQ(zone_used(&socket_zone), sockets_before - 3);
             for (int c : {c1, c2}) {
                 char b[4];
                 int error = 0;
                 // Each client then reads end of stream (0 bytes), and a send fails with EPIPE.
                 EXPECT_EQ(receive_bytes(c, b, 4, 0, &error), 0);
                 EXPECT_EQ(send_bytes(c, "x", 1, 0, &error), -1);
                 EXPECT_EQ(error, STACK_EPIPE);
                 close_fd(c);
             }
         }},
        {"close_wakes_blocked_receive",
         [] {
             stream_pair p;
             p.open();
             auto f = start_blocking([fd = p.server] {
                 char b[8];
                 int error = 0;
                 int n = receive_bytes(fd, b, sizeof b, 0, &error);
                 return std::pair{n, error};
             });
             // The close must come while the receiver sleeps, not before its call.
             ASSERT_TRUE(eventually([fd = p.server] { return receiver_sleeping(fd); }, 60000));
             EXPECT_TRUE(still_blocked(f));
             // The SDK's close: both directions shut, then the descriptor.
             int error = 0;
             // Direction 2 shuts both sides. p.server is set to -1 so close_all does not close it
             // again.
             stack_shutdown(p.server, 2, &error);
             close_fd(p.server);
             p.server = -1;
             ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
             // The woken receive reports end of stream: 0 bytes and no error.
             EXPECT_EQ(f.get(), (std::pair{0, 0}));
             p.close_all();
         }},
        {"close_wakes_blocked_send",
         [] {
             stream_pair p;
             p.open();
             auto f = start_blocking([fd = p.client] {
                 // 200000 bytes is enough to fill the send buffer, so the sender sleeps in the
                 // wait for space.
                 std::vector<char> big(200000, 'a');
                 int error = 0;
                 int n = send_bytes(fd, big.data(), static_cast<int>(big.size()), 0, &error);
                 return std::pair{n, error};
             });
             // The close (or the reset) must come while the sender waits for
             // space, not before its call.
             ASSERT_TRUE(eventually([fd = p.client] { return sender_sleeping(fd); }, 60000));
             EXPECT_TRUE(still_blocked(f));
             int error = 0;
             stack_shutdown(p.client, 2, &error);
             close_fd(p.client);
             p.client = -1;
             ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
             auto [n, e] = f.get();
             // The bytes already taken are reported; the closed side recurs.
             EXPECT_GT(n, 0);
             EXPECT_LT(n, 200000);
             EXPECT_EQ(e, 0);
             p.close_all();
         }},
        {"close_wakes_blocked_accept",
         [] {
             for (bool shutdown_first : {false, true}) {
                 int l = make_socket(SOCKET_STREAM);
                 ASSERT_EQ(listen_on(l, 4), 0);
                 // The close must come while accept holds the listener (not
                 // before it looked the descriptor up).
                 const int idle = socket_references(l);
                 auto f = start_blocking([l] {
                     int error = 0;
                     accept_on(l, &error);
                     return error;
                 });
                 ASSERT_TRUE(eventually([l, idle] { return socket_references(l) > idle; }, 60000));
                 EXPECT_TRUE(still_blocked(f));
                 if (shutdown_first) {
                     int error = 0;
                     // Direction 0 is shut before the close in the second round. Both rounds must
                     // wake accept with ECONNABORTED.
                     stack_shutdown(l, 0, &error);
                 }
                 close_fd(l);
                 ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "shutdown first: " << shutdown_first;
                 EXPECT_EQ(f.get(), STACK_ECONNABORTED);
             }
         }},
        {"detach_reports_disconnection",
         [] {
             stream_pair p;
             p.open();
             // Data sent before the server's close is still delivered: the client reads the 3
             // bytes, then end of stream, then gets EPIPE on a send.
             ASSERT_EQ(send_bytes(p.server, "bye", 3), 3);
             close_fd(p.server);
             p.server = -1;
             char b[8];
             int error = 0;
             EXPECT_EQ(receive_bytes(p.client, b, sizeof b), 3);
             EXPECT_EQ(receive_bytes(p.client, b, sizeof b, 0, &error), 0);
             EXPECT_EQ(send_bytes(p.client, "x", 1, 0, &error), -1);
             EXPECT_EQ(error, STACK_EPIPE);
             p.close_all();
         }},
        {"short_count_keeps_pending_error",
         [] {
             stream_pair p;
             p.open();
             socket* so = socket_at(p.client);
             auto f = start_blocking([fd = p.client] {
                 std::vector<char> big(100000, 'b');
                 int error = 0;
                 int n = send_bytes(fd, big.data(), static_cast<int>(big.size()), 0, &error);
                 return std::pair{n, error};
             });
             // The close (or the reset) must come while the sender waits for
             // space, not before its call.
             ASSERT_TRUE(eventually([fd = p.client] { return sender_sleeping(fd); }, 60000));
             EXPECT_TRUE(still_blocked(f));
             // A reset arrives while the sender waits for space.
             stack_lock(&so->send.mutex);
             // A reset is stored as the socket's pending error while the send mutex is held, and
             // the waiting sender is woken.
             so->error = STACK_ECONNRESET;
             socket_write_wakeup_locked(so);
             // The woken send returns the bytes it took with no error. The next send gets
             // ECONNRESET, and reading it clears so->error to 0.
             auto [n, e] = f.get();
             EXPECT_GT(n, 0);
             EXPECT_EQ(e, 0);
             int error = 0;
             EXPECT_EQ(send_bytes(p.client, "x", 1, 0, &error), -1);
             EXPECT_EQ(error, STACK_ECONNRESET);
             EXPECT_EQ(so->error.load(), 0);
             p.close_all();
         }},
    };
}

// Runs every entry of cases() as its own test under the fixture's pool and control-block checks.
class socket_layer : public socket_fixture, public ::testing::WithParamInterface<layer_case> {};

TEST_P(socket_layer, case_) { GetParam().run(); }

// The name generator turns each case's name into its test name, so the names in cases() must be
// unique and valid identifiers.
INSTANTIATE_TEST_SUITE_P(cases, socket_layer, ::testing::ValuesIn(cases()),
                         [](const auto& each) { return std::string(each.param.name); });

class socket_options : public socket_fixture {};

TEST_F(socket_options, time_outs_in_ticks) {
    int fd = make_socket(SOCKET_DATAGRAM);
    socket* so = socket_at(fd);
    struct row {
        option_timeval tv;
        int error;
        int32_t ticks;
    };
    // Times are stored in milliseconds, rounded up: 500 µs gives 1, and 2 s 250000 µs gives 2250.
    // Microseconds at or above a million, negative seconds, and 2147484 s (2147484000 ms, past
    // int32 range) are all refused with EDOM, while 2147483 s fits at 2147483000.
    for (row r : {row{{0, 500}, 0, 1}, row{{-1, 0}, STACK_EDOM, 0}, row{{0, 1000000}, STACK_EDOM, 0},
                  row{{2, 250000}, 0, 2250}, row{{2147483, 0}, 0, 2147483000},
                  row{{2147484, 0}, STACK_EDOM, 0}, row{{int64_t(1) << 40, 0}, STACK_EDOM, 0}}) {
        EXPECT_EQ(set_option(fd, socket_option::send_timeout, &r.tv, sizeof r.tv), r.error) << r.tv.seconds;
        // The stored timeout is read only for rows that succeeded.
        if (!r.error) {
            stack_lock_guard g(&so->send.mutex);
            EXPECT_EQ(so->send.timeout, r.ticks) << r.tv.seconds;
        }
    }
    close_fd(fd);
}

TEST_F(socket_options, linger_refuses_negative_and_clamps) {
    int fd = make_socket(SOCKET_STREAM);
    socket* so = socket_at(fd);
    // The linger value is two int32 values, and a negative second value is refused with EINVAL.
    int32_t l[2] = {1, -1};
    EXPECT_EQ(set_option(fd, socket_option::linger, l, sizeof l), STACK_EINVAL);
    l[1] = 1000000;
    // A too-large linger time is accepted, clamped to socket_linger_max, and sets the linger
    // option bit.
    EXPECT_EQ(set_option(fd, socket_option::linger, l, sizeof l), 0);
    EXPECT_EQ(so->linger, socket_linger_max);
    EXPECT_TRUE(so->options & socket_option::linger);
    close_fd(fd);
}

TEST_F(socket_options, linger_zero_closes_without_waiting) {
    stream_pair p;
    p.open();
    int32_t l[2] = {1, 0};
    ASSERT_EQ(set_option(p.client, socket_option::linger, l, sizeof l), 0);
    // The close runs on another thread so a hang shows up as the 5 s timeout instead of stalling
    // the test. A zero linger time must let the close return 0 at once.
    auto f = std::async(std::launch::async, [&] { return close_fd(p.client); });
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // The client is already closed, so it is marked -1 before close_all.
    p.client = -1;
    p.close_all();
}

TEST_F(socket_options, flags_accept_filter_and_unknown) {
    int fd = make_socket(SOCKET_STREAM);
    socket* so = socket_at(fd);
    int one = 1;
    EXPECT_EQ(set_option(fd, socket_option::reuse_address, &one, 4), 0);
    EXPECT_TRUE(so->options & socket_option::reuse_address);
    char af[256] = "httpready";
    // A named accept filter is refused with ENOENT. Clearing one with null and 0 gives EINVAL on a
    // socket that is not listening.
    EXPECT_EQ(set_option(fd, socket_option::accept_filter, af, sizeof af), STACK_ENOENT);
    EXPECT_EQ(set_option(fd, socket_option::accept_filter, nullptr, 0), STACK_EINVAL);  // not listening
    EXPECT_EQ(set_option(fd, socket_option::label, &one, 4), STACK_EOPNOTSUPP);
    // An unknown option name gets ENOPROTOOPT, while a known integer option given 2 bytes instead
    // of 4 gets EINVAL.
    EXPECT_EQ(set_option(fd, 0x7777, &one, 4), STACK_ENOPROTOOPT);
    EXPECT_EQ(set_option(fd, socket_option::reuse_address, &one, 2), STACK_EINVAL);
    close_fd(fd);
}

}  // namespace
}  // namespace socket_test
