// The stand-in's account web API, mail relay and product site, checked
// with curl: what a client must send (agent, form type, field order),
// the replies' framing, and the program's console, ports file and
// redacted transcripts.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using qxtest::runCommand;

struct Curl {
  int status = 0;
  std::string body;
};

// curl with the test CA; the status comes last on its own line.
Curl curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--cacert", qxstandintest::sharedPki().ca.certPath,
                                   "-w", "\n%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runCommand(argv, 30s);
  Curl c;
  auto nl = r.output.rfind('\n');
  if (nl == std::string::npos) return c;
  c.body = r.output.substr(0, nl);
  c.status = std::atoi(r.output.c_str() + nl + 1);
  return c;
}

qxstandin::Config Config() {
  qxstandin::Config c = qxstandintest::baseConfig();
  auto& u = c.api.user("owner@example.com");
  u.password = "secret1";
  u.qgid = "alice";
  u.vqhost = "mynode";
  return c;
}

TEST(StandInAccountApi, RequestChecksAndReplies) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  auto s = qxstandintest::startStandIn(Config());
  ASSERT_TRUE(s);
  const std::string api = s->accountApiBase() + "/vq/vanq/api/";
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  const std::string login = api + "getqgid.jsp?mail_addr=owner@example.com&password=secret1&suffix=wm";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int status;
    std::string body;  // the start of the body
  } cases[] = {
      {"log-in", {"-A", "DMWM", login}, 200, "qgid=alice\r\npassword=secret\r\nvqhost=mynode\r\nbrk=https://"},
      {"wrong password: 200 without qgid",
       {"-A", "DMWM", api + "getqgid.jsp?mail_addr=owner@example.com&password=x&suffix=wm"}, 200, "result=ng"},
      {"another agent", {"-A", "Mozilla", login}, 400, "User-Agent: Mozilla instead of DMWM"},
      {"fields out of order",
       {"-A", "DMWM", api + "getqgid.jsp?password=secret1&mail_addr=owner@example.com&suffix=wm"}, 400,
       "field 1 is password"},
      {"bad escape", {"-A", "DMWM", api + "getqgid.jsp?mail_addr=%zz&password=x&suffix=wm"}, 400, "bad percent"},
      {"POST without the form type",
       {"-A", "DMWM", "-H", "Content-Type: text/plain", "-d",
        "mail_addr=owner@example.com&password=secret1&suffix=wm&location=JP&redirect=Y", api + "chloc.jsp"},
       400, "Content-Type: text/plain"},
      {"GET of a change", {"-A", "DMWM", api + "chloc.jsp"}, 405, "method GET"},
      {"unknown page", {"-A", "DMWM", api + "other.jsp"}, 404, "no such page"},
      {"region change",
       {"-A", "DMWM", "-H", form, "-d", "mail_addr=owner@example.com&password=secret1&suffix=wm&location=JP&redirect=N",
        api + "chloc.jsp"},
       200, "ok"},
      {"node change with a wrong password",
       {"-A", "DMWM", "-H", form, "-d", "mail_addr=owner@example.com&password=bad&vqhost=x&suffix=wm",
        api + "chnode.jsp"},
       200, "err-auth\r\n"},
      {"mail relay", {"-A", "DMWM", "-H", form, "-d", "to=a%40b&from=c&body=hi%21", s->mailRelayBase() + "/dovemark/sendmail.php"},
       200, "ok"},
      {"version file", {"-A", "DMWM", s->productSiteUrl() + "/winmobile/version.txt"}, 200, "version=2.2"},
      {"product site, other page", {"-A", "DMWM", s->productSiteUrl() + "/winmobile/other.html"}, 404, "no such page"},
      {"product site's own page, for any browser", {"-A", "Mozilla", s->productSiteUrl() + "/"}, 200, "<!DOCTYPE html>"},
  };
  for (const auto& c : cases) {
    Curl r = curl(c.args);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.body.substr(0, c.body.size()), c.body) << c.what;
  }
  EXPECT_EQ(s->config().api.users.at("owner@example.com").location, "JP");
  ASSERT_EQ(s->relayedMails().size(), 1u);
  EXPECT_EQ(s->relayedMails()[0].to, "a@b");
  EXPECT_EQ(s->relayedMails()[0].body, "hi!");
  // No transcript shows a password: neither the user's nor the tunnel's.
  for (const auto& t : s->apiExchanges()) {
    std::string d = t->dump();
    EXPECT_EQ(d.find("secret"), std::string::npos) << d;
  }
}

