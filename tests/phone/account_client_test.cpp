// The account web API client against the stand-in's account API over real
// HTTPS: one table of stand-in switches and what requestQgid makes of
// them, the sign-up, the changes, the mail relay and the version file,
// and the client's own limits (body cap, proxy, redirects, cancel).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/phone/account_client.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;
using namespace std::chrono_literals;
using qxstandin::Kind;

constexpr const char* kUserMail = "owner@example.com";
// Holds a space, &, =, +, % and # and bytes above 0x7F, each of which form encoding treats
// specially, so a log-in only succeeds if the client encodes every one of them.
constexpr const char* kPassword = "pa ss&w=rd+%#\xCE\xB2";

// The environment's proxy settings reach postForm and requestQgid; the
// tests start without any, and set one where that is the point.
class ProxyFreeEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test: both spellings of each proxy variable are cleared so no client
  // meets a proxy unless a test sets one, and the HTTP library is initialised before the first
  // AccountClient exists.
  void SetUp() override {
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "no_proxy", "NO_PROXY"})
      ::unsetenv(v);
    platform::http::GlobalInit();
  }
};
// gtest owns the environment from here, and the namespace-scope initializer registers it before
// the tests run.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new ProxyFreeEnvironment);

qxstandin::Config ApiConfig() {
  qxstandin::Config c = qxstandintest::baseConfig();
  auto& u = c.api.user(kUserMail);
  u.password = kPassword;
  u.qgid = "alice";
  u.vqhost = "mynode";
  return c;
}

AccountEndpoints EndpointsOf(const qxstandin::StandIn& s) {
  AccountEndpoints e;
  e.accountApiBase = s.accountApiBase();
  e.mailRelayBase = s.mailRelayBase();
  e.productSiteUrl = s.productSiteUrl();
  e.productDownloadUrl = "http://download.example.com/";
  e.caFile = qxstandintest::sharedPki().ca.certPath;
  return e;
}

ProfileRecord Profile(const std::string& password = kPassword) {
  ProfileRecord r;
  SetProfileDefaults(r, "https://default-broker.example.net/fcgi-bin/broker.fcgi");
  r[kMail] = kUserMail;
  r[kPass] = password;
  return r;
}

// Every exchange's transcript, for failure messages.
std::string Dumps(const qxstandin::StandIn& s) {
  // Each transcript gets a separator so a failure message shows where one exchange ends and the
  // next starts.
  std::string out;
  for (const auto& t : s.apiExchanges()) out += "--- exchange\n" + t->dump();
  return out;
}

// Result codes as the rows use them: 0 signed in, -2 the reply names no tunnel account, -1 a reply
// that is refused (bad status, too large, overlong line, cut short), -3 the API not reached
// (closed, TLS, time-out).
struct QgidCase {
  const char* what;
  std::function<void(qxstandin::Config&)> setup;
  int result;
  // The loop writes "=" into qgid and vqhost before the call, so "=" expected means the field was
  // left alone; a nullptr vqhost is not checked.
  const char* qgid;      // expected record fields after the call ("=" : unchanged)
  const char* vqhost;
  bool brkFromReply;     // brk took the stand-in's broker URL
  const char* reason;    // part of the reason, for failures
  // 30 s is the client's usual limit; the silence row lowers it to 1500 ms so its time-out comes
  // quickly.
  long totalTimeoutMs = 30000;
};

