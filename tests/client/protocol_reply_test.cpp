// The control protocol's reply wire format: completeness over split reads,
// the reply parser and the field readers.
#include <gtest/gtest.h>

#include <random>

#include "lib/client/control_reply.h"

using namespace Kstn::QX::Protocol;

namespace {

// Feeds the bytes in two pieces with no pause between them and reports what
// the client takes as the reply: complete on the first piece, or on both
// (quiet after both).
std::optional<std::string> Gather(ReplyShape shape, const std::string& first, const std::string& second) {
  ReplyGatherer g;
  std::string reply;
  g.Append(first.data(), first.size());
  if (g.Take(shape, false, reply) == ReplyGatherer::Next::Reply) return reply;
  g.Append(second.data(), second.size());
  if (g.Take(shape, true, reply) == ReplyGatherer::Next::Reply) return reply;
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

// Every reply in both forms, and what may follow it, split at every point.
TEST(ProtocolReply, SplitAtEveryPointGivesTheSameReply) {
  const std::vector<ShapeCase> cases = {
      {ReplyShape::Reply, "200 <xyz>\r\n", "200 <xyz>\r\n"},
      {ReplyShape::Reply, "200 OK\r\n<xyz>\r\n.\r\n", "200 OK\r\n<xyz>\r\n.\r\n"},
      {ReplyShape::Reply, "200 OK\r\n", "200 OK\r\n"},
      {ReplyShape::Reply, "200 OK\r\n.\r\n", "200 OK\r\n.\r\n"},
      {ReplyShape::Reply, "200 198.18.0.2/24\r\n", "200 198.18.0.2/24\r\n"},
      // A status line that holds a value is the one-line form whatever
      // follows it.
      {ReplyShape::Reply, "200 198.18.0.2/24\r\n10.0.0.0/8\r\n", "200 198.18.0.2/24\r\n"},
      {ReplyShape::Reply, "200 <xyz>\r\n<abc>\r\n.\r\n", "200 <xyz>\r\n"},
      {ReplyShape::Reply, "200 OK\r\n198.18.0.2/24\r\n.\r\n", "200 OK\r\n198.18.0.2/24\r\n.\r\n"},
      {ReplyShape::Reply, "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n.\r\n", "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n.\r\n"},
      {ReplyShape::Reply, "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n", "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n"},
      {ReplyShape::Reply, "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000,4001>\r\n",
       "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000,4001>\r\n"},
      {ReplyShape::Reply, "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000>\r\n.\r\n",
       "200 OK\r\n<ch>\r\n<127.0.0.1>\r\n<4000>\r\n.\r\n"},
      {ReplyShape::Reply, "500 no routes\r\n", "500 no routes\r\n"},
      {ReplyShape::Reply, "402 Authentication failed\r\n.\r\n", "402 Authentication failed\r\n"},
      {ReplyShape::ReplyBeforeFrames, Bytes("200 OK\r\n\x02\x00\x00\x05hello"), "200 OK\r\n"},
      {ReplyShape::ReplyBeforeFrames, "200 OK\r\n", "200 OK\r\n"},
      {ReplyShape::ReplyBeforeFrames, "407 no link\r\n.\r\n", "407 no link\r\n"},
      {ReplyShape::Line, "QXStandin/PPP/x/2/200\r\n", "QXStandin/PPP/x/2/200\r\n"},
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

// The one-line and the multi-line form of each reply give the same lines.
TEST(ProtocolReply, BothFormsGiveTheSameLines) {
  const std::pair<std::string, std::string> forms[] = {
      {"200 <0123abcd>\r\n", "200 OK\r\n<0123abcd>\r\n.\r\n"},
      {"200 198.18.0.2/24\r\n", "200 OK\r\n198.18.0.2/24\r\n.\r\n"},
      {"200 02:00:5e:00:00:02\r\n", "200 OK\r\n02:00:5e:00:00:02\r\n.\r\n"},
      {"200 0.0.0.0/0\r\n", "200 OK\r\n0.0.0.0/0\r\n.\r\n"},
  };
  for (const auto& [one, multi] : forms) {
    EXPECT_EQ(ParseReply(one).lines, ParseReply(multi).lines) << one;
    EXPECT_EQ(ParseReply(one).lines.size(), 1u) << one;
  }
  EXPECT_TRUE(ParseReply("200 OK\r\n.\r\n").lines.empty());
}

TEST(ProtocolReply, WhenARepliesEndIsKnown) {
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "").status, ReplyAssessment::Incomplete);
  // A complete line may be the whole reply or the first of several: only a
  // quiet period tells.
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\na\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK.\r\n").status, ReplyAssessment::CompleteIfQuiet);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200\r\n").status, ReplyAssessment::CompleteIfQuiet);
  // A line that holds a value is the one-line form: whole at once.
  for (const char* line : {"200 1.2.3.4\r\n", "200 <ab12>\r\n", "200 fe80::\r\n", "200 02-00-5e-00-00-02\r\n"})
    EXPECT_EQ(AssessReply(ReplyShape::Reply, line).status, ReplyAssessment::Complete) << line;
  // The status line alone decides: lines after one that holds a value, with
  // or without their "." line, are not part of it.
  for (const char* bytes : {"200 1.2.3.4\r\na\r\n", "200 <ab12>\r\n<cd>\r\n.\r\n", "200 fe80::\r\nb"}) {
    EXPECT_EQ(AssessReply(ReplyShape::Reply, bytes).status, ReplyAssessment::Complete) << bytes;
    EXPECT_EQ(AssessReply(ReplyShape::Reply, bytes).end, std::string_view(bytes).find('\n') + 1) << bytes;
  }
  // So is the status line answering a command that needs no value, alone
  // or with lines after it; those lines, if they come, are dropped before
  // the next reply.
  for (const char* line : {"200 OK\r\n", "200\r\n", "200 OK 2\r\n", "200 OK\r\na\r\n", "200 OK\r\n.\r\n"}) {
    EXPECT_EQ(AssessReply(ReplyShape::ReplyWithoutValue, line).status, ReplyAssessment::Complete) << line;
    EXPECT_EQ(AssessReply(ReplyShape::ReplyWithoutValue, line).end, std::string_view(line).find('\n') + 1) << line;
  }
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\na").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\na\r\n.").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\na\r\n.\r\n").status, ReplyAssessment::Complete);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "401 who\r\n").status, ReplyAssessment::Complete);
  // After LINK: a "." line that came with the status line, or frames; a
  // status line alone is the whole reply, as frames may follow at once.
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, "200 OK\r\n").status, ReplyAssessment::Complete);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, "200 OK\r\n.\r\n").end, 11u);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, Bytes("200 OK\r\n.\r\n\x02\x00\x00\x05hello")).end, 11u);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, "200 OK\r\n.").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, "200 OK\r\n.\r").status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, "200 OK\r\nX").status, ReplyAssessment::Complete);
  // The banner of a hub server: two CR LF, else whatever came before quiet.
  EXPECT_EQ(AssessReply(ReplyShape::HubBanner, "QX hub\r\n").status, ReplyAssessment::CompleteIfQuiet);
  // More than 1024 bytes without an end.
  EXPECT_EQ(AssessReply(ReplyShape::Line, std::string(1025, 'x')).status, ReplyAssessment::TooLong);
  EXPECT_EQ(AssessReply(ReplyShape::Line, std::string(1024, 'x')).status, ReplyAssessment::Incomplete);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\n" + std::string(1100, 'a') + "\r\n.\r\n").status,
            ReplyAssessment::TooLong);
  EXPECT_EQ(AssessReply(ReplyShape::Reply, "200 OK\r\n" + std::string(1100, 'a')).status, ReplyAssessment::TooLong);
  const std::string exact = "200 " + std::string(1018, 'a') + "\r\n";
  ASSERT_EQ(exact.size(), 1024u);
  EXPECT_EQ(AssessReply(ReplyShape::ReplyBeforeFrames, exact + "trailing frame bytes").status,
            ReplyAssessment::Complete);

  {
    // "200 OK" CR LF then its "." line apart: the "." goes before the next
    // reply, whole or in pieces.
    const std::pair<std::string, std::string> dots[] = {{".\r\n", ""}, {".", "\r\n"}, {".\r", "\n"}};
    for (const auto& [first, second] : dots) {
      ReplyGatherer g;
      std::string reply;
      g.Append("200 OK\r\n", 8);
      ASSERT_EQ(g.Take(ReplyShape::ReplyWithoutValue, false, reply), ReplyGatherer::Next::Reply);
      EXPECT_EQ(reply, "200 OK\r\n");
      g.Append(first.data(), first.size());
      EXPECT_EQ(g.Take(ReplyShape::Reply, true, reply), ReplyGatherer::Next::None) << first;
      g.Append(second.data(), second.size());
      g.Append("200 <c>\r\n", 9);
      ASSERT_EQ(g.Take(ReplyShape::Reply, false, reply), ReplyGatherer::Next::Reply) << first;
      EXPECT_EQ(reply, "200 <c>\r\n");
      EXPECT_TRUE(g.Empty());
    }
  }

  {
    // Lines dropped after a reply count towards the reply limit; the first
    // bytes of the next status line, too few to tell it from another line,
    // do not: the next reply is taken whether "20" came alone or with the
    // rest of its line.
    const std::string dropped = std::string(1013, 'a') + "\r\n";
    for (const bool alone : {true, false}) {
      ReplyGatherer g;
      std::string reply;
      g.Append("200 OK\r\n", 8);
      ASSERT_EQ(g.Take(ReplyShape::ReplyWithoutValue, false, reply), ReplyGatherer::Next::Reply);
      g.Append(dropped.data(), dropped.size());
      if (alone) {
        g.Append("20", 2);
        EXPECT_EQ(g.Take(ReplyShape::Reply, false, reply), ReplyGatherer::Next::None);
        g.Append("0 <c>\r\n", 7);
      } else {
        g.Append("200 <c>\r\n", 9);
      }
      ASSERT_EQ(g.Take(ReplyShape::Reply, false, reply), ReplyGatherer::Next::Reply) << alone;
      EXPECT_EQ(reply, "200 <c>\r\n");
    }
  }

  // A pause longer than the quiet period inside a multi-line reply cuts it:
  // the reply is taken without its lines, and the lines that come after
  // belong to it, not to the next reply.
  ReplyGatherer g;
  std::string reply;
  g.Append("200 OK\r\n", 8);
  ASSERT_EQ(g.Take(ReplyShape::Reply, true, reply), ReplyGatherer::Next::Reply);
  EXPECT_EQ(reply, "200 OK\r\n");
  g.Append("<c>\r\n.\r\n", 8);
  EXPECT_EQ(g.Take(ReplyShape::Reply, true, reply), ReplyGatherer::Next::None);
  EXPECT_TRUE(g.Empty());
  EXPECT_EQ(g.Consumed(), 16u);
}

