// What the log-in thread hands the service, made from the profile and the
// settings in one place: each input from its field, the card the main
// page found, the node's addresses and the private mode.
#include <gtest/gtest.h>

#include "app/phone/login_inputs.h"

namespace {

using namespace dovemark::phone;

// Starts from the defaults SetProfileDefaults gives for this broker address, then sets each field
// the tests read back to its own distinct value, so that an input taken from the wrong field shows
// up as a mismatch.
ProfileRecord Profile() {
  ProfileRecord p;
  SetProfileDefaults(p, "https://broker.example.net/fcgi-bin/broker.fcgi");
  p[kMail] = "owner@example.com";
  p[kPass] = "right-password";
  p[kQgid] = "alice";
  p[kTunnelPassword] = "secret";
  p[kVqhost] = "mynode";
  p[kBrk] = "https://broker.example.net/b";
  p[kAdia] = "Y";
  return p;
}

TEST(LoginInputs, EachInputFromItsField) {
  LoginSettings s;
  s.nodeDomain = "quexway.example.net";
  s.localAddress = "192.0.2.10";
  s.localPort = 8080;
  const dovemark::server::ServiceInputs in = ServiceInputsFor(Profile(), s);
  EXPECT_EQ(in.account.qgid, "alice");
  EXPECT_EQ(in.account.nodePassword, "secret");
  EXPECT_EQ(in.account.nodeHost, "mynode");
  EXPECT_EQ(in.account.brokerUrl, "https://broker.example.net/b");
  EXPECT_EQ(in.mailAddress, "owner@example.com");
  EXPECT_EQ(in.password, "right-password");
  EXPECT_EQ(in.myStorageFolder, "\\My Documents\\MyStorage\\");
  EXPECT_EQ(in.publicFolder, "\\My Documents\\public_html\\");
  EXPECT_EQ(in.adia, "Y");
  // The global URL puts port 8081 after nodeDomain, although no setting here gives that port.
  EXPECT_EQ(in.globalUrl, "http://quexway.example.net:8081/mynode/");
  EXPECT_EQ(in.localUrl, "http://192.0.2.10:8080/mynode/");
}

// The table covers three rules. An empty card field falls back to s.cardRoot, while a non-empty
// one is used even if the settings found no card. Only "N" in the webp field gives private mode 1.
// A non-empty localUrl setting replaces the address built from localAddress and localPort.
TEST(LoginInputs, CardUrlsBySettingAndPrivateModeByProfile) {
  const struct {
    const char* what;
    const char* card;        // the profile's
    const char* webp;        // the profile's
    int localPort;
    const char* localUrlSetting;
    const char* cardFolder;  // expected
    int privateMode;         // expected
    const char* localUrl;    // expected
  } cases[] = {
      {"no card: the one found", "", "N", 8080, "", "/Storage Card", 1, "http://192.0.2.10:8080/mynode/"},
      {"the profile's card even without one", "\\SD\\", "Y", 8080, "", "\\SD\\", 0,
       "http://192.0.2.10:8080/mynode/"},
      {"any text but N is public", "", "", 0, "", "/Storage Card", 0, "http://192.0.2.10:{port}/mynode/"},
      {"the setting gives the local address", "", "Y", 8080, "http://127.0.0.1:18080/mynode/", "/Storage Card", 0,
       "http://127.0.0.1:18080/mynode/"},
  };
  for (const auto& c : cases) {
    // Each case builds a fresh profile and fresh settings, so no card, webp or localUrl value
    // carries over from the case before it.
    ProfileRecord p = Profile();
    p[kCard] = c.card;
    p[kWebp] = c.webp;
    LoginSettings s;
    s.cardRoot = "/Storage Card";
    s.localAddress = "192.0.2.10";
    s.localPort = c.localPort;
    s.localUrl = c.localUrlSetting;
    const auto in = ServiceInputsFor(p, s);
    EXPECT_EQ(in.cardFolder, c.cardFolder) << c.what;
    EXPECT_EQ(in.privateMode, c.privateMode) << c.what;
    EXPECT_EQ(in.localUrl, c.localUrl) << c.what;
  }
}

// A flag is on only for exactly "Y" and off only for exactly "N": "", "y" and "Yes" count as
// neither.
TEST(ProfileFlags, OnOnlyForYOffOnlyForN) {
  ProfileRecord p;
  const struct {
    const char* text;
    bool on, off;
  } cases[] = {{"Y", true, false}, {"N", false, true}, {"", false, false}, {"y", false, false}, {"Yes", false, false}};
  for (const auto& c : cases) {
    p[kAlin] = c.text;
    EXPECT_EQ(p.IsOn(kAlin), c.on) << c.text;
    EXPECT_EQ(p.IsOff(kAlin), c.off) << c.text;
  }
  // SetFlag writes back exactly the two texts that IsOn and IsOff accept.
  p.SetFlag(kGpse, true);
  EXPECT_EQ(p[kGpse], "Y");
  p.SetFlag(kGpse, false);
  EXPECT_EQ(p[kGpse], "N");
}

}  // namespace
