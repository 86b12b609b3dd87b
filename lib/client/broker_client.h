// The broker client: one POST to the broker URI that names the tunnel
// server's address and ports.
//
// Order of calls (by CQXClient::connect): AnalyzeURI -> construct ->
// configure Transport() -> Request() -> GetServerAddress/GetServerPorts ->
// destroy. Abort() may be called from another thread during Request().
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/client/broker_reply.h"
#include "lib/client/transport.h"

namespace Kstn::QX::Protocol {

class CBrokerClient {
 public:
  CBrokerClient(const std::string& host, uint16_t port, bool useTls, const std::string& path,
                const std::string& account, const std::string& password);
  virtual ~CBrokerClient();
  CBrokerClient(const CBrokerClient&) = delete;
  CBrokerClient& operator=(const CBrokerClient&) = delete;

  // Splits an http or https URI; throws CUriAnalysisFailedException.
  static void AnalyzeURI(const std::string& uri, std::string& host, uint16_t& port, bool& useTls,
                         std::string& path);

  // One exchange with the broker; throws on failure.
  void Request();
  void BuildRequest(std::string& request);

  std::string GetServerAddress() const { return serverAddress_; }
  std::vector<uint16_t> GetServerPorts() const { return serverPorts_; }

  // The transport, for configuration before Request() and for Abort.
  Kstn::System::Net::CSocketInterface& Transport() { return *transport_; }
  std::shared_ptr<Kstn::System::Net::CSocketInterface> SharedTransport() { return transport_; }

 protected:
  virtual void BuildRequestBody(std::string& body) = 0;
  virtual void ParseResponseBody(const std::string& reply) = 0;

  // Turns a parsed body into the results, or throws with the mode's texts.
  void TakeBody(const BrokerBody& body, const char* className);

  std::string host_;
  std::string path_;
  std::shared_ptr<Kstn::System::Net::CSocketInterface> transport_;
  std::string account_;
  std::string password_;
  std::string serverAddress_;
  std::vector<uint16_t> serverPorts_;
};

class CHubBrokerClient : public CBrokerClient {
 public:
  using CBrokerClient::CBrokerClient;

 protected:
  void BuildRequestBody(std::string& body) override;
  void ParseResponseBody(const std::string& reply) override;
};

class CPppBrokerClient : public CBrokerClient {
 public:
  CPppBrokerClient(const std::string& host, uint16_t port, bool useTls, const std::string& path,
                   const std::string& account, const std::string& password,
                   const std::string& clientName, const std::string& productVersion,
                   const std::string& protocolVersion, const std::string& osType);

 protected:
  void BuildRequestBody(std::string& body) override;
  void ParseResponseBody(const std::string& reply) override;

 private:
  std::string clientName_;
  std::string productVersion_;
  std::string protocolVersion_;
  std::string osType_;
};

}  // namespace Kstn::QX::Protocol
