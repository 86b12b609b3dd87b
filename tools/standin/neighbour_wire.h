// IPv6 neighbour discovery on the far end's Ethernet link, as the wire
// sees it: recognising a neighbour solicitation for one of the node's
// addresses and building the advertisement that answers it. No state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxstandin {

using Ipv6Address = std::array<std::uint8_t, 16>;
using MacAddress = std::array<std::uint8_t, 6>;

constexpr std::uint16_t kEtherTypeIpv6 = 0x86dd;

// The ICMPv6 checksum of message (its checksum field taken as zero) over
// the IPv6 pseudo-header of source and destination.
std::uint16_t icmpv6Checksum(const Ipv6Address& source, const Ipv6Address& destination, const std::uint8_t* message,
                             std::size_t length);

// fe80::/64 with the modified EUI-64 interface identifier of mac.
Ipv6Address linkLocalFromMac(const MacAddress& mac);

// ICMPv6 type of a neighbour-discovery message (133 to 137) carried by an
// Ethernet frame, or 0 when the frame is not one.
int neighbourDiscoveryType(const std::uint8_t* frame, std::size_t length);

// When frame is a valid neighbour solicitation (hop limit 255, code 0, a
// correct checksum, a unicast target, a solicited-node destination when
// its source is unspecified) whose target is one of targets, the
// Ethernet frame of the neighbour advertisement that answers it for the
// link-layer address mac: from the target to the solicitor (all nodes,
// unsolicited, when the source was unspecified), with the override flag
// and mac as the target link-layer address. Empty otherwise.
std::vector<std::uint8_t> answerNeighbourSolicitation(const std::uint8_t* frame, std::size_t length,
                                                      const std::vector<Ipv6Address>& targets,
                                                      const MacAddress& mac);

}  // namespace qxstandin
