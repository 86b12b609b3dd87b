// Test-only: completes hub mode the way nothing in the stack ever does, so
// that tests reach the dormant Ethernet and ARP paths. Not reachable
// through the SDK (libQXStack.so does not export it).
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

// In hub mode, once tun0 carries an IPv4 address: marks tun0 up and
// running, gives it the 6-byte hardware address through its link-layer
// record (and its link-level address), announces the address through ARP
// and adds a cloning route for the address's network, whose clones are
// ARP's neighbour entries. A later call sets the hardware address again,
// announces again and puts the route back if it was deleted. Returns a
// stack_errno: 45 outside hub mode, 49 without an IPv4 address.
int hub_enable_for_tests(const uint8_t hardware_address[6]);

}  // namespace Kstn::System::Net
