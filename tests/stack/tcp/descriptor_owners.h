// Owners of the descriptors a TCP or UDP test holds: a kernel socket and a
// stack descriptor, closed when they go (a stack descriptor through the
// stack); and the socket behind a stack descriptor.
#pragma once

#include "lib/stack/api/stack_api.h"
#include "lib/stack/fd/descriptor.h"
#include "lib/stack/socket/socket.h"
#include "platform/unique_fd.h"

namespace tcp_test {

struct close_stack_descriptor {
    bool operator()(int fd) const {
        int e;
        return Kstn::System::Net::stack_close(fd, &e) == 0;
    }
};

// A kernel socket.
using fd_owner = platform::unique_fd;
// A stack descriptor.
using stack_fd = platform::basic_unique_fd<close_stack_descriptor>;

// Calls f(socket, context) with the socket behind a stack descriptor held;
// f's result, or the error of the look-up.
template <typename F>
int with_socket(int fd, F&& f) {
    Kstn::System::Net::call_context c = Kstn::System::Net::process_context();
    Kstn::System::Net::open_file* file = nullptr;
    int e = Kstn::System::Net::socket_from_descriptor(c.process->table, fd, &file);
    if (e) return e;
    e = f(static_cast<Kstn::System::Net::socket*>(file->data), c);
    Kstn::System::Net::file_release(file, &c);
    return e;
}

}  // namespace tcp_test
