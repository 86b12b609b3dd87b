// Broker client: URI split, the POST request and the reply read.
#include "lib/client/broker_client.h"

#include <chrono>

#include "lib/client/control_reply.h"
#include "lib/client/exceptions.h"
#include "lib/client/timings.h"
#include "lib/client/util.h"

namespace Kstn::QX::Protocol {

using Kstn::System::Net::CTcpClosedException;
using Kstn::System::Net::SocketSet;
using Clock = std::chrono::steady_clock;

// The transport is built for TLS or plain TCP from useTls, and only its destination is set here.
// No connection is made until Request().
CBrokerClient::CBrokerClient(const std::string& host, uint16_t port, bool useTls, const std::string& path,
                             const std::string& account, const std::string& password)
    : host_(host),
      path_(path),
      transport_(Kstn::System::Net::createTransport(useTls)),
      account_(account),
      password_(password) {
  transport_->SetDestination(host, port);
}

// The transport is a shared_ptr handed out by SharedTransport(), so another holder can outlive the
// client. Closing it here ends the connection for every holder.
CBrokerClient::~CBrokerClient() { transport_->close(); }

void CBrokerClient::AnalyzeURI(const std::string& uri, std::string& host, uint16_t& port, bool& useTls,
                               std::string& path) {
  std::string rest;
  if (uri.size() >= 8 && Kstn::Util::equalsNoCase(uri.substr(0, 8), "https://")) {
    useTls = true;
    rest = uri.substr(8);
  } else if (uri.size() >= 7 && Kstn::Util::equalsNoCase(uri.substr(0, 7), "http://")) {
    useTls = false;
    rest = uri.substr(7);
  } else {
    throw Kstn::Util::CUriAnalysisFailedException("CBrokerClient::AnalyzeURI : protocol is not http or https");
  }
  // The path keeps its leading slash. With no slash, substr(0, npos) makes the whole rest the
  // authority.
  const size_t slash = rest.find('/');
  path = slash == std::string::npos ? "/" : rest.substr(slash);
  const std::string authority = rest.substr(0, slash);
  const size_t colon = authority.find(':');
  if (colon == std::string::npos) {
    host = authority;
    port = useTls ? 443 : 80;
    return;
  }
  // Refused rather than read as a plain number: a port out of range would
  // wrap round, and the account and password would go to another port.
  const auto parsed = ParsePort(std::string_view(authority).substr(colon + 1));
  // Whitespace anywhere after the colon is refused as well, even where ParsePort would accept the
  // text.
  if (!parsed || authority.find_first_of(" \t\r", colon) != std::string::npos)
    throw Kstn::Util::CUriAnalysisFailedException("CBrokerClient::AnalyzeURI : port is not a number from 1 to 65535");
  host = authority.substr(0, colon);
  port = *parsed;
}

// Content-Length counts the body's bytes. "Connection: close" matters because Request() reads
// until the broker closes the connection.
void CBrokerClient::BuildRequest(std::string& request) {
  std::string body;
  BuildRequestBody(body);
  request = "POST " + path_ + " HTTP/1.1\r\n";
  request += "Host: " + host_ + "\r\n";
  request += "Connection: close\r\n";
  request += "Content-Type: text/plain\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
}

// The timings are read once per call. Closing first lets a repeated Request() start on a fresh
// connection. Non-blocking mode is set only after connect, so the connect itself blocks, while a
// recv with nothing waiting returns at once with no bytes.
void CBrokerClient::Request() {
  const Kstn::QX::Timings timings = Kstn::QX::currentTimings();
  transport_->close();
  transport_->connect();
  transport_->SetNonBlocking();

  std::string request;
  BuildRequest(request);
  transport_->send(request.data(), static_cast<int>(request.size()));

  std::string reply;
  SocketSet watch;
  watch.add(transport_.get());
  // The receive timeout counts from the last data received, not from the start, so a broker that
  // keeps sending is never timed out.
  auto lastData = Clock::now();
  char buffer[512];
  try {
    while (true) {
      const int n = transport_->recv(buffer, sizeof buffer);
      if (n > 0) {
        reply.append(buffer, static_cast<size_t>(n));
        // Bounded: a broker that never closes would grow the reply without
        // end, where a real one answers in a few hundred bytes.
        if (reply.size() > kMaxBrokerReply)
          throw CBrokerHTTPResponseErrorException("CBrokerClient Response Analysis Error occurred (reply too long)");
        lastData = Clock::now();
        continue;
      }
      // The wait is capped both by the time left and by waitSlice. For example, if brokerReceive
      // were 5000 ms and 4700 ms had passed since the last data, left is 300 ms and the wait is
      // min(300 ms, waitSlice). The floor of 1 ms keeps a zero slice from becoming a busy loop.
      if (Clock::now() - lastData >= timings.brokerReceive)
        throw CBrokerTimeoutException("CBrokerClient Recv Timeout");
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          timings.brokerReceive - (Clock::now() - lastData));
      const auto slice = std::min(left, timings.waitSlice);
      watch.waitFor(static_cast<int>(std::max<int64_t>(slice.count(), 1)));
    }
  } catch (const CTcpClosedException&) {
    // The broker closes the connection at the end of its reply.
  }
  transport_->close();

