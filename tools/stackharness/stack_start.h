// Starting the stack in the programs that run it alone (the harness and
// the benchmarks): a stack that did not start would drop every packet of
// the queue that failed, so the program ends with the reason instead.
//
// QX_TOOL_FAIL_STACK_START in the environment makes the start fail as if
// the first input queue's thread could not start (for tests of this path).
#pragma once

#include <cstdio>
#include <cstdlib>

#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/net/protocol_queue.h"

namespace qx::tools {

inline void start_stack_or_exit(const char* program, int hub) {
    if (std::getenv("QX_TOOL_FAIL_STACK_START") != nullptr)
        Kstn::System::Net::protocol_queue_fail_registrations_for_tests(1);
    if (const int error = Kstn::System::Net::stack_init(hub)) {
        std::fprintf(stderr, "%s: the stack did not start (stack error %d)\n", program, error);
        std::exit(1);
    }
}

}  // namespace qx::tools