TEST(StandInAccountApi, ChunkedAndBrokenReplies) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  qxstandin::Config config = Config();
  config.api.faults.chunked = true;
  config.api.faults.lfOnly = true;
  auto s = qxstandintest::startStandIn(config);
  ASSERT_TRUE(s);
  std::string login = s->accountApiBase() + "/vq/vanq/api/getqgid.jsp?mail_addr=owner@example.com&password=secret1&suffix=wm";
  auto raw = runCommand({"curl", "-sS", "--raw", "-i", "-A", "DMWM", "--cacert", qxstandintest::sharedPki().ca.certPath, login}, 30s);
  EXPECT_NE(raw.output.find("Transfer-Encoding: chunked"), std::string::npos) << raw.output;
  EXPECT_NE(raw.output.find("\r\n7\r\nqgid=al\r\n"), std::string::npos) << raw.output;
  Curl decoded = curl({"-A", "DMWM", login});
  EXPECT_EQ(decoded.body.substr(0, 29), "qgid=alice\npassword=secret\nvq");

  s->update([](qxstandin::Config& c) { c.api.faults = {}, c.api.faults.action = "close-mid-body"; });
  auto cut = runCommand({"curl", "-sS", "-A", "DMWM", "--cacert", qxstandintest::sharedPki().ca.certPath, login}, 30s);
  EXPECT_EQ(cut.exitCode, 18) << cut.output;  // partial file
}

