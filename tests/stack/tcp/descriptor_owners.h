// Owners of the descriptors a TCP test holds: a kernel socket and a stack
// descriptor, closed when they go (a stack descriptor through the stack).
#pragma once

#include "lib/stack/api/stack_api.h"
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

}  // namespace tcp_test
