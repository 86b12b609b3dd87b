// The broker's reply format and the broker URI split.
#include <gtest/gtest.h>

#include "lib/client/broker_client.h"
#include "lib/client/broker_reply.h"
#include "lib/client/exceptions.h"

using namespace Kstn::QX::Protocol;

namespace {

// The status line, one header and the blank line that ends the head; every case below puts its
// body after it, and a reply without it is the no-body case.
const std::string kHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
// The three broker keys every PPP case carries before its address and port lines, so each PPP
// failure below comes from the lines after them.
const std::string kPppKeys =
    "broker.name=b\r\nbroker.product.version=1\r\nbroker.protocol.version=2\r\n";

}  // namespace

// A line without a readable status code gives an empty optional rather than a number.
TEST(BrokerReply, HttpStatus) {
  EXPECT_EQ(BrokerHttpStatus("HTTP/1.1 200 OK\r\n"), 200);
  EXPECT_EQ(BrokerHttpStatus("HTTP/1.1 404 Not Found\r\n"), 404);
  EXPECT_FALSE(BrokerHttpStatus("garbage").has_value());
}

// Each case names the error ParseBrokerBody should report. The address and ports are compared only
// when the error is None, and the broker's code only when it is BrokerError. Ports 0, 65536 and
// 70000 give NoValue, so a port must lie in 1..65535. A last line without its line end gives
// NoCrLf, and an error line wins even over a complete address and port.
TEST(BrokerReply, BodyTable) {
  struct Case {
    BrokerMode mode;
    std::string reply;
    BrokerBody::Error error;
    int brokerError;
    std::string address;
    std::vector<uint16_t> ports;
  } cases[] = {
      {BrokerMode::Hub, kHead + "server.hub.0.0.id=7\nserver.hub.0.0.ipaddr=10.0.0.1\nserver.hub.0.0.port=443\n",
       BrokerBody::None, -1, "10.0.0.1", {443}},
      // With CR LF the CR stays in the hub address.
      {BrokerMode::Hub,
       kHead + "server.hub.0.0.id=7\r\nserver.hub.0.0.ipaddr=10.0.0.1\r\nserver.hub.0.0.port=443\r\n",
       BrokerBody::None, -1, "10.0.0.1\r", {443}},
      {BrokerMode::Hub, kHead + "server.hub.0.0.id=7\nserver.hub.0.0.ipaddr=10.0.0.1\nserver.hub.0.0.port=0\n",
       BrokerBody::NoValue, -1, "", {}},
      {BrokerMode::Hub, kHead + "server.hub.0.0.id=7\nserver.hub.0.0.ipaddr=10.0.0.1\nserver.hub.0.0.port=65536\n",
       BrokerBody::NoValue, -1, "", {}},
      {BrokerMode::Ppp, kHead + "server.ppp.port=443,8443,80\r\n" + kPppKeys + "server.ppp.ipaddr=192.0.2.1\r\n",
       BrokerBody::None, -1, "192.0.2.1", {443, 8443, 80}},
      {BrokerMode::Ppp, kHead + kPppKeys + "server.ppp.ipaddr=\r\nserver.ppp.port=1\r\n", BrokerBody::NoValue, -1,
       "", {}},
      {BrokerMode::Ppp, kHead + kPppKeys + "server.ppp.ipaddr=a\r\nserver.ppp.port=443,70000\r\n",
       BrokerBody::NoValue, -1, "", {}},
      {BrokerMode::Ppp, kHead + kPppKeys + "server.ppp.ipaddr=a\r\n", BrokerBody::NoItem, -1, "", {}},
      {BrokerMode::Ppp, kHead + kPppKeys + "server.ppp.ipaddr=a\r\nserver.ppp.port=1", BrokerBody::NoCrLf, -1, "",
       {}},
      {BrokerMode::Ppp, kHead + kPppKeys + "server.ppp.ipaddr=a\r\nserver.ppp.port=1\r\nerror=403\r\n",
       BrokerBody::BrokerError, 403, "", {}},
      {BrokerMode::Hub, kHead + "error=409", BrokerBody::NoCrLf, -1, "", {}},
      {BrokerMode::Hub, "HTTP/1.1 200 OK\r\n", BrokerBody::NoBody, -1, "", {}},
  };
  // The reply is streamed after a failed expectation so the failing case can be told from the
  // others.
  for (const Case& c : cases) {
    const BrokerBody body = ParseBrokerBody(c.mode, c.reply);
    EXPECT_EQ(body.error, c.error) << c.reply;
    if (c.error == BrokerBody::BrokerError) {
      EXPECT_EQ(body.brokerError, c.brokerError);
    }
    if (c.error == BrokerBody::None) {
      EXPECT_EQ(body.address, c.address);
      EXPECT_EQ(body.ports, c.ports);
    }
  }
}

