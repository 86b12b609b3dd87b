// TunnelResolver: see tunnel_resolver.h.
#include "lib/sdk/tunnel_resolver.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>

#include "lib/client/timings.h"
#include "lib/client/util.h"
#include "lib/sdk/address_text.h"
#include "lib/sdk/include/IQuexwaySelector.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/stack/kern/random.h"

namespace Kstn::QX::Sdk {

IQuexwaySelector* NewSelector(QuexwaySdk& sdk);  // selector.cpp

namespace {

constexpr uint16_t kDnsPort = 53;

// An optional sign and decimal digits only: the low 16 bits of the value.
bool NumericService(const char* service, uint16_t& port) {
  // After an optional sign, every character must be a digit, and an empty string or a lone sign
  // fails. The value wraps modulo 2^32 at each step, a '-' negates it modulo 2^32, and the low 16
  // bits are kept. Example: "70000" gives 4464, and "-1" gives 65535.
  const char* p = service;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  unsigned long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = (value * 10 + static_cast<unsigned long>(*p - '0')) & 0xffffffffUL;
  }
  if (*service == '-') value = (0UL - value) & 0xffffffffUL;
  port = static_cast<uint16_t>(value & 0xffff);
  return true;
}

// Sets every node's socket type.
void SetSocketType(addrinfo* list, int socketType) {
  for (; list != nullptr; list = list->ai_next) list->ai_socktype = socketType;
}

int64_t CalendarSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// The random value alone, not its product with the calendar second: an even
// second would make every id even, halving the ids a forged reply must try.
uint16_t NewQueryId() { return static_cast<uint16_t>(Kstn::System::Net::stack_random()); }

// Whether a datagram's source is the server's address and port 53.
bool FromServer(const sockaddr_storage& from, int family, const uint8_t* address) {
  // The family is compared in the platform's form, then the port must be 53 and the address bytes
  // must match exactly.
  if (from.ss_family != family) return false;
  if (family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(from);
    return ntohs(a.sin_port) == kDnsPort && std::memcmp(&a.sin_addr, address, 4) == 0;
  }
  const auto& a = reinterpret_cast<const sockaddr_in6&>(from);
  return ntohs(a.sin6_port) == kDnsPort && std::memcmp(&a.sin6_addr, address, 16) == 0;
}

}  // namespace

int NumericAddress(const char* text, uint8_t* out) {
  // A literal must pass both the text check and the conversion. out then holds 4 or 16 bytes, and
  // the result is AF_INET, AF_INET6 or 0.
  if (Kstn::Util::isIPv4Literal(text) && inet_pton4(text, out) == 1) return AF_INET;
  if (Kstn::Util::isIPv6Literal(text) && inet_pton6(text, out) == 1) return AF_INET6;
  return 0;
}

void TunnelResolver::SetServers(std::vector<std::string> servers) {
  std::lock_guard<std::mutex> lock(dnsLock_);
  // The list is replaced whole under dnsLock_. Servers returns a copy, so callers iterate over it
  // without holding the lock.
  servers_ = std::move(servers);
}

std::vector<std::string> TunnelResolver::Servers() const {
  std::lock_guard<std::mutex> lock(dnsLock_);
  return servers_;
}

size_t TunnelResolver::CachedNames() const {
  std::lock_guard<std::mutex> lock(cacheLock_);
  return nameCache_.size();
}

