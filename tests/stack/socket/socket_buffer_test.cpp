// Socket buffers and state changes on bare sockets: reservation, record
// appends at the space limit, stream compression, drops, and the
// disconnection that fails a blocked sender.
#include <cstring>
#include <future>

#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

using namespace std::chrono_literals;

// Builds a single mbuf of length bytes filled with 'd'; with header set it also stores the same
// length as the packet's total_length, and the stream test passes false to get plain links. The
// memset writes length bytes into m->data, so length must fit that mbuf's data area.
mbuf* data_chain(int length, bool header = true) {
    mbuf* m = mbuf_get(MT_DATA, header ? static_cast<uint32_t>(MBUF_PACKET_HEADER) : 0u);
    m->length = length;
    std::memset(m->data, 'd', static_cast<size_t>(length));
    if (header) mbuf_packet_header(m).total_length = length;
    return m;
}

// Each test gets its own datagram socket. TearDown closes it before the base TearDown compares the
// pools with the baseline; otherwise the open socket would show up as a leak.
class socket_buffers : public socket_fixture {
protected:
    void SetUp() override {
        socket_fixture::SetUp();
        fd_ = make_socket(SOCKET_DATAGRAM);
        so_ = socket_at(fd_);
    }
    void TearDown() override {
        close_fd(fd_);
        socket_fixture::TearDown();
    }
    int fd_ = -1;
    socket* so_ = nullptr;
};

TEST_F(socket_buffers, reserve_sets_storage_limits) {
    // Reserving 100000 for sending and 20000 for receiving succeeds; the block below reads back
    // the limits and low-water marks that call set.
    EXPECT_EQ(socket_reserve_buffers(so_, 100000, 20000), 0);
    {
        // Both buffer mutexes are held so the fields are read as the reservation left them.
        stack_lock_guard s(&so_->send.mutex);
        stack_lock_guard r(&so_->receive.mutex);
        EXPECT_EQ(so_->send.storage_limit, 262144u);
        EXPECT_EQ(so_->receive.storage_limit, 160000u);
        EXPECT_EQ(so_->receive.low_water, 1);
        EXPECT_EQ(so_->send.low_water, 2048);
    }
    // A send size of 233017 is refused with ENOBUFS, the same value the receive_buffer option
    // refuses in the layer tests.
    EXPECT_EQ(socket_reserve_buffers(so_, 233017, 100), STACK_ENOBUFS);
}

TEST_F(socket_buffers, datagram_append_refused_past_space) {
    test_address from;
    // Two rounds around one threshold. The accepted record counts 116 bytes, 16 beyond its 100
    // data bytes, so a high_water of 115 refuses it and 116 takes it.
    for (auto [space, accepted] : {std::pair{115, 0}, std::pair{116, 1}}) {
        // The _locked append expects the receive mutex to be held already; it is taken here and
        // let go at the end of each round.
        stack_lock(&so_->receive.mutex);
        so_->receive.high_water = static_cast<uint32_t>(space);
        // storage_limit is set well above the record so only high_water decides the outcome.
        so_->receive.storage_limit = 100000;
        mbuf* m = data_chain(100);
        int r = socket_buffer_append_address_locked(&so_->receive, reinterpret_cast<socket_address*>(&from), m,
                                                    nullptr);
        EXPECT_EQ(r, accepted) << space;
        // After a refusal the caller still owns the chain and must free it; after success the
        // buffer owns it and dropping the record releases it.
        if (!r) mbuf_free_chain(m);
        if (r) {
            EXPECT_EQ(so_->receive.bytes, 116u);
            socket_buffer_drop_record(&so_->receive);
            EXPECT_EQ(so_->receive.bytes, 0u);
            EXPECT_EQ(so_->receive.first, nullptr);
            EXPECT_EQ(so_->receive.last, nullptr);
        }
        stack_unlock(&so_->receive.mutex);
    }
}

