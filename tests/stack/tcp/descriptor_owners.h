// Owners of the descriptors a TCP test holds: a kernel socket and a stack
// descriptor, closed when they go (a stack descriptor through the stack).
#pragma once

// The stack's headers come first: <fcntl.h> defines macros (FNONBLOCK,
// FASYNC) that are names of the descriptor layer.
#include "lib/stack/api/stack_api.h"

#include <unistd.h>

namespace tcp_test {

// Closes `fd` through `Close` when it goes or is replaced.
template <typename Close>
struct descriptor_owner {
    int fd = -1;
    explicit descriptor_owner(int f = -1) : fd(f) {}
    ~descriptor_owner() { reset(); }
    void reset(int f = -1) {
        if (fd >= 0) Close{}(fd);
        fd = f;
    }
    descriptor_owner(descriptor_owner&& o) noexcept : fd(o.fd) { o.fd = -1; }
    descriptor_owner& operator=(descriptor_owner&& o) noexcept {
        if (this != &o) {
            reset(o.fd);
            o.fd = -1;
        }
        return *this;
    }
    descriptor_owner(const descriptor_owner&) = delete;
    descriptor_owner& operator=(const descriptor_owner&) = delete;
};

struct close_kernel_socket {
    void operator()(int fd) const { ::close(fd); }
};
struct close_stack_descriptor {
    void operator()(int fd) const {
        int e;
        Kstn::System::Net::stack_close(fd, &e);
    }
};

// A kernel socket.
using fd_owner = descriptor_owner<close_kernel_socket>;
// A stack descriptor.
using stack_fd = descriptor_owner<close_stack_descriptor>;

}  // namespace tcp_test
