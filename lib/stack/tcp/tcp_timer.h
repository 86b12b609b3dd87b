// The five per-connection timers. Each handler takes tcp_list_lock and
// then the connection's block lock, and acts only when the connection is
// still live and its callout was not stopped or re-armed meanwhile.
#pragma once

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

enum tcp_timer_index : int {
    TCPT_REXMT = 0,
    TCPT_PERSIST = 1,
    TCPT_KEEP = 2,
    TCPT_2MSL = 3,
    TCPT_DELACK = 4,
};

void tcp_timer_arm(tcpcb* tp, int which, int ticks);
void tcp_timer_stop(tcpcb* tp, int which);
bool tcp_timer_active(const tcpcb* tp, int which);

void tcp_retransmit_timer(void* argument);
void tcp_persist_timer(void* argument);
void tcp_keepalive_timer(void* argument);
void tcp_2msl_timer(void* argument);
void tcp_delayed_ack_timer(void* argument);

}  // namespace Kstn::System::Net
