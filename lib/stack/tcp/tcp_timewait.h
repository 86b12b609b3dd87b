// Time-wait: a connection that reaches it gives up its control block and
// socket; a small tcptw record stands in behind the same endpoint for
// 2 x MSL (60 s), answering retransmitted FINs and absorbing old
// duplicates. The records sit on one list in order of expiry (guarded by
// tcp_list_lock); the slow timer expires them.
#pragma once

#include <cstdint>

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

struct tcp_segment;

void tcp_time_wait_init();
// From input: FIN in FIN-wait-2, or our FIN acknowledged in closing.
// Holds tcp_list_lock and the block lock.
void tcp_enter_time_wait(tcpcb* tp);
// A bare segment (in practice an ACK) from the record: 0 or an error.
int tcp_time_wait_respond(tcptw* tw, uint8_t flags);
// A segment for a connection in time-wait: 1 when the record was closed
// for a new SYN (look the segment up again), else 0 (segment consumed).
int tcp_time_wait_input(tcptw* tw, const tcp_segment& segment);
// Closes records whose time is up (slow timer).
void tcp_time_wait_expire();
// Records in use.
int tcp_time_wait_count();

}  // namespace Kstn::System::Net
