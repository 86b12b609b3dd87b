// Debug lines that peers can trigger (drops, cookie failures): written to
// the platform's debug output (standard error here), at most
// tcp_debug_line_limit a second, so a flood of crafted segments cannot
// flood the output.
#pragma once

namespace Kstn::System::Net {

void tcp_debug_line(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Kstn::System::Net
