// What the stack holds for one load and its return at unload: tracked
// blocks (zone slabs, mutex and condition blocks, hash tables) are all
// returned by kernel_release, release hooks run last-registered first,
// and blocks freed before then are not returned twice. A process of its
// own: kernel_release ends the stack for the rest of it.
#include <gtest/gtest.h>

#include <vector>

#include "lib/stack/kern/hash_table.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/lock.h"
#include "lib/stack/kern/zone.h"

using namespace Kstn::System::Net;

namespace {

struct counted {
    static inline int destroyed = 0;
    std::vector<int> held{1, 2, 3};  // a heap block of its own, freed by the destructor
    ~counted() { ++destroyed; }
};

TEST(LoadLifetime, ReleaseReturnsEveryTrackedBlockAndRunsHooksInReverse) {
    const size_t baseline = tracked_block_count();

    // Blocks freed on the way are gone from the count at once.
    void* early = tracked_alloc(100, 64);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(early) % 64, 0u);
    tracked_free(early);
    EXPECT_EQ(tracked_block_count(), baseline);
    EXPECT_EQ(tracked_alloc(16, 8192), nullptr) << "alignment above a page refused";

    // What the stack's own primitives make, left held as a load leaves it.
    static zone z;
    ASSERT_NE(zone_create("load", 300, nullptr, nullptr, &z), nullptr);
    ASSERT_TRUE(zone_set_capacity(&z, 1000));
    ASSERT_NE(zone_alloc(&z, nullptr, 0), nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(z.slab) % 256, 0u);
    static stack_mutex m;
    ASSERT_TRUE(stack_mutex_init(&m));
    stack_condition c = condition_create();
    ASSERT_NE(c, nullptr);
    uint32_t mask = 0;
    ASSERT_NE(hash_table_alloc(64, 0, &mask), nullptr);
    EXPECT_EQ(mask, 63u);
    ASSERT_NE(tracked_new<counted>(), nullptr);
    counted* gone = tracked_new<counted>();
    tracked_delete(gone);
    EXPECT_EQ(counted::destroyed, 1);
    EXPECT_GE(tracked_block_count(), baseline + 8);

    static std::vector<int> order;
    static int first = 1, second = 2;
    ASSERT_TRUE(stack_at_release([](void* a) { order.push_back(*static_cast<int*>(a)); }, &first));
    ASSERT_TRUE(stack_at_release(
        [](void* a) {
            order.push_back(*static_cast<int*>(a));
            // A hook may still free tracked blocks: the sweep comes after.
            zone_destroy(&z);
        },
        &second));

    EXPECT_FALSE(kernel_released());
    kernel_release();
    EXPECT_TRUE(kernel_released());
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(tracked_block_count(), 0u);
    EXPECT_EQ(counted::destroyed, 2) << "the record still held was destroyed at release";
    kernel_release();  // a second release does nothing
    EXPECT_EQ(order.size(), 2u);
}

}  // namespace
