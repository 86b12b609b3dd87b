/*
 * Talks to the account web API over HTTP. It escapes form and query values, parses the API's
 * key=value replies and decides whether a newer program version is offered. Every call builds its
 * request with baseRequest, which shares the CA file, time-outs, reply cap, user agent and the
 * client's cancel flag. Each then goes through perform, which shows the wait cursor for the call's
 * duration and turns the response into an ApiReply. requestQgid fills a profile record from the
 * getqgid reply and, when the API was not reached, asks Unreached why. Links taken from replies
 * are kept only on the expected host.
 */
#include "app/phone/account_client.h"

#include <strings.h>

#include <cstdlib>

#include "app/res/string_table.h"
#include "platform/fs/phone_fs.h"
#include "platform/text/utf.h"

namespace dovemark::phone {
namespace {

constexpr const char* kAgent = "DMWM";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// Both modes escape %, &, = and +, which would split a field; query mode also escapes #, space and
// control bytes. E.g. "a b&c" becomes "a b%26c" as a form value and "a%20b%26c" as a query value.
std::string Escape(std::string_view value, bool query) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    bool escape = c == '%' || c == '&' || c == '=' || c == '+' ||
                  (query && (c == '#' || c == ' ' || b < 0x20 || b == 0x7f));
    if (escape) {
      out += '%';
      // The high nibble, then the low one, in upper-case hex.
      out += kHex[b >> 4];
      out += kHex[b & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The reply as the phone reads it: UTF-8, each bad sequence a U+FFFD.
std::string DecodeUtf8(const std::string& bytes) {
  // Valid text is returned as is; only invalid text takes the round trip through UTF-16, which
  // does the replacing.
  if (platform::text::IsValidUtf8(bytes)) return bytes;
  return platform::text::Utf16ToUtf8(platform::text::Utf8ToUtf16(bytes));
}

bool SameHost(const std::string& url, const std::string& base, bool httpsOnly) {
  platform::http::UrlParts u, b;
  if (!platform::http::ParseUrl(url, u) || !platform::http::ParseUrl(base, b)) return false;
  if (httpsOnly && u.scheme != "https") return false;
  // Hosts compare without regard to case; ports and paths are not compared, and a URL that does
  // not parse never matches.
  return strcasecmp(u.host.c_str(), b.host.c_str()) == 0;
}

// Begins the wait cursor on construction and ends it on destruction, so every return from perform
// ends it; a null cursor does nothing.
class CursorScope {
 public:
  explicit CursorScope(IWaitCursor* cursor) : cursor_(cursor) {
    if (cursor_) cursor_->Begin();
  }
  ~CursorScope() {
    if (cursor_) cursor_->End();
  }
  CursorScope(const CursorScope&) = delete;
  CursorScope& operator=(const CursorScope&) = delete;

 private:
  IWaitCursor* cursor_;
};

}  // namespace

std::string FormValue(std::string_view value) { return Escape(value, false); }
std::string QueryValue(std::string_view value) { return Escape(value, true); }

// Returns 0 for a reply of nothing but white space, -1 for a key or value of kMaxAccountItem bytes
// or more, and otherwise 1. Each line runs to its LF, with everything from its first CR cut off. A
// line without = is taken as a value with an empty key and is ignored, as are unknown keys.
int parseAccountReply(std::string_view reply, AccountReply& out) {
  std::size_t pos = 0;
  while (pos < reply.size() && IsSpace(reply[pos])) ++pos;
  if (pos == reply.size()) return 0;
  // Works on a copy and assigns it to out only on success, so -1 leaves out as it was; fields the
  // reply does not name keep out's values.
  AccountReply parsed = out;
  while (true) {
    auto lf = reply.find('\n', pos);
    if (lf == std::string_view::npos) break;  // a last line without LF is not read
    std::string_view line = reply.substr(pos, lf - pos);
    line = line.substr(0, line.find('\r'));
    auto eq = line.find('=');
    std::string_view key = eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? line : line.substr(eq + 1);
    if (key.size() >= kMaxAccountItem || value.size() >= kMaxAccountItem) return -1;
    if (key == "qgid") parsed.qgid = value, parsed.hasQgid = true;
    else if (key == "password") parsed.password = value, parsed.hasPassword = true;
    else if (key == "vqhost") parsed.vqhost = value, parsed.hasVqhost = true;
    else if (key == "brk") parsed.brk = value, parsed.hasBrk = true;
    pos = lf + 1;
    while (pos < reply.size() && IsSpace(reply[pos])) ++pos;
  }
  out = std::move(parsed);
  return 1;
}

AccountClient::AccountClient(AccountEndpoints endpoints, IWaitCursor* cursor)
    : endpoints_(std::move(endpoints)), cursor_(cursor) {}

platform::http::Request AccountClient::baseRequest(const std::string& method, const std::string& url) const {
  platform::http::Request r;
  r.method = method;
  r.url = url;
  r.userAgent = kAgent;
  r.caFile = endpoints_.caFile;
  r.connectTimeoutMs = endpoints_.connectTimeoutMs;
  r.totalTimeoutMs = endpoints_.totalTimeoutMs;
  r.maxBody = kMaxReply;
  r.cancel = &cancel_;
  return r;
}

ApiReply AccountClient::perform(const platform::http::Request& request, bool needs200, bool acceptEmpty) {
  CursorScope cursor(cursor_);
  platform::http::Response response = platform::http::Perform(request);
  ApiReply reply;
  if (!response.ok()) {
    reply.error = std::string(platform::http::OutcomeName(response.outcome)) + ": " + response.error;
    // No reply at all: the connection, TLS or the time-out failed.
    reply.reached = response.status > 0 || response.outcome == platform::http::Outcome::Cancelled ||
                    response.outcome == platform::http::Outcome::BadUrl;
    return reply;
  }
  // With needs200, any other status fails, even one with a body.
  if (needs200 && response.status != 200) {
    reply.error = "status " + std::to_string(response.status) + " instead of 200";
    return reply;
  }
  if (response.body.empty() && !acceptEmpty) {
    reply.error = "empty reply";
    return reply;
  }
  reply.ok = true;
  reply.text = DecodeUtf8(response.body);
  return reply;
}

ApiReply AccountClient::postForm(const std::string& url, const std::string& body) {
  // An oversized form is refused before any request is made.
  if (body.size() > kMaxFormBody) {
    ApiReply refused;
    refused.error = "form body of " + std::to_string(body.size()) + " bytes (at most " + std::to_string(kMaxFormBody) +
                    ")";
    return refused;
  }
  platform::http::Request r = baseRequest("POST", url);
  r.headers = {"Content-Type: application/x-www-form-urlencoded"};
  r.body = body;
  return perform(r);
}

ApiReply AccountClient::getUrl(const std::string& url) {
  platform::http::Request r = baseRequest("GET", url);
  // Ignores the environment's proxy and caps the body at kGetUrlBytes with keepFirstBytes set.
  r.useEnvironmentProxy = false;
  r.maxBody = kGetUrlBytes;
  r.keepFirstBytes = true;
  ApiReply reply = perform(r);
  if (reply.ok && reply.text.size() > kGetUrlBytes) reply.text.resize(kGetUrlBytes);  // U+FFFD can grow it
  return reply;
}

std::string AccountClient::Unreached(const std::string& error) {
  const std::string api = "the account web API " + endpoints_.accountApiBase;
  // Through a proxy the environment names, the way to the API is the
  // proxy's: a reach of the API itself would tell of another way.
  const std::string scheme = endpoints_.accountApiBase.substr(0, endpoints_.accountApiBase.find(':'));
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    const char* proxy = std::getenv(name);
    if (proxy && *proxy && (strcasecmp(name, "all_proxy") == 0 || strcasecmp(name, (scheme + "_proxy").c_str()) == 0))
      return api + " cannot be reached through the proxy that " + name + " names: " + error;
  }
  // The client tells only libcurl's word for it ("Couldn't connect to
  // server"); the cause is asked of the network, as for the tunnel's broker.
  std::string ca;
  // An unreadable CA file stops the probe, and only the client's error is told.
  if (!endpoints_.caFile.empty() && !platform::fs::ReadWholeFile(endpoints_.caFile, ca))
    return api + " cannot be reached: " + error;
  const platform::http::Reach reach =
      platform::http::ReachServer(endpoints_.accountApiBase, ca, endpoints_.connectTimeoutMs, &cancel_);
  if (reach.reached) return api + " answers, but the log-in got no reply: " + error;
  // A cancelled probe adds nothing, so the client's own error is given instead.
  return api + " cannot be reached: " + (reach.why == "cancelled" ? error : reach.why);
}

// Returns 0 when a tunnel account was named, -1 for a reached failure or an oversized item, -2
// when the reply names no qgid and -3 when the API was not reached; why, when given, gets the
// reason.
int AccountClient::requestQgid(ProfileRecord& record, std::string* why) {
  auto fail = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return -1;
  };
  std::string url = endpoints_.accountApiBase + "/vq/vanq/api/getqgid.jsp?mail_addr=" + QueryValue(record[kMail]) +
                    "&password=" + QueryValue(record[kPass]) + "&suffix=wm";
  // Any status and an empty body are accepted, so the text decides: white space alone parses as 0
  // and leaves qgid empty, which gives -2.
  ApiReply reply = perform(baseRequest("GET", url), false, true);
  if (!reply.ok && reply.reached) return fail(reply.error);
  if (!reply.ok) {
    if (why) *why = Unreached(reply.error);
    return -3;
  }
  // An empty reply (nothing but white space) names no account, as one
  // without a qgid line does: the account service refused the log-in.
  AccountReply account;
  if (parseAccountReply(reply.text, account) < 0)
    return fail("a key or value of " + std::to_string(kMaxAccountItem) + " bytes or more");
  // The qgid, tunnel password and vqhost are written even when empty, clearing old values; brk
  // only when the reply has a brk line, so the record's broker outlives a reply without one.
  record[kQgid] = account.qgid;
  record[kTunnelPassword] = account.password;
  record[kVqhost] = account.vqhost;
  if (account.hasBrk) record[kBrk] = account.brk;
  if (account.qgid.empty()) {
    if (why) *why = "the reply names no tunnel account";
    return -2;
  }
  return 0;
}

ApiReply AccountClient::changeNode(const std::string& mail, const std::string& password, const std::string& node) {
  // Like the other posts below, the body is built from FormValue-escaped fields and goes through
  // postForm's size limit.
  return postForm(endpoints_.accountApiBase + "/vq/vanq/api/chnode.jsp",
                  "mail_addr=" + FormValue(mail) + "&password=" + FormValue(password) + "&vqhost=" + FormValue(node) +
                      "&suffix=wm");
}

ApiReply AccountClient::changePassword(const std::string& mail, const std::string& current, const std::string& next) {
  return postForm(endpoints_.accountApiBase + "/vq/vanq/api/chpass.jsp",
                  "mail_addr=" + FormValue(mail) + "&cur_pass=" + FormValue(current) + "&new_pass=" + FormValue(next) +
                      "&suffix=wm");
}

ApiReply AccountClient::changeLocation(const std::string& mail, const std::string& password,
                                       const std::string& location, const std::string& redirect) {
  return postForm(endpoints_.accountApiBase + "/vq/vanq/api/chloc.jsp",
                  "mail_addr=" + FormValue(mail) + "&password=" + FormValue(password) + "&suffix=wm&location=" +
                      FormValue(location) + "&redirect=" + FormValue(redirect));
}

ApiReply AccountClient::checkMailAddress(const std::string& mail, const std::string& location,
                                         const std::string& language, const std::string& redirect) {
  return postForm(endpoints_.accountApiBase + "/vq/vanq/api/mchk.jsp",
                  "mail_addr=" + FormValue(mail) + "&suffix=wm&location=" + FormValue(location) +
                      "&lang=" + FormValue(language) + "&redirect=" + FormValue(redirect));
}

// Only an https URL on the API base's host passes.
bool AccountClient::IsConfirmationUrlAllowed(const std::string& url) const {
  return SameHost(url, endpoints_.accountApiBase, true);
}

ApiReply AccountClient::confirmSignup(const std::string& confirmUrl, const std::string& mail,
                                      const std::string& password, const std::string& key) {
  // Checked before the mail address, password and key are posted to the URL.
  if (!IsConfirmationUrlAllowed(confirmUrl)) {
    ApiReply refused;
    refused.error = "the confirmation address is not https on the account service's host";
    return refused;
  }
  return postForm(confirmUrl, "mail_addr=" + FormValue(mail) + "&password=" + FormValue(password) +
                                  "&mail_key=" + FormValue(key) + "&suffix=wm");
}

ApiReply AccountClient::sendMail(const std::string& to, const std::string& from, const std::string& body) {
  return postForm(endpoints_.mailRelayBase + "/dovemark/sendmail.php",
                  "to=" + FormValue(to) + "&from=" + FormValue(from) + "&body=" + body);
}

ApiReply AccountClient::fetchLatestVersion() {
  // Uses the version time-out for both the connection and the whole call, ignores the
  // environment's proxy and needs a status of 200.
  platform::http::Request r = baseRequest("GET", endpoints_.productSiteUrl + "/winmobile/version.txt");
  r.useEnvironmentProxy = false;
  r.maxBody = kGetUrlBytes;
  r.keepFirstBytes = true;
  r.connectTimeoutMs = endpoints_.versionTimeoutMs;
  r.totalTimeoutMs = endpoints_.versionTimeoutMs;
  return perform(r, true);
}

// Reads version=, build= and a url= at the start of a line; each value runs to the next LF, with
// trailing blanks cut.
VersionDecision versionDecision(std::string_view text, const std::string& productSiteUrl,
                                const std::string& productDownloadUrl) {
  // Positions and comparisons are the phone's: UTF-16 code units.
  std::u16string t = platform::text::Utf8ToUtf16(text);
  auto value = [&](std::u16string_view key) {
    auto at = t.find(key);
    // A missing key reads as if it had been found at position -1.
    std::size_t start = at == std::u16string::npos ? key.size() - 1 : at + key.size();
    // A start past the end, or no LF after it, gives an empty value, so a value on a last line
    // without LF is not read.
    if (start > t.size()) return std::u16string();
    auto lf = t.find(u'\n', start);
    if (lf == std::u16string::npos) return std::u16string();
    std::u16string v = t.substr(start, lf - start);
    while (!v.empty() && (v.back() == u' ' || v.back() == u'\t' || v.back() == u'\r' || v.back() == u'\f' ||
                          v.back() == u'\v'))
      v.pop_back();
    return v;
  };
  std::u16string version = value(u"version="), build = value(u"build="), url = value(u"\nurl=");
  std::u16string current = platform::text::Utf8ToUtf16(res::programVersion);
  std::u16string currentBuild = platform::text::Utf8ToUtf16(res::programBuild);
  VersionDecision d;
  d.version = platform::text::Utf16ToUtf8(version);
  d.build = platform::text::Utf16ToUtf8(build);
  // Out of date when the version differs at all, or when the build sorts later in UTF-16 code
  // units, e.g. build "10" against a current "9" is not later, since '1' sorts before '9'.
  d.outOfDate = version != current || build.compare(currentBuild) > 0;
  std::string link = platform::text::Utf16ToUtf8(url);
  // The reply's link is used only when it is non-empty and on the product site's host, whatever
  // its scheme; otherwise the configured download URL is used.
  d.url = !link.empty() && SameHost(link, productSiteUrl, false) ? link : productDownloadUrl;
  return d;
}

}  // namespace dovemark::phone
