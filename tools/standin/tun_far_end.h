// A far end that is a Linux TUN device: packets from the client are
// written to the device and packets the kernel routes into it go to the
// client, so the kernel's own TCP/IP (curl, ping, a browser) is the far
// side of the tunnel. Needs CAP_NET_ADMIN. PPP mode only (bare IP packets).
//
// The device usually lives in a network namespace that the caller made
// ("ip netns add NS; ip -n NS tuntap add mode tun name DEV"): the device is
// opened from inside that namespace and the stand-in stays where it is.
#pragma once

#include <memory>
#include <string>

#include "tools/standin/far_end.h"

namespace qxstandin {

struct TunFarEndOptions {
  std::string device;     // the TUN device's name (it must exist, or is made when allowed)
  std::string netns;      // network namespace name under /var/run/netns; empty: the current one
};

std::unique_ptr<FarEnd> makeTunFarEnd(const TunFarEndOptions& options);

}  // namespace qxstandin
