// PPP mode: banner and UA, the second connection with SESSION, and the
// versioned 4-byte frame header.
#include "lib/client/ppp_client.h"

#include "lib/client/broker_client.h"
#include "lib/client/exceptions.h"
#include "lib/client/frame_header.h"
#include "lib/client/util.h"

namespace Kstn::QX::Protocol {

using Kstn::System::Net::CNonSSLSocketException;
using Kstn::System::Net::CProxyReturnCodeException;

// Like the hub client, but with a 4-byte header and its decoder. The control frames built here use
// whatever protocolVersion_ holds before the banner, and OnBanner builds them again.
CQXPppClient::CQXPppClient() {
  headerLength_ = kPppHeaderLength;
  frameAssembler_ = FrameAssembler(kPppHeaderLength, DecodePppHeader);
  BuildControlFrames();
  settings_.brokerCipher = "AES128-SHA";
  settings_.sessionCipher = "AES128-SHA";
}

// The workers call this object's frame header operations: stop them before
// the object loses its variant.
CQXPppClient::~CQXPppClient() { disconnect(); }

void CQXPppClient::BuildControlFrames() {
  // The version byte is copied into every control frame, which is why these frames must be rebuilt
  // whenever protocolVersion_ changes.
  const uint8_t version = static_cast<uint8_t>(protocolVersion_);
  EncodePppHeader(keepAliveFrame_.bytes, version, FRAME_KEEPALIVE, 0);
  EncodePppHeader(keepAliveReplyFrame_.bytes, version, FRAME_KEEPALIVE_REPLY, 0);
  EncodePppHeader(disconnectFrame_.bytes, version, FRAME_DISCONNECT, 0);
  keepAliveFrame_.length = keepAliveReplyFrame_.length = disconnectFrame_.length = kPppHeaderLength;
}

void CQXPppClient::OnBanner(const std::string& reply, std::string& command) {
  const PppBanner banner = ParsePppBanner(reply);
  if (banner.status && *banner.status != 200) Fail("QX Server Banner Response Error", *banner.status);
  // The server version is capped at 2: a server reporting 3 gets 2, while 1 stays 1.
  protocolVersion_ = banner.serverVersion >= 2 ? 2 : banner.serverVersion;
  // The control frames are rebuilt so that their headers carry the version just chosen.
  BuildControlFrames();
  state_ = CLIENT_STATE_UA_SENT;
  BuildUA(command);
}

void CQXPppClient::BuildUA(std::string& command) {
  // The UA line ends with the chosen version, for example "/PPP/2".
  command = "UA " + settings_.clientName + "/" + settings_.clientVersion + "/WindowsMobile/PPP/" +
            std::to_string(protocolVersion_) + "\r\n";
  step_ = STEP_UA;
}

ReplyShape CQXPppClient::ExpectedReplyShape() const {
  // Without protocol version 1 the PASS reply names the second connection.
  if (step_ == STEP_PASS && protocolVersion_ != 1) return ReplyShape::Reply;
  return CQXClient::ExpectedReplyShape();
}

void CQXPppClient::OnPassReply(const std::string& reply, std::string& command) {
  // Version 1 opens no second connection: after the base PASS handling it goes straight to ROUTE.
  if (protocolVersion_ == 1) {
    CQXClient::OnPassReply(reply, command);
    BuildRoute(command);
    return;
  }
  const std::vector<std::string> lines = ParseReply(reply);
  state_ = CLIENT_STATE_SESSION_SENT;
  const PassSessionFields fields = ParsePassSession(lines);
  // A missing or malformed address, port list or challenge in the PASS reply reaches Fail with a
  // message naming that field.
  switch (fields.error) {
    case PassSessionFields::Address: Fail("analysis password response ipaddr string error");
    case PassSessionFields::Ports: Fail("analysis password response port no string error");
    case PassSessionFields::Challenge: Fail("analysis password response challenge string error");
    case PassSessionFields::None: break;
  }
  bool tcpFailure = false;
  bool opened = false;
  // The offered ports are tried in order, stopping at the first one that opens. A proxy
  // return-code failure or a plain TCP failure moves on to the next port after CheckOwnDisconnect;
  // any other exception leaves this method.
  for (const uint16_t port : fields.ports) {
    try {
      OpenSessionTransport(fields.address, port, secondTransport_);
      opened = true;
      break;
    } catch (const CProxyReturnCodeException&) {
      CheckOwnDisconnect();
    } catch (const CNonSSLSocketException&) {
      CheckOwnDisconnect();
      tcpFailure = true;
    }
  }
  // When no port opened, the exception class depends on whether any TCP failure was seen. A single
  // TCP failure among proxy failures gives CNonSSLSocketException. An empty port list gives
  // CProxyReturnCodeException.
  if (!opened) {
    if (tcpFailure) throw CNonSSLSocketException("tcp session error occerred(retry out)");
    throw CProxyReturnCodeException("proxy return code error occerred(retry out)");
  }
  // The switch to the second connection comes before SESSION is built, so the SESSION command goes
  // out on that new connection.
  UseSecondTransport();
  BuildSession(command, fields.challenge);
}

void CQXPppClient::BuildSession(std::string& command, const std::string& challenge) {
  // The proof is the MD5 hex of password, account and challenge joined in that order, wrapped in
  // angle brackets.
  command = "SESSION <" + Kstn::Util::md5Hex(settings_.password + settings_.account + challenge) + ">\r\n";
  step_ = STEP_SESSION;
}

void CQXPppClient::OnSessionReply(const std::string& reply, std::string& command) {
  // The reply is parsed only to check it; its lines are not used.
  ParseReply(reply);
  state_ = CLIENT_STATE_CONFIGURING;
  BuildRoute(command);
}

void CQXPppClient::OnRouteReply(const std::string& reply, std::string& command) {
  // In PPP mode the configuration order is ROUTE, then IPADDR, then DNSADDR, then LINK.
  CQXClient::OnRouteReply(reply, command);
  BuildIpAddr(command);
}

void CQXPppClient::OnIpAddrReply(const std::string& reply, std::string& command) {
  CQXClient::OnIpAddrReply(reply, command);
  BuildDnsAddr(command);
}

void CQXPppClient::OnDnsAddrReply(const std::string& reply, std::string& command) {
  CQXClient::OnDnsAddrReply(reply, command);
  BuildLink(command);
}

void CQXPppClient::EncodeFrameHeader(TunnelFrame* frame) {
  // The PPP header fills all four bytes of headerRoom, so it too ends where the payload begins.
  EncodePppHeader(frame->headerRoom, static_cast<uint8_t>(protocolVersion_), FRAME_DATA, frame->length);
}

std::unique_ptr<CBrokerClient> CQXPppClient::CreateBrokerClient(const std::string& host, uint16_t port, bool useTls,
                                                                const std::string& path, const std::string& account,
                                                                const std::string& password) {
  // Besides the caller's values, the broker client gets fixed module, version, protocol and
  // platform strings.
  return std::make_unique<CPppBrokerClient>(host, port, useTls, path, account, password, "qxprotocol.dll",
                                            "1.0.0.1", "2", "WindowsMobile");
}

}  // namespace Kstn::QX::Protocol
