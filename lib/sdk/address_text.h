// Address texts of the SDK: the inet_ntop/inet_pton forms for IPv4 and
// IPv6. Pure functions on bytes and text, no state.
//
// Where they differ from glibc's: inet_pton4 takes leading zeros in a
// part ("010.1.1.1" is 10.1.1.1), and inet_pton6 takes a group of more
// than four digits while its value fits 16 bits ("00001::" is 1::).
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::QX::Sdk {

// "%u.%u.%u.%u" of 4 bytes; NULL when it and its zero do not fit in size.
char* inet_ntop4(const uint8_t* address, char* buffer, size_t size);
// The canonical text of 16 bytes (lower case, the longest run of two or
// more zero groups as "::", the first of equal runs; a dotted IPv4 tail
// for ::a.b.c.d and ::ffff:a.b.c.d); NULL when it does not fit in size.
char* inet_ntop6(const uint8_t* address, char* buffer, size_t size);
// Four decimal parts 0..255 separated by single dots, nothing else: 1 and
// the 4 bytes, or 0.
int inet_pton4(const char* text, uint8_t* out);
// Hexadecimal groups, at most one "::", an optional dotted IPv4 tail,
// exactly 16 bytes in all: 1 and the bytes, or 0.
int inet_pton6(const char* text, uint8_t* out);

}  // namespace Kstn::QX::Sdk
