// The control protocol's reply wire format: completeness over split reads,
// the reply parser and the field readers.
#include <gtest/gtest.h>

#include "lib/client/control_reply.h"

using namespace Kstn::QX::Protocol;

namespace {

// Feeds the reply in two pieces and reports what a reader would take as
// the reply: complete on the first piece, or on both (quiet after both).
std::optional<std::string> Gather(ReplyShape shape, const std::string& first, const std::string& second) {
  ReplyAssessment a = AssessReply(shape, first);
  if (a.status == ReplyAssessment::Complete) return first.substr(0, a.end);
  const std::string all = first + second;
  a = AssessReply(shape, all);
  if (a.status == ReplyAssessment::Complete || a.status == ReplyAssessment::CompleteIfQuiet)
    return all.substr(0, a.end);
  return std::nullopt;
}

// A string with embedded NUL bytes, taken whole.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct ShapeCase {
  ReplyShape shape;
  std::string bytes;     // one whole reply, possibly followed by more bytes
  std::string expected;  // the reply part
};

}  // namespace

TEST(ProtocolReply, SplitAtEveryPointGivesTheSameReply) {
  const std::vector<ShapeCase> cases = {
      {ReplyShape::Line, "200 <xyz>\r\n", "200 <xyz>\r\n"},
      {ReplyShape::Line, Bytes("200 OK\r\n\x00\x02\x00\x00\x05hello"), "200 OK\r\n"},  // LINK + first frame
      {ReplyShape::Line, "QXStandin/PPP/x/2/200\r\n", "QXStandin/PPP/x/2/200\r\n"},
      {ReplyShape::DotList, "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n.\r\n", "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n.\r\n"},
      {ReplyShape::DotList, "500 no routes\r\n", "500 no routes\r\n"},
      {ReplyShape::PassWithSession, "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000,4001>\r\n",
       "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000,4001>\r\n"},
      {ReplyShape::PassWithSession, "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000>\r\n.\r\n",
       "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000>\r\n.\r\n"},
      {ReplyShape::PassWithSession, "200 OK\r\n<ch>\r\n.\r\n", "200 OK\r\n<ch>\r\n.\r\n"},
      {ReplyShape::PassWithSession, "402 bad\r\n", "402 bad\r\n"},
      {ReplyShape::HubBanner, "QX hub\r\n200\r\n", "QX hub\r\n200\r\n"},
  };
  for (const ShapeCase& c : cases) {
    const std::string bytes(c.bytes.data(), c.bytes.size());
    for (size_t cut = 0; cut <= bytes.size(); ++cut) {
      const auto got = Gather(c.shape, bytes.substr(0, cut), bytes.substr(cut));
      ASSERT_TRUE(got.has_value()) << c.bytes << " cut " << cut;
      EXPECT_EQ(*got, c.expected) << "cut at " << cut;
      const ParsedReply whole = ParseReply(c.expected);
      const ParsedReply pieces = ParseReply(*got);
      EXPECT_EQ(whole.lines, pieces.lines);
    }
  }
}

TEST(ProtocolReply, WhenARepliesEndIsKnown) {
  EXPECT_EQ(AssessReply(ReplyShape::Line, "200 OK").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::Line, "").status, ReplyAssessment::Incomplete);
  // A list without its "." line ends after a quiet period only.
  EXPECT_EQ(AssessReply(ReplyShape::DotList, "200 OK\r\na\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::DotList, "200 1.2.3.4\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::DotList, "200 OK\r\na").status, ReplyAssessment::Incomplete);
  // The banner of a hub server: two CR LF, else whatever came before quiet.
  EXPECT_EQ(AssessReply(ReplyShape::HubBanner, "QX hub\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::PassWithSession, "200 OK\r\n<a>\r\n<b>\r\n").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::PassWithSession, "200 OK\r\n<a>\r\n<b>\r\n<1>\r\n.").status,
            ReplyAssessment::Incomplete);
  // More than 1024 bytes without an end.
  EXPECT_EQ(AssessReply(ReplyShape::Line, std::string(1025, 'x')).status, ReplyAssessment::TooLong);
  EXPECT_EQ(AssessReply(ReplyShape::Line, std::string(1024, 'x')).status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::DotList, "200 OK\r\n" + std::string(1100, 'a') + "\r\n.\r\n").status,
            ReplyAssessment::TooLong);
  const std::string exact = "200 " + std::string(1018, 'a') + "\r\n";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(AssessReply(ReplyShape::Line, exact + "trailing frame bytes").status, ReplyAssessment::Complete);
}