int TunnelResolver::GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  // This return leaves *result untouched. Every later failure leaves it null.
  if (result == nullptr || (node == nullptr && service == nullptr)) return kNoMemory;
  *result = nullptr;
  addrinfo zero{};
  // Null hints behave as all-zero hints: any family, the stream type and no flags.
  const addrinfo& h = hints != nullptr ? *hints : zero;
  if (h.ai_family != 0 && h.ai_family != AF_INET && h.ai_family != AF_INET6) return kFamily;
  if (h.ai_socktype != 0 && h.ai_socktype != SOCK_STREAM && h.ai_socktype != SOCK_DGRAM) return kSocketType;
  const int socketType = h.ai_socktype != 0 ? h.ai_socktype : SOCK_STREAM;

  // The port stays in network order from here on, both for NewNode and for ParseAnswer.
  uint16_t port = 0;  // network order
  if (service != nullptr) {
    uint16_t value = 0;
    if (NumericService(service, value)) {
      port = htons(value);
    } else {
      if (h.ai_flags & QX_AI_NUMERICSERV) return kBadFlags;
      servent entry{};
      servent* found = nullptr;
      char buffer[1024];
      ::getservbyname_r(service, h.ai_socktype == SOCK_DGRAM ? "udp" : "tcp", &entry, buffer, sizeof buffer, &found);
      if (found == nullptr) return kService;
      port = static_cast<uint16_t>(found->s_port);
    }
  }

  // A null node gives loopback nodes: IPv6 first, then IPv4, each only where the family hint
  // allows it. Example: family 0 gives both nodes, AF_INET gives only the IPv4 one.
  if (node == nullptr) {
    const uint8_t loop4[4] = {127, 0, 0, 1};
    uint8_t loop6[16] = {};
    loop6[15] = 1;
    addrinfo* v4 = h.ai_family != AF_INET6 ? Dns::NewNode(AF_INET, loop4, port, socketType, 0) : nullptr;
    addrinfo* v6 = h.ai_family != AF_INET ? Dns::NewNode(AF_INET6, loop6, port, socketType, 0) : nullptr;
    if (v6 != nullptr) v6->ai_next = v4;
    *result = v6 != nullptr ? v6 : v4;
    return 0;
  }
  uint8_t bytes[16];
  const int numeric = NumericAddress(node, bytes);
  if (numeric != 0) {
    *result = Dns::NewNode(numeric, bytes, port, socketType, numeric == AF_INET ? 0 : IPPROTO_IPV6);
    return 0;
  }
  if (h.ai_flags & QX_AI_NUMERICHOST) return kNoName;
  if (Servers().empty()) return kNoServer;
  const std::string name = node;
  if (name.empty()) return kNoName;
  // A name that NameAskable rejects is reported as kNoMemory.
  if (!Dns::NameAskable(name)) return kNoMemory;

  // The cache entry is copied under the lock and the lookups run on the copy without it. A stored
  // reply is parsed again rather than asked for, and Store writes the copy back.
  auto entry = std::make_unique<DnsCacheEntry>();
  {
    std::lock_guard<std::mutex> lock(cacheLock_);
    auto it = nameCache_.find(name);
    if (it != nameCache_.end()) *entry = it->second.entry;
  }
  addrinfo* listA = nullptr;
  addrinfo* listAaaa = nullptr;
  try {
    if (h.ai_family != AF_INET6)
      Lookup(name, Dns::kTypeA, AF_INET, port, entry->aReply, entry->aQueryLength, entry->aReplyLength, &listA);
    if (h.ai_family != AF_INET)
      Lookup(name, Dns::kTypeAaaa, AF_INET6, port, entry->aaaaReply, entry->aaaaQueryLength, entry->aaaaReplyLength,
             &listAaaa);
    // When neither list has a node, nothing is stored and *result stays null.
    if (listA == nullptr && listAaaa == nullptr) return kNoName;
    Store(name, *entry);
  } catch (...) {
    Dns::FreeNodes(listA);
    Dns::FreeNodes(listAaaa);
    throw;
  }
  // The A list is appended after the AAAA list, putting IPv6 addresses first. The requested socket
  // type is then set on every node.
  addrinfo** end = &listAaaa;
  while (*end != nullptr) end = &(*end)->ai_next;
  *end = listA;
  SetSocketType(listAaaa, socketType);
  *result = listAaaa;
  return 0;
}

void TunnelResolver::Lookup(const std::string& name, uint16_t type, int family, uint16_t port, uint8_t* reply,
                            int& queryLength, int& replyLength, addrinfo** list) {
  // A reply length of 0 means not asked yet. Once stored, a reply (above 0) is reused, and a
  // failure (-1) is not asked again while the entry is kept.
  if (replyLength == 0) {
    uint8_t query[Dns::kMaxMessage];
    const size_t length = Dns::BuildQuery(name, type, NewQueryId(), Dns::kRecursionDesired, query);
    queryLength = static_cast<int>(length);
    // A query that could not be built (length 0) becomes -1 without being sent.
    replyLength = length == 0 ? -1 : QueryServers(query, length, reply);
  }
  if (replyLength > 0)
    Dns::ParseAnswer(reply, static_cast<size_t>(replyLength), static_cast<size_t>(queryLength), family, port, list);
}

