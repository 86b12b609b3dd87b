// Hub mode: banner and UA, the HWADDR step and the 2-byte frame header.
#include "lib/client/hub_client.h"

#include "lib/client/broker_client.h"
#include "lib/client/frame_header.h"

namespace Kstn::QX::Protocol {

// The header length and decoder are set before BuildControlFrames runs, because it encodes the
// control frames with the 2-byte hub layout.
CQXHubClient::CQXHubClient() {
  headerLength_ = kHubHeaderLength;
  frameAssembler_ = FrameAssembler(kHubHeaderLength, DecodeHubHeader);
  BuildControlFrames();
  settings_.brokerCipher = "ALL";
  settings_.sessionCipher = "AES128-SHA";
}

// The workers call this object's frame header operations: stop them before
// the object loses its variant.
CQXHubClient::~CQXHubClient() { disconnect(); }

// Each control frame is a bare header with payload length 0. Its stored length is the full 2
// header bytes, since those are all that goes on the wire.
void CQXHubClient::BuildControlFrames() {
  EncodeHubHeader(keepAliveFrame_.bytes, FRAME_KEEPALIVE, 0);
  EncodeHubHeader(keepAliveReplyFrame_.bytes, FRAME_KEEPALIVE_REPLY, 0);
  EncodeHubHeader(disconnectFrame_.bytes, FRAME_DISCONNECT, 0);
  keepAliveFrame_.length = keepAliveReplyFrame_.length = disconnectFrame_.length = kHubHeaderLength;
}

// The hub banner shape is expected only while the client waits for the banner. Every later step
// falls back to the base rule.
ReplyShape CQXHubClient::ExpectedReplyShape() const {
  if (state_ == CLIENT_STATE_WAIT_BANNER) return ReplyShape::HubBanner;
  return CQXClient::ExpectedReplyShape();
}

void CQXHubClient::OnBanner(const std::string& reply, std::string& command) {
  // A banner with no readable status is let through. Only a status that is present and not 200
  // reaches Fail.
  const std::optional<int> status = HubBannerStatus(reply);
  if (status && *status != 200) Fail("QX Server Banner Response Error", *status);
  state_ = CLIENT_STATE_UA_SENT;
  BuildUA(command);
}

void CQXHubClient::BuildUA(std::string& command) {
  command = "UA QuexwayStackClient\r\n" + settings_.clientName + "\r\n";
  step_ = STEP_UA;
}

void CQXHubClient::OnPassReply(const std::string& reply, std::string& command) {
  // Each reply handler here lets the base class take the reply, then builds the next hub command.
  // The order is PASS, HWADDR, IPADDR, ROUTE, LINK.
  CQXClient::OnPassReply(reply, command);
  BuildHwAddr(command);
}

void CQXHubClient::OnHwAddrReply(const std::string& reply, std::string& command) {
  CQXClient::OnHwAddrReply(reply, command);
  BuildIpAddr(command);
}

void CQXHubClient::OnIpAddrReply(const std::string& reply, std::string& command) {
  CQXClient::OnIpAddrReply(reply, command);
  BuildRoute(command);
}

void CQXHubClient::OnRouteReply(const std::string& reply, std::string& command) {
  CQXClient::OnRouteReply(reply, command);
  BuildLink(command);
}

void CQXHubClient::EncodeFrameHeader(TunnelFrame* frame) {
  // The 2-byte header is written into the last two bytes of headerRoom, bytes 2 and 3. It then
  // ends exactly where the payload starts, so header and payload form one contiguous block.
  EncodeHubHeader(frame->headerRoom + kFrameHeaderRoom - kHubHeaderLength, FRAME_DATA, frame->length);
}

std::unique_ptr<CBrokerClient> CQXHubClient::CreateBrokerClient(const std::string& host, uint16_t port, bool useTls,
                                                                const std::string& path, const std::string& account,
                                                                const std::string& password) {
  return std::make_unique<CHubBrokerClient>(host, port, useTls, path, account, password);
}

}  // namespace Kstn::QX::Protocol