TEST(AccountClient, RequestQgidAgainstTheStandInsSwitches) {
  const std::string pki = qxstandintest::sharedPki().ca.certPath;
  QgidCase cases[] = {
      {"log-in", {}, 0, "alice", "mynode", true, ""},
      {"chunked", [](auto& c) { c.api.faults.chunked = true; }, 0, "alice", "mynode", true, ""},
      {"LF-only lines", [](auto& c) { c.api.faults.lfOnly = true; }, 0, "alice", "mynode", true, ""},
      {"no brk: the broker field stays", [](auto& c) { c.api.faults.noBrk = true; }, 0, "alice", "mynode", false, ""},
      {"last line without LF is lost", [](auto& c) { c.api.faults.noFinalLf = true; }, 0, "alice", "mynode", false,
       ""},
      {"wrong password", [](auto& c) { c.api.users.begin()->second.password = "other"; }, -2, "", "", false,
       "names no tunnel account"},
      {"500 with a body", [](auto& c) { c.api.faults.status = 500, c.api.faults.body = "qgid=x\r\n"; }, -1, "=", "=",
       false, "status"},
      // An empty 2xx reply names no account: the log-in is refused, as for
      // a wrong password; without a 2xx status it stays a failure.
      {"200 with only white space", [](auto& c) { c.api.faults.body = " \r\n", c.api.faults.status = 200; }, -2, "",
       "", false, "names no tunnel account"},
      {"200 without a body", [](auto& c) { c.api.faults.emptyBody = true; }, -2, "", "", false,
       "names no tunnel account"},
      {"404 without a body", [](auto& c) { c.api.faults.emptyBody = true, c.api.faults.status = 404; }, -1, "=", "=",
       false, "status 404"},
      {"reply over the client's cap", [](auto& c) { c.api.faults.padTo = 70000; }, -1, "=", "=", false, "too large"},
      {"reply just under the cap", [](auto& c) { c.api.faults.padTo = 60000; }, 0, "alice", "mynode", true, ""},
      {"255-byte value", [](auto& c) { c.api.faults.longValue = 255; }, 0, "alice", nullptr, true, ""},
      {"256-byte value", [](auto& c) { c.api.faults.longValue = 256; }, -1, "=", "=", false, "256 bytes"},
      {"256-byte key", [](auto& c) { c.api.faults.longKey = 256; }, -1, "=", "=", false, "256 bytes"},
      {"closed mid-body", [](auto& c) { c.api.faults.action = "close-mid-body"; }, -1, "=", "=", false, ""},
      {"closed mid-body, chunked",
       [](auto& c) { c.api.faults.action = "close-mid-body", c.api.faults.chunked = true; }, -1, "=", "=", false, ""},
      {"closed before the reply", [](auto& c) { c.api.faults.action = "close"; }, -3, "=", "=", false,
       "the account web API https://127.0.0.1:"},
      {"redirect is not followed",
       [](auto& c) {
         // The comma operator sets both fields in one statement; the redirect target is port 1,
         // and the exchange count below proves it was never followed.
         c.api.faults.status = 302, c.api.faults.extraHeader = "Location: https://127.0.0.1:1/elsewhere";
       },
       -1, "=", "=", false, "status 302"},
      {"expired certificate",
       [](auto& c) {
         // The API serves the shared PKI's expired certificate, so the handshake fails and
         // requestQgid reports -3 with the TLS library's reason.
         c.api.certFile = qxstandintest::sharedPki().expired.certPath;
         c.api.keyFile = qxstandintest::sharedPki().expired.keyPath;
       },
       -3, "=", "=", false, "cannot be reached: TLS: SSL certificate problem: certificate has expired"},
      {"wrong-name certificate",
       [](auto& c) {
         c.api.certFile = qxstandintest::sharedPki().wrongName.certPath;
         c.api.keyFile = qxstandintest::sharedPki().wrongName.keyPath;
       },
       -3, "=", "=", false, "cannot be reached: TLS: SSL: no alternative certificate subject name matches"},
      {"silence: time-out", [](auto& c) { c.api.faults.action = "silence"; }, -3, "=", "=", false, "timed out", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qxstandin::Config config = ApiConfig();
    if (c.setup) c.setup(config);
    auto standIn = qxstandintest::startStandIn(config);
    ASSERT_TRUE(standIn);
    AccountEndpoints e = EndpointsOf(*standIn);
    e.totalTimeoutMs = c.totalTimeoutMs;
    AccountClient client(e);
    ProfileRecord r = Profile();
    // Markers that show whether a failed call still touched qgid or vqhost.
    r[kQgid] = "=";
    r[kVqhost] = "=";
    // Taken after SetProfileDefaults, so it is the default broker the rows without brkFromReply
    // expect to survive.
    const std::string defaultBrk = r[kBrk];
    std::string why;
    EXPECT_EQ(client.requestQgid(r, &why), c.result) << why << "\n" << Dumps(*standIn);
    EXPECT_EQ(r[kQgid], c.qgid);
    if (c.vqhost) {
      EXPECT_EQ(r[kVqhost], c.vqhost);
    }
    if (c.result == 0) {
      EXPECT_EQ(r[kTunnelPassword], "secret");  // alice's tunnel password
    }
    EXPECT_EQ(r[kBrk], c.brkFromReply ? standIn->brokerUri(true) : defaultBrk);
    if (c.result != 0) {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    // One request, never a second (no redirect, no retry): where no reply
    // came, the API is reached once more for the cause, with a TLS
    // handshake and no request.
    auto t = standIn->waitForApi(0, 10s);
    // Waits for the first exchange; every row, even a refused connection, leaves at least one.
    ASSERT_TRUE(t);
    const auto exchanges = standIn->apiExchanges();
    // At most two exchanges: the request itself and, where no reply came, a second connection that
    // only handshakes to learn the cause, so it must hold no command.
    EXPECT_LE(exchanges.size(), 2u);
    for (std::size_t i = 1; i < exchanges.size(); ++i)
      EXPECT_EQ(exchanges[i]->count(Kind::Command), 0u) << exchanges[i]->dump();
    EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
  }
}

TEST(AccountClient, SignUpWithTheKeyFromTheTranscriptThenLogIn) {
  qxstandin::Config config = ApiConfig();
  auto standIn = qxstandintest::startStandIn(config);
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));
  const std::string mail = "new.user+tag@example.org";

  // On success the reply text is the confirmation URL, which confirmSignup must later be given and
  // which the client itself accepts.
  ApiReply check = client.checkMailAddress(mail, "JP", "JP", "Y");
  ASSERT_TRUE(check.ok) << check.error;
  ASSERT_TRUE(client.IsConfirmationUrlAllowed(check.text)) << check.text;
  auto t = standIn->waitForApi(0, 10s);
  ASSERT_TRUE(t && t->waitFor(Kind::Event, "sign-up key ", 10s));
  std::string key;
  for (const auto& e : t->texts(Kind::Event))
    if (auto at = e.find("sign-up key "); at != std::string::npos) key = e.substr(at + 12);
  ASSERT_FALSE(key.empty());
  EXPECT_NE(t->dump().find("mail to " + mail), std::string::npos) << t->dump();

  // A wrong key still gets a reply (ok is true); the refusal is in the text, which starts with
  // "err".
  ApiReply wrong = client.confirmSignup(check.text, mail, "a&b+c=d%", key + "0");
  ASSERT_TRUE(wrong.ok) << wrong.error;
  EXPECT_EQ(wrong.text.substr(0, 3), "err");
  ApiReply done = client.confirmSignup(check.text, mail, "a&b+c=d%", key);
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.text, "ok");

  auto user = standIn->config().api.users.at(mail);
  EXPECT_EQ(user.location, "JP");
  ProfileRecord r = Profile("a&b+c=d%");
  r[kMail] = mail;
  std::string why;
  ASSERT_EQ(client.requestQgid(r, &why), 0) << why << Dumps(*standIn);
  EXPECT_EQ(r[kQgid], user.qgid);
  EXPECT_EQ(r[kTunnelPassword], standIn->config().accounts.at(user.qgid).password);
  EXPECT_EQ(r[kVqhost], "newusertag");

  // The same mail again is refused; a finished sign-up cannot be confirmed twice.
  ApiReply again = client.checkMailAddress(mail, "US", "EN", "Y");
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.text.substr(0, 3), "err");
  ApiReply twice = client.confirmSignup(check.text, mail, "a&b+c=d%", key);
  ASSERT_TRUE(twice.ok);
  // Once a sign-up is finished its session is gone, so a second confirmation gets
  // "session-expire".
  EXPECT_EQ(twice.text.substr(0, 14), "session-expire");

  // No transcript holds a password or the key from the confirmation.
  for (const auto& x : standIn->apiExchanges()) {
    for (const auto& line : x->texts(Kind::Command)) {
      EXPECT_EQ(line.find(key), std::string::npos) << line;
      EXPECT_EQ(line.find("a&b"), std::string::npos) << line;
      EXPECT_EQ(line.find("a%26b"), std::string::npos) << line;
    }
    for (const auto& line : x->texts(Kind::Reply)) EXPECT_EQ(line.find(r[kTunnelPassword]), std::string::npos);
  }
}

