// The broker: what the client must send, what it gets back, and the
// broker's fault switches, over HTTP and HTTPS.
#include "standin/standin_fixture.h"

namespace qxtest {
namespace {

// Connects to the broker's HTTPS port with the shared CA, or to its plain HTTP port with an empty
// CA path. It sends the request as given and returns everything read until the connection ends. A
// failed connect returns "", so the status-line check below fails and prints the empty reply.
std::string exchange(qxstandin::StandIn& s, const std::string& request, bool https = false) {
  WireClient c;
  if (!c.connect(https ? s.ports().brokerHttps : s.ports().brokerHttp, https ? sharedPki().ca.certPath : "")) return "";
  c.send(request);
  return c.readAll();
}

// Everything after the first blank line. A reply without CR LF CR LF gives an empty body. For
// example, "HTTP/1.1 200 OK\r\n\r\nerror=404\r\n" gives "error=404\r\n".
std::string body(const std::string& reply) {
  auto p = reply.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : reply.substr(p + 4);
}

TEST(StandInBroker, RequestChecksAndReplies) {
  auto cfg = baseConfig();
  // The password holds & and = and even looks like a further field. The "password holding & and ="
  // case expects 200 with no violation, so the broker must accept it as one value.
  cfg.account("amp").password = "p&w=rd&self.account.password=x";
  cfg.account("denied").password = "pw";
  // "denied" starts from a copy of the global faults. Only its brokerError differs, so error=403
  // comes back for this account alone while other accounts keep error=404.
  cfg.account("denied").faults = cfg.faults;
  cfg.account("denied").faults->brokerError = 403;
  auto s = startStandIn(cfg);
  const std::string tls = std::to_string(s->ports().sessionTls);
  const std::string good = brokerRequest(pppBrokerBody("alice", "secret"));
  struct Case {
    const char* name;
    std::string request;
    bool strict;
    std::string statusLine, bodyIs;  // bodyIs: exact body, or "" to skip
    const char* violation;           // "" : none expected
  } cases[] = {
      {"ppp", good, false, "HTTP/1.1 200 OK",
       "broker.name=qx-standin\r\nbroker.product.version=1.0.0.0\r\nbroker.protocol.version=2\r\n"
       "server.ppp.ipaddr=127.0.0.1\r\nserver.ppp.port=" + tls + "\r\n", ""},
      {"hub", brokerRequest(hubBrokerBody("alice", "secret")), false, "HTTP/1.1 200 OK",
       "server.hub.0.0.id=1\nserver.hub.0.0.ipaddr=127.0.0.1\nserver.hub.0.0.port=" + tls + "\n", ""},
      {"password holding & and =", brokerRequest(pppBrokerBody("amp", "p&w=rd&self.account.password=x")), false,
       "HTTP/1.1 200 OK", "", ""},
      {"wrong password", brokerRequest(pppBrokerBody("alice", "nope")), false, "HTTP/1.1 200 OK", "error=404\r\n", ""},
      {"unknown account", brokerRequest(hubBrokerBody("bob", "x")), false, "HTTP/1.1 200 OK", "error=404\r\n", ""},
      {"error number per account", brokerRequest(pppBrokerBody("denied", "pw")), false, "HTTP/1.1 200 OK",
       "error=403\r\n", ""},
      {"GET", "GET /broker HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "HTTP/1.1 405", "", "method GET"},
      {"path", brokerRequest(pppBrokerBody("alice", "secret"), "/other"), false, "HTTP/1.1 404", "", "path /other"},
      {"host", brokerRequest(pppBrokerBody("alice", "secret"), "/broker", "example.test"), false, "HTTP/1.1 400", "",
       "Host: example.test"},
      {"no content type",
       "POST /broker HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc", false,
       "HTTP/1.1 400", "", "missing header Content-Type"},
      {"keep-alive", "POST /broker HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Type: text/plain\r\n"
                     "Content-Length: 0\r\n\r\n", false, "HTTP/1.1 400", "", "Connection: keep-alive"},
      {"fields out of order", brokerRequest("request=server.ppp&client.ostype=WindowsMobile&self.account.name=alice"
                                            "&self.account.password=secret"), false, "HTTP/1.1 400", "",
       "expected field client.name"},
      {"wrong client name", brokerRequest("request=server.ppp&client.name=x&client.product.version=1.0.0.1"
                                          "&client.protocol.version=2&client.ostype=WindowsMobile"
                                          "&self.account.name=alice&self.account.password=secret"), false,
       "HTTP/1.1 400", "", "field client.name is x"},
      {"extra header, lenient", "POST /broker HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nUser-Agent: t\r\nConnection: close\r\n"
                                "Content-Type: text/plain\r\nContent-Length: " +
                                    std::to_string(pppBrokerBody("alice", "secret").size()) + "\r\n\r\n" +
                                    pppBrokerBody("alice", "secret"),
       false, "HTTP/1.1 200 OK", "", ""},
      {"extra header, strict", "POST /broker HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: text/plain"
                               "\r\nContent-Length: 0\r\nUser-Agent: t\r\n\r\n", true, "HTTP/1.1 400", "",
       "strict: 5 headers"},
      {"host with port, strict", brokerRequest(pppBrokerBody("alice", "secret"), "/broker", "127.0.0.1:80"), true,
       "HTTP/1.1 400", "", "strict: Host"},
      {"exact request, strict", good, true, "HTTP/1.1 200 OK", "", ""},
  };
  // Each case makes exactly one broker connection, so the case at position n has its transcript at
  // waitForBroker(n).
  std::size_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Strict mode is switched before each exchange. The lenient "extra header" case sends
    // User-Agent and a Host with a port and still gets 200 with no violation. The strict cases
    // fail on the same kinds of difference.
    s->update([&](qxstandin::Config& cf) { cf.strict = c.strict; });
    std::string reply = exchange(*s, c.request);
    // rfind(x, 0) == 0 holds only when the reply starts with the expected status line. A 405 or
    // 404 reply therefore matches without its reason phrase.
    EXPECT_EQ(reply.rfind(c.statusLine, 0), 0u) << reply;
    if (!c.bodyIs.empty()) {
      EXPECT_EQ(body(reply), c.bodyIs);
    }
    auto t = s->waitForBroker(index++, 2s);
    ASSERT_TRUE(t);
    // The transcript must have ended before violations are counted, or an entry recorded late
    // could be missed.
    ASSERT_TRUE(t->waitEnded(2s));
    // A case that expects no violation fails on any violation at all, so leniency is shown to
    // record nothing.
    if (*c.violation) {
      EXPECT_TRUE(t->contains(Kind::Violation, c.violation)) << t->dump();
    } else {
      EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
    }
    // The password never reaches a transcript.
    EXPECT_EQ(t->dump().find("secret"), std::string::npos) << t->dump();
    // The "amp" password is looked for by its prefix, which contains no other field text.
    EXPECT_EQ(t->dump().find("p&w=rd"), std::string::npos) << t->dump();
  }
}

TEST(StandInBroker, HttpsFaults) {
  auto cfg = baseConfig();
  auto s = startStandIn(cfg);
  const std::string request = brokerRequest(pppBrokerBody("alice", "secret"));
  // Each run resets every fault to its default before setting the one under test, so each block
  // sees a single switch. The caller's WireClient is passed in so the block can inspect how TLS
  // ended. Reading stops at the 8000 limit given to readAll.
  auto run = [&](const std::function<void(qxstandin::Faults&)>& set, WireClient& c) {
    s->update([&](qxstandin::Config& cf) {
      cf.faults = qxstandin::Faults{};
      set(cf.faults);
    });
    EXPECT_TRUE(c.connect(s->ports().brokerHttps, sharedPki().ca.certPath));
    c.send(request);
    return c.readAll(8000);
  };
  {
    WireClient c;
    std::string r = run([](qxstandin::Faults&) {}, c);
    EXPECT_NE(r.find("server.ppp.port="), std::string::npos);
    // With default faults the broker ends its TLS stream with close_notify.
    EXPECT_TRUE(c.closeNotify());
  }
  {
    WireClient c;
    // With close_notify turned off the body still arrives whole. The stream ends in a bare EOF
    // instead.
    std::string r = run([](qxstandin::Faults& f) { f.brokerCloseNotify = false; }, c);
    EXPECT_NE(r.find("server.ppp.port="), std::string::npos);
    EXPECT_TRUE(c.eof());
    EXPECT_FALSE(c.closeNotify());
  }
  {
    WireClient c;
    // Padding of 70000 bytes pushes the body past 64 KiB. The field line must still appear intact
    // between CR LF pairs.
    std::string r = run([](qxstandin::Faults& f) { f.brokerPadBytes = 70000; }, c);
    EXPECT_GT(body(r).size(), 64u * 1024);
    EXPECT_NE(r.find("\r\nserver.ppp.ipaddr=127.0.0.1\r\n"), std::string::npos);
  }
  {
    WireClient c;
    // The time is taken before connect, so it includes the TLS handshake. The 200ms check is only
    // a lower bound.
    auto t0 = std::chrono::steady_clock::now();
    std::string r = run([](qxstandin::Faults& f) {
      f.brokerTrickleBytes = 40;
      f.brokerTrickleMs = 50;
    }, c);
    EXPECT_NE(r.find("server.ppp.port="), std::string::npos);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 200ms);  // five pauses at least
  }
  {
    WireClient c;
    // The status line is replaced even though the credentials are good.
    std::string r = run([](qxstandin::Faults& f) { f.brokerHttpStatus = 503; }, c);
    EXPECT_EQ(r.rfind("HTTP/1.1 503", 0), 0u) << r;
  }
  {
    WireClient c;
    std::string r = run([](qxstandin::Faults& f) { f.brokerPorts = "dead,70000,tls,-1"; }, c);
    std::string want = "server.ppp.port=" + std::to_string(s->ports().dead) + ",70000," +
                       std::to_string(s->ports().sessionTls) + ",-1\r\n";
    EXPECT_NE(r.find(want), std::string::npos) << r;
  }
}

}  // namespace
}  // namespace qxtest
