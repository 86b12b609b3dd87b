// TCP's list lock and statistics.
#include "lib/stack/tcp/tcp_globals.h"

#include <mutex>

#include "lib/stack/tcp/tcp_records.h"

namespace Kstn::System::Net {

stack_mutex tcp_list_lock{};
tcp_statistics tcpstat{};

void tcp_locks_init() {
    static std::once_flag once;
    // call_once makes concurrent first callers wait until the kernel layer and the list lock
    // exist, so none sees an uninitialised lock.
    std::call_once(once, [] {
        kernel_init();
        stack_mutex_init(&tcp_list_lock);
    });
}

}  // namespace Kstn::System::Net
