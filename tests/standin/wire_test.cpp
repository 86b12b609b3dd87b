// The stand-in's wire pieces as tables: frame headers in golden bytes,
// command fields, and the broker request parser fed in every split.
#include <gtest/gtest.h>

#include "tools/standin/broker_wire.h"
#include "tools/standin/config.h"
#include "tools/standin/control_wire.h"
#include "tools/standin/frame_wire.h"

namespace qxstandin {
namespace {

// Each case encodes a payload of `length` 'x' bytes, compares only the header bytes with the
// golden string, then decodes those bytes back. Hub headers are two bytes and Ppp headers four, so
// frameHeaderSize must match those lengths.
TEST(StandInWire, FrameHeadersInGoldenBytes) {
  struct Case {
    Mode mode;
    int version, type;
    std::size_t length;
    std::string header;
  } cases[] = {
      {Mode::Hub, 0, kFrameData, 4095, std::string("\x0F\xFF", 2)},
      {Mode::Hub, 0, kFrameKeepAlive, 0, std::string("\x20\x00", 2)},
      {Mode::Hub, 0, kFrameKeepAliveReply, 0, std::string("\x40\x00", 2)},
      {Mode::Hub, 0, kFrameDisconnect, 0, std::string("\x10\x00", 2)},
      {Mode::Ppp, 2, kFrameData, 1, std::string("\x02\x00\x00\x01", 4)},
      {Mode::Ppp, 1, kFrameKeepAlive, 0, std::string("\x01\x02\x00\x00", 4)},
      {Mode::Ppp, 0, kFrameDisconnect, 0, std::string("\x00\x01\x00\x00", 4)},
      {Mode::Ppp, 2, kFrameData, 4095, std::string("\x02\x00\x0F\xFF", 4)},
  };
  for (const auto& c : cases) {
    std::string payload(c.length, 'x');
    std::string wire = encodeFrame(c.mode, c.version, c.type, payload.data(), payload.size());
    // substr with frameHeaderSize cuts the header off the payload, so a header of the wrong size
    // fails here instead of further down.
    EXPECT_EQ(wire.substr(0, frameHeaderSize(c.mode)), c.header);
    FrameHeader h = decodeFrameHeader(c.mode, reinterpret_cast<const std::uint8_t*>(wire.data()));
    EXPECT_EQ(h.type, c.type);
    EXPECT_EQ(h.length, c.length);
    EXPECT_EQ(h.reserved, 0);
    // Version is checked only for Ppp. The hub cases all use version 0, and the test does not
    // require their two-byte header to carry it.
    if (c.mode == Mode::Ppp) {
      EXPECT_EQ(h.version, c.version);
    }
  }
  // A header with nonzero reserved bits must still decode: these four bytes are expected to yield
  // reserved 3 and length 5.
  FrameHeader h = decodeFrameHeader(Mode::Ppp, reinterpret_cast<const std::uint8_t*>("\x02\x00\x30\x05"));
  EXPECT_EQ(h.reserved, 3);
  EXPECT_EQ(h.length, 5u);
}

TEST(StandInWire, CommandFields) {
  // Fields must be in angle brackets. Text with no brackets gives an empty list, while an unclosed
  // '<' gives no value at all.
  EXPECT_EQ(*bracketFields("<abc> <def>"), (std::vector<std::string>{"abc", "def"}));
  EXPECT_EQ(*bracketFields("no fields"), std::vector<std::string>{});
  EXPECT_FALSE(bracketFields("<open"));
  auto ua = parsePppUa("QuexwayStackClient/1.0.1.2/WindowsMobile/PPP/2");
  ASSERT_TRUE(ua);
  EXPECT_EQ(ua->name, "QuexwayStackClient");
  EXPECT_EQ(ua->version, "1.0.1.2");
  EXPECT_EQ(ua->protocolVersion, 2);
  // Rejected forms: four and six slash-separated parts, an empty protocol version, and a version
  // with a trailing non-digit.
  for (const char* bad : {"a/b/c/d", "a/b/c/d/e/f", "a/b/WindowsMobile/PPP/", "a/b/WindowsMobile/PPP/2x"})
    EXPECT_FALSE(parsePppUa(bad)) << bad;
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  // randomHex(16) gives two hex digits per byte, so 32 characters. Two calls must differ.
  EXPECT_EQ(randomHex(16).size(), 32u);
  EXPECT_NE(randomHex(16), randomHex(16));
  // A multi-line reply is the status line, each line with CRLF, and a lone "." line. With true and
  // no lines, only the status line is sent.
  EXPECT_EQ(multiLineReply(200, {"a", "b"}, false), "200 OK\r\na\r\nb\r\n.\r\n");
  EXPECT_EQ(multiLineReply(200, {}, true), "200 OK\r\n");
  EXPECT_EQ(pppBanner("S", std::nullopt, 500), "S/1.0.0.0\r\n");
  EXPECT_EQ(hubBanner("S", 421), "S hub server\r\n421 Error\r\n");
}

TEST(StandInWire, BrokerRequestInEverySplit) {
  std::string body = "request=server.hub&self.account.name=a&self.account.password=p";
  std::string request = "POST /broker HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                        "Content-Type: text/plain\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body;
  // Every strict prefix, including the empty one and one missing only the body's last byte, must
  // report Incomplete and never Bad or Complete. The parser must wait for the full Content-Length
  // body.
  for (std::size_t cut = 0; cut < request.size(); ++cut) {
    HttpRequest req;
    std::string err;
    ASSERT_EQ(parseHttpRequest(std::string_view(request).substr(0, cut), req, err), ParseStatus::Incomplete) << cut;
  }
  HttpRequest req;
  std::string err;
  ASSERT_EQ(parseHttpRequest(request, req, err), ParseStatus::Complete) << err;
  EXPECT_EQ(req.body, body);
  EXPECT_EQ(req.headers.size(), 4u);
  int status = 0;
  // An empty string means the request passed the path, host and header checks; status is left for
  // a rejection.
  EXPECT_EQ(checkBrokerRequest(req, "/broker", "127.0.0.1", true, status), "");
  BrokerForm form;
  EXPECT_EQ(parseBrokerBody(req.body, form), "");
  EXPECT_TRUE(form.hub);
  EXPECT_EQ(form.account, "a");
  EXPECT_EQ(form.password, "p");
  // Only the password value is replaced; the request name and account name stay readable.
  EXPECT_EQ(redactBrokerBody(req.body), "request=server.hub&self.account.name=a&self.account.password=<redacted>");

  struct Bad {
    std::string text;
    const char* error;
  } bad[] = {
      {"POST /broker\r\n\r\n", "bad request line"},
      {"POST /broker HTTP/1.1\r\nno colon\r\n\r\n", "bad header line"},
      {"POST /broker HTTP/1.1\r\nContent-Length: x\r\n\r\n", "bad Content-Length"},
      {"POST /broker HTTP/1.1\r\nContent-Length: 999999\r\n\r\n", "body too long"},
      {"POST / HTTP/1.1\r\n" + std::string(20000, 'a'), "header block too long"},
  };
  // The same req and err are reused. Each case must set err to its own message rather than keep
  // the previous one.
  for (const auto& b : bad) {
    EXPECT_EQ(parseHttpRequest(b.text, req, err), ParseStatus::Bad) << b.text;
    EXPECT_EQ(err, b.error);
  }
  // Each body lacks something the parser needs: no request at all, no account fields, an empty
  // name, no password, or an unknown request name.
  for (const char* body2 : {"", "request=server.ppp", "request=server.hub&self.account.name=&self.account.password=p",
                            "request=server.hub&self.account.name=a", "request=other&self.account.name=a"})
    EXPECT_NE(parseBrokerBody(body2, form), "") << body2;
}

TEST(StandInWire, Settings) {
  Config c;
  EXPECT_EQ(applySetting(c, "", "USER.status", "500"), "");
  EXPECT_EQ(c.faults.at(Step::User).status, 500);
  // The first per-account setting creates that account's fault table from the global one, so the
  // USER status set just before carries over.
  EXPECT_EQ(applySetting(c, "account a", "PASS.action", "reset"), "");
  ASSERT_TRUE(c.accounts["a"].faults);
  EXPECT_EQ(c.accounts["a"].faults->at(Step::User).status, 500);  // copied from the global faults
  EXPECT_EQ(c.accounts["a"].faults->at(Step::Pass).action, Action::Reset);
  // A session table for an account starts from that account's faults, so session 2 keeps PASS
  // reset as well as the new LINK split.
  EXPECT_EQ(applySetting(c, "account a session 2", "LINK.split", "3"), "");
  EXPECT_EQ(c.accounts["a"].sessionFaults[2].at(Step::Link).splitAt, 3u);
  EXPECT_EQ(c.accounts["a"].sessionFaults[2].at(Step::Pass).action, Action::Reset);
  // Step names are accepted in either case, as "USER" and "banner" both show.
  EXPECT_EQ(applySetting(c, "session 1", "banner.action", "silence"), "");
  EXPECT_EQ(c.sessionFaults[1].at(Step::Banner).action, Action::Silence);
  // Routes are split on commas and the spaces around each entry are dropped.
  EXPECT_EQ(applySetting(c, "account a", "routes", "10.0.0.0/8, 0.0.0.0/0"), "");
  EXPECT_EQ(c.accounts["a"].routes, (std::vector<std::string>{"10.0.0.0/8", "0.0.0.0/0"}));
  EXPECT_EQ(applySetting(c, "", "banner_version", "none"), "");
  EXPECT_FALSE(c.bannerVersion);
  // 70000 is above the largest TCP port, 65535, so the setting is refused.
  EXPECT_NE(applySetting(c, "", "port.session_tls", "70000"), "");
  EXPECT_NE(applySetting(c, "", "FOO.status", "1"), "");
  EXPECT_NE(applySetting(c, "", "USER.colour", "1"), "");
  // The session number must be numeric, and "account" needs a name after it.
  EXPECT_NE(applySetting(c, "session x", "USER.status", "1"), "");
  EXPECT_NE(applySetting(c, "account", "password", "1"), "");
  EXPECT_NE(applySetting(c, "", "pass_malformed", "weird"), "");
}

}  // namespace
}  // namespace qxstandin
