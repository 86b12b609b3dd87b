// DNS message building and reading: see dns_message.h.
#include "lib/sdk/dns_message.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace Kstn::QX::Sdk::Dns {

namespace {

// A length byte uses only its low six bits for a label, so 63 is the largest; a byte with the top
// bits set is a pointer or another label type.
constexpr size_t kMaxLabel = 63;
constexpr size_t kMaxName = 255;  // on the wire, length bytes and the end included
// A name of at most 255 bytes has at most 127 labels; more jumps than that
// can only be a loop.
constexpr int kMaxJumps = 128;

// Big-endian (network order) reads and writes; the caller guarantees both bytes are in range.
uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void Write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The name as it goes on the wire, or "" when it cannot be asked.
std::string WireName(const std::string& text) {
  // Works on a copy so one trailing dot can be dropped: "a.b." and "a.b" encode alike, and "."
  // alone becomes empty and is refused.
  std::string name = text;
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.empty()) return {};
  std::string wire;
  size_t start = 0;
  for (;;) {
    const size_t dot = name.find('.', start);
    const size_t end = dot == std::string::npos ? name.size() : dot;
    const size_t label = end - start;
    if (label == 0 || label > kMaxLabel) return {};
    wire.push_back(static_cast<char>(label));
    wire.append(name, start, label);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // For example, "ab.c" becomes 02 'a' 'b' 01 'c' 00, seven bytes. The limit counts length bytes
  // and the final zero, so four 63-byte labels (257 bytes) fail.
  wire.push_back('\0');
  if (wire.size() > kMaxName) return {};
  return wire;
}

// The end of the name at `at` as it stands in the record (a pointer ends
// it), or 0 when it runs past `length`.
size_t SkipName(const uint8_t* m, size_t length, size_t at) {
  // Pointers are not followed, because only the end of the owner name in the record is needed. Any
  // byte with either top bit set is taken as a two-byte pointer that ends the name.
  while (at < length) {
    const uint8_t b = m[at];
    if (b == 0) return at + 1;
    if (b & 0xc0) return at + 2 <= length ? at + 2 : 0;
    at += 1 + b;
  }
  return 0;
}

// Reads the name at `at`, following compression pointers within the
// message; false on a loop, a name over 255 bytes, a label type other
// than plain and pointer, or bytes past `length`.
bool ReadName(const uint8_t* m, size_t length, size_t at, std::string& text) {
  text.clear();
  // wire counts the bytes of the name without compression, so pointers add nothing and the 255
  // limit applies to the expanded name; each check's + 1 reserves the final zero.
  size_t wire = 0;
  int jumps = 0;
  while (at < length) {
    const uint8_t b = m[at];
    if (b == 0) return wire + 1 <= kMaxName;
    if ((b & 0xc0) == 0xc0) {
      if (at + 2 > length || ++jumps > kMaxJumps) return false;
      // The 14-bit offset after the two type bits: c0 0c jumps to offset 12, the first byte after
      // the header. A target at or past length leaves the loop and fails.
      at = static_cast<size_t>((b & 0x3f) << 8 | m[at + 1]);
      continue;
    }
    if (b & 0xc0) return false;
    if (at + 1 + b > length) return false;
    wire += 1 + b;
    if (wire + 1 > kMaxName) return false;
    // Label bytes are copied unchanged, so a dot or any other byte inside a label passes into the
    // text.
    if (!text.empty()) text.push_back('.');
    text.append(reinterpret_cast<const char*>(m + at + 1), b);
    at += 1 + b;
  }
  return false;
}

bool HasAddress(const addrinfo* list, int family, const uint8_t* address) {
  for (; list != nullptr; list = list->ai_next) {
    if (list->ai_family != family) continue;
    if (family == AF_INET &&
        std::memcmp(&reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, address, 4) == 0)
      return true;
    if (family == AF_INET6 &&
        std::memcmp(&reinterpret_cast<const sockaddr_in6*>(list->ai_addr)->sin6_addr, address, 16) == 0)
      return true;
  }
  return false;
}

}  // namespace

bool NameAskable(const std::string& name) { return !WireName(name).empty(); }

size_t BuildQuery(const std::string& name, uint16_t type, uint16_t id, uint16_t flags, uint8_t* out) {
  const std::string wire = WireName(name);
  // With WireName's 255-byte cap the largest query is 12 + 255 + 4 = 271 bytes. The zeroed header
  // leaves the answer, authority and additional counts at 0.
  if (wire.empty() || kHeader + wire.size() + 4 > kMaxMessage) return 0;
  std::memset(out, 0, kHeader);
  Write16(out, id);
  Write16(out + 2, flags);
  Write16(out + 4, 1);
  std::memcpy(out + kHeader, wire.data(), wire.size());
  size_t at = kHeader + wire.size();
  Write16(out + at, type);
  Write16(out + at + 2, kClassIn);
  return at + 4;
}