TEST(AccountClient, ConfirmationOnlyToHttpsOnTheAccountHostAndBeforeExpiry) {
  qxstandin::Config config = ApiConfig();
  // A lifetime of zero makes every sign-up session expire at once, so the one allowed confirmation
  // below meets "session-expire".
  config.api.signupLifetimeSec = 0;
  auto standIn = qxstandintest::startStandIn(config);
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));
  ApiReply check = client.checkMailAddress("late@example.org", "US", "EN", "Y");
  ASSERT_TRUE(check.ok) << check.error;
  std::string port = standIn->accountApiBase().substr(std::string("https://127.0.0.1:").size());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/vq/vanq/api/signup.jsp",
                                 "https://localhost:" + port + "/vq/vanq/api/signup.jsp",
                                 std::string("https://evil.example.com/"), std::string("javascript:alert(1)"),
                                 std::string("file:///etc/passwd"), std::string("")}) {
    ApiReply r = client.confirmSignup(url, "late@example.org", "secret-pass", "key");
    EXPECT_FALSE(r.ok) << url;
  }
  // Only the checkMailAddress exchange: each refused URL failed inside the client without any
  // connection.
  EXPECT_EQ(standIn->apiExchanges().size(), 1u) << "a refused URL was contacted";
  ApiReply expired = client.confirmSignup(check.text, "late@example.org", "secret-pass", "key");
  ASSERT_TRUE(expired.ok) << expired.error;
  EXPECT_EQ(expired.text.substr(0, 14), "session-expire") << expired.text;
}

