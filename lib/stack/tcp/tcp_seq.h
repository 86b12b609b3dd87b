// Sequence-number arithmetic: 32-bit values compared modulo 2^32 (a is
// before b when the signed difference a - b is negative).
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

using tcp_seq = uint32_t;

inline constexpr int32_t seq_diff(tcp_seq a, tcp_seq b) { return static_cast<int32_t>(a - b); }
inline constexpr bool seq_lt(tcp_seq a, tcp_seq b) { return seq_diff(a, b) < 0; }
inline constexpr bool seq_leq(tcp_seq a, tcp_seq b) { return seq_diff(a, b) <= 0; }
inline constexpr bool seq_gt(tcp_seq a, tcp_seq b) { return seq_diff(a, b) > 0; }
inline constexpr bool seq_geq(tcp_seq a, tcp_seq b) { return seq_diff(a, b) >= 0; }
inline constexpr tcp_seq seq_max(tcp_seq a, tcp_seq b) { return seq_gt(a, b) ? a : b; }
inline constexpr tcp_seq seq_min(tcp_seq a, tcp_seq b) { return seq_lt(a, b) ? a : b; }
// a in [low, high) modulo 2^32.
inline constexpr bool seq_in_range(tcp_seq a, tcp_seq low, tcp_seq high) { return seq_geq(a, low) && seq_lt(a, high); }

}  // namespace Kstn::System::Net
