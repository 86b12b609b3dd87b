// The IPv4 routing head: the "internet" domain's route-head attach, with
// the hooks around its tree. Adds flag host routes to our broadcast, local
// and group addresses and give a route the interface's MTU; a host route
// added where a neighbour's (ARP's) route sits replaces it. Routes made by
// redirects or cloned (not ARP's, which age by their own timer) are marked
// to expire an hour after their last holder let go; a lookup that matches
// one unheld takes the mark away, and the expiry callout deletes the rest
// once their hour has passed.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

// How long an unused redirect-made or cloned route stays.
inline constexpr int64_t ipv4_route_expiry_seconds = 3600;

// The route-head attach of the "internet" domain (route_init calls it).
int ipv4_route_head_init(void** head, int offset_bits);
// Stops and destroys the expiry callout (stack stop).
void ipv4_route_stop();

}  // namespace Kstn::System::Net