TEST(AccountClient, ChangesKeepStateOnTheService) {
  auto standIn = qxstandintest::startStandIn(ApiConfig());
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));
  const std::string next = "n&w+p=s%2B";

  ApiReply bad = client.changePassword(kUserMail, "not-the-password", next);
  ASSERT_TRUE(bad.ok);
  EXPECT_EQ(bad.text.substr(0, 3), "err");
  // The new password holds &, +, = and an already-encoded "%2B", so it only works if the client
  // encodes it as it stands.
  ASSERT_EQ(client.changePassword(kUserMail, kPassword, next).text, "ok");
  ProfileRecord old = Profile();
  // The old password now gets -2 (the reply names no tunnel account), not a transport failure.
  EXPECT_EQ(client.requestQgid(old), -2);
  ProfileRecord fresh = Profile(next);
  ASSERT_EQ(client.requestQgid(fresh), 0) << Dumps(*standIn);

  ASSERT_EQ(client.changeNode(kUserMail, next, "renamed-node").text, "ok");
  ApiReply refused = client.changeNode(kUserMail, next, "Bad Name");
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.text.substr(0, 3), "err");
  // A refusal carries its reason on a second line after CRLF.
  EXPECT_NE(refused.text.find("\r\n"), std::string::npos);  // "err...\r\nreason"
  // The same profile signs in again and now receives the renamed node in vqhost.
  ASSERT_EQ(client.requestQgid(fresh), 0);
  EXPECT_EQ(fresh[kVqhost], "renamed-node");

  ASSERT_EQ(client.changeLocation(kUserMail, next, "CN", "N").text, "ok");
  auto user = standIn->config().api.users.at(kUserMail);
  EXPECT_EQ(user.location, "CN");
  EXPECT_EQ(user.redirect, "N");
  for (const auto& t : standIn->apiExchanges()) EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
}

TEST(AccountClient, MailRelayTakesTheEncodedBodyUpTo16KiB) {
  auto standIn = qxstandintest::startStandIn(ApiConfig());
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));
  // The body comes encoded from its caller and is not encoded again.
  ApiReply sent = client.sendMail("a&b@example.org", kUserMail, "Hello%20world%26more+text");
  ASSERT_TRUE(sent.ok) << sent.error;
  // The form the client sends: the recipient is encoded (& as %26), the sender as it stands, the
  // body last; with it, big fills exactly kMaxFormBody bytes.
  std::string prefix = "to=a%26b@example.org&from=owner@example.com&body=";
  std::string big(kMaxFormBody - prefix.size(), 'x');
  ASSERT_TRUE(client.sendMail("a&b@example.org", kUserMail, big).ok);
  // One byte over the limit is refused in the client, with 16384 in the error, and never reaches
  // the relay, so two mails arrive.
  ApiReply tooBig = client.sendMail("a&b@example.org", kUserMail, big + "x");
  EXPECT_FALSE(tooBig.ok);
  EXPECT_NE(tooBig.error.find("16384"), std::string::npos) << tooBig.error;

  auto mails = standIn->relayedMails();
  ASSERT_EQ(mails.size(), 2u) << Dumps(*standIn);
  EXPECT_EQ(mails[0].to, "a&b@example.org");
  EXPECT_EQ(mails[0].from, kUserMail);
  EXPECT_EQ(mails[0].body, "Hello world&more text");
  EXPECT_EQ(mails[1].body, big);
}

