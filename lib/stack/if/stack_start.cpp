// Stack start-up and shut-down.
#include <atomic>
#include <cstdio>
#include <mutex>

#include "lib/stack/if/ethernet.h"
#include "lib/stack/if/interface_ioctl.h"
#include "lib/stack/if/net_interface.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/arp.h"
#include "lib/stack/inet/ipv4_route.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/stack_errno.h"
#include "lib/stack/kern/timer.h"
#include "lib/stack/net/protocol_queue.h"
#include "lib/stack/net/protocol_switch.h"
#include "lib/stack/route/route.h"
#include "lib/stack/socket/socket.h"

namespace Kstn::System::Net {

void inpcb_stop_port_randomization();

namespace {

std::atomic<int> stack_state{0};  // 0 never started, 1 running, 2 stopped, 3 released
std::atomic<int> start_error{0};  // why the start failed (the stack is then stopped)
std::atomic<bool> hub_mode{false};  // set once by the first start
// Trivially destructible: nothing to return at unload, no exit-time
// destructor.
std::mutex start_lock_storage;
std::mutex& start_lock() { return start_lock_storage; }

// What a start began, ended again: timers, input threads and the timer
// service (start_lock held).
void stop_started_parts() {
    ipv4_route_stop();
    inpcb_stop_port_randomization();
    domain_stop_timers();
    if (hub_mode.load()) arp_stop();
    // The input threads: stop flag, wake, join. Queued packets stay queued;
    // no record an application thread may wait on is destroyed.
    for (int q : {PROTOCOL_QUEUE_IPV4, PROTOCOL_QUEUE_ARP, PROTOCOL_QUEUE_IPV6}) protocol_queue_unregister_for_tests(q);
    // Last the timer threads, once nothing arms protocol timers any more:
    // handlers still running end first, and after this no thread the stack
    // started is left (the library may be unmapped next).
    timer_service_shutdown();
    stack_state.store(2);
}

}  // namespace

int stack_init(int hub) {
    std::lock_guard<std::mutex> g(start_lock());
    if (stack_state.load() == 3) {
        // Its records are gone; only a new load of the library starts it again.
        std::fprintf(stderr, "stack: start after release refused\n");
        return STACK_EINVAL;
    }
    if (stack_state.load() != 0) return start_error.load();
    hub_mode.store(hub != 0);
    kernel_init();
    mbuf_init();
    create_tunnel_interface(hub, hub ? ethernet_output : ip_tunnel_output);
    interface_ioctl_init();
    // The socket layer (descriptor table, event filters, default requests)
    // comes before the domains so that every protocol gets the defaults.
    socket_layer_init();
    int error = domain_init();
    route_init();
    if (hub) {
        // ARP is none of the domains' protocols: its start answers for itself.
        const int arp_error = arp_init();
        if (!error) error = arp_error;
    }
    if (error) {
        // A protocol could not start (its input queue, say): a stack
        // without it would drop its packets while it seemed to run.
        std::fprintf(stderr, "stack: start failed (%d)\n", error);
        start_error.store(error);
        stop_started_parts();
        return error;
    }
    stack_state.store(1);
    return 0;
}

void stack_stop(int) {
    std::lock_guard<std::mutex> g(start_lock());
    if (stack_state.load() != 1) return;
    stop_started_parts();
}

void stack_release(int hub) {
    stack_stop(hub);
    std::lock_guard<std::mutex> g(start_lock());
    if (stack_state.load() == 3) return;
    // The stop joined the input threads and the timer service. A stack
    // that never started may still have made records lazily, and armed a
    // timer: the service is shut down (joined) before anything goes.
    timer_service_shutdown();
    kernel_release();
    stack_state.store(3);
}

bool stack_running() { return stack_state.load() == 1; }

bool stack_hub_mode() { return hub_mode.load(std::memory_order_relaxed); }

}  // namespace Kstn::System::Net
