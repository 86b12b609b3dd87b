#include "lib/stack/kern/test_hooks.h"

#include <forward_list>
#include <mutex>

namespace Kstn::System::Net {

test_hook_slot test_hook_slots[static_cast<int>(test_hook_point::count)];
std::atomic<void (*)(test_hook_point)> test_hook_taken{nullptr};

void test_hook_set(test_hook_point point, test_hook hook, void* argument) {
    const test_hook_binding* binding = nullptr;
    if (hook) {
        // Kept for the life of the process: a thread that took a binding
        // may run it after the point has another.
        static std::mutex lock;
        static auto* kept = new std::forward_list<test_hook_binding>;
        std::lock_guard<std::mutex> g(lock);
        binding = &kept->emplace_front(test_hook_binding{hook, argument});
    }
    test_hook_slots[static_cast<int>(point)].binding.store(binding, std::memory_order_release);
}

}  // namespace Kstn::System::Net
