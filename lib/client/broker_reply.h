// Wire format of the broker's reply (no protocol state): the HTTP status
// and the key=value lines of the body that name the tunnel server.
//
//   HTTP/1.1 200 OK\r\n...\r\n\r\n
//   server.ppp.ipaddr=192.0.2.1\r\nserver.ppp.port=443,8443\r\n...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Kstn::QX::Protocol {

// Longest broker reply the client reads.
inline constexpr size_t kMaxBrokerReply = 64 * 1024;

// The decimal status after the first space; none when there is no space.
std::optional<int> BrokerHttpStatus(std::string_view reply);

enum class BrokerMode { Hub, Ppp };

struct BrokerBody {
  enum Error { None, NoBody, BrokerError, NoCrLf, NoItem, NoValue } error;
  int brokerError;  // the number after "error=" (BrokerError)
  std::string address;
  std::vector<uint16_t> ports;
};

// Reads the body of a whole reply. Hub values end at LF (a CR before it
// stays in the address); PPP values end at CR LF. Ports outside 1..65535
// are a missing value.
BrokerBody ParseBrokerBody(BrokerMode mode, std::string_view reply);

}  // namespace Kstn::QX::Protocol
