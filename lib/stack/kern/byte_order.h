// Byte order in one place. Header records (ipv4_header, tcp_header, ...)
// keep their multi-byte fields exactly as they lie on the wire; code reads
// and writes them through these, byte by byte in network (big-endian)
// order, at any alignment and on a host of either byte order.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

inline uint16_t load_be16(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint32_t load_be32(const void* p) {
    const auto* b = static_cast<const uint8_t*>(p);
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 | static_cast<uint32_t>(b[2]) << 8 |
           b[3];
}

inline void store_be16(void* p, uint16_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 8);
    b[1] = static_cast<uint8_t>(v);
}

inline void store_be32(void* p, uint32_t v) {
    auto* b = static_cast<uint8_t*>(p);
    b[0] = static_cast<uint8_t>(v >> 24);
    b[1] = static_cast<uint8_t>(v >> 16);
    b[2] = static_cast<uint8_t>(v >> 8);
    b[3] = static_cast<uint8_t>(v);
}

// A value copied out of a header as it lay there (an address or a port
// kept in network order) and the number it stands for, both ways.
inline uint16_t be16_to_host(uint16_t wire) { return load_be16(&wire); }
inline uint32_t be32_to_host(uint32_t wire) { return load_be32(&wire); }
inline uint16_t host_to_be16(uint16_t value) {
    uint16_t wire;
    store_be16(&wire, value);
    return wire;
}
inline uint32_t host_to_be32(uint32_t value) {
    uint32_t wire;
    store_be32(&wire, value);
    return wire;
}

}  // namespace Kstn::System::Net
