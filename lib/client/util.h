// Client utilities shared by the tunnel session client and the SDK's
// resolver: an MD5 digest in hexadecimal (control-protocol challenges and
// proxy Digest authentication), a Base64 encoder (proxy Basic credentials),
// a case-insensitive comparison (URI schemes, certificate names) and two
// syntax checks for numeric IPv4 and IPv6 addresses, and random bytes for
// client nonces. They work on 8-bit strings and keep no state.
#pragma once

#include <cstddef>
#include <string>

namespace Kstn::Util {

// The MD5 digest of the bytes as 32 lower-case hexadecimal characters.
// Throws CUtilException where OpenSSL cannot make it (MD5 disabled).
std::string md5Hex(const std::string& text);

// Fills `out` from OpenSSL's random generator; throws CUtilException when
// the generator fails.
void randomBytes(unsigned char* out, std::size_t size);

// For tests: while set, md5Hex and randomBytes fail as they do where
// OpenSSL has no MD5 or no working random source.
void setCryptoFaultsForTests(bool digestFails, bool randomFails);

// Standard Base64 (RFC 4648 alphabet, '=' padding), no line breaks.
std::string encodeBase64(const std::string& text);

// Same length and equal byte by byte after tolower().
bool equalsNoCase(const std::string& a, const std::string& b);

// A dotted quad of four numbers 0..255 (each read the way strtol reads it).
bool isIPv4Literal(const char* text);

// A colon-separated IPv6 address (eight groups, or fewer with one "::"),
// without an embedded IPv4 part.
bool isIPv6Literal(const char* text);

}  // namespace Kstn::Util
