// The whole stack's return at unload, in a process of its own: started,
// given an address, two bound TCP sockets and an event queue watching one,
// stopped and released, it holds no tracked block any more, and a later start is
// refused rather than run on records that are gone.
#include <gtest/gtest.h>

#include "lib/stack/api/stack_api.h"
#include "lib/stack/if/tunnel_glue.h"
#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/load_lifetime.h"
#include "lib/stack/kern/zone.h"

using namespace Kstn::System::Net;

namespace {

TEST(StackRelease, ReturnsEveryTrackedBlock) {
    stack_init(0);
    ASSERT_TRUE(stack_running());
    socket_address_ipv4 a = make_socket_address_ipv4(host_to_be32(0xc6120002));
    ASSERT_EQ(stack_set_tunnel_address(&a, 16, 1), 0);
    call_context c = process_context();
    for (uint16_t port : {8080, 8081}) {
        socket_args args{2, 1, 6};  // TCP
        ASSERT_EQ(stack_socket(&c, &args), 0);
        const int fd = static_cast<int>(c.result);
        socket_address_ipv4 local = make_socket_address_ipv4(host_to_be32(0xc6120002), host_to_be16(port));
        int error = 0;
        EXPECT_EQ(stack_bind(fd, &local, 16, &error), 0) << error;
    }
    // A selector's event queue watching the last socket, left open as an
    // application may leave it when it unloads the library.
    ASSERT_EQ(stack_create_event_queue(&c, nullptr), 0);
    const int queue = static_cast<int>(c.result);
    stack_event change{static_cast<uint32_t>(queue - 1), EVFILT_READ, EV_ADD, 0, 0, 0};
    int error = 0;
    EXPECT_GE(stack_update_event_queue(queue, &change, 1, nullptr, 0, nullptr, &error), 0) << error;
    EXPECT_GT(tracked_block_count(), 100u);

    stack_release(0);
    EXPECT_FALSE(stack_running());
    EXPECT_TRUE(kernel_released());
    EXPECT_EQ(tracked_block_count(), 0u);
    zone* zones[1];
    EXPECT_EQ(zone_list(zones, 1), 0) << "the zone registry forgets the returned zones";

    stack_init(0);
    EXPECT_FALSE(stack_running()) << "a start after the release is refused";
    stack_release(0);  // a second release does nothing
}

}  // namespace
