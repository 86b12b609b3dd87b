// Port-randomisation state shared by the control-block lists.
#pragma once

#include <atomic>
#include <cstdint>

namespace Kstn::System::Net {

struct port_randomization_state {
    std::atomic<uint32_t> allocations;          // automatic ports taken by lists other than UDP's
    std::atomic<uint32_t> allocations_at_tick;  // the count at the last tick
    std::atomic<int> stop_counter;              // seconds of sequential ports left
};
extern port_randomization_state port_randomization;

void port_randomization_tick(void* argument);
void inpcb_start_port_randomization();
void inpcb_stop_port_randomization();

}  // namespace Kstn::System::Net