TEST(StandInAccountApi, ProgramPrintsSignUpKeysAndWritesRedactedTranscripts) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "curl is not installed";
  qxtest::TempDir dir("standin-api");
  qxtest::writeFile(dir.file("conf"),
                    "[user owner@example.com]\npassword = secret1\nqgid = alice\nvqhost = mynode\n"
                    "[account alice]\npassword = tunnelpw\n");
  ::mkdir(dir.file("t").c_str(), 0700);
  const auto& pki = qxstandintest::sharedPki();
  qxtest::Child::Options o;
  o.stdoutFile = dir.file("out");
  o.stderrFile = dir.file("err");
  qxtest::Child p({QX_STANDIN_PROGRAM, "--config", dir.file("conf"), "--cert", pki.good.certPath, "--key",
                   pki.good.keyPath, "--ports-file", dir.file("ports"), "--transcript-dir", dir.file("t"),
                   "--set", "api.version_text=version=9\\nbuild=1\\n"},
                  o);
  std::string ports;
  for (int i = 0; i < 500 && ports.find("ready\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    ports = qxtest::readFile(dir.file("ports"));
  }
  ASSERT_NE(ports.find("ready\n"), std::string::npos);
  auto port = [&](const std::string& name) {
    auto at = ports.find(name + "=");
    return at == std::string::npos ? 0 : std::atoi(ports.c_str() + at + name.size() + 1);
  };
  ASSERT_NE(port("account_api"), 0) << ports;
  ASSERT_NE(port("mail_relay"), 0) << ports;
  ASSERT_NE(port("product_site"), 0) << ports;
  std::string api = "https://127.0.0.1:" + std::to_string(port("account_api")) + "/vq/vanq/api/";

  Curl login = curl({"-A", "DMWM", api + "getqgid.jsp?mail_addr=owner@example.com&password=secret1&suffix=wm"});
  EXPECT_NE(login.body.find("password=tunnelpw\r\n"), std::string::npos) << login.body;
  // Refused log-ins: the console says whose and why, never the password.
  for (const char* refused : {"mail_addr=owner@example.com&password=typo-secret",
                              "mail_addr=nobody@example.com&password=typo-secret",
                              "mail_addr=forged%0A%5B2000/01/01%2000:00:00%5D%20x&password=typo-secret"})
    EXPECT_EQ(curl({"-A", "DMWM", api + "getqgid.jsp?" + refused + "&suffix=wm"}).status, 200);
  Curl check = curl({"-A", "DMWM", "-H", "Content-Type: application/x-www-form-urlencoded", "-d",
                     "mail_addr=new@example.org&suffix=wm&location=US&lang=EN&redirect=Y", api + "mchk.jsp"});
  EXPECT_EQ(check.body.rfind(api + "signup.jsp?s=", 0), 0u) << check.body;
  // A wrong sign-up key is refused, and the console says so (without the key).
  Curl wrongKey = curl({"-A", "DMWM", "-H", "Content-Type: application/x-www-form-urlencoded", "-d",
                        "mail_addr=new@example.org&password=typo-secret&mail_key=not-the-key&suffix=wm", check.body});
  EXPECT_EQ(wrongKey.body.rfind("err-key\r\n", 0), 0u) << wrongKey.body;
  // A relayed mail is shown in place of sending it: its text, the link
  // on the same line.
  Curl relayed = curl({"-A", "DMWM", "-H", "Content-Type: application/x-www-form-urlencoded", "-d",
                       "to=friend%40example.org&from=owner%40example.com&body=A+file+from+Owner.%0D%0A"
                       "http%3A%2F%2F127.0.0.1%3A18081%2Fmynode%2Fpublic_html%2FShare%2Fa%2520b.txt%0D%0A",
                       "https://127.0.0.1:" + std::to_string(port("mail_relay")) + "/dovemark/sendmail.php"});
  EXPECT_EQ(relayed.body, "ok");
  Curl version = curl({"-A", "DMWM", "http://127.0.0.1:" + std::to_string(port("product_site")) + "/winmobile/version.txt"});
  EXPECT_EQ(version.body, "version=9\nbuild=1\n");
  // The About dialog's support link opens in any browser; the version
  // file stays the program's.
  const std::string site = "http://127.0.0.1:" + std::to_string(port("product_site"));
  Curl support = curl({"-A", "Mozilla/5.0", site + "/support_en.jsp"});
  EXPECT_EQ(support.status, 200) << support.body;
  EXPECT_NE(support.body.find("<h1>Dovemark support</h1>"), std::string::npos) << support.body;
  EXPECT_EQ(curl({"-A", "Mozilla/5.0", site + "/winmobile/version.txt"}).status, 400);

  std::string err;
  for (int i = 0; i < 500 && err.find("sign-up key") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    err = qxtest::readFile(dir.file("err"));
  }
  EXPECT_NE(err.find("mail to new@example.org: sign-up key "), std::string::npos) << err;
  for (const char* line : {"] qx-standin: mail from owner@example.com to friend@example.org: A file from Owner. "
                           "http://127.0.0.1:18081/mynode/public_html/Share/a%20b.txt\n",
                           "] qx-standin: log-in of owner@example.com refused: wrong password\n",
                           "] qx-standin: sign-up of new@example.org refused: wrong mail address or sign-up key\n",
                           "] qx-standin: log-in of nobody@example.com refused: unknown address\n",
                           "] qx-standin: log-in of forged\\n[2000/01/01 00:00:00] x refused: unknown address\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
  EXPECT_EQ(err.find("typo-secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("not-the-key"), std::string::npos) << err;
  EXPECT_EQ(err.find("secret1"), std::string::npos) << err;
  std::string first;
  for (int i = 0; i < 500 && first.empty(); ++i) {
    std::this_thread::sleep_for(20ms);
    first = qxtest::readFile(dir.file("t/api-1.txt"));
  }
  EXPECT_NE(first.find("password=<redacted>&suffix=wm"), std::string::npos) << first;
  EXPECT_EQ(first.find("secret1"), std::string::npos) << first;
  EXPECT_EQ(first.find("tunnelpw"), std::string::npos) << first;
}

}  // namespace
