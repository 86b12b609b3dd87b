// Checksum: aligned 8-byte loads in the middle, the head and the tail taken
// byte by byte into their places in a little-endian word, so the sum equals
// that of whole masked words without reading past either end.
#include "lib/stack/kern/checksum.h"

#include <cstring>

#include "lib/stack/kern/mbuf.h"

namespace Kstn::System::Net {

uint32_t checksum_fold32(uint64_t sum) {
    return static_cast<uint32_t>((sum & 0xffff) + ((sum >> 16) & 0xffff) + ((sum >> 32) & 0xffff) + (sum >> 48));
}

uint16_t checksum_fold16(uint64_t sum) {
    uint32_t s = checksum_fold32(sum);
    s = (s & 0xffff) + (s >> 16);
    if (s > 65535) s -= 65535;
    return static_cast<uint16_t>(s);
}

namespace {

// Sum of little-endian 32-bit words relative to the address's word
// alignment; bytes outside [p, p + n) count as zero and are never read.
uint64_t partial_sum(const uint8_t* p, int n) {
    uint64_t sum = 0;
    if (n <= 0) return 0;
    unsigned lead = static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 3);
    if (lead) {
        uint32_t w = 0;
        unsigned pos = lead;
        while (pos < 4 && n > 0) {
            w |= static_cast<uint32_t>(*p++) << (8 * pos);
            ++pos;
            --n;
        }
        sum += w;
    }
    // p is now 4-aligned; take 8 bytes at a time, splitting each into two
    // 32-bit words.
    while (n >= 32) {
        uint64_t a, b, c, d;
        std::memcpy(&a, p, 8);
        std::memcpy(&b, p + 8, 8);
        std::memcpy(&c, p + 16, 8);
        std::memcpy(&d, p + 24, 8);
        sum += (a & 0xffffffff) + (a >> 32) + (b & 0xffffffff) + (b >> 32) + (c & 0xffffffff) + (c >> 32) +
               (d & 0xffffffff) + (d >> 32);
        p += 32;
        n -= 32;
    }
    while (n >= 4) {
        uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
        p += 4;
        n -= 4;
    }
    if (n > 0) {
        uint32_t w = 0;
        for (int i = 0; i < n; ++i) w |= static_cast<uint32_t>(p[i]) << (8 * i);
        sum += w;
    }
    return sum;
}

}  // namespace

uint32_t internet_checksum_buffer(const void* buffer, int length) {
    return checksum_fold32(partial_sum(static_cast<const uint8_t*>(buffer), length));
}

uint16_t internet_checksum_pseudo_header(uint32_t a, uint32_t b, uint32_t c) {
    return checksum_fold16(static_cast<uint64_t>(a) + b + c);
}

uint16_t internet_checksum_mbuf(const mbuf* chain, int end, int skip) {
    uint64_t sum = 0;
    int length = end - skip;
    const mbuf* m = chain;
    while (m && skip >= m->length) {
        skip -= m->length;
        m = m->next;
    }
    uint64_t count = 0;  // bytes summed so far
    for (; m && length > 0; m = m->next) {
        int n = m->length - skip;
        if (n <= 0) {
            skip = 0;
            continue;
        }
        if (n > length) n = length;
        const uint8_t* p = m->data + skip;
        skip = 0;
        uint32_t piece = checksum_fold32(partial_sum(p, n));
        if ((count ^ reinterpret_cast<uintptr_t>(p)) & 1) {
            sum += static_cast<uint64_t>(piece) << 8;
        } else {
            sum += piece;
        }
        count += static_cast<uint64_t>(n);
        length -= n;
    }
    return static_cast<uint16_t>(~checksum_fold16(sum));
}

uint16_t ipv4_header_checksum(const void* header) {
    const auto* p = static_cast<const uint8_t*>(header);
    uint64_t sum = checksum_fold32(partial_sum(p, 20));
    if (reinterpret_cast<uintptr_t>(p) & 1) sum <<= 8;  // keep the byte order of an even address
    return static_cast<uint16_t>(~checksum_fold16(sum));
}

}  // namespace Kstn::System::Net
