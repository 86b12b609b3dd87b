// The control blocks' view of the socket record, registered by IPv4's
// start-up: options, type, domain, and attaching and releasing the
// socket's control-block pointer.
#include "lib/stack/inet/inpcb.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

void inpcb_register_socket_ops() {
    inpcb_socket_ops ops{};
    ops.options = [](const socket* so) { return static_cast<int>(so->options.load()); };
    ops.type = [](const socket* so) { return static_cast<int>(so->type); };
    ops.family = [](const socket* so) {
        return so->protocol && so->protocol->domain ? so->protocol->domain->family : 0;
    };
    ops.attach = [](socket* so, inpcb* block) { so->pcb.store(block); };
    ops.release = [](socket* so) {
        stack_lock(&accept_lock);
        socket_lock(so);
        so->pcb.store(nullptr);
        if (so->references == 0) {
            socket_free(so);  // releases both locks
        } else {
            socket_unlock(so);
            stack_unlock(&accept_lock);
        }
    };
    inpcb_set_socket_ops(ops);
}

}  // namespace Kstn::System::Net
