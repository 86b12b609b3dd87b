// Debug lines that peers can trigger (drops, cookie failures): written to
// the stack's debug output, which is silent unless the environment
// variable QX_STACK_DEBUG is set when the first line comes (then standard
// error), and then at most tcp_debug_line_limit a second, so a flood of
// crafted segments cannot flood it. Standard error is the program's
// console: a peer's forged segments have no business there.
#pragma once

namespace Kstn::System::Net {

void tcp_debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Kstn::System::Net
