// Event queues: registration rules, the time-out cases (driven by the
// virtual clock), a failing change reported as an event, level-triggered
// re-queueing, notes dropped with their descriptor, and link events posted
// on a stub interface list.
#include <future>

#include "lib/stack/event/link_events.h"
#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

using namespace std::chrono_literals;

// The interface's link-event list until the interface exists.
stack_mutex stub_link_lock;
event_note_list stub_link_list;
int stub_interface;

// Link-event registrations are attached to the stub list. A test posts to that list by hand to
// trigger them.
int stub_attach(open_file*, event_note* note) { return link_event_attach(&stub_link_list, note); }

class event_queues : public socket_fixture {
protected:
    void SetUp() override {
        socket_fixture::SetUp();
        // The static initializer runs once per process. Every test after that shares the stub list
        // and the virtual clock.
        static bool once = [] {
            stack_mutex_init(&stub_link_lock);
            event_list_init(&stub_link_list, &stub_link_lock, nullptr, nullptr, nullptr);
            link_events_set_source(&stub_interface, stub_attach);
            stack_clock_use_virtual();
            return true;
        }();
        (void)once;
        // Each test gets a fresh queue, a bound receiver and an unbound sender.
        call_context c = process_context();
        ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
        queue_ = static_cast<int>(c.result);
        receiver_ = make_socket(SOCKET_DATAGRAM);
        ASSERT_EQ(bind_port(receiver_, 0), 0);
        sender_ = make_socket(SOCKET_DATAGRAM);
    }
    void TearDown() override {
        close_fd(queue_);
        close_fd(receiver_);
        close_fd(sender_);
        socket_fixture::TearDown();
    }
    int change(int fd, int16_t filter, uint16_t flags, uint32_t fflags = 0, int32_t data = 0) {
        stack_event ev{static_cast<uint32_t>(fd), filter, flags, fflags, data, 0};
        stack_event out{};
        int error = 0;
        // Applies one change with a zero time-out and room for one event. A refused change comes
        // back as an EV_ERROR event, and its data is returned as the error. Otherwise the call's
        // own error is returned, which is 0 on success.
        int n = stack_update_event_queue(queue_, &ev, 1, &out, 1, &zero_, &error);
        if (n > 0 && (out.flags & EV_ERROR)) return static_cast<int>(out.data);
        return error;
    }
    int scan(stack_event* out, int room, const event_timeout* t) {
        int error = 0;
        // No changes, up to room events, and the given time-out. A null time-out waits without
        // limit.
        int n = stack_update_event_queue(queue_, nullptr, 0, out, room, t, &error);
        EXPECT_EQ(error, 0);
        return n;
    }
    void post_datagram(const char* text) {
        ASSERT_EQ(send_bytes(sender_, text, static_cast<int>(strlen(text)), 0, nullptr, local_port(receiver_)),
                  static_cast<int>(strlen(text)));
    }
    // Whether a scan on another thread sleeps on the queue (the flag is set,
    // and the scan's limit taken, under the queue's mutex).
    bool queue_sleeping() {
        call_context c = process_context();
        open_file* f = nullptr;
        // If the queue's descriptor does not resolve, the queue is reported as not sleeping.
        if (file_from_descriptor(&c, queue_, &f, 0, true)) return false;
        auto* q = static_cast<event_queue*>(f->data);
        stack_lock(&q->mutex);
        bool sleeping = (q->state & EQ_SLEEP) != 0;
        stack_unlock(&q->mutex);
        file_release(f, &c);
        return sleeping;
    }
    int queue_ = -1, receiver_ = -1, sender_ = -1;
    event_timeout zero_{0, 0};
};

TEST_F(event_queues, registration_on_data_reports_at_once) {
    post_datagram("hello");
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_ADD), 0);
    stack_event ev[4];
    ASSERT_EQ(scan(ev, 4, &zero_), 1);
    EXPECT_EQ(ev[0].ident, static_cast<uint32_t>(receiver_));
    EXPECT_EQ(ev[0].filter, EVFILT_READ);
    // The datagram was already queued before the registration, yet the first scan reports it.
    EXPECT_EQ(ev[0].data, 5);  // the readable bytes, without the source address
}