bool Answers(const uint8_t* query, size_t queryLength, const uint8_t* reply, size_t replyLength) {
  if (replyLength < kHeader || replyLength > kMaxMessage || queryLength < kHeader) return false;
  if (replyLength < queryLength) return false;
  if (Read16(reply) != Read16(query)) return false;
  // Everything after the query's header is its question, so this compares name, type and class
  // exactly, letter case included.
  return std::memcmp(reply + kHeader, query + kHeader, queryLength - kHeader) == 0;
}

Answer ParseAnswer(const uint8_t* reply, size_t length, size_t offset, int family, uint16_t port, addrinfo** list) {
  Answer answer;
  if (length < kHeader) return answer;
  const unsigned count = Read16(reply + 6);
  const uint16_t wanted = family == AF_INET ? kTypeA : kTypeAaaa;
  const size_t addressLength = family == AF_INET ? 4 : 16;
  addrinfo* added = nullptr;
  addrinfo** tail = &added;
  size_t at = offset;
  for (unsigned i = 0; i < count; ++i) {
    const size_t fields = SkipName(reply, length, at);
    // An owner name is followed by type, class, a 4-byte TTL and the data length at +8, ten bytes
    // in all, and then the data.
    if (fields == 0 || fields + 10 > length) break;
    const uint16_t type = Read16(reply + fields);
    const uint16_t cls = Read16(reply + fields + 2);
    const size_t dataLength = Read16(reply + fields + 8);
    const size_t data = fields + 10;
    if (data + dataLength > length) break;
    // The cursor moves before the class and type filters, so a skipped record still advances to
    // the next one.
    at = data + dataLength;
    if (cls != kClassIn) continue;
    if (type == kTypePtr) {
      std::string host;
      if (ReadName(reply, length, data, host)) {
        answer.pointerFound = true;
        answer.host = std::move(host);
      }
      FreeNodes(added);
      return answer;
    }
    if (list == nullptr || type != wanted || dataLength != addressLength) continue;
    const uint8_t* address = reply + data;
    // Duplicates are checked against both the caller's list and this walk's nodes, so a reply
    // repeating an address adds it once.
    if (HasAddress(*list, family, address) || HasAddress(added, family, address)) continue;
    *tail = NewNode(family, address, port, 0, family == AF_INET ? 0 : IPPROTO_IPV6);
    tail = &(*tail)->ai_next;
  }
  // New nodes go in reply order after the last existing node; added lets the caller tell them
  // apart.
  if (list != nullptr && added != nullptr) {
    addrinfo** end = list;
    while (*end != nullptr) end = &(*end)->ai_next;
    *end = added;
    answer.added = added;
  }
  return answer;
}

std::string ReverseName(int family, const uint8_t* address) {
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  if (family == AF_INET) {
    for (int i = 3; i >= 0; --i) name += std::to_string(address[i]) + ".";
    return name + "in-addr.arpa";
  }
  // Any family other than AF_INET reads 16 bytes. Each byte gives its low nibble first, so a last
  // byte of 0x5a starts the name with "a.5.".
  for (int i = 15; i >= 0; --i) {
    name.push_back(kHex[address[i] & 0xf]);
    name.push_back('.');
    name.push_back(kHex[address[i] >> 4]);
    name.push_back('.');
  }
  return name + "ip6.arpa";
}

addrinfo* NewNode(int family, const void* address, uint16_t portNetwork, int socketType, int protocol) {
  // Value-initialised, so ai_next, ai_canonname and ai_flags start null or zero; portNetwork is
  // stored as given, already in network order.
  auto* node = new addrinfo{};
  node->ai_family = family;
  node->ai_socktype = socketType;
  node->ai_protocol = protocol;
  if (family == AF_INET) {
    auto* a = new sockaddr_in{};
    a->sin_family = AF_INET;
    a->sin_port = portNetwork;
    std::memcpy(&a->sin_addr, address, 4);
    node->ai_addr = reinterpret_cast<sockaddr*>(a);
    node->ai_addrlen = sizeof(sockaddr_in);
  } else {
    auto* a = new sockaddr_in6{};
    a->sin6_family = AF_INET6;
    a->sin6_port = portNetwork;
    std::memcpy(&a->sin6_addr, address, 16);
    node->ai_addr = reinterpret_cast<sockaddr*>(a);
    node->ai_addrlen = sizeof(sockaddr_in6);
  }
  return node;
}

// Each address block is deleted as the type its ai_family names, matching NewNode's branch; a null
// list does nothing.
void FreeNodes(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    if (list->ai_family == AF_INET) delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    else delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    delete list;
    list = next;
  }
}

}  // namespace Kstn::QX::Sdk::Dns
