// Wire format of the broker's reply.
#include "lib/client/broker_reply.h"

#include <array>

#include "lib/client/control_reply.h"

namespace Kstn::QX::Protocol {
namespace {

// The keys are searched in array order, and only the first `count` entries are used. The last two
// used keys must be the address and then the port, because ParseBrokerBody reads values[count-2]
// and values[count-1].
struct ModeKeys {
  std::array<std::string_view, 5> keys;
  size_t count;
  std::string_view lineEnd;
};

const ModeKeys kHubKeys{{"server.hub.0.0.id=", "server.hub.0.0.ipaddr=", "server.hub.0.0.port="}, 3, "\n"};
const ModeKeys kPppKeys{{"broker.name=", "broker.product.version=", "broker.protocol.version=",
                         "server.ppp.ipaddr=", "server.ppp.port="},
                        5, "\r\n"};

}  // namespace

// The three characters after the first space are read, so "HTTP/1.1 200 OK" gives "200".
std::optional<int> BrokerHttpStatus(std::string_view reply) {
  const size_t space = reply.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return ReadDecimal(reply.substr(space + 1, 3));
}

BrokerBody ParseBrokerBody(BrokerMode mode, std::string_view reply) {
  // The result starts as a success with brokerError -1, and each failure below replaces the error.
  BrokerBody result{BrokerBody::None, -1, {}, {}};
  const size_t headerEnd = reply.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) {
    result.error = BrokerBody::NoBody;
    return result;
  }
  const std::string_view body = reply.substr(headerEnd + 4);

  // An "error=" anywhere in the body wins over the keys. Its value runs to CR LF, so
  // "error=12\r\n" reads "12".
  const size_t errorAt = body.find("error=");
  if (errorAt != std::string_view::npos) {
    const size_t end = body.find("\r\n", errorAt);
    if (end == std::string_view::npos) {
      result.error = BrokerBody::NoCrLf;
      return result;
    }
    result.error = BrokerBody::BrokerError;
    result.brokerError = ReadDecimal(body.substr(errorAt + 6, end - errorAt - 6));
    return result;
  }

  const ModeKeys& mk = mode == BrokerMode::Hub ? kHubKeys : kPppKeys;
  std::vector<std::string_view> values;
  for (size_t i = 0; i < mk.count; ++i) {
    // Each key is found at its first occurrence anywhere in the body, in any order. Its value runs
    // to the mode's line end and must not be empty.
    const size_t at = body.find(mk.keys[i]);
    if (at == std::string_view::npos) {
      result.error = BrokerBody::NoItem;
      return result;
    }
    const size_t start = at + mk.keys[i].size();
    const size_t end = body.find(mk.lineEnd, start);
    if (end == std::string_view::npos) {
      result.error = BrokerBody::NoCrLf;
      return result;
    }
    if (end == start) {
      result.error = BrokerBody::NoValue;
      return result;
    }
    values.push_back(body.substr(start, end - start));
  }
  // Only the last two values are used. The other keys need only be present with non-empty values.
  const std::string_view address = values[mk.count - 2];
  const std::string_view portText = values[mk.count - 1];
  // A Hub reply names one port. A PPP reply's port text is a list, such as "443,8443".
  if (mode == BrokerMode::Hub) {
    const auto port = ParsePort(portText);
    if (!port) {
      result.error = BrokerBody::NoValue;
      return result;
    }
    result.ports.push_back(*port);
  } else {
    auto ports = ParsePortList(portText);
    if (!ports) {
      result.error = BrokerBody::NoValue;
      return result;
    }
    result.ports = std::move(*ports);
  }
  result.address = std::string(address);
  return result;
}

}  // namespace Kstn::QX::Protocol
