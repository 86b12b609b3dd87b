// The Internet checksum (RFC 1071) over flat buffers and mbuf chains.
// Sums are kept in host (little-endian) word order; results are the 16-bit
// value to store in the header as it lies in memory. No byte outside the
// given range is ever read.
#pragma once

#include <cstdint>

namespace Kstn::System::Net {

struct mbuf;

// Plain (not complemented) sum of the bytes, folded to at most 18 bits.
// The sum is taken relative to the word alignment of the address: a buffer
// that starts at an odd address gives the byte-swapped 16-bit sum.
uint32_t internet_checksum_buffer(const void* buffer, int length);
// Folded (not complemented) 16-bit sum of three 32-bit values: the
// pseudo-header sum TCP and UDP start from.
uint16_t internet_checksum_pseudo_header(uint32_t a, uint32_t b, uint32_t c);
// Complemented checksum of chain bytes [skip, end).
uint16_t internet_checksum_mbuf(const mbuf* chain, int end, int skip);
// Complemented checksum of a 20-byte IPv4 header; 0 for a valid header.
uint16_t ipv4_header_checksum(const void* header);

uint16_t checksum_fold16(uint64_t sum);
uint32_t checksum_fold32(uint64_t sum);

}  // namespace Kstn::System::Net
