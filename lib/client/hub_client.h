// Hub mode of the tunnel client: Ethernet frames behind a 2-byte header;
// handshake banner, UA, USER, PASS, HWADDR, IPADDR, ROUTE, LINK.
#pragma once

#include "lib/client/client.h"

namespace Kstn::QX::Protocol {

class CQXHubClient : public CQXClient {
 public:
  CQXHubClient();
  ~CQXHubClient() override;

 protected:
  void OnBanner(const std::string& reply, std::string& command) override;
  void BuildUA(std::string& command) override;
  void OnPassReply(const std::string& reply, std::string& command) override;
  void OnIpAddrReply(const std::string& reply, std::string& command) override;
  void OnHwAddrReply(const std::string& reply, std::string& command) override;
  void OnRouteReply(const std::string& reply, std::string& command) override;
  std::unique_ptr<CBrokerClient> CreateBrokerClient(const std::string& host, uint16_t port, bool useTls,
                                                    const std::string& path, const std::string& account,
                                                    const std::string& password) override;
  void EncodeFrameHeader(TunnelFrame* frame) override;
  ReplyShape ExpectedReplyShape() const override;
  void BuildControlFrames() override;
};

}  // namespace Kstn::QX::Protocol