TEST_F(event_queues, delete_unknown_and_add_twice) {
    // Deleting a registration that was never added gives ENOENT. A second EV_ADD on the same
    // filter updates the registration and still returns 0.
    EXPECT_EQ(change(receiver_, EVFILT_READ, EV_DELETE), STACK_ENOENT);
    EXPECT_EQ(change(receiver_, EVFILT_READ, EV_ADD), 0);
    EXPECT_EQ(change(receiver_, EVFILT_READ, EV_ADD, NOTE_LOWAT, 1), 0);
    post_datagram("x");
    stack_event ev[4];
    EXPECT_EQ(scan(ev, 4, &zero_), 1);
    EXPECT_EQ(change(receiver_, EVFILT_READ, EV_DELETE), 0);
    EXPECT_EQ(scan(ev, 4, &zero_), 0);
    // An unknown filter number, and a read filter on the queue's own descriptor, are both refused
    // with EINVAL.
    EXPECT_EQ(change(receiver_, -4, EV_ADD), STACK_EINVAL);
    EXPECT_EQ(change(queue_, EVFILT_READ, EV_ADD), STACK_EINVAL);
}

TEST_F(event_queues, time_outs) {
    stack_event ev[2];
    // Zero: returns at once.
    EXPECT_EQ(scan(ev, 2, &zero_), 0);
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_ADD), 0);
    // 250 ms: nothing before, 0 events after.
    event_timeout quarter{0, 250000000};
    auto f = std::async(std::launch::async, [&] {
        stack_event e[2];
        return scan(e, 2, &quarter);
    });
    // The limit counts from the moment the scan sleeps.
    ASSERT_TRUE(eventually([this] { return queue_sleeping(); }, 60000));
    stack_clock_virtual_set(stack_clock_ms() + 200);
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    stack_clock_virtual_set(stack_clock_ms() + 60);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // No time-out: waits until an event comes.
    auto g = std::async(std::launch::async, [&] {
        stack_event e[2];
        return scan(e, 2, nullptr);
    });
    EXPECT_EQ(g.wait_for(50ms), std::future_status::timeout);
    post_datagram("wake");
    ASSERT_EQ(g.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(g.get(), 1);
    // Invalid time-outs.
    int error = 0;
    // Refused with EINVAL: negative seconds, a nanosecond field of one full second, and seconds
    // above the allowed maximum.
    for (event_timeout bad : {event_timeout{-1, 0}, event_timeout{0, 1000000000}, event_timeout{100000001, 0}}) {
        EXPECT_EQ(stack_update_event_queue(queue_, nullptr, 0, ev, 2, &bad, &error), -1);
        EXPECT_EQ(error, STACK_EINVAL);
    }
    // The one-event wait of the selector.
    int ident = 0, readable = 0, writable = 0;
    uint32_t fflags = 0;
    char b[16];
    // Reads the "wake" datagram so that the receiver is idle again. The zero-wait single-event
    // call then returns 0 with ident -1.
    receive_bytes(receiver_, b, sizeof b);
    EXPECT_EQ(stack_wait_event(queue_, &ident, 0, &readable, &writable, &error, &fflags), 0);
    EXPECT_EQ(ident, -1);
}

TEST_F(event_queues, failing_change_is_reported_as_event) {
    int other = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(bind_port(other, 0), 0);
    int closed = make_socket(SOCKET_DATAGRAM);
    close_fd(closed);
    stack_event changes[4] = {
        {static_cast<uint32_t>(receiver_), EVFILT_READ, EV_ADD, 0, 0, 0},
        {static_cast<uint32_t>(receiver_), EVFILT_WRITE, EV_ADD, 0, 0, 0},
        {static_cast<uint32_t>(closed), EVFILT_READ, EV_ADD, 0, 0, 0},
        {static_cast<uint32_t>(other), EVFILT_READ, EV_ADD, 0, 0, 0},
    };
    stack_event out[5] = {};
    int error = 0;
    // Only the change on the closed descriptor fails. It comes back as the single output event
    // with EV_ERROR and EBADF, and the other three changes are applied.
    ASSERT_EQ(stack_update_event_queue(queue_, changes, 4, out, 5, &zero_, &error), 1);
    EXPECT_EQ(out[0].ident, static_cast<uint32_t>(closed));
    EXPECT_EQ(out[0].flags, EV_ERROR);
    EXPECT_EQ(out[0].data, STACK_EBADF);
    // The others were applied: the writable one is active now.
    ASSERT_EQ(scan(out, 5, &zero_), 1);
    EXPECT_EQ(out[0].filter, EVFILT_WRITE);
    // Without room the call fails with the error instead.
    EXPECT_EQ(stack_update_event_queue(queue_, &changes[2], 1, out, 0, &zero_, &error), -1);
    EXPECT_EQ(error, STACK_EBADF);
    close_fd(other);
}

