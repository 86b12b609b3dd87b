// MD5 (RFC 1321) for TCP's initial sequence numbers and SYN cookies.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::System::Net {

struct md5_context {
    uint32_t state[4];
    uint32_t count[2];  // bits, low word first
    uint8_t buffer[64];
};

void md5_init(md5_context* context);
void md5_update(md5_context* context, const void* data, size_t length);
// Writes the digest and zeroes the whole context.
void md5_final(uint8_t digest[16], md5_context* context);
void md5_transform(uint32_t state[4], const uint8_t block[64]);

}  // namespace Kstn::System::Net
