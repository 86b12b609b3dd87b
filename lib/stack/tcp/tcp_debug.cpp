// Rate-limited debug lines.
#include "lib/stack/tcp/tcp_debug.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "lib/stack/kern/clock.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

void tcp_debug_line(const char* format, ...) {
    // Read once, on the first call: setting the variable later in the run changes nothing.
    static const bool enabled = std::getenv("QX_STACK_DEBUG") != nullptr;
    if (!enabled) return;
    static std::mutex lock;
    static int64_t window_start = 0;
    static int count = 0;
    {
        std::lock_guard<std::mutex> guard(lock);
        // Only the window check runs under the lock; formatting and writing happen after it is
        // released, so threads may interleave whole lines.
        if (!rate_limit_check(&window_start, &count, tcp_debug_line_limit + 1)) return;
    }
    char line[256];
    va_list args;
    va_start(args, format);
    // A line longer than 255 characters is cut short.
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fputs(line, stderr);
}

}  // namespace Kstn::System::Net