void TunnelResolver::Store(const std::string& name, const DnsCacheEntry& entry) {
  const int64_t now = CalendarSeconds();
  std::lock_guard<std::mutex> lock(cacheLock_);
  auto it = nameCache_.find(name);
  if (it == nameCache_.end()) {
    // For a new name, the oldest names by store time are evicted until the cache holds fewer than
    // kCacheNames. A name already cached only moves its age to now.
    while (nameCache_.size() >= kCacheNames && !ageIndex_.empty()) {
      nameCache_.erase(ageIndex_.begin()->second);
      ageIndex_.erase(ageIndex_.begin());
    }
    auto age = ageIndex_.emplace(now, name);
    try {
      it = nameCache_.emplace(name, CacheSlot{entry, age}).first;
    } catch (...) {
      // If the name map insert fails, its age entry is removed too, so the two indexes keep naming
      // the same set.
      ageIndex_.erase(age);
      throw;
    }
  } else {
    ageIndex_.erase(it->second.age);
    it->second.entry = entry;
    it->second.age = ageIndex_.emplace(now, name);
  }
  // lastUse is set after the copy above has overwritten it.
  it->second.entry.lastUse = now;
}

int TunnelResolver::QueryServers(const uint8_t* query, size_t length, uint8_t* reply) {
  int result = -1;
  // Servers are tried in list order on a copy of the list, and the first non-negative result wins.
  // An empty list gives -1.
  for (const std::string& server : Servers()) {
    result = ExchangeQuery(query, length, reply, server);
    if (result >= 0) break;
  }
  return result;
}

int TunnelResolver::ExchangeQuery(const uint8_t* query, size_t length, uint8_t* reply, const std::string& server) {
  uint8_t address[16];
  // Server text must be a numeric literal, because server names are not resolved.
  const int family = NumericAddress(server.c_str(), address);
  // Query sockets have the tunnel's family: a server of the other family
  // cannot be reached at all.
  const int tunnelFamily = sdk_.CurrentSessionAddress().family;
  // Example: an IPv4 server on a tunnel of family 23 returns -1 here, and QueryServers moves on to
  // the next server.
  if (family == 0 || tunnelFamily == 0 || family != (tunnelFamily == 23 ? AF_INET6 : AF_INET)) return -1;

  // Each attempt gets a new datagram socket on port 0 and its own selector. Both are destroyed on
  // every return, which closes and unregisters the socket.
  std::unique_ptr<IQuexwaySocket> socket(sdk_.CreateSocket(QX_SOCKET_DGRAM, 0));
  if (!socket) return -1;
  std::unique_ptr<IQuexwaySelector> selector;
  try {
    selector.reset(NewSelector(sdk_));
  } catch (...) {
    return -1;
  }
  if (!selector || selector->AddSocket(socket.get(), QX_EVENT_READ) != 1) return -1;
  // In non-blocking mode the drain loop below ends on QX_ERROR_WOULDBLOCK instead of waiting. The
  // result of this call is not checked.
  socket->SetNonBlocking(true);

  sockaddr_storage to{};
  int toLength;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(to);
    a.sin_family = AF_INET;
    a.sin_port = htons(kDnsPort);
    std::memcpy(&a.sin_addr, address, 4);
    toLength = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(to);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(kDnsPort);
    std::memcpy(&a.sin6_addr, address, 16);
    toLength = sizeof a;
  }
  // The destination is built in the platform's layout, and SendTo converts it for the stack.
  if (socket->SendTo(query, static_cast<int>(length), 0, reinterpret_cast<sockaddr*>(&to), toLength) < 0) return -1;
  queriesSent_.fetch_add(1);

  // One limit for the whole attempt: datagrams that are not the answer
  // do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + currentTimings().dnsReply;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // The time left is recomputed in milliseconds each round, and the attempt fails once it
    // reaches 0.
    if (left <= 0) return -1;
    int events = 0;
    IQuexwaySocket* ready = selector->Select(&events, static_cast<int>(left));
    if (ready == nullptr) {
      // A null result with a success code is an event for nothing registered, so the wait goes on
      // within the same deadline. A timeout or a lost tunnel ends the attempt.
      if (selector->GetLastError() == QX_ERROR_SUCCESS) continue;
      return -1;
    }
    if (!(events & QX_EVENT_READ)) continue;
    // Take every datagram that is waiting before selecting again.
    for (;;) {
      sockaddr_storage from{};
      int fromLength = sizeof from;
      // At most kReplyBuffer bytes are read into reply, so the caller's buffer must be that large.
      const int n = socket->RecvFrom(reply, static_cast<int>(Dns::kReplyBuffer), 0, reinterpret_cast<sockaddr*>(&from),
                                     &fromLength);
      if (n < 0) {
        if (socket->GetLastError() == QX_ERROR_WOULDBLOCK) break;
        return -1;  // the socket itself failed (closed with the link)
      }
      // Only the server answers: another host in the tunnel could otherwise
      // slip in a forged reply with a guessed id.
      if (!FromServer(from, family, address)) continue;
      // A datagram from the server that does not answer this query is dropped like any other.
      if (Dns::Answers(query, length, reply, static_cast<size_t>(n))) return n;
    }
  }
}