namespace {

// A server's reply to one command: the shape the client reads it with and
// the bytes the server writes.
struct ServerReply {
  ReplyShape shape;
  std::string bytes;
};

// What the client takes from a handshake: every reply with the offset
// where it began, and what followed the last.
struct Taken {
  std::vector<std::pair<size_t, std::string>> replies;
  std::string rest;
  bool operator==(const Taken&) const = default;
};

void PrintTo(const Taken& t, std::ostream* os) {
  for (const auto& [start, reply] : t.replies) *os << "\n  at " << start << ": " << testing::PrintToString(reply);
  *os << "\n  rest " << testing::PrintToString(t.rest);
}

// The server writes each reply only once the client has taken the one
// before (it answers commands); the client reads what has been written in
// pieces of random size (all of it when `whole`), taking every reply that
// is complete after each read, and waits out the quiet period only when
// nothing is left to read.
Taken Converse(const std::vector<ServerReply>& replies, bool whole, std::mt19937& random) {
  ReplyGatherer g;
  Taken taken;
  std::string wire;
  size_t written = 0, read = 0, writtenReplies = 0;
  while (taken.replies.size() < replies.size()) {
    if (writtenReplies == taken.replies.size() && writtenReplies < replies.size()) {
      wire += replies[writtenReplies++].bytes;
      written = wire.size();
    }
    const ReplyShape shape = replies[taken.replies.size()].shape;
    std::string reply;
    if (read == written) {
      if (g.Take(shape, true, reply) != ReplyGatherer::Next::Reply) break;  // the server said too little
    } else {
      const size_t n = whole ? written - read : std::uniform_int_distribution<size_t>(1, written - read)(random);
      g.Append(wire.data() + read, n);
      read += n;
      if (g.Take(shape, false, reply) != ReplyGatherer::Next::Reply) continue;
    }
    taken.replies.emplace_back(g.Consumed() - reply.size(), reply);
  }
  g.Append(wire.data() + read, wire.size() - read);
  taken.rest = g.TakeRest();
  return taken;
}

}  // namespace

