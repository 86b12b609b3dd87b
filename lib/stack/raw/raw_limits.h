// Limits of raw sockets, each with its unit.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

// Socket buffers (bytes).
inline constexpr uint32_t raw_send_space = 8192;
inline constexpr uint32_t raw_receive_space = 8192;
// Raw control blocks of both families together (the "rawcb" zone): raw
// sockets are few (tests and diagnostics; the system opens none).
inline constexpr int raw_control_block_capacity = 32;
// Buckets of the list's hashes (raw requests never use them).
inline constexpr int raw_hash_buckets = 16;
// Bytes of the ICMPv6 type filter: one bit per type.
inline constexpr int icmpv6_filter_size = 32;

}  // namespace Kstn::System::Net