TEST(AccountClient, VersionFileNeedsStatus200AndGetUrlKeepsTheFirstKiB) {
  struct Case {
    int status;
    std::string text;
    bool ok;
  } cases[] = {{200, "version=2.3\nbuild=1\nurl=\n", true},
               {404, "not here", false},
               {201, "version=2.3\n", false},
               {500, "", false}};
  for (const auto& c : cases) {
    qxstandin::Config config = ApiConfig();
    config.api.versionStatus = c.status;
    config.api.versionText = c.text;
    auto standIn = qxstandintest::startStandIn(config);
    ASSERT_TRUE(standIn);
    AccountClient client(EndpointsOf(*standIn));
    ApiReply r = client.fetchLatestVersion();
    EXPECT_EQ(r.ok, c.ok) << c.status << " " << r.error;
    if (c.ok) {
      EXPECT_EQ(r.text, c.text);
    }
  }
  qxstandin::Config config = ApiConfig();
  // A 3000-byte reply, so getUrl's cut to kGetUrlBytes shows.
  config.api.versionText = std::string(3000, 'v');
  auto standIn = qxstandintest::startStandIn(config);
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));
  ApiReply r = client.getUrl(standIn->productSiteUrl() + "/winmobile/version.txt");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.text, std::string(kGetUrlBytes, 'v'));
  // Schemes other than http and https are refused without a request.
  EXPECT_FALSE(client.getUrl("file:///etc/passwd").ok);
  EXPECT_FALSE(client.getUrl("ftp://127.0.0.1/x").ok);
}

// A proxy that refuses every connection: the account requests use it
// (and fail), the version check goes direct.
TEST(AccountClient, EnvironmentProxyForAccountRequestsNotForTheVersionCheck) {
  auto standIn = qxstandintest::startStandIn(ApiConfig());
  ASSERT_TRUE(standIn);
  std::string dead = "http://127.0.0.1:" + std::to_string(standIn->ports().dead);
  ::setenv("https_proxy", dead.c_str(), 1);
  ::setenv("http_proxy", dead.c_str(), 1);
  AccountClient client(EndpointsOf(*standIn));
  ProfileRecord r = Profile();
  // Through the dead proxy the account API is not reached at all: -3.
  int viaProxy = client.requestQgid(r);
  ApiReply post = client.changeLocation(kUserMail, kPassword, "US", "Y");
  ApiReply version = client.fetchLatestVersion();
  ::unsetenv("https_proxy");
  ::unsetenv("http_proxy");
  EXPECT_EQ(viaProxy, -3);
  EXPECT_FALSE(post.ok);
  EXPECT_TRUE(version.ok) << version.error;
  // The single exchange is the version check, which went direct despite the proxy variables.
  EXPECT_EQ(standIn->apiExchanges().size(), 1u);  // only the version request arrived
  // With the variables gone the same client reaches the API again.
  ASSERT_EQ(client.requestQgid(r), 0);
}

TEST(AccountClient, CancelEndsARequestFromAnotherThread) {
  qxstandin::Config config = ApiConfig();
  config.api.faults.action = "silence";
  auto standIn = qxstandintest::startStandIn(config);
  ASSERT_TRUE(standIn);
  AccountClient client(EndpointsOf(*standIn));  // the 30 s limit stays
  std::thread canceller([&] {
    auto t = standIn->waitForApi(0, 20s);
    if (t) t->waitFor(Kind::Event, "silence instead of the reply", 20s);
    client.Cancel();
  });
  ProfileRecord r = Profile();
  std::string why;
  // A cancelled request is -1, not -3, and its reason names the cancel.
  EXPECT_EQ(client.requestQgid(r, &why), -1);
  canceller.join();
  EXPECT_NE(why.find("cancelled"), std::string::npos) << why;
  // Later requests fail at once until the cancel is reset.
  EXPECT_FALSE(client.changeLocation(kUserMail, kPassword, "US", "Y").ok);
  EXPECT_EQ(standIn->apiExchanges().size(), 1u);
  client.ResetCancel();
  standIn->update([](qxstandin::Config& c) { c.api.faults.action = ""; });
  EXPECT_EQ(client.requestQgid(r, &why), 0) << why;
}