// Handshakes of random replies in every form a server may send them, read
// whole and in random pieces: the same replies, starting at the same
// places. Lines sent after a status line that was all the command needed,
// or that held the value itself, go with that reply however they were cut
// from it.
TEST(ProtocolReply, RandomCutsTakeTheWholeStreamsReplies) {
  const std::vector<std::string> withoutValue = {
      "200 OK\r\n", "200\r\n", "200 OK\r\n.\r\n", "200 OK\r\n2001:db8::/64\r\n.\r\n",
      "200 OK\r\n198.18.0.1\r\n10.0.0.0/8\r\n.\r\n", "200 OK\r\n<ab>\r\n", "402 Authentication failed\r\n.\r\n"};
  const std::vector<std::string> withValue = {
      "200 <0123abcd>\r\n", "200 OK\r\n<0123abcd>\r\n.\r\n", "200 198.18.0.2/24\r\n", "200 2001:db8:1::/64\r\n",
      "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n.\r\n", "200 OK\r\n0.0.0.0/0\r\n10.0.0.0/8\r\n", "200 OK\r\n.\r\n",
      "500 no routes\r\n", "200 198.18.0.2/24\r\n10.0.0.0/8\r\n", "200 <0123abcd>\r\n<ef>\r\n.\r\n"};
  const std::string frames("\x02\x00\x00\x05hello\x02\x00\x00\x01!", 14);
  for (uint32_t seed = 1; seed <= 3000; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](const std::vector<std::string>& from) {
      return from[std::uniform_int_distribution<size_t>(0, from.size() - 1)(random)];
    };
    std::vector<ServerReply> replies = {{ReplyShape::Line, "QXStandin/1.0.0.0/PPP/1/200 OK\r\n"}};
    const int count = std::uniform_int_distribution<int>(1, 8)(random);
    for (int i = 0; i < count; ++i) {
      if (random() % 2 == 0) replies.push_back({ReplyShape::ReplyWithoutValue, pick(withoutValue)});
      else replies.push_back({ReplyShape::Reply, pick(withValue)});
    }
    replies.push_back({ReplyShape::ReplyBeforeFrames, "200 OK\r\n" + frames});
    const Taken whole = Converse(replies, true, random);
    ASSERT_EQ(whole.replies.size(), replies.size()) << "seed " << seed;
    EXPECT_EQ(whole.rest, frames) << "seed " << seed;
    for (int round = 0; round < 4; ++round) {
      const Taken cut = Converse(replies, false, random);
      ASSERT_EQ(cut, whole) << "seed " << seed << " round " << round;
    }
  }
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
