// Client utilities: MD5 in hexadecimal (OpenSSL's digest), random bytes,
// Base64, a case-insensitive comparison and the numeric-address syntax
// checks.
#include "lib/client/util.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "lib/client/exceptions.h"

namespace Kstn::Util {

namespace {

// Tests flip these from any thread; while one is set, md5Hex or randomBytes throws before calling
// OpenSSL, so a randomBytes buffer is left untouched.
std::atomic<bool> digestFault{false};
std::atomic<bool> randomFault{false};

}  // namespace

void setCryptoFaultsForTests(bool digestFails, bool randomFails) {
  digestFault = digestFails;
  randomFault = randomFails;
}

std::string md5Hex(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  // Only a crippled OpenSSL (MD5 disabled by configuration) fails here; the
  // caller's operation fails with it, the process goes on.
  if (digestFault || EVP_Digest(text.data(), text.size(), digest, &size, EVP_md5(), nullptr) != 1 || size != 16)
    throw CUtilException("md5Hex : MD5 digest failed");
  std::string out;
  out.reserve(32);
  // Each digest byte becomes two characters, high nibble first (0xa5 gives "a5"), so the 16 bytes
  // fill exactly the 32 reserved characters.
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::string encodeBase64(const std::string& text) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  // Every full or partial group of three bytes gives four characters: 4 bytes reserve (6 / 3) * 4
  // = 8, which is "xxxxxx==" after padding.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    // Three bytes form 24 bits read as four 6-bit indexes, highest first; "Man" gives "TWFu".
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte fills the first index and two bits of the second, and "==" pads the group to
  // four characters; two leftover bytes need three indexes and one '='.
  if (n - i == 1) {
    const unsigned v = in[i] << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    const unsigned v = (in[i] << 16) | (in[i + 1] << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

void randomBytes(unsigned char* out, std::size_t size) {
  // RAND_bytes takes an int, so a size above INT_MAX is refused rather than cast into a wrong or
  // negative count.
  if (randomFault || size > static_cast<std::size_t>(INT_MAX) || RAND_bytes(out, static_cast<int>(size)) != 1)
    throw CUtilException("randomBytes : RAND_bytes failed");
}

bool equalsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // The unsigned char cast keeps tolower defined for bytes above 127; the comparison follows the
    // current C locale.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool isIPv4Literal(const char* text) {
  if (text == nullptr) return false;
  long values[4];
  int count = 0;
  const char* p = text;
  while (count < 4) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 10);
    if (end == p) break;  // no digits
    values[count++] = v;
    p = end;
    if (count == 4 || *p != '.') break;
    ++p;
  }
  if (count != 4 || *p != '\0') return false;
  // The range check also rejects the LONG_MIN or LONG_MAX that strtol returns for out-of-range
  // digit strings.
  for (long v : values)
    if (v < 0 || v > 255) return false;
  return true;
}

bool isIPv6Literal(const char* text) {
  if (text == nullptr) return false;
  long values[8];
  int count = 0;
  const char* p = text;
  for (;;) {
    char* end = nullptr;
    const long v = std::strtol(p, &end, 16);  // an empty group reads as 0
    if (count == 8) return false;             // a ninth group
    values[count++] = v;
    p = end;
    if (*p == '\0') break;
    if (*p != ':') return false;
    ++p;
  }
  // Without "::" all eight groups must be written; a second "::" anywhere is refused. "1::2" reads
  // groups 1, 0, 2 and passes.
  const char* doubleColon = std::strstr(text, "::");
  if (doubleColon != nullptr) {
    if (std::strstr(doubleColon + 1, "::") != nullptr) return false;
  } else if (count != 8) {
    return false;
  }
  const std::size_t len = std::strlen(text);
  // A colon may open or close the text only as part of "::", so ":1::" and "1::2:" fail while
  // "::1" and "1::" pass.
  if (len >= 1 && text[0] == ':' && (len < 2 || text[1] != ':')) return false;
  if (len >= 1 && text[len - 1] == ':' && (len < 2 || text[len - 2] != ':')) return false;
  for (int i = 0; i < count; ++i)
    if (values[i] < 0 || values[i] > 65535) return false;
  return true;
}

}  // namespace Kstn::Util