// The scheme is matched without regard to case, the port defaults to 443 for https and 80 for
// http, and the path defaults to "/". A colon after the first slash belongs to the path, and a
// query stays in it.
TEST(BrokerReply, AnalyzeURI) {
  struct Case {
    std::string uri;
    std::string host;
    uint16_t port;
    bool tls;
    std::string path;
  } good[] = {
      {"HTTPS://10.0.0.1/broker", "10.0.0.1", 443, true, "/broker"},
      {"http://10.0.0.2:8080", "10.0.0.2", 8080, false, "/"},
      {"http://h/a:b", "h", 80, false, "/a:b"},
      {"https://127.0.0.1:65535/x/y?z", "127.0.0.1", 65535, true, "/x/y?z"},
  };
  for (const Case& c : good) {
    std::string host, path;
    uint16_t port = 0;
    bool tls = false;
    CBrokerClient::AnalyzeURI(c.uri, host, port, tls, path);
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(port, c.port) << c.uri;
    EXPECT_EQ(tls, c.tls) << c.uri;
    EXPECT_EQ(path, c.path) << c.uri;
  }
  // A port of 0, one above 65535, a negative, empty or non-numeric port, a single slash after the
  // scheme, an empty URI and any other scheme are all refused.
  for (const char* bad : {"ftp://x", "http:/x", "", "http://h:0/", "http://h:65536/", "http://h:70000",
                          "http://h:-1/", "http://h:/", "http://h:80x/"}) {
    std::string host, path;
    uint16_t port = 0;
    bool tls = false;
    // Every refusal throws CUriAnalysisFailedException with code -1; only the wrong-scheme message
    // is compared word for word.
    try {
      CBrokerClient::AnalyzeURI(bad, host, port, tls, path);
      ADD_FAILURE() << bad << " accepted";
    } catch (const Kstn::Util::CUriAnalysisFailedException& e) {
      EXPECT_EQ(e.GetCode(), -1);
      if (std::string(bad).rfind("ftp", 0) == 0) {
        EXPECT_STREQ(e.GetMessage(), "CBrokerClient::AnalyzeURI : protocol is not http or https");
      }
    }
  }
}

namespace {
// These subclasses keep the base constructors and make ParseResponseBody public so the test can
// call it directly.
class TestPppBroker : public CPppBrokerClient {
 public:
  using CPppBrokerClient::CPppBrokerClient;
  using CPppBrokerClient::ParseResponseBody;
};
class TestHubBroker : public CHubBrokerClient {
 public:
  using CHubBrokerClient::CHubBrokerClient;
  using CHubBrokerClient::ParseResponseBody;
};
}  // namespace

TEST(BrokerReply, RequestTextAndExceptions) {
  // The arguments are host, port, TLS flag, path, account name, password, then the client name,
  // product version, protocol version and OS type that appear in the body below.
  TestPppBroker ppp("10.0.0.1", 80, false, "/broker", "alice", "secret", "qxprotocol.dll", "1.0.0.1", "2",
                    "WindowsMobile");
  std::string request;
  ppp.BuildRequest(request);
  const std::string body =
      "request=server.ppp&client.name=qxprotocol.dll&client.product.version=1.0.0.1&client.protocol.version=2"
      "&client.ostype=WindowsMobile&self.account.name=alice&self.account.password=secret";
  // Content-Length is the byte count of the form body that follows the blank line, with no line
  // end after it.
  EXPECT_EQ(request, "POST /broker HTTP/1.1\r\nHost: 10.0.0.1\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);

  TestHubBroker hub("h", 80, false, "/", "bob", "pw");
  // The hub request carries only the request kind and the account, with no client fields.
  hub.BuildRequest(request);
  EXPECT_NE(request.find("\r\n\r\nrequest=server.hub&self.account.name=bob&self.account.password=pw"),
            std::string::npos);

  // Analysis failures throw with code -1 and the reason in parentheses; a broker error line gives
  // the broker's own code (403) and a message without a reason.
  struct Case {
    bool pppMode;
    std::string reply;
    std::string message;
    int code;
  } cases[] = {
      {true, "HTTP/1.1 200 OK\r\n", "CPppBrokerClient Response Analysis Error occurred (no body)", -1},
      {false, kHead + "error=403\r\n", "CHubBrokerClient Response Error occurred", 403},
      {true, kHead + kPppKeys + "server.ppp.ipaddr=\r\nserver.ppp.port=1\r\n",
       "CPppBrokerClient Response Analysis Error occurred (no value)", -1},
      {false, kHead + "server.hub.0.0.id=1\n", "CHubBrokerClient Response Analysis Error occurred (no item)", -1},
      {false, kHead + "server.hub.0.0.id=1", "CHubBrokerClient Response Analysis Error occurred (no crlf)", -1},
  };
  for (const Case& c : cases) {
    try {
      if (c.pppMode) ppp.ParseResponseBody(c.reply);
      else hub.ParseResponseBody(c.reply);
      // Reached only when the reply was accepted, which every case here must not be.
      ADD_FAILURE() << c.reply;
    } catch (const CBrokerResponseErrorException& e) {
      EXPECT_EQ(e.GetMessage(), c.message);
      EXPECT_EQ(e.GetCode(), c.code);
    }
  }
}