TEST_F(event_queues, level_triggered_requeues_until_read_and_clear_does_not) {
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_ADD), 0);
    post_datagram("abc");
    stack_event ev[2];
    EXPECT_EQ(scan(ev, 2, &zero_), 1);
    // A level-triggered registration is queued again after delivery as long as the socket stays
    // readable, and it drops out once the data is read.
    EXPECT_EQ(scan(ev, 2, &zero_), 1);  // still readable: reported again
    char b[16];
    EXPECT_EQ(receive_bytes(receiver_, b, sizeof b), 3);
    EXPECT_EQ(scan(ev, 2, &zero_), 0);  // re-checked and found idle

    // Flags of a registration are fixed when it is made.
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_DELETE), 0);
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_ADD | EV_CLEAR), 0);
    post_datagram("def");
    EXPECT_EQ(scan(ev, 2, &zero_), 1);
    // With EV_CLEAR the event is reported once per new arrival, even though "def" is still unread.
    EXPECT_EQ(scan(ev, 2, &zero_), 0);  // cleared after delivery
    post_datagram("ghi");
    EXPECT_EQ(scan(ev, 2, &zero_), 1);

    // A disabled registration reports nothing. After it is enabled again, new data is reported.
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_DISABLE), 0);
    EXPECT_EQ(scan(ev, 2, &zero_), 0);
    ASSERT_EQ(change(receiver_, EVFILT_READ, EV_ENABLE), 0);
    post_datagram("jkl");
    EXPECT_EQ(scan(ev, 2, &zero_), 1);
}

TEST_F(event_queues, closing_a_socket_drops_its_notes) {
    int s = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(bind_port(s, 0), 0);
    ASSERT_EQ(change(s, EVFILT_WRITE, EV_ADD), 0);
    ASSERT_EQ(change(s, EVFILT_READ, EV_ADD), 0);
    close_fd(s);
    // The descriptor comes back for a new socket, without the old notes.
    int again = make_socket(SOCKET_DATAGRAM);
    // Lowest-free reuse hands the same number to the new socket. The empty scan shows the old
    // write and read notes went away with the close.
    EXPECT_EQ(again, s);
    stack_event ev[4];
    EXPECT_EQ(scan(ev, 4, &zero_), 0);
    close_fd(again);
}

TEST_F(event_queues, link_down_post_activates_link_registration) {
    int error = 0;
    int link = stack_open_link_events(&error);
    ASSERT_GE(link, 0);
    // The link descriptor accepts only EVFILT_LINK. A read filter on it gives EINVAL.
    ASSERT_EQ(change(link, EVFILT_LINK, EV_ADD, EVENT_HINT_LINK_DOWN), 0);
    EXPECT_EQ(change(link, EVFILT_READ, EV_ADD), STACK_EINVAL);
    stack_event ev[2];
    EXPECT_EQ(scan(ev, 2, &zero_), 0);
    auto f = std::async(std::launch::async, [&] {
        int ident = 0, readable = 0, writable = 0, e = 0;
        uint32_t fflags = 0;
        // A wait of -1 blocks until an event arrives. The post to the stub list below wakes it
        // with the link descriptor as ident and fflags 2.
        int n = stack_wait_event(queue_, &ident, -1, &readable, &writable, &e, &fflags);
        return std::tuple{n, ident, fflags};
    });
    EXPECT_EQ(f.wait_for(50ms), std::future_status::timeout);
    event_list_post(&stub_link_list, EVENT_HINT_LINK_DOWN, false);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [n, ident, fflags] = f.get();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(ident, link);
    EXPECT_EQ(fflags, 2u);
    close_fd(link);
    stack_lock_guard g(&stub_link_lock);
    // Closing the link descriptor detaches its note from the stub list.
    EXPECT_EQ(stub_link_list.first, nullptr);
}

TEST_F(event_queues, closing_the_queue_detaches_notes) {
    int s = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(change(s, EVFILT_WRITE, EV_ADD), 0);
    // Closing the queue must remove its note from the socket's send buffer and clear SB_KNOTE
    // there, without the socket being closed.
    close_fd(queue_);
    call_context c = process_context();
    ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
    queue_ = static_cast<int>(c.result);
    socket* so = socket_at(s);
    {
        stack_lock_guard g(&so->send.mutex);
        EXPECT_EQ(so->send.notes.first, nullptr);
        EXPECT_FALSE(so->send.flags & SB_KNOTE);
    }
    close_fd(s);
}

}  // namespace
}  // namespace socket_test
