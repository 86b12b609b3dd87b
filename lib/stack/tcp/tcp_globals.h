// TCP's process-wide lock and its one-time start of the parts that need no
// socket: the list lock (which also guards the initial-sequence state and
// the time-wait list), the host cache, the SYN-cookie secrets and the
// initial-sequence tick.
#pragma once

#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

// The TCP control-block list lock: taken before any control block's lock.
extern stack_mutex tcp_list_lock;

// Creates the list lock once; later calls do nothing.
void tcp_locks_init();

}  // namespace Kstn::System::Net
