// The account web API client: the tunnel account at every log-in, node
// name, password and region changes, the mail check and sign-up
// confirmation, mail through the relay, and the latest version number
// from the product site. Every request blocks the calling thread between
// the wait cursor's begin and end.
//
// Form fields go without percent-encoding except for what would break
// the form: "%", "&", "=" and "+" (and in a query also "#", blank and
// control characters). A reply counts only when it is a 2xx reply read
// whole (up to 64 KiB) and not empty; anything else is a failure, never a
// refusal nor a success. The one exception is the log-in: an empty 2xx
// reply to it names no tunnel account, which refuses the account. TLS is always verified, against caFile or the
// system store; requests time out and can be cancelled from another
// thread; URLs are never logged (the log-in query holds the password).
#pragma once

#include <string>
#include <string_view>

#include "app/phone/profile_record.h"
#include "platform/http/http_client.h"

namespace dovemark::phone {

// Where the three services are: base URLs (scheme, host, optional port;
// no trailing slash) to which the fixed paths are appended.
struct AccountEndpoints {
  std::string accountApiBase = "https://api.quexway.example.net";
  std::string mailRelayBase = "https://www.dovemark.example.com";
  std::string productSiteUrl = "http://www.dovemark.example.com";
  std::string productDownloadUrl = "http://www.dovemark.example.com/winmobile/download.html";
  std::string caFile;  // empty: the system's trust store
  long connectTimeoutMs = 10000;
  long totalTimeoutMs = 30000;
  long versionTimeoutMs = 10000;  // the version check, connect and total
};

// The largest form body sent (bytes); a longer one fails unsent.
inline constexpr std::size_t kMaxFormBody = 16 * 1024;
// The largest reply read (bytes); a longer one fails.
inline constexpr std::size_t kMaxReply = 64 * 1024;
// getUrl keeps this much of the resource.
inline constexpr std::size_t kGetUrlBytes = 1024;
// Account reply keys and values must be shorter than this.
inline constexpr std::size_t kMaxAccountItem = 256;

// The wait cursor around each request (the screens show it).
class IWaitCursor {
 public:
  virtual void Begin() = 0;
  virtual void End() = 0;
  virtual ~IWaitCursor() = default;
};

struct ApiReply {
  bool ok = false;    // a 2xx reply, read whole (and not empty, unless the request takes one)
  std::string text;   // the reply decoded as UTF-8; empty unless ok
  std::string error;  // why it failed; never holds the URL
  bool reached = true;  // false: no reply at all (no connection, TLS, a time-out)
};

struct AccountReply {
  std::string qgid, password, vqhost, brk;
  bool hasQgid = false, hasPassword = false, hasVqhost = false, hasBrk = false;
};

// 1 parsed, 0 an empty reply (nothing but white space), -1 a key or value
// of kMaxAccountItem bytes or more (out is then left unchanged). Lines
// end with LF (a CR before it is dropped); a last line without LF is
// ignored; a line splits at its first "=".
int parseAccountReply(std::string_view reply, AccountReply& out);

// The value of a form field as it is sent.
std::string FormValue(std::string_view value);
// The same for a query: also "#", blank, CR, LF and other control bytes.
std::string QueryValue(std::string_view value);

class AccountClient {
 public:
  explicit AccountClient(AccountEndpoints endpoints, IWaitCursor* cursor = nullptr);
  AccountClient(const AccountClient&) = delete;
  AccountClient& operator=(const AccountClient&) = delete;

  const AccountEndpoints& endpoints() const { return endpoints_; }

  // A POST of a form body (through the environment's proxy settings).
  ApiReply postForm(const std::string& url, const std::string& body);
  // The first kGetUrlBytes of a resource, always direct.
  ApiReply getUrl(const std::string& url);

  // 0: the record's qgid, tunnel password and vqhost took the reply's
  // values and brk took its broker URL when it had one. -2: a 2xx reply
  // that names no tunnel account, an empty one included (the same fields
  // are copied, empty when absent). -1: no reply (no connection, not 2xx,
  // too long, an item too long): the record is unchanged. -3: no reply at
  // all (no connection, TLS, a time-out), the record unchanged. why gets
  // the reason; for -3 with the account web API's address and the cause
  // the network gives when it is reached once more ("the account web API
  // https://... cannot be reached: connection refused (...)").
  int requestQgid(ProfileRecord& record, std::string* why = nullptr);

  ApiReply changeNode(const std::string& mail, const std::string& password, const std::string& node);
  ApiReply changePassword(const std::string& mail, const std::string& current, const std::string& next);
  ApiReply changeLocation(const std::string& mail, const std::string& password, const std::string& location,
                          const std::string& redirect);
  ApiReply checkMailAddress(const std::string& mail, const std::string& location, const std::string& language,
                            const std::string& redirect);
  // Fails unsent unless the URL is https on the account API's host.
  ApiReply confirmSignup(const std::string& confirmUrl, const std::string& mail, const std::string& password,
                         const std::string& key);
  // body is already encoded by the caller and is sent as it is.
  ApiReply sendMail(const std::string& to, const std::string& from, const std::string& body);
  // The version file's text; ok only for status 200.
  ApiReply fetchLatestVersion();

  bool IsConfirmationUrlAllowed(const std::string& url) const;

  // Ends the request in progress (from any thread) and fails the later
  // ones until ResetCancel.
  void Cancel() { cancel_.Cancel(); }
  void ResetCancel() { cancel_.Reset(); }

 private:
  platform::http::Request baseRequest(const std::string& method, const std::string& url) const;
  // needs200: only status 200 counts; acceptEmpty: an empty body is a reply.
  ApiReply perform(const platform::http::Request& request, bool needs200 = false, bool acceptEmpty = false);
  // The words for a request that got no reply (error: the client's).
  std::string Unreached(const std::string& error);

  AccountEndpoints endpoints_;
  IWaitCursor* cursor_;
  mutable platform::http::CancelToken cancel_;  // requests of const methods use it too
};

// The start-up's reading of the version file: out of date when its
// version differs from programVersion, or equals it with a greater build;
// the URL to open is the file's when it is http or https on the product
// site's host, else the download page setting.
struct VersionDecision {
  bool outOfDate = false;
  std::string version, build;  // as read (white space trimmed)
  std::string url;             // what to open when out of date
};
VersionDecision versionDecision(std::string_view text, const std::string& productSiteUrl,
                                const std::string& productDownloadUrl);

}  // namespace dovemark::phone
