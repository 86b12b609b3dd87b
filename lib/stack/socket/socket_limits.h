// Limits of the socket layer, the descriptor layer and the event queues,
// each with its unit. Fixed at start; nothing changes them at run time.
#pragma once

#include <cstdint>

#include "lib/stack/kern/tunables.h"

namespace Kstn::System::Net {

// Sockets: capacity of the "socket" zone (the socket limit).
inline constexpr int socket_zone_capacity = 128;
// Largest socket buffer (bytes): 262144 bytes of storage at 2048 data bytes
// per 2304 bytes of storage (cluster plus its mbuf).
inline constexpr uint32_t socket_buffer_max = 233016;
// Ceiling of a buffer's storage limit (bytes) and its factor over the size.
inline constexpr uint32_t socket_buffer_storage_max = 262144;
inline constexpr uint32_t socket_buffer_storage_factor = 8;
// Extra send space granted to out-of-band data (bytes).
inline constexpr int socket_oob_extra_space = 1024;
// Default send low water mark (bytes) when a protocol leaves it 0.
inline constexpr int socket_send_low_water_default = 2048;
// Linger time ceiling (seconds): the record keeps it in 16 bits.
inline constexpr int socket_linger_max = 32767;
// Socket-option time-outs: the largest seconds value (INT_MAX / hz).
inline constexpr int64_t socket_timeout_max_seconds = 2147483;
// Accept-filter option: name and argument fields (bytes).
inline constexpr int accept_filter_name_size = 16;
inline constexpr int accept_filter_argument_size = 240;
// Control data of a send (bytes): header 12, at most one cluster.
inline constexpr int control_header_size = 12;
inline constexpr int control_max_size = 2048;

// Descriptors.
inline constexpr int descriptor_initial_capacity = 20;
inline constexpr int descriptor_limit = 128;  // no descriptor >= this
inline constexpr int files_zone_capacity = 128;
inline constexpr int open_files_reserve = maxfiles / 20;  // kept back: 27

// Event queues.
inline constexpr int event_changes_per_copy = 8;
inline constexpr int event_descriptor_array_step = 256;
inline constexpr int64_t event_scan_max_seconds = 86400;         // one wait at most 24 h
inline constexpr int64_t event_timeout_max_seconds = 100000000;  // larger time-outs are refused

}  // namespace Kstn::System::Net
