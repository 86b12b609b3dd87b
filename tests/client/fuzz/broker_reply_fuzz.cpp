// Fuzz target: a broker's reply, read the way the broker client reads it
// (reads of up to 512 bytes appended until the broker closes, within the
// reply limit), then its status and body parsed.
//
// Input: byte 0 'h' or 'H' for the hub keys, anything else PPP; byte 1
// seeds the cuts; the rest is the reply.
//
// Invariants: the reply put together from the cuts is the reply sent, and
// parses as it does whole; a reply that names a server gives a non-empty
// address without a line end (PPP; a hub value may end in CR) and at least
// one port from 1 to 65535.
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/client/broker_reply.h"
#include "support/fuzz_support.h"

using namespace Kstn::QX::Protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const BrokerMode mode = (data[0] | 0x20) == 'h' ? BrokerMode::Hub : BrokerMode::Ppp;
  const std::string_view sent(reinterpret_cast<const char*>(data) + 2, size - 2);

  std::string reply;
  size_t at = 0;
  for (const size_t end : qxfuzz::Cuts(sent.size(), data[1], 512)) {
    reply.append(sent.substr(at, end - at));
    at = end;
    if (reply.size() > kMaxBrokerReply) return 0;  // "reply too long"
  }
  QX_FUZZ_CHECK(reply == sent);

  const std::optional<int> status = BrokerHttpStatus(reply);
  QX_FUZZ_CHECK(status.has_value() == (sent.find(' ') != std::string_view::npos));
  const BrokerBody body = ParseBrokerBody(mode, reply);
  const BrokerBody again = ParseBrokerBody(mode, sent);
  QX_FUZZ_CHECK(body.error == again.error && body.brokerError == again.brokerError &&
                body.address == again.address && body.ports == again.ports);
  if (body.error == BrokerBody::None) {
    QX_FUZZ_CHECK(!body.address.empty());
    QX_FUZZ_CHECK(body.address.find(mode == BrokerMode::Hub ? "\n" : "\r\n") == std::string::npos);
    QX_FUZZ_CHECK(!body.ports.empty());
    for (const uint16_t port : body.ports) QX_FUZZ_CHECK(port != 0);
    if (mode == BrokerMode::Hub) QX_FUZZ_CHECK(body.ports.size() == 1);
  } else {
    QX_FUZZ_CHECK(body.address.empty() && body.ports.empty());
  }
  return 0;
}