  // The status comes from the whole reply. It must be 200 before the body is looked at.
  const auto status = BrokerHttpStatus(reply);
  if (!status)
    throw CBrokerHTTPResponseErrorException("CBrokerClient Response Analysis Error occurred (no http status code)");
  if (*status != 200) throw CBrokerHTTPResponseErrorException("HTTP Response Status Code Error occurred", *status);
  ParseResponseBody(reply);
}

// Only the None case stores results. Each error case throws with the class name as a prefix, and
// BrokerError also carries the broker's own error number.
void CBrokerClient::TakeBody(const BrokerBody& body, const char* className) {
  const std::string name(className);
  switch (body.error) {
    case BrokerBody::None:
      serverAddress_ = body.address;
      serverPorts_ = body.ports;
      return;
    case BrokerBody::NoBody:
      throw CBrokerResponseErrorException(name + " Response Analysis Error occurred (no body)");
    case BrokerBody::BrokerError:
      throw CBrokerResponseErrorException(name + " Response Error occurred", body.brokerError);
    case BrokerBody::NoCrLf:
      throw CBrokerResponseErrorException(name + " Response Analysis Error occurred (no crlf)");
    case BrokerBody::NoItem:
      throw CBrokerResponseErrorException(name + " Response Analysis Error occurred (no item)");
    case BrokerBody::NoValue:
      throw CBrokerResponseErrorException(name + " Response Analysis Error occurred (no value)");
  }
}

// The body is key=value pairs joined by '&', and the account and password are inserted as they
// are.
void CHubBrokerClient::BuildRequestBody(std::string& body) {
  body = "request=server.hub&self.account.name=" + account_ + "&self.account.password=" + password_;
}

void CHubBrokerClient::ParseResponseBody(const std::string& reply) {
  TakeBody(ParseBrokerBody(BrokerMode::Hub, reply), "CHubBrokerClient");
}

CPppBrokerClient::CPppBrokerClient(const std::string& host, uint16_t port, bool useTls, const std::string& path,
                                   const std::string& account, const std::string& password,
                                   const std::string& clientName, const std::string& productVersion,
                                   const std::string& protocolVersion, const std::string& osType)
    : CBrokerClient(host, port, useTls, path, account, password),
      clientName_(clientName),
      productVersion_(productVersion),
      protocolVersion_(protocolVersion),
      osType_(osType) {}

// The PPP body sends the client's name, versions and OS type ahead of the account fields.
void CPppBrokerClient::BuildRequestBody(std::string& body) {
  body = "request=server.ppp&client.name=" + clientName_ + "&client.product.version=" + productVersion_ +
         "&client.protocol.version=" + protocolVersion_ + "&client.ostype=" + osType_ +
         "&self.account.name=" + account_ + "&self.account.password=" + password_;
}

// PPP replies are read with CR LF line ends and a list of ports.
void CPppBrokerClient::ParseResponseBody(const std::string& reply) {
  TakeBody(ParseBrokerBody(BrokerMode::Ppp, reply), "CPppBrokerClient");
}

}  // namespace Kstn::QX::Protocol
