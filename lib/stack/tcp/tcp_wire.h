// TCP wire format: the header layout, its flags, and the options parsed
// from and written into a header. No protocol state lives here; the parser
// reads only the bytes it is given and never fails hard on bad input.
//
// Header fields are kept as they lie on the wire; they are read and
// written through kern/byte_order.h.
#pragma once

#include <cstdint>
#include <cstring>

namespace Kstn::System::Net {

namespace tcp_flag {
inline constexpr uint8_t fin = 0x01;
inline constexpr uint8_t syn = 0x02;
inline constexpr uint8_t rst = 0x04;
inline constexpr uint8_t push = 0x08;
inline constexpr uint8_t ack = 0x10;
inline constexpr uint8_t urg = 0x20;
}  // namespace tcp_flag

struct tcp_header {
    uint16_t source_port;       // network order
    uint16_t destination_port;  // network order
    uint32_t sequence;          // network order
    uint32_t acknowledgement;   // network order
    uint8_t data_offset;        // header length in words << 4
    uint8_t flags;
    uint16_t window;  // network order
    uint16_t checksum;
    uint16_t urgent;  // network order
};
static_assert(sizeof(tcp_header) == 20);

inline constexpr int tcp_header_size = 20;
inline constexpr int tcp_max_options = 40;

inline int tcp_header_length(const tcp_header& th) { return (th.data_offset >> 4) * 4; }

// Option kinds.
namespace tcp_option {
inline constexpr uint8_t end = 0;
inline constexpr uint8_t nop = 1;
inline constexpr uint8_t mss = 2;
inline constexpr uint8_t window_scale = 3;
inline constexpr uint8_t sack_permitted = 4;
inline constexpr uint8_t sack = 5;
inline constexpr uint8_t timestamp = 8;
}  // namespace tcp_option

// Which options a segment carried (tcp_options::present).
enum tcp_option_present : uint32_t {
    TOF_MSS = 0x1,
    TOF_SCALE = 0x2,
    TOF_TIMESTAMP = 0x4,
    TOF_SACK = 0x8,
};

inline constexpr int tcp_max_sack_blocks = 4;

struct tcp_sack_block {
    uint32_t start;
    uint32_t end;
};

// Parsed options, in host order. MSS and window scale count only on a SYN;
// SACK-permitted is never honoured (the stack does not negotiate SACK), and
// SACK blocks are parsed but nothing uses them.
struct tcp_options {
    uint32_t present;
    uint16_t mss;
    uint8_t scale;  // already limited to 14
    uint32_t timestamp_value;
    uint32_t timestamp_echo;
    int sack_count;
    tcp_sack_block sack[tcp_max_sack_blocks];
};

// Parses `length` option bytes. Malformed options (a length below 2 or
// past the end) end the walk; what was read before them stays. Returns the
// number of options that were malformed or of a wrong length (0 for a
// clean block), for counting.
int tcp_parse_options(const uint8_t* bytes, int length, bool syn, tcp_options* out);

// What to write into an outgoing header.
struct tcp_option_request {
    bool mss = false;
    uint16_t mss_value = 0;
    bool scale = false;
    uint8_t scale_value = 0;
    bool timestamp = false;
    uint32_t timestamp_value = 0;
    uint32_t timestamp_echo = 0;
};

// Writes the options (MSS; NOP, window scale; NOP, NOP, timestamp) padded
// with zero bytes to a multiple of 4. Returns the bytes written, or -1
// when they would not fit into capacity.
int tcp_build_options(const tcp_option_request& request, uint8_t* out, int capacity);

// Bytes that tcp_build_options would write.
int tcp_options_length(const tcp_option_request& request);

}  // namespace Kstn::System::Net