int TunnelResolver::GetNameInfo(const sockaddr* address, char* host, int hostSize, char* service, int serviceSize,
                                int flags) {
  const bool wantHost = host != nullptr && hostSize > 0;
  const bool wantService = service != nullptr && serviceSize > 0;
  // The host and the service are wanted independently, and asking for neither gives kNoMemory.
  if (address == nullptr || (!wantHost && !wantService)) return kNoMemory;
  char text[260];
  uint16_t port = 0;
  const uint8_t* bytes = nullptr;
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    bytes = a->sin6_addr.s6_addr;
    inet_ntop6(bytes, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    bytes = reinterpret_cast<const uint8_t*>(&a->sin_addr);
    inet_ntop4(bytes, text, sizeof text);
    port = ntohs(a->sin_port);
  } else {
    // An unsupported family returns before either output buffer is written.
    return kFamily;
  }
  if (wantService) {
    // The service buffer is cleared first, so every later return leaves it empty or complete.
    std::memset(service, 0, static_cast<size_t>(serviceSize));
    if (flags & QX_NI_NUMERICSERV) {
      char number[8];
      // A port is at most 65535, five digits plus the terminator, which fits in number. Example:
      // port 8080 with serviceSize 4 gives length 4, and so kNoMemory.
      const int length = std::snprintf(number, sizeof number, "%u", port);
      // A number that does not fit leaves the buffer empty, not cut short.
      if (length >= serviceSize) return kNoMemory;
      std::memcpy(service, number, static_cast<size_t>(length) + 1);
    } else {
      servent entry{};
      servent* found = nullptr;
      char buffer[1024];
      ::getservbyport_r(htons(port), nullptr, &entry, buffer, sizeof buffer, &found);
      if (found == nullptr) {
        // The lookup ends here: the host buffer is left empty rather than
        // with whatever it held.
        if (wantHost) std::memset(host, 0, static_cast<size_t>(hostSize));
        return kNoData;
      }
      if (std::strlen(found->s_name) + 1 > static_cast<size_t>(serviceSize)) return kNoMemory;
      std::strcpy(service, found->s_name);
    }
  }
  if (!wantHost) return 0;
  if (flags & QX_NI_NUMERICHOST) {
    // The size is checked before the buffer is cleared, so a host buffer that is too small keeps
    // its contents.
    if (std::strlen(text) + 1 > static_cast<size_t>(hostSize)) return kNoMemory;
    std::memset(host, 0, static_cast<size_t>(hostSize));
    std::strcpy(host, text);
    return 0;
  }
  if (Servers().empty()) return kNoServer;
  // Clearing the buffer before the query means every failure below leaves the host empty.
  std::memset(host, 0, static_cast<size_t>(hostSize));
  uint8_t query[Dns::kMaxMessage];
  const size_t length = Dns::BuildQuery(Dns::ReverseName(address->sa_family, bytes), Dns::kTypePtr, NewQueryId(),
                                        Dns::kRecursionDesired, query);
  uint8_t reply[Dns::kReplyBuffer];
  const int replyLength = QueryServers(query, length, reply);
  if (replyLength <= 0) return kNoName;
  const Dns::Answer answer =
      Dns::ParseAnswer(reply, static_cast<size_t>(replyLength), length, address->sa_family, 0, nullptr);
  if (!answer.pointerFound) return kNoName;
  // A name that does not fit is a buffer too small (8), not success with an
  // empty host.
  if (answer.host.size() + 1 > static_cast<size_t>(hostSize)) return kNoMemory;
  std::memcpy(host, answer.host.c_str(), answer.host.size() + 1);
  return 0;
}

}  // namespace Kstn::QX::Sdk
