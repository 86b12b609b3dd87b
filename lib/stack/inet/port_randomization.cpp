// The port-randomisation tick: when lists other than UDP's take more than
// 10 automatic ports within a second, they take ports in sequence for the
// next 45 seconds.
#include "lib/stack/inet/port_randomization.h"

#include "lib/stack/kern/timer.h"
#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

port_randomization_state port_randomization;

namespace {
timer_callout tick_callout;
std::atomic<bool> started{false};
}  // namespace

void port_randomization_tick(void*) {
    uint32_t now = port_randomization.allocations.load(std::memory_order_relaxed);
    uint32_t last = port_randomization.allocations_at_tick.load(std::memory_order_relaxed);
    if (now - last > 10) {
        port_randomization.stop_counter.store(45, std::memory_order_relaxed);
    } else {
        int s = port_randomization.stop_counter.load(std::memory_order_relaxed);
        if (s > 0) port_randomization.stop_counter.store(s - 1, std::memory_order_relaxed);
    }
    port_randomization.allocations_at_tick.store(now, std::memory_order_relaxed);
    timer_callout_reset(&tick_callout, hz, port_randomization_tick, nullptr);
}

void inpcb_start_port_randomization() {
    if (started.exchange(true)) return;
    timer_callout_init(&tick_callout);
    port_randomization_tick(nullptr);
}

void inpcb_stop_port_randomization() {
    if (!started.load()) return;
    timer_callout_stop(&tick_callout);
    timer_callout_destroy(&tick_callout);
}

}  // namespace Kstn::System::Net
