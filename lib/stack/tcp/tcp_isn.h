// Initial sequence numbers: a keyed hash of the four-tuple (RFC 6528 style)
// plus an offset that grows with every number handed out and with time, by
// at least 10485 every 10 ms (1048576 a second). The time-driven steps are
// taken when a number is handed out, so no timer has to fire every 10 ms.
// State guarded by tcp_list_lock.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_key.h"

namespace Kstn::System::Net {

uint32_t tcp_initial_sequence(const tcp_connection_key& key);
// Makes the secret once (tcp_init); later calls do nothing.
void tcp_initial_sequence_start();

// Test hooks: the current offset, and setting it (to cross the wrap).
uint32_t tcp_initial_sequence_offset();
void tcp_initial_sequence_set_offset(uint32_t offset);

}  // namespace Kstn::System::Net
