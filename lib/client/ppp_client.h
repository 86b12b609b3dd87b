// PPP mode of the tunnel client: IP packets behind a 4-byte header that
// carries the protocol version; handshake banner, UA, USER, PASS, [SESSION
// on a second connection when the version is not 1], ROUTE, IPADDR,
// DNSADDR, LINK.
#pragma once

#include "lib/client/client.h"

namespace Kstn::QX::Protocol {

class CQXPppClient : public CQXClient {
 public:
  CQXPppClient();
  ~CQXPppClient() override;

 protected:
  void OnBanner(const std::string& reply, std::string& command) override;
  void BuildUA(std::string& command) override;
  void OnPassReply(const std::string& reply, std::string& command) override;
  ReplyShape ExpectedReplyShape() const override;
  void BuildSession(std::string& command, const std::string& challenge) override;
  void OnSessionReply(const std::string& reply, std::string& command) override;
  void OnIpAddrReply(const std::string& reply, std::string& command) override;
  void OnDnsAddrReply(const std::string& reply, std::string& command) override;
  void OnRouteReply(const std::string& reply, std::string& command) override;
  std::unique_ptr<CBrokerClient> CreateBrokerClient(const std::string& host, uint16_t port, bool useTls,
                                                    const std::string& path, const std::string& account,
                                                    const std::string& password) override;
  void EncodeFrameHeader(TunnelFrame* frame) override;
  void BuildControlFrames() override;
};

}  // namespace Kstn::QX::Protocol
