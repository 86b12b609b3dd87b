// The client object: defaults of both variants, setter bounds, the frame
// pool of a client that is not running, and the timings' defaults.
#include <gtest/gtest.h>

#include <chrono>

#include "lib/client/exceptions.h"
#include "lib/client/hub_client.h"
#include "lib/client/ppp_client.h"
#include "lib/client/timings.h"

using namespace Kstn::QX::Protocol;

namespace {

// Runs f and records a failure if it returns normally. Otherwise it checks that the
// CInputValueException carries exactly this message and the code -1. An exception of any other
// type is not caught here, so it leaves the test body and gtest reports it as a failure.
template <typename F>
void ExpectInputError(F f, const char* message) {
  try {
    f();
    ADD_FAILURE() << "accepted; expected " << message;
  } catch (const CInputValueException& e) {
    EXPECT_STREQ(e.GetMessage(), message);
    EXPECT_EQ(e.GetCode(), -1);
  }
}

}  // namespace

// The two variants differ only in header length (2 for hub, 4 for ppp) and broker cipher ("ALL"
// against "AES128-SHA"). Everything else is checked once per client through the CQXClient base.
TEST(SessionSettings, Defaults) {
  CQXHubClient hub;
  CQXPppClient ppp;
  EXPECT_EQ(hub.GetHeaderLength(), 2u);
  EXPECT_EQ(hub.GetBrokerCipher(), "ALL");
  EXPECT_EQ(hub.GetSessionCipher(), "AES128-SHA");
  EXPECT_EQ(ppp.GetHeaderLength(), 4u);
  EXPECT_EQ(ppp.GetBrokerCipher(), "AES128-SHA");
  EXPECT_EQ(ppp.GetSessionCipher(), "AES128-SHA");
  for (CQXClient* c : {static_cast<CQXClient*>(&hub), static_cast<CQXClient*>(&ppp)}) {
    EXPECT_EQ(c->GetState(), 0u);
    EXPECT_EQ(c->GetAddressFamily(), 0u);
    EXPECT_EQ(c->GetKeepAliveInterval(), 60000u);
    EXPECT_TRUE(c->GetSessionSSL());
    EXPECT_FALSE(c->GetBrokerSkipVerify() || c->GetBrokerReservedFlag() || c->GetBrokerIgnoreValidity() ||
                 c->GetSessionSkipVerify() || c->GetSessionReservedFlag() || c->GetSessionIgnoreValidity());
    // The default anti-overlap string is 32 lowercase hex characters: find_first_not_of yields
    // npos only when every character is in the digit set.
    EXPECT_EQ(c->GetAntiOverlapString().size(), 32u);
    EXPECT_EQ(c->GetAntiOverlapString().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(c->GetIPv4Address(), 0u);
    uint8_t v6[16];
    // Pre-filling with 0xAA makes the zero count a proof that GetIPv6Address wrote all 16 bytes,
    // not just some of them.
    std::fill(v6, v6 + 16, 0xAA);
    c->GetIPv6Address(v6);
    EXPECT_EQ(std::count(v6, v6 + 16, 0), 16);
    EXPECT_EQ(c->IsSessionStarted(), 0u);
    // A fresh client holds the whole pool of kFrameCount frames, yet AllocFrame refuses at once
    // instead of waiting for a session.
    EXPECT_EQ(c->FreeFrames(), CQXClient::kFrameCount);
    // Not running: no frame at once, and disconnect has nothing to end.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->AllocFrame(), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    c->disconnect();
    EXPECT_EQ(c->GetState(), 0u);
  }
}

// The compared values are the protocol's defaults; waitSlice is the one-second slice a blocking
// wait is divided into.
TEST(SessionSettings, TimingDefaultsAreTheProtocols) {
  const Kstn::QX::Timings t;
  EXPECT_EQ(t.sessionReceive, std::chrono::seconds(200));
  EXPECT_EQ(t.serverReply, std::chrono::seconds(30));
  EXPECT_EQ(t.brokerReceive, std::chrono::seconds(30));
  EXPECT_EQ(t.keepAliveInterval, std::chrono::seconds(60));
  EXPECT_EQ(t.waitSlice, std::chrono::seconds(1));
}

// An account of 256 characters is accepted. One of 257, an empty one, or one with CR or LF
// anywhere is refused with the same message.
TEST(SessionSettings, SetterBounds) {
  CQXPppClient c;
  c.SetAccount(std::string(256, 'a'));
  EXPECT_EQ(c.GetAccount().size(), 256u);
  for (const std::string& bad : {std::string(257, 'a'), std::string(), std::string("alice\r\nLINK"),
                                 std::string("alice\n"), std::string("al\rice")})
    ExpectInputError([&] { c.SetAccount(bad); }, "Account size error.");
  // A refused set leaves the previously stored account untouched.
  EXPECT_EQ(c.GetAccount().size(), 256u);  // the old value stays

  // A password must be 1 to 64 characters; the rejected 65-character and empty values do not
  // replace the stored one.
  c.SetPassword(std::string(64, 'p'));
  ExpectInputError([&] { c.SetPassword(std::string(65, 'p')); }, "Password size error.");
  ExpectInputError([&] { c.SetPassword(""); }, "Password size error.");
  EXPECT_EQ(c.GetPassword().size(), 64u);

  // Unlike the account, the proxy host may be empty; its upper bound is also 256.
  c.SetProxyHost("");
  c.SetProxyHost(std::string(256, 'h'));
  ExpectInputError([&] { c.SetProxyHost(std::string(257, 'h')); }, "Proxy host size error.");
  c.SetProxyUser(std::string(256, 'u'));
  // The user goes into the CONNECT request's Digest line as it is.
  for (const std::string& bad : {std::string(257, 'u'), std::string("bob\r\nX-Injected: 1"), std::string("bob\n"),
                                 std::string("b\rob")})
    ExpectInputError([&] { c.SetProxyUser(bad); }, "Proxy user size error.");
  EXPECT_EQ(c.GetProxyUser(), std::string(256, 'u'));
  ExpectInputError([&] { c.SetProxyPassword(std::string(257, 'p')); }, "Proxy pass size error.");

  // The anti-overlap string must be exactly 32 characters: both 31 and 33 are refused.
  ExpectInputError([&] { c.SetAntiOverlapString(std::string(31, 'a')); }, "Anti Overlap String size error.");
  ExpectInputError([&] { c.SetAntiOverlapString(std::string(33, 'a')); }, "Anti Overlap String size error.");
  c.SetAntiOverlapString(std::string(32, 'b'));
  EXPECT_EQ(c.GetAntiOverlapString(), std::string(32, 'b'));

  ExpectInputError([&] { c.SetBrokerCipher(""); }, "Cipher is empty.");
  ExpectInputError([&] { c.SetSessionCipher(""); }, "Cipher is empty.");
  c.SetSessionCipher("AES256-SHA");
  // An unknown cipher name fails with CSocketLibException rather than an input error, and the
  // cipher set just before stays in force.
  EXPECT_THROW(c.SetSessionCipher("NO-SUCH-CIPHER"), Kstn::System::Net::CSocketLibException);
  EXPECT_EQ(c.GetSessionCipher(), "AES256-SHA");

  // PEM texts: empty clears, a bad text is refused and the old one stays.
  EXPECT_THROW(c.SetSessionCACert("not a certificate"), Kstn::System::Net::CSocketLibException);
  EXPECT_EQ(c.GetSessionCACert(), "");
  EXPECT_THROW(c.SetBrokerClientKey("not a key"), Kstn::System::Net::CSocketLibException);
  c.SetBrokerCACert("");
  EXPECT_EQ(c.GetBrokerCACert(), "");

  // A keep-alive interval of 0 is stored as given.
  c.SetKeepAliveInterval(0);
  EXPECT_EQ(c.GetKeepAliveInterval(), 0u);
  c.SetProxyPort(3128);
  EXPECT_EQ(c.GetProxyPort(), 3128);
}
