// The resolver's DNS messages as bytes: the query it sends, and the
// reverse names it asks pointer queries for.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <string>

#include "lib/sdk/dns_message.h"

using namespace Kstn::QX::Sdk;

namespace {

TEST(DnsMessage, QueryBytes) {
  uint8_t query[Dns::kMaxMessage];
  const size_t length = Dns::BuildQuery("peer.test.", Dns::kTypeAaaa, 0x1234, Dns::kRecursionDesired, query);
  // The 27 expected bytes: a 12-byte header (id 0x1234, flags 0x0100, one question, no other
  // records), then the name as length-prefixed labels ending in a zero byte (1+4+1+4+1 = 11), then
  // type 0x001c and class 1; the explicit length keeps the embedded zero bytes.
  const std::string expected("\x12\x34\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                             "\x04peer\x04test\x00\x00\x1c\x00\x01",
                             12 + 11 + 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(query), length), expected);
  EXPECT_EQ(Dns::BuildQuery("peer.test", Dns::kTypeAaaa, 0x1234, Dns::kRecursionDesired, query), length)
      << "one trailing dot makes no difference";
}

TEST(DnsMessage, NameLimits) {
  const std::string label63(63, 'a'), label64(64, 'a');
  std::string name253;  // 253 characters: 255 bytes on the wire
  while (name253.size() < 253) name253 += label63.substr(0, 61) + ".";
  // Chunks of 61 letters and a dot give 310 characters; cutting to 253 leaves four 61-letter
  // labels and a last one of five, with no trailing dot.
  name253.resize(253);
  const struct {
    std::string name;
    bool askable;
  } rows[] = {
      {"a", true},          {label63 + ".test", true}, {label64 + ".test", false}, {name253, true},
      {name253 + "b", false}, {name253 + ".", true},   {"", false},                {".", false},
      {"a..b", false},      {".a", false},             {"a.b..", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(Dns::NameAskable(row.name), row.askable) << row.name.size() << ": " << row.name;
    uint8_t query[Dns::kMaxMessage];
    // BuildQuery returns 0 for a name NameAskable refuses.
    EXPECT_EQ(Dns::BuildQuery(row.name, Dns::kTypeA, 1, Dns::kRecursionDesired, query) != 0, row.askable);
  }
}

TEST(DnsMessage, ReverseNames) {
  uint8_t four[4];
  ASSERT_EQ(::inet_pton(AF_INET, "1.2.3.4", four), 1);
  EXPECT_EQ(Dns::ReverseName(AF_INET, four), "4.3.2.1.in-addr.arpa");
  uint8_t six[16];
  ASSERT_EQ(::inet_pton(AF_INET6, "2001:db8::a:bc", six), 1);
  // Each byte gives two labels, low nibble first, and bytes run from last to first.
  EXPECT_EQ(Dns::ReverseName(AF_INET6, six),
            "c.b.0.0.a.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa");
  // From the bytes, whatever the text form: a mapped address has nibbles.
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:1.2.3.4", six), 1);
  EXPECT_EQ(Dns::ReverseName(AF_INET6, six),
            "4.0.3.0.2.0.1.0.f.f.f.f.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.ip6.arpa");
}

}  // namespace