TEST(ProtocolReply, ParseReplyTable) {
  struct Case {
    std::string reply;
    ParsedReply::Error error;
    int status;
    std::vector<std::string> lines;
  } cases[] = {
      {"200\r\n", ParsedReply::None, 200, {}},
      {"200 <abc>\r\n", ParsedReply::None, 200, {"<abc>"}},
      {"200 OK\r\na\r\nb\r\n.\r\n", ParsedReply::None, 200, {"a", "b"}},
      {"200 OK\r\na\r\nb\r\n", ParsedReply::None, 200, {"a", "b"}},
      {"200 OK\r\na\r\nb", ParsedReply::None, 200, {"a", "b"}},
      {"20", ParsedReply::Length, 0, {}},
      {"", ParsedReply::Length, 0, {}},
      {"401 who\r\n", ParsedReply::Status, 401, {}},
      {"abc\r\n", ParsedReply::Status, 0, {}},
  };
  for (const Case& c : cases) {
    const ParsedReply p = ParseReply(c.reply);
    EXPECT_EQ(p.error, c.error) << c.reply;
    EXPECT_EQ(p.status, c.status) << c.reply;
    EXPECT_EQ(p.lines, c.lines) << c.reply;
  }
  // A reply is taken up to its first NUL byte.
  const std::string withNul("200 one\r\n\0x\r\n", 13);
  EXPECT_EQ(ParseReply(withNul).lines, std::vector<std::string>{"one"});
}

TEST(ProtocolReply, Banners) {
  EXPECT_EQ(HubBannerStatus("QX hub\r\n200\r\n"), 200);
  EXPECT_EQ(HubBannerStatus("QX hub\r\n503\r\n"), 503);
  EXPECT_FALSE(HubBannerStatus("QX hub\r\n").has_value());

  PppBanner b = ParsePppBanner("QX/PPP/x/2/200\r\n");
  EXPECT_EQ(b.serverVersion, 2u);
  EXPECT_EQ(b.status, 200);
  b = ParsePppBanner("QX/PPP/x/5\r\n");
  EXPECT_EQ(b.serverVersion, 5u);
  EXPECT_FALSE(b.status.has_value());
  b = ParsePppBanner("QX/PPP\r\n");
  EXPECT_EQ(b.serverVersion, 0u);
  b = ParsePppBanner("QX/PPP/x/1/500\r\n");
  EXPECT_EQ(b.status, 500);
}

TEST(ProtocolReply, FieldReaders) {
  EXPECT_EQ(Bracketed("<xyz>"), "xyz");
  EXPECT_EQ(Bracketed("200 a <q> <r>"), "q");
  EXPECT_FALSE(Bracketed(">xyz<").has_value());
  EXPECT_FALSE(Bracketed("xyz>").has_value());
  EXPECT_FALSE(Bracketed("<xyz").has_value());

  // Ports: 1..65535, refused rather than truncated.
  EXPECT_EQ(ParsePortList("443,8443,80"), (std::vector<uint16_t>{443, 8443, 80}));
  EXPECT_EQ(ParsePortList("1, 65535"), (std::vector<uint16_t>{1, 65535}));
  for (const char* bad : {"0", "65536", "70000", "-1", "", "443,", "44x", "443,,80", "99999999999"})
    EXPECT_FALSE(ParsePortList(bad).has_value()) << bad;

  // PASS reply of versions other than 1: lines checked in the order 2, 3, 1.
  auto f = ParsePassSession({"<ch>", "<127.0.0.1>", "<4000,4001>"});
  EXPECT_EQ(f.error, PassSessionFields::None);
  EXPECT_EQ(f.challenge, "ch");
  EXPECT_EQ(f.address, "127.0.0.1");
  EXPECT_EQ(f.ports, (std::vector<uint16_t>{4000, 4001}));
  EXPECT_EQ(ParsePassSession({"nochallenge", "nobrackets", "<1>"}).error, PassSessionFields::Address);
  EXPECT_EQ(ParsePassSession({"nochallenge", "<a>", "<70000>"}).error, PassSessionFields::Ports);
  EXPECT_EQ(ParsePassSession({"nochallenge", "<a>", "<1>"}).error, PassSessionFields::Challenge);
  EXPECT_EQ(ParsePassSession({"<c>"}).error, PassSessionFields::Address);

  AddressLine a = SplitAddressLine("10.1.2.3/24");
  EXPECT_EQ(a.address, "10.1.2.3");
  EXPECT_EQ(a.prefix, 24u);
  a = SplitAddressLine("2001:db8::");
  EXPECT_EQ(a.address, "2001:db8::");
  EXPECT_EQ(a.prefix, 0u);

  EXPECT_EQ(CanonicalIPv4("010.1.2.3"), "10.1.2.3");
  EXPECT_EQ(CanonicalIPv6("2001:0DB8:0:0::1"), "2001:db8::1");
  EXPECT_EQ(CanonicalIPv6("1:2:3:4:5:6:7:8"), "1:2:3:4:5:6:7:8");
  EXPECT_EQ(CanonicalIPv6("::1"), "::1");
  EXPECT_FALSE(CanonicalIPv6("1::2::3").has_value());

  const auto mac = ParseMacAddress("02:00:5e:00:00:02");
  EXPECT_EQ(mac, (std::array<uint8_t, 6>{0x02, 0x00, 0x5e, 0x00, 0x00, 0x02}));
  EXPECT_EQ(ParseMacAddress("0a-0b"), (std::array<uint8_t, 6>{0x0a, 0x0b, 0, 0, 0, 0}));
}