TEST_F(socket_buffers, compress_append_merges_small_links_large) {
    socket_buffer* sb = &so_->receive;
    stack_lock_guard g(&sb->mutex);
    sb->high_water = 200000;
    sb->storage_limit = 262144;
    mbuf* c = mbuf_get_cluster(MT_DATA, 0);
    c->length = 10;
    socket_buffer_append_stream(sb, c);
    // Each 100-byte link has no packet header, so the stream append may copy it into the cluster's
    // free space: 10 + 10 × 100 = 1010 bytes in a single mbuf.
    for (int i = 0; i < 10; ++i) socket_buffer_append_stream(sb, data_chain(100, false));
    EXPECT_EQ(sb->first, sb->last);  // all ten merged into the cluster
    EXPECT_EQ(sb->bytes, 1010u);
    mbuf* big = mbuf_get_cluster(MT_DATA, 0);
    big->length = 600;
    socket_buffer_append_stream(sb, big);
    EXPECT_EQ(sb->last, big);  // linked, not merged
    EXPECT_EQ(sb->bytes, 1610u);
    // Dropping 1000 bytes empties nothing past the first mbuf: it keeps 10 bytes and the 600-byte
    // cluster stays, giving 610.
    socket_buffer_drop(sb, 1000);
    EXPECT_EQ(sb->bytes, 610u);
    socket_buffer_drop(sb, 610);
    EXPECT_EQ(sb->bytes, 0u);
    // Once every byte is dropped, storage falls back to 0 and first, last and last_record are all
    // cleared.
    EXPECT_EQ(sb->storage, 0u);
    EXPECT_EQ(sb->first, nullptr);
    EXPECT_EQ(sb->last, nullptr);
    EXPECT_EQ(sb->last_record, nullptr);
}

TEST_F(socket_buffers, control_message_bounds) {
    char data[2036] = {};
    mbuf* m = control_message_create(data, 4, 7, 0);
    ASSERT_NE(m, nullptr);
    // A 4-byte payload gives a 16-byte message and a 2036-byte payload gives 2048, so both
    // accepted sizes add 12 bytes.
    EXPECT_EQ(m->length, 16);
    mbuf_free_chain(m);
    m = control_message_create(data, 2036, 7, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->length, 2048);
    mbuf_free_chain(m);
    // One byte over the largest accepted payload, and a negative length, both return null instead
    // of a message.
    EXPECT_EQ(control_message_create(data, 2037, 7, 0), nullptr);
    EXPECT_EQ(control_message_create(data, -1, 7, 0), nullptr);
}

class socket_state_changes : public socket_fixture {};

TEST_F(socket_state_changes, disconnected_fails_blocked_sender_with_epipe) {
    stream_pair p;
    p.open();
    socket* so = socket_at(p.client);
    // 100000 bytes is more than the send side holds, so the send blocks. The wait_for timeout
    // below checks that it has not finished after 50 ms.
    auto f = std::async(std::launch::async, [fd = p.client] {
        std::vector<char> big(100000);
        int error = 0;
        int n = send_bytes(fd, big.data(), static_cast<int>(big.size()), 0, &error);
        return std::pair{n, error};
    });
    ASSERT_EQ(f.wait_for(50ms), std::future_status::timeout);
    // The disconnection is driven on the socket itself, not through a descriptor call. It must
    // fail the sender that is still waiting.
    socket_disconnected(so);
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto [n, error] = f.get();
    EXPECT_GT(n, 0);  // what went before is reported ...
    int e = 0;
    EXPECT_EQ(send_bytes(p.client, "x", 1, 0, &e), -1);  // ... and the closed side recurs
    EXPECT_EQ(e, STACK_EPIPE);
    {
        stack_lock_guard g(&so->send.mutex);
        // Nothing is left queued in the send buffer after the disconnection.
        EXPECT_EQ(so->send.bytes, 0u);
    }
    (void)error;
    p.close_all();
}

}  // namespace
}  // namespace socket_test