// parseAccountReply gives 1 when it read lines, 0 for a reply of nothing or white space, and -1
// when a key or value reaches 256 bytes, leaving the fields empty then.
TEST(AccountClient, ParseAccountReply) {
  struct Case {
    std::string reply;
    int result;
    std::string qgid, brk;
  } cases[] = {
      {"qgid=a\r\npassword=p\r\nvqhost=h\r\nbrk=b\r\n", 1, "a", "b"},
      {"  \r\n\tqgid=a\nbrk=b", 1, "a", ""},  // last line without LF ignored
      {"qgid=a=b\r\n", 1, "a=b", ""},
      {"noequals\nqgid=x\n", 1, "x", ""},
      {"qgid=a\rtrailing\n", 1, "a", ""},
      {" \r\n\t", 0, "", ""},
      {"", 0, "", ""},
      {"qgid=" + std::string(255, 'q') + "\n", 1, std::string(255, 'q'), ""},
      {"qgid=a\nother=" + std::string(256, 'o') + "\n", -1, "", ""},
      {std::string(256, 'k') + "=v\nqgid=a\n", -1, "", ""},
  };
  for (const auto& c : cases) {
    AccountReply out;
    EXPECT_EQ(parseAccountReply(c.reply, out), c.result) << c.reply;
    EXPECT_EQ(out.qgid, c.qgid) << c.reply;
    EXPECT_EQ(out.brk, c.brk) << c.reply;
  }
  // FormValue escapes only %, &, = and +, keeping space and #; QueryValue also escapes space, #,
  // CR, LF and TAB, and both leave @ and bytes above 0x7F as they stand.
  EXPECT_EQ(FormValue("a%b&c=d+e f#g"), "a%25b%26c%3Dd%2Be f#g");
  EXPECT_EQ(QueryValue("a%b&c=d+e f#g\r\n\t@\xCE\xB2"), "a%25b%26c%3Dd%2Be%20f%23g%0D%0A%09@\xCE\xB2");
}

TEST(AccountClient, VersionDecision) {
  // The site whose host a url line must name, and the download page used whenever the file gives
  // no acceptable url.
  const std::string site = "http://www.dovemark.example.com", download = "http://www.dovemark.example.com/dl.html";
  struct Case {
    std::string text;
    bool outOfDate;
    std::string url;
  } cases[] = {
      {"version=2.2\xCE\xB2\nbuild=2004\nurl=http://www.dovemark.example.com/new\n", false,
       "http://www.dovemark.example.com/new"},
      {"version=2.2\xCE\xB2\nbuild=2005\nurl=http://www.dovemark.example.com/new\n", true,
       "http://www.dovemark.example.com/new"},
      {"version=2.2\xCE\xB2\nbuild=10000\nurl=http://www.dovemark.example.com/new\n", false,
       "http://www.dovemark.example.com/new"},
      {"version=2.3\nbuild=1\nurl=https://WWW.dovemark.example.com/x\n", true, "https://WWW.dovemark.example.com/x"},
      {"version=2.2\xCE\xB2 \r\nbuild=2004\r\nurl=\r\n", false, download},
      {"version=2.2\xCE\xB2\nbuild=2005\nurl=http://www.dovemark.example.com/no-lf", true, download},
      {"version=2.2\xCE\xB2", true, download},
      {"", true, download},
      {"xxxxxxx2.2\xCE\xB2\nbuild=2004\n", false, download},
      {"version=2.3\nbuild=1\nurl=javascript:alert(1)\n", true, download},
      {"version=2.3\nbuild=1\nurl=file:///etc/passwd\n", true, download},
      {"version=2.3\nbuild=1\nurl=http://evil.example.com/\n", true, download},
      {"version=2.3\nbuild=1\nurl=http://www.dovemark.example.com@evil.example.com/\n", true, download},
      {"version=2.3\nbuild=1\nurl=ftp://www.dovemark.example.com/\n", true, download},
  };
  for (const auto& c : cases) {
    // The rows show: a url is taken only when it is http or https on the site's host, in any case;
    // anything else, or a url line without LF, gives the download page, and an empty or cut-short
    // file counts as out of date.
    VersionDecision d = versionDecision(c.text, site, download);
    EXPECT_EQ(d.outOfDate, c.outOfDate) << c.text;
    EXPECT_EQ(d.url, c.url) << c.text;
  }
}

}  // namespace
