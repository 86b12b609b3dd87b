// GetAddrInfo, GetNameInfo and FreeAddrInfo of the SDK object: the
// resolver's result numbers mapped to the SDK's codes.

#include "lib/client/util.h"
#include "lib/sdk/address_text.h"
#include "lib/sdk/quexway_sdk.h"

namespace Kstn::QX::Sdk {

namespace {

int AddrInfoCode(int result) {
  switch (result) {
    case TunnelResolver::kNoMemory: case TunnelResolver::kBadFlags: return QX_ERROR_INPUT_VALUE;
    case TunnelResolver::kSocketType: return QX_ERROR_OUTSIDESUPPORT_SOCKET;
    case TunnelResolver::kFamily: return QX_ERROR_OUTSIDESUPPORT_FAMILY;
    case TunnelResolver::kService: return QX_ERROR_NOT_SUPPORT_SOCKET;
    case TunnelResolver::kNoName: return QX_ERROR_NO_NAME;
    case TunnelResolver::kNoServer: return QX_ERROR_NO_DNS_SERVER;
    default: return QX_ERROR_UNKNOWN;
  }
}

}  // namespace

bool ParseAddressText(const std::string& text, int stackFamily, uint8_t* out) {
  if (stackFamily == 2) return Kstn::Util::isIPv4Literal(text.c_str()) && inet_pton4(text.c_str(), out) == 1;
  if (stackFamily == 23) return inet_pton6(text.c_str(), out) == 1;
  return false;
}

int QuexwaySdk::GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) {
  ClearLastError();
  if (result != nullptr) *result = nullptr;
  if (Client() == nullptr) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return -1;
  }
  int r = TunnelResolver::kNoMemory;
  try {
    r = resolver_.GetAddrInfo(node, service, hints, result);
  } catch (...) {
    r = TunnelResolver::kNoMemory;
  }
  // The queries' own sockets may have left a code behind.
  ClearLastError();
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
  int r = TunnelResolver::kNoMemory;
  try {
    r = resolver_.GetNameInfo(address, host, hostSize, service, serviceSize, flags);
  } catch (...) {
    r = TunnelResolver::kNoMemory;
  }
  ClearLastError();
  if (r == 0) return 0;
  // A port the service database has no name for is a failure, with the
  // code GetAddrInfo gives a service name it does not know: success would
  // hand back an empty service text and a host buffer nothing was written
  // to.
  SetLastError(r == TunnelResolver::kNoData ? QX_ERROR_NOT_SUPPORT_SOCKET : AddrInfoCode(r));
  return -1;
}

void QuexwaySdk::FreeAddrInfo(addrinfo* list) { Dns::FreeNodes(list); }

}  // namespace Kstn::QX::Sdk
