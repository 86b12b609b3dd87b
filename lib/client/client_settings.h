// The caller's settings of the tunnel client, with their defaults and
// bounds. Setters (client.cpp) enforce the bounds; a refused value leaves
// the old one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Kstn::QX::Protocol {

namespace SettingLimits {
inline constexpr size_t kMaxAccount = 256;          // characters, at least 1
inline constexpr size_t kMaxPassword = 64;          // characters, at least 1
inline constexpr size_t kMaxProxyText = 256;        // host, user, password
inline constexpr size_t kAntiOverlapLength = 32;    // exactly
}  // namespace SettingLimits

// The built-in anti-overlap string (any fixed 32 lower-case hex digits).
inline constexpr const char* kDefaultAntiOverlap = "5e0c3a91d27f4b68a0c1e9d3f7264b15";

struct ClientSettings {
  std::string brokerCipher;  // set by the variant
  std::string sessionCipher = "AES128-SHA";
  std::string clientName = "QuexwayClient";
  std::string clientVersion = "1.0.0.0";
  std::string account;
  std::string password;
  std::string brokerURI;
  bool sessionSSL = true;
  std::string brokerCACert, brokerClientCert, brokerClientKey;
  std::string sessionCACert, sessionClientCert, sessionClientKey;
  std::string antiOverlapString = kDefaultAntiOverlap;
  bool brokerSkipVerify = false, brokerReservedFlag = false, brokerIgnoreValidity = false;
  bool sessionSkipVerify = false, sessionReservedFlag = false, sessionIgnoreValidity = false;
  std::string proxyHost;  // empty: direct connection
  uint16_t proxyPort = 0;
  std::string proxyUser;
  std::string proxyPassword;
  uint32_t keepAliveInterval = 60000;  // ms; 0: no keep-alives
};

}  // namespace Kstn::QX::Protocol
