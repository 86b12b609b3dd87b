// GetAddrInfo, GetNameInfo and FreeAddrInfo of the SDK object for address
// literals, numeric services, service names and the loopback list. Names
// that need a DNS query through the tunnel are not answered yet
// (QX_ERROR_NO_NAME, or QX_ERROR_NO_DNS_SERVER when no server is known).
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "lib/client/util.h"
#include "lib/sdk/quexway_sdk.h"

namespace Kstn::QX::Sdk {

namespace {

// The resolver's result numbers (Windows Sockets numbering) and their codes.
constexpr int kNoMemory = 8, kBadFlags = 10022, kSocketType = 10044, kFamily = 10047, kService = 10109,
              kNoName = 11001, kNoServer = 11003, kNoData = 11004;

int AddrInfoCode(int result) {
  switch (result) {
    case kNoMemory: case kBadFlags: return QX_ERROR_INPUT_VALUE;
    case kSocketType: return QX_ERROR_OUTSIDESUPPORT_SOCKET;
    case kFamily: return QX_ERROR_OUTSIDESUPPORT_FAMILY;
    case kService: return QX_ERROR_NOT_SUPPORT_SOCKET;
    case kNoName: return QX_ERROR_NO_NAME;
    case kNoServer: return QX_ERROR_NO_DNS_SERVER;
    default: return QX_ERROR_UNKNOWN;
  }
}

addrinfo* NewNode(int family, const void* address, uint16_t portNetwork, int socketType, int protocol) {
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

void FreeNodes(addrinfo* list) {
  while (list != nullptr) {
    addrinfo* next = list->ai_next;
    if (list->ai_family == AF_INET) delete reinterpret_cast<sockaddr_in*>(list->ai_addr);
    else delete reinterpret_cast<sockaddr_in6*>(list->ai_addr);
    delete list;
    list = next;
  }
}

// An optional sign and decimal digits only.
bool NumericService(const char* service, uint16_t& port) {
  const char* p = service;
  if (*p == '+' || *p == '-') ++p;
  if (*p == '\0') return false;
  unsigned long value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + static_cast<unsigned long>(*p - '0');
    value &= 0xffffffffUL;
  }
  if (*service == '-') value = (0UL - value) & 0xffffffffUL;
  port = static_cast<uint16_t>(value & 0xffff);
  return true;
}

int ResolveAddrInfo(const QuexwaySdk& sdk, const char* node, const char* service, const addrinfo* hints,
                    addrinfo** result) {
  if (result == nullptr || (node == nullptr && service == nullptr)) return kNoMemory;
  addrinfo zero{};
  const addrinfo& h = hints != nullptr ? *hints : zero;
  if (h.ai_family != 0 && h.ai_family != AF_INET && h.ai_family != AF_INET6) return kFamily;
  if (h.ai_socktype != 0 && h.ai_socktype != SOCK_STREAM && h.ai_socktype != SOCK_DGRAM) return kSocketType;
  const int socketType = h.ai_socktype != 0 ? h.ai_socktype : SOCK_STREAM;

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

  if (node == nullptr) {
    const uint8_t loop4[4] = {127, 0, 0, 1};
    uint8_t loop6[16] = {};
    loop6[15] = 1;
    addrinfo* v4 = h.ai_family != AF_INET6 ? NewNode(AF_INET, loop4, port, socketType, 0) : nullptr;
    addrinfo* v6 = h.ai_family != AF_INET ? NewNode(AF_INET6, loop6, port, socketType, 0) : nullptr;
    if (v6 != nullptr) v6->ai_next = v4;
    *result = v6 != nullptr ? v6 : v4;
    return 0;
  }
  uint8_t bytes[16];
  if (Kstn::Util::isIPv4Literal(node) && ::inet_pton(AF_INET, node, bytes) == 1) {
    *result = NewNode(AF_INET, bytes, port, socketType, 0);
    return 0;
  }
  if (Kstn::Util::isIPv6Literal(node) && ::inet_pton(AF_INET6, node, bytes) == 1) {
    *result = NewNode(AF_INET6, bytes, port, socketType, IPPROTO_IPV6);
    return 0;
  }
  if (h.ai_flags & QX_AI_NUMERICHOST) return kNoName;
  if (sdk.DnsServers().empty()) return kNoServer;
  return kNoName;
}

int ResolveNameInfo(const QuexwaySdk& sdk, const sockaddr* address, char* host, int hostSize, char* service,
                    int serviceSize, int flags) {
  const bool wantHost = host != nullptr && hostSize > 0;
  const bool wantService = service != nullptr && serviceSize > 0;
  if (address == nullptr || (!wantHost && !wantService)) return kNoMemory;
  char text[INET6_ADDRSTRLEN];
  uint16_t port = 0;
  if (address->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(address);
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  } else if (address->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(address);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else {
    return kFamily;
  }
  if (wantService) {
    std::memset(service, 0, static_cast<size_t>(serviceSize));
    if (flags & QX_NI_NUMERICSERV) {
      if (std::snprintf(service, static_cast<size_t>(serviceSize), "%u", port) >= serviceSize) return kNoMemory;
    } else {
      servent entry{};
      servent* found = nullptr;
      char buffer[1024];
      ::getservbyport_r(htons(port), nullptr, &entry, buffer, sizeof buffer, &found);
      if (found == nullptr) return kNoData;
      if (std::strlen(found->s_name) + 1 > static_cast<size_t>(serviceSize)) return kNoMemory;
      std::strcpy(service, found->s_name);
    }
  }
  if (!wantHost) return 0;
  if (flags & QX_NI_NUMERICHOST) {
    if (std::strlen(text) + 1 > static_cast<size_t>(hostSize)) return kNoMemory;
    std::memset(host, 0, static_cast<size_t>(hostSize));
    std::strcpy(host, text);
    return 0;
  }
  if (sdk.DnsServers().empty()) return kNoServer;
  return kNoName;
}

}  // namespace

bool ParseAddressText(const std::string& text, int stackFamily, uint8_t* out) {
  if (stackFamily == 2) return Kstn::Util::isIPv4Literal(text.c_str()) && ::inet_pton(AF_INET, text.c_str(), out) == 1;
  if (stackFamily == 23) return ::inet_pton(AF_INET6, text.c_str(), out) == 1;
  return false;
}

int QuexwaySdk::GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  ClearLastError();
  if (result != nullptr) *result = nullptr;
  if (Client() == nullptr) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return -1;
  }
  int r = kNoMemory;
  try {
    r = ResolveAddrInfo(*this, node, service, hints, result);
  } catch (...) {
    r = kNoMemory;
  }
  if (r == 0) return 0;
  SetLastError(AddrInfoCode(r));
  return -1;
}

int QuexwaySdk::GetNameInfo(const sockaddr* address, int, char* host, int hostSize, char* service, int serviceSize,
                            int flags) {
  ClearLastError();
  if (Client() == nullptr) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return -1;
  }
  const int r = ResolveNameInfo(*this, address, host, hostSize, service, serviceSize, flags);
  // A port the service database has no name for leaves the service text
  // empty and is not a failure.
  if (r == 0 || r == kNoData) return 0;
  SetLastError(AddrInfoCode(r));
  return -1;
}

void QuexwaySdk::FreeAddrInfo(addrinfo* list) { FreeNodes(list); }

}  // namespace Kstn::QX::Sdk
