// Descriptors and open files: table growth, lowest-free reuse, the two
// exhaustion errors, double close, descriptor control and socket status.
#include <vector>

#include "tests/stack/socket/socket_fixture.h"

namespace socket_test {
namespace {

// A process of its own, so the table starts at 20 slots in every case.
struct private_process {
    // A descriptor table created per test and destroyed with the struct, so growth and reuse start
    // from a fresh table.
    process_record record{descriptor_table_create()};
    call_context context() { return {&record, 0, 0}; }
    ~private_process() { descriptor_table_destroy(record.table); }
};

class descriptors : public socket_fixture {};

TEST_F(descriptors, table_grows_20_64_128_and_reuses_lowest_free) {
    private_process p;
    std::vector<int> fds;
    auto make = [&] {
        call_context c = p.context();
        socket_args a{TEST_FAMILY, SOCKET_DATAGRAM, TEST_DGRAM_PROTOCOL};
        EXPECT_EQ(stack_socket(&c, &a), 0);
        return static_cast<int>(c.result);
    };
    EXPECT_EQ(p.record.table->capacity, 20);
    for (int i = 0; i < 20; ++i) fds.push_back(make());
    // 20 sockets take descriptors 0 to 19 and fill the 20 slots without growing the table.
    EXPECT_EQ(p.record.table->capacity, 20);
    fds.push_back(make());
    EXPECT_EQ(fds.back(), 20);
    // The 21st socket gets descriptor 20 and grows the table to 64. The 65th socket gets 64 and
    // grows it to 128.
    EXPECT_EQ(p.record.table->capacity, 64);
    while (fds.size() < 65) fds.push_back(make());
    EXPECT_EQ(p.record.table->capacity, 128);
    EXPECT_EQ(fds.back(), 64);

    call_context c = p.context();
    EXPECT_EQ(descriptor_close(&c, 5), 0);
    // Closing the same descriptor twice: the second close finds the slot empty and fails with
    // EBADF.
    EXPECT_EQ(descriptor_close(&c, 5), STACK_EBADF);
    EXPECT_EQ(descriptor_close(&c, 9), 0);
    // Allocation takes the lowest free slot first, so the closed 5 and 9 are reused before the
    // next unused slot, 65.
    EXPECT_EQ(make(), 5);
    EXPECT_EQ(make(), 9);
    EXPECT_EQ(make(), 65);
    for (int fd = 0; fd <= 65; ++fd) EXPECT_EQ(descriptor_close(&c, fd), 0) << fd;
    // Once every descriptor is closed, highest_used returns to -1.
    EXPECT_EQ(p.record.table->highest_used, -1);
}

TEST_F(descriptors, allocator_refuses_descriptor_128_with_24) {
    private_process p;
    descriptor_table* t = p.record.table;
    descriptor_table_lock(t);
    int fd = -1;
    for (int i = 0; i < 128; ++i) {
        // The allocator alone, with no files, hands out 0 to 127 in order and refuses the 129th
        // request with EMFILE.
        ASSERT_EQ(descriptor_alloc(t, 0, &fd), 0);
        EXPECT_EQ(fd, i);
    }
    EXPECT_EQ(descriptor_alloc(t, 0, &fd), STACK_EMFILE);
    // Give the slots back (no files were stored in them).
    for (int i = 0; i < 128; ++i) t->in_use[i / 32] = 0;
    t->highest_used = -1;
    t->lowest_free = 0;
    descriptor_table_unlock(t);
}

TEST_F(descriptors, file_zone_runs_out_first_with_23) {
    std::vector<int> fds;
    int error = 0;
    for (;;) {
        int fd = make_socket(SOCKET_DATAGRAM, &error);
        if (fd < 0) break;
        fds.push_back(fd);
        // Guards the loop: more than 128 sockets would mean the file zone never ran out.
        ASSERT_LE(fds.size(), 128u);
    }
    EXPECT_EQ(error, STACK_ENFILE);
    // The file zone fails with ENFILE once the files free at the fixture's baseline are used up,
    // before the 128-descriptor limit is reached.
    EXPECT_EQ(fds.size(), 128u - baseline_.used("Files"));
    // An event queue needs a file too.
    call_context c = process_context();
    EXPECT_EQ(stack_create_event_queue(&c, nullptr), STACK_ENFILE);
    for (int fd : fds) EXPECT_EQ(close_fd(fd), 0);
    // And everything works again.
    int fd = make_socket(SOCKET_DATAGRAM, &error);
    EXPECT_GE(fd, 0);
    close_fd(fd);
}

TEST_F(descriptors, fcntl_non_blocking_and_commands) {
    int fd = make_socket(SOCKET_DATAGRAM);
    ASSERT_EQ(bind_port(fd, 0), 0);
    call_context c = process_context();
    // Command 4 sets the file's flags. With nonblocking set, a receive on an empty bound socket
    // fails with EWOULDBLOCK instead of waiting.
    EXPECT_EQ(stack_fcntl(&c, fd, 4, open_file_flag::nonblocking), 0);
    char b[4];
    int error = 0;
    EXPECT_EQ(receive_bytes(fd, b, 4, 0, &error), -1);
    EXPECT_EQ(error, STACK_EWOULDBLOCK);
    EXPECT_EQ(stack_fcntl(&c, fd, 3, 0), 0);
    // Command 3 returns the flags. The test expects the read, write and nonblocking bits minus
    // one.
    EXPECT_EQ(c.result,
              static_cast<intptr_t>(open_file_flag::read | open_file_flag::write | open_file_flag::nonblocking) - 1);
    // Command 9 is refused with EINVAL. An unopened descriptor (77) and a descriptor that was just
    // closed give EBADF.
    EXPECT_EQ(stack_fcntl(&c, fd, 9, 0), STACK_EINVAL);
    EXPECT_EQ(stack_fcntl(&c, 77, 4, 0), STACK_EBADF);
    close_fd(fd);
    EXPECT_EQ(stack_fcntl(&c, fd, 4, 0), STACK_EBADF);
}

TEST_F(descriptors, status_after_peer_finished_and_data_read) {
    stream_pair p;
    p.open();
    ASSERT_EQ(send_bytes(p.server, "abc", 3), 3);
    int error = 0;
    // Shutdown with how 1 ends the server's sending after the 3 bytes.
    stack_shutdown(p.server, 1, &error);
    ASSERT_EQ(error, 0);
    open_file* f = nullptr;
    ASSERT_EQ(socket_from_descriptor(stack_process.table, p.client, &f), 0);
    file_status st{};
    EXPECT_EQ(f->operations->stat(f, &st), 0);
    // While 3 bytes are buffered, the mode includes 0x124 and size reports the readable bytes.
    EXPECT_EQ(st.mode, 0xC000 | 0x124 | 0x92);
    EXPECT_EQ(st.size, 3);
    char b[8];
    EXPECT_EQ(receive_bytes(p.client, b, sizeof b), 3);
    EXPECT_EQ(f->operations->stat(f, &st), 0);
    // Once the data has been read, the 0x124 bits drop out of the mode.
    EXPECT_EQ(st.mode, 0xC092);
    EXPECT_EQ(st.block_size, 16384u);
    call_context c = process_context();
    // Gives back the file reference that socket_from_descriptor handed out.
    file_release(f, &c);
    p.close_all();
}

TEST_F(descriptors, non_socket_descriptor_is_38) {
    call_context c = process_context();
    ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
    int q = static_cast<int>(c.result);
    char b[4];
    int error = 0;
    // An event queue descriptor is a file but not a socket, so a receive on it fails with
    // ENOTSOCK.
    EXPECT_EQ(receive_bytes(q, b, 4, 0, &error), -1);
    EXPECT_EQ(error, STACK_ENOTSOCK);
    EXPECT_EQ(close_fd(q), 0);
    EXPECT_EQ(close_fd(q), STACK_EBADF);
}

}  // namespace
}  // namespace socket_test
