// Limits of UDP, each with its unit.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

// Socket buffers (bytes): send 65536; receive room for 128 datagrams of
// 1024 bytes with their 28-byte source addresses.
inline constexpr uint32_t udp_send_space = 65536;
inline constexpr uint32_t udp_receive_space = 128 * (1024 + 28);
// Control blocks of both families together (the "udpcb" zone).
inline constexpr int udp_control_block_capacity = 128;
// Buckets of the connection hash and of the port hash.
inline constexpr int udp_hash_buckets = 16;
// Largest IPv4 datagram: headers and data below 65536 bytes.
inline constexpr int udp_ipv4_max_datagram = 65535;

}  // namespace Kstn::System::Net
