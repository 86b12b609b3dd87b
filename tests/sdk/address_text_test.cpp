// The SDK's address texts against glibc's inet_ntop and inet_pton: a table
// of edge cases (with the rows where ours differs on purpose), then random
// addresses and random damage to valid texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "lib/sdk/address_text.h"

using namespace Kstn::QX::Sdk;

namespace {

std::string ours6(const uint8_t* bytes) {
  char buffer[64];
  return inet_ntop6(bytes, buffer, sizeof buffer) != nullptr ? buffer : "NULL";
}

std::string glibc6(const uint8_t* bytes) {
  char buffer[64];
  return ::inet_ntop(AF_INET6, bytes, buffer, sizeof buffer) != nullptr ? buffer : "NULL";
}

// "refused" or the bytes as glibc writes them back.
std::string pton6(const std::string& text, bool glibc) {
  uint8_t bytes[16];
  const int r = glibc ? ::inet_pton(AF_INET6, text.c_str(), bytes) : inet_pton6(text.c_str(), bytes);
  return r == 1 ? glibc6(bytes) : "refused";
}

std::string pton4(const std::string& text, bool glibc) {
  uint8_t bytes[4];
  const int r = glibc ? ::inet_pton(AF_INET, text.c_str(), bytes) : inet_pton4(text.c_str(), bytes);
  if (r != 1) return "refused";
  char buffer[16];
  return ::inet_ntop(AF_INET, bytes, buffer, sizeof buffer);
}

struct TextRow {
  const char* text;
  const char* ours;   // what inet_pton gives, written back canonically
  bool sameAsGlibc;   // false: a difference we keep on purpose
};

TEST(AddressText, Pton6Table) {
  const TextRow rows[] = {
      {"::", "::", true},
      {"::1", "::1", true},
      {"1::", "1::", true},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", true},
      {"2001:DB8::AbCd", "2001:db8::abcd", true},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", true},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4", true},
      {"::1.2.3.4", "::1.2.3.4", true},
      {"1:2:3:4:5:6:1.2.3.4", "1:2:3:4:5:6:102:304", true},
      {"1:2:3:4:5:6:7:1.2.3.4", "refused", true},
      {"1:2:3:4:5:6:7:8:9", "refused", true},
      {"1:2:3:4:5:6:7", "refused", true},
      {"1:2:3:4:5:6:7::8", "refused", true},
      {"1::2::3", "refused", true},
      {":1::2", "refused", true},
      {"1::2:", "refused", true},
      {"1:::2", "refused", true},
      {":", "refused", true},
      {"", "refused", true},
      {"12345::", "refused", true},
      {"g::", "refused", true},
      {"1.2.3.4", "refused", true},
      {"::1.2.3", "refused", true},
      {"::1.2.3.4.", "refused", true},
      {"::256.1.1.1", "refused", true},
      {"::1.2.3.4:1", "refused", true},
      // A group is taken while its value fits 16 bits, whatever its digits.
      {"00001::", "1::", false},
      {"0000ffff::1", "ffff::1", false},
      // Leading zeros in the IPv4 tail's parts are allowed.
      {"::ffff:01.02.03.004", "::ffff:1.2.3.4", false},
  };
  for (const TextRow& row : rows) {
    EXPECT_EQ(pton6(row.text, false), row.ours) << row.text;
    if (row.sameAsGlibc) EXPECT_EQ(pton6(row.text, true), row.ours) << row.text << " (glibc)";
    else EXPECT_NE(pton6(row.text, true), row.ours) << row.text << " (glibc)";
  }
}

TEST(AddressText, Pton4Table) {
  const TextRow rows[] = {
      {"1.2.3.4", "1.2.3.4", true},           {"0.0.0.0", "0.0.0.0", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"1.2.3", "refused", true},             {"1.2.3.4.", "refused", true},
      {"1..3.4", "refused", true},            {"256.1.1.1", "refused", true},
      {"1.2.3.4.5", "refused", true},         {" 1.2.3.4", "refused", true},
      {"1.2.3.4 ", "refused", true},          {"0x1.2.3.4", "refused", true},
      {"+1.2.3.4", "refused", true},          {"-1.2.3.4", "refused", true},
      {".1.2.3", "refused", true},            {"", "refused", true},
      {"99999999999999999999.1.1.1", "refused", true},
      {"01.2.3.4", "1.2.3.4", false},         {"1.2.3.0255", "1.2.3.255", false},
  };
  for (const TextRow& row : rows) {
    EXPECT_EQ(pton4(row.text, false), row.ours) << row.text;
    if (row.sameAsGlibc) EXPECT_EQ(pton4(row.text, true), row.ours) << row.text << " (glibc)";
    else EXPECT_EQ(pton4(row.text, true), "refused") << row.text << " (glibc)";
  }
}

