// Test hooks: named points inside windows where one thread works on a
// record that another may change, so that a race test can hold a thread
// there while the other side runs (and ThreadSanitizer sees both). A
// point without a hook costs one load. And fault plans, through
// which tests make a step fail as if its resource had run out.
#pragma once

#include <atomic>
#include <mutex>

namespace Kstn::System::Net {

enum class test_hook_point : int {
    // A raw IPv4 send on a connected socket, between taking the peer and
    // its output (which takes the block's lock again).
    raw_send_destination,
    // IPv4 output, between choosing the interface address and taking the
    // source from it.
    ipv4_output_source,
    // An IPv6 bind to a specific address, between finding the address
    // record and checking its flags.
    ipv6_bind_address_flags,
    // A copy of an interface's link-level address (its name, then its
    // hardware address), before the bytes are read.
    link_address_copy,
    // A copy of an Ethernet interface's hardware address, before the
    // bytes are read.
    ethernet_address_copy,
    // A TCP request that only reads the socket's block (accept, the
    // address queries, the IP-level options), after its own checks and
    // before it takes the list lock to find the block.
    tcp_block_read_begin,
    // The IPv4 route add hook, before it compares a host route's
    // destination with the route's interface address.
    ipv4_route_local_check,
    // An IPv6 address get request (address, flags, the address-request
    // query, the delete that finds its record by it), between finding the
    // address record and reading it.
    ipv6_get_address_record,
    count
};

using test_hook = void (*)(void* argument);

// A hook with its argument, taken by a thread at the point in one load:
// a thread that took a binding just before the point's hook changed runs
// that hook with that argument, never one with the next hook's argument.
// A binding, once set, is never changed or freed.
struct test_hook_binding {
    test_hook hook;
    void* argument;
};

struct test_hook_slot {
    std::atomic<const test_hook_binding*> binding{nullptr};
};

extern test_hook_slot test_hook_slots[static_cast<int>(test_hook_point::count)];

// Sets (null: clears) the point's hook. It runs on the thread that reaches
// the point, which may hold the locks of its path there: a hook waits, and
// takes no stack lock.
void test_hook_set(test_hook_point point, test_hook hook, void* argument);

// Runs on a thread that took a point's hook, before the hook runs (null:
// nothing runs). Lets a test stop a thread there, as a thread that loses
// its processor stops; takes no stack lock.
extern std::atomic<void (*)(test_hook_point)> test_hook_taken;

inline void test_hook_reached(test_hook_point point) {
    const test_hook_binding* b = test_hook_slots[static_cast<int>(point)].binding.load(std::memory_order_acquire);
    if (!b) return;
    if (auto taken = test_hook_taken.load(std::memory_order_acquire)) taken(point);
    b->hook(b->argument);
}

// Of the next checks, skip pass and the count after them fail.
class test_fault_plan {
public:
    void set(int count, int skip) {
        std::lock_guard<std::mutex> g(lock_);
        count_ = count;
        skip_ = skip;
    }
    // Whether this check fails.
    bool fails() {
        std::lock_guard<std::mutex> g(lock_);
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (count_ == 0) return false;
        --count_;
        return true;
    }

private:
    std::mutex lock_;
    int skip_ = 0;
    int count_ = 0;
};

}  // namespace Kstn::System::Net
