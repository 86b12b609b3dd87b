// Initial sequence numbers: a keyed hash of the four-tuple (RFC 6528 style)
// plus an offset that grows with every number handed out and, through a
// 10 ms tick, with time. State guarded by tcp_list_lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"

namespace Kstn::System::Net {

uint32_t tcp_initial_sequence(const tcp_connection_key& key);
// Timer handler; re-arms itself every 10 ms.
void tcp_initial_sequence_tick(void* argument);
// Makes the secret and starts the tick once (tcp_init); later calls do
// nothing.
void tcp_initial_sequence_start();

// Test hooks: the current offset, and setting it (to cross the wrap).
uint32_t tcp_initial_sequence_offset();
void tcp_initial_sequence_set_offset(uint32_t offset);

}  // namespace Kstn::System::Net