TEST(AddressText, NtopEdgesAndBufferSizes) {
  uint8_t a[16] = {};
  EXPECT_EQ(ours6(a), "::");
  a[10] = a[11] = 0xff;
  a[12] = 1, a[13] = 2, a[14] = 3, a[15] = 4;
  EXPECT_EQ(ours6(a), "::ffff:1.2.3.4");
  char buffer[46];
  // The longest text: 45 characters and the zero.
  const uint8_t longest[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                               255,  255,  255,  255};
  EXPECT_EQ(std::string(inet_ntop6(longest, buffer, 40)), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(inet_ntop6(longest, buffer, 39), nullptr);
  const uint8_t four[4] = {192, 168, 1, 1};
  EXPECT_STREQ(inet_ntop4(four, buffer, 12), "192.168.1.1");
  EXPECT_EQ(inet_ntop4(four, buffer, 11), nullptr);
}

// Random addresses, with long and short zero runs at every place: our
// text is glibc's, and reads back to the same bytes.
TEST(AddressText, RandomAddressesAgreeWithGlibc) {
  std::mt19937 random(20261215);
  for (int i = 0; i < 200000; ++i) {
    uint8_t a[16];
    for (int g = 0; g < 8; ++g) {
      const unsigned kind = random() % 4;
      const unsigned v = kind == 0 ? 0 : kind == 1 ? random() % 16 : kind == 2 ? 0xffff : random() % 65536;
      a[2 * g] = static_cast<uint8_t>(v >> 8);
      a[2 * g + 1] = static_cast<uint8_t>(v);
    }
    if (random() % 8 == 0) std::memset(a, 0, 10);
    const std::string text = ours6(a);
    ASSERT_EQ(text, glibc6(a));
    uint8_t back[16];
    ASSERT_EQ(inet_pton6(text.c_str(), back), 1) << text;
    ASSERT_EQ(std::memcmp(back, a, 16), 0) << text;
    char four[16];
    ASSERT_STREQ(inet_ntop4(a, four, sizeof four), ::inet_ntop(AF_INET, a, four + 0, sizeof four));
  }
}

// Valid texts with random damage: glibc and we agree, except where a
// group runs over four digits or an IPv4 part has a leading zero.
TEST(AddressText, DamagedTextsAgreeWithGlibc) {
  std::mt19937 random(7);
  const std::string alphabet = "0123456789abcdefABCDEF:.g ";
  for (int i = 0; i < 200000; ++i) {
    uint8_t a[16];
    for (auto& b : a) b = static_cast<uint8_t>(random() % 3 == 0 ? 0 : random());
    if (random() % 4 == 0) std::memset(a, 0, 10), a[10] = a[11] = 0xff;
    std::string text = glibc6(a);
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : random() % (text.size() + 1);
      switch (random() % 3) {
        case 0: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = alphabet[random() % alphabet.size()]; break;
      }
    }
    const std::string ours = pton6(text, false), theirs = pton6(text, true);
    if (ours == theirs) continue;
    // Only the differences we keep on purpose.
    bool longGroup = false, leadingZero = false;
    size_t run = 0;
    for (size_t k = 0; k < text.size(); ++k) {
      run = std::isxdigit(static_cast<unsigned char>(text[k])) ? run + 1 : 0;
      if (run > 4) longGroup = true;
      const bool partStart = k == 0 || text[k - 1] == '.' || text[k - 1] == ':';
      if (partStart && text[k] == '0' && k + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[k + 1])) &&
          text.find('.') != std::string::npos)
        leadingZero = true;
    }
    ASSERT_TRUE(theirs == "refused" && (longGroup || leadingZero)) << text << ": ours " << ours << ", glibc " << theirs;
  }
}

}  // namespace
