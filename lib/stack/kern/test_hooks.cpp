#include "lib/stack/kern/test_hooks.h"

namespace Kstn::System::Net {

test_hook_slot test_hook_slots[static_cast<int>(test_hook_point::count)];

void test_hook_set(test_hook_point point, test_hook hook, void* argument) {
    test_hook_slot& slot = test_hook_slots[static_cast<int>(point)];
    // The argument first: a thread that sees the hook sees its argument.
    slot.hook.store(nullptr, std::memory_order_release);
    slot.argument.store(argument, std::memory_order_relaxed);
    slot.hook.store(hook, std::memory_order_release);
}

}  // namespace Kstn::System::Net
