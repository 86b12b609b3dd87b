#include "standin/standin_fixture.h"

#include "tools/standin/control_wire.h"

namespace qxtest {

std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config) {
  auto s = std::make_unique<qxstandin::StandIn>(config);
  std::string err;
  EXPECT_TRUE(s->start(err)) << err;
  return s;
}

// Example: "200 <ab12>" gives a=4 and b=9, and returns "ab12"; with no '<', or no '>' after it,
// the result is empty.
std::string between(const std::string& text) {
  auto a = text.find('<');
  auto b = text.find('>', a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return text.substr(a + 1, b - a - 1);
}

std::string anti() { return "0123456789abcdef0123456789abcdef"; }

int Driver::sessionPort() const { return tls ? s.ports().sessionTls : s.ports().sessionPlain; }
std::string Driver::ca() const { return tls ? sharedPki().ca.certPath : std::string(); }

bool Driver::open() { return c1.connect(sessionPort(), ca()); }

std::string Driver::banner() {
  // Hub mode reads two CRLF-ended lines within 3000 ms each; PPP reads one line with the default
  // timeout.
  return mode == qxstandin::Mode::Hub ? c1.readUntil("\r\n", 3000) + c1.readUntil("\r\n", 3000) : c1.readUntil("\r\n");
}

std::string Driver::readReply(WireClient& from, bool list) {
  std::string r = from.readSome();
  if (unterminated) return r;
  // A reply is whole once it holds a CRLF. Multi-line replies, and 200 answers to list commands,
  // also need a "." line, either right after the first line or later. For example, "200
  // OK\r\n.\r\n" has first=6 and "." at 8.
  const auto whole = [&] {
    const std::size_t first = r.find("\r\n");
    if (first == std::string::npos) return false;
    if (!multiLine && !(list && r.rfind("200", 0) == 0)) return true;
    return r.compare(first + 2, 3, ".\r\n") == 0 || r.find("\r\n.\r\n", first) != std::string::npos;
  };
  // An empty read (timeout or end of stream) ends the wait with what has come so far.
  while (!r.empty() && !whole()) {
    const std::string more = from.readSome();
    if (more.empty()) break;
    r += more;
  }
  return r;
}

std::string Driver::command(const std::string& line) {
  c1.send(line);
  // ROUTE and DNSADDR are read as lists; replies() moves the read to c2 once SESSION has been
  // answered.
  return readReply(replies(), line.rfind("ROUTE", 0) == 0 || line.rfind("DNSADDR", 0) == 0);
}

std::string Driver::ua() {
  if (mode == qxstandin::Mode::Hub) return command("UA QuexwayStackClient\r\nQuexwayClient\r\n");
  return command("UA QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/" + std::to_string(version) + "\r\n");
}

std::string Driver::user() {
  std::string r = command("USER " + account + "\r\n");
  challenge = between(r);
  return r;
}

std::string Driver::pass() {
  c1.send("PASS <" + qxstandin::md5Hex(challenge + account + password) + "> <" + anti() + ">\r\n");
  // The PASS reply is read from c1, since second is still false here.
  std::string r = readReply(c1, mode == qxstandin::Mode::Ppp && version != 1);
  if (mode == qxstandin::Mode::Ppp && version != 1 && r.rfind("200", 0) == 0) {
    // Three lines: new challenge, address, ports.
    std::size_t l1 = r.find("\r\n") + 2;
    std::size_t l2 = r.find("\r\n", l1) + 2;
    std::size_t l3 = r.find("\r\n", l2) + 2;
    challenge2 = between(r.substr(l1));
    secondAddress = between(r.substr(l2));
    secondPorts = between(r.substr(l3));
  }
  return r;
}

std::string Driver::session() {
  // Takes the first port of the list; for example, "4000,4001" gives 4000.
  int port = std::stoi(secondPorts.substr(0, secondPorts.find(',')));
  if (!c2.connect(port, ca())) return "connect failed";
  // The digest order is password, account, challenge2, the reverse of the order PASS uses.
  c2.send("SESSION <" + qxstandin::md5Hex(password + account + challenge2) + ">\r\n");
  std::string r = readReply(c2, false);
  if (r.rfind("200", 0) == 0) second = true;
  return r;
}

bool Driver::readyForPass() {
  if (!open()) return false;
  banner();
  ua();
  user();
  return true;
}

bool Driver::toEstablished() {
  using qxstandin::Mode;
  bool ok = true;
  // ok stays false after the first failure, so every later expectOk also returns false.
  auto expectOk = [&](const std::string& what, const std::string& r) {
    if (r.rfind("200", 0) != 0) {
      ADD_FAILURE() << what << " got " << qxstandin::visible(r);
      ok = false;
    }
    return ok;
  };
  // The comma operator records the failure and then returns false.
  if (!open()) return ADD_FAILURE() << "connect", false;
  std::string b = banner();
  if (b.empty()) return ADD_FAILURE() << "no banner", false;
  if (!expectOk("UA", ua()) || !expectOk("USER", user()) || !expectOk("PASS", pass())) return false;
  if (mode == Mode::Ppp) {
    if (version != 1 && !expectOk("SESSION", session())) return false;
    if (!expectOk("ROUTE", command("ROUTE\r\n")) || !expectOk("IPADDR", command("IPADDR\r\n")) ||
        !expectOk("DNSADDR", command("DNSADDR\r\n")))
      return false;
  } else {
    if (!expectOk("HWADDR", command("HWADDR\r\n")) || !expectOk("IPADDR", command("IPADDR\r\n")) ||
        !expectOk("ROUTE", command("ROUTE\r\n")))
      return false;
  }
  return expectOk("LINK", command("LINK\r\n"));
}

}  // namespace qxtest
