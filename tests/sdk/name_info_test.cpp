// GetNameInfo without a name server (an initialised SDK, no session): what
// each call returns and what it leaves in the caller's two buffers. A
// success always leaves a written text in every buffer it was given; a
// failure leaves no stale bytes that look like a result. Its own process:
// the SDK is initialised once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "lib/sdk/include/Quexway.h"

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

IQuexwaySdk& sdk() { return *QuexwayCreator::CreateSingletonSdk(); }

constexpr int kNumeric = QX_NI_NUMERICHOST | QX_NI_NUMERICSERV;
constexpr int kByName = 0;
constexpr const char* kUnset = "(no buffer)";
constexpr const char* kStale = "stale";  // what the buffers held before the call

struct Row {
  const char* name;
  const char* address;  // IPv4 or IPv6 literal; nullptr: family 99
  uint16_t port;
  int hostSize;     // 0: no host buffer
  int serviceSize;  // 0: no service buffer
  int flags;
  int result;
  int code;
  const char* host;     // its text after the call (kStale: left as it was)
  const char* service;  // likewise
};

// 3 has no name in the service database; 80 is "http".
const Row kRows[] = {
    {"numeric both", "192.168.1.1", 8080, 64, 16, kNumeric, 0, QX_ERROR_SUCCESS, "192.168.1.1", "8080"},
    {"numeric both, IPv6", "2001:db8::1", 443, 64, 16, kNumeric, 0, QX_ERROR_SUCCESS, "2001:db8::1", "443"},
    {"numeric host, service by name", "192.168.1.1", 80, 64, 16, QX_NI_NUMERICHOST, 0, QX_ERROR_SUCCESS,
     "192.168.1.1", "http"},
    {"numeric host, a port without a name", "192.168.1.1", 3, 64, 16, QX_NI_NUMERICHOST, -1,
     QX_ERROR_NOT_SUPPORT_SOCKET, "", ""},
    {"service alone, by name", "192.168.1.1", 80, 0, 16, kByName, 0, QX_ERROR_SUCCESS, kUnset, "http"},
    {"service alone, a port without a name", "192.168.1.1", 3, 0, 16, kByName, -1, QX_ERROR_NOT_SUPPORT_SOCKET,
     kUnset, ""},
    {"service alone, numeric, a port without a name", "192.168.1.1", 3, 0, 16, QX_NI_NUMERICSERV, 0,
     QX_ERROR_SUCCESS, kUnset, "3"},
    {"host by name, a port without a name", "192.168.1.1", 3, 64, 16, kByName, -1, QX_ERROR_NOT_SUPPORT_SOCKET, "",
     ""},
    {"host by name, no name server", "192.168.1.1", 80, 64, 0, kByName, -1, QX_ERROR_NO_DNS_SERVER, kStale, kUnset},
    {"numeric host alone", "10.0.0.1", 0, 64, 0, QX_NI_NUMERICHOST, 0, QX_ERROR_SUCCESS, "10.0.0.1", kUnset},
    {"numeric host too long for its buffer", "192.168.1.1", 0, 4, 0, QX_NI_NUMERICHOST, -1, QX_ERROR_INPUT_VALUE,
     kStale, kUnset},
    {"numeric service too long for its buffer", "192.168.1.1", 8080, 0, 4, QX_NI_NUMERICSERV, -1,
     QX_ERROR_INPUT_VALUE, kUnset, ""},
    {"no buffer at all", "192.168.1.1", 80, 0, 0, kNumeric, -1, QX_ERROR_INPUT_VALUE, kUnset, kUnset},
    {"unknown family", nullptr, 80, 64, 16, kNumeric, -1, QX_ERROR_OUTSIDESUPPORT_FAMILY, kStale, kStale},
};

// The text in a buffer of the given size, or kUnset when the call was not
// given it.
std::string textOf(const char* buffer, size_t size, int given) {
  if (given == 0) return kUnset;
  return std::string(buffer, strnlen(buffer, size));
}

}  // namespace

TEST(GetNameInfo, WhatEachCallLeavesInItsBuffers) {
  ASSERT_EQ(sdk().Initialise(QX_MODE_PPP), 1);
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    sockaddr_storage a{};
    if (row.address == nullptr) {
      a.ss_family = 99;
    } else if (std::strchr(row.address, ':') != nullptr) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&a);
      a6->sin6_family = AF_INET6;
      a6->sin6_port = htons(row.port);
      ASSERT_EQ(::inet_pton(AF_INET6, row.address, &a6->sin6_addr), 1);
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&a);
      a4->sin_family = AF_INET;
      a4->sin_port = htons(row.port);
      ASSERT_EQ(::inet_pton(AF_INET, row.address, &a4->sin_addr), 1);
    }
    char host[64], service[16];
    std::strcpy(host, kStale);
    std::strcpy(service, kStale);
    const int result = sdk().GetNameInfo(reinterpret_cast<const sockaddr*>(&a), sizeof a,
                                         row.hostSize > 0 ? host : nullptr, row.hostSize,
                                         row.serviceSize > 0 ? service : nullptr, row.serviceSize, row.flags);
    EXPECT_EQ(result, row.result);
    EXPECT_EQ(sdk().GetLastError(), row.code);
    EXPECT_EQ(textOf(host, sizeof host, row.hostSize), row.host);
    EXPECT_EQ(textOf(service, sizeof service, row.serviceSize), row.service);
  }
}
