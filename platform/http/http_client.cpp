// libcurl behind the phone's internet client. Each request runs an easy
// handle inside a multi handle of its own, so that another thread can wake
// the wait (curl_multi_wakeup) and end it.
#include "platform/http/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace platform::http {

// call_once makes repeated calls harmless: Perform and ReachServer call this on every request, and
// only the first call runs curl_global_init.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The flag is set under the same lock that ActiveRequest uses to publish and clear active_. So the
// wakeup only reaches a multi handle that is still registered, and it makes curl_multi_poll in
// RunTransfer return so the loop sees the flag.
void CancelToken::Cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = true;
  if (active_) curl_multi_wakeup(static_cast<CURLM*>(active_));
}

// Clears only the flag; while it is set, every new request on this token is refused at once.
void CancelToken::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  cancelled_ = false;
}

bool CancelToken::Cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

// Publishes the running multi handle to the token for the request's life,
// so that Cancel never wakes a handle that is being freed.
class ActiveRequest {
 public:
  // Reading cancelled_ and publishing the handle under one lock means a Cancel either happens
  // before, so the request is refused, or after, so it finds active_ and wakes the wait.
  ActiveRequest(CancelToken* token, CURLM* multi) : token_(token) {
    if (!token_) return;
    std::lock_guard<std::mutex> lock(token_->mu_);
    refused_ = token_->cancelled_;
    if (!refused_) token_->active_ = multi;
  }
  // Clearing active_ here, while the multi handle still exists, keeps a later Cancel from waking
  // it.
  ~ActiveRequest() {
    if (!token_) return;
    std::lock_guard<std::mutex> lock(token_->mu_);
    token_->active_ = nullptr;
  }
  bool refused() const { return refused_; }
  bool cancelled() const { return token_ && token_->Cancelled(); }

 private:
  CancelToken* token_;
  bool refused_ = false;
};

namespace {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Why WriteBody refused data, since libcurl reports every such refusal as the same
// CURLE_WRITE_ERROR.
enum class Stop { None, Status, TooLarge, Enough };

struct Sink {
  CURL* easy = nullptr;
  const Request* request = nullptr;
  std::string body;
  Stop stop = Stop::None;
};

// Reads the body while the status is 2xx; any other status ends the
// transfer before its body is taken.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  // Returning fewer bytes than offered makes libcurl abort with CURLE_WRITE_ERROR; Perform reads
  // sink->stop to tell the causes apart.
  auto* sink = static_cast<Sink*>(user);
  size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status > 299) {
    sink->stop = Stop::Status;
    return 0;
  }
  // The body never exceeds maxBody, so this cannot wrap. For maxBody 10, 8 bytes held and a 5-byte
  // chunk: room is 2, so 2 bytes are kept with Enough, or the request fails with TooLarge.
  size_t room = sink->request->maxBody - sink->body.size();
  if (n > room) {
    if (sink->request->keepFirstBytes) {
      sink->body.append(data, room);
      sink->stop = Stop::Enough;
    } else {
      sink->stop = Stop::TooLarge;
    }
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

// The reach wants the status line alone: the body ends the transfer.
size_t StopAtBody(char*, size_t, size_t, void*) { return 0; }

bool HasWebScheme(const std::string& url) {
  // strncasecmp stops at the URL's terminating NUL, so a URL shorter than the prefix simply fails
  // to match.
  return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

Outcome OutcomeOf(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return Outcome::TimedOut;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH: return Outcome::Tls;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return Outcome::BadUrl;
    // libcurl reports this when CURLOPT_MAXFILESIZE_LARGE, set in Perform, is exceeded.
    case CURLE_FILESIZE_EXCEEDED: return Outcome::TooLarge;
    default: return Outcome::Failed;
  }
}

// What every transfer sets: the address, http and https alone, no
// signals, the peer's certificate and name always checked, and its time
// limits.
void SetCommonOptions(CURL* h, const std::string& url, long connectTimeoutMs, long totalTimeoutMs) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // Level 2 makes libcurl check that the certificate's name matches the host, not just that it
  // chains to a trusted root.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connectTimeoutMs);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, totalTimeoutMs);
}

// Runs the transfer of h inside multi until it ends or the request is
// cancelled (cancelled is then set); removes h from multi either way.
CURLcode RunTransfer(CURLM* multi, CURL* h, const ActiveRequest& active, bool& cancelled) {
  // Each round drives the transfer, drains finished messages, then checks for cancellation. A
  // transfer that has already finished wins over a late Cancel.
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    if (finished) break;
    if (active.cancelled()) {
      cancelled = true;
      break;
    }
    // Waits up to a second for socket activity or a curl_multi_wakeup from Cancel, then loops back
    // to re-check.
    if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
  }
  // The easy handle must leave the multi handle before either is cleaned up.
  curl_multi_remove_handle(multi, h);
  return result;
}

Response Fail(Outcome outcome, std::string why) {
  Response r;
  r.outcome = outcome;
  r.error = std::move(why);
  return r;
}

}  // namespace

Response Perform(const Request& request) {
  GlobalInit();
  // These checks run before any libcurl handle is made.
  if (!HasWebScheme(request.url)) return Fail(Outcome::BadUrl, "only http and https URLs are allowed");
  if (request.method != "GET" && request.method != "POST") return Fail(Outcome::BadUrl, "unsupported method");
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return Fail(Outcome::Failed, "out of memory");
  CURL* h = easy.get();

  Sink sink;
  sink.easy = h;
  sink.request = &request;
  std::unique_ptr<curl_slist, ListDeleter> headers;
  for (const auto& line : request.headers) {
    // curl_slist_append returns the list's head. Ownership moves from the old pointer to grown
    // without freeing; on failure, headers still owns the old list and frees it.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return Fail(Outcome::Failed, "out of memory");
    (void)headers.release();
    headers.reset(grown);
  }
  // No "Expect: 100-continue" wait before larger bodies.
  if (request.method == "POST") {
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (!grown) return Fail(Outcome::Failed, "out of memory");
    (void)headers.release();
    headers.reset(grown);
  }

  SetCommonOptions(h, request.url, request.connectTimeoutMs, request.totalTimeoutMs);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Redirects are never followed; a 3xx reply ends as Outcome::Status below. REDIR_PROTOCOLS_STR
  // only limits the schemes if following were turned on.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (!request.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
  // An empty proxy text turns the environment's proxy settings off.
  if (!request.useEnvironmentProxy) curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (!request.userAgent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.userAgent.c_str());
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (request.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // libcurl uses this buffer without copying it, so request.body must live until the transfer
    // ends, which the const reference for this call ensures.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  // With keepFirstBytes the size cap is left to WriteBody, which truncates instead of failing.
  if (!request.keepFirstBytes)
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBody));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // Declared after multi, so it is destroyed first and clears the token's handle before
  // curl_multi_cleanup runs.
  ActiveRequest active(request.cancel, multi.get());
  if (active.refused()) return Fail(Outcome::Cancelled, "cancelled");
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return Fail(Outcome::Failed, "out of memory");

  bool cancelled = false;
  CURLcode result = RunTransfer(multi.get(), h, active, cancelled);
  if (cancelled) return Fail(Outcome::Cancelled, "cancelled");

  Response r;
  // The status is read even after a failure so that error replies can report it.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.status);
  if (result == CURLE_WRITE_ERROR && sink.stop != Stop::None) {
    if (sink.stop == Stop::Status) {
      r.outcome = Outcome::Status;
      r.error = "status " + std::to_string(r.status);
      return r;
    }
    if (sink.stop == Stop::TooLarge) {
      r.outcome = Outcome::TooLarge;
      r.error = "reply longer than " + std::to_string(request.maxBody) + " bytes";
      return r;
    }
    // A body truncated on purpose counts as success and still goes through the status check below.
    result = CURLE_OK;  // Stop::Enough: the first bytes were all that was wanted
  }
  if (result != CURLE_OK) {
    r.outcome = OutcomeOf(result);
    r.error = curl_easy_strerror(result);
    return r;
  }
  // Covers non-2xx replies whose body never reached WriteBody, such as an empty 404 or a 3xx that
  // is not followed.
  if (r.status < 200 || r.status > 299) {
    r.outcome = Outcome::Status;
    r.error = "status " + std::to_string(r.status);
    return r;
  }
  r.outcome = Outcome::Ok;
  r.body = std::move(sink.body);
  return r;
}

bool ParseUrl(const std::string& url, UrlParts& out) {
  if (!HasWebScheme(url)) return false;
  struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
  };
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  // HasWebScheme runs first so that libcurl never parses other schemes. The final scheme test
  // still confirms libcurl's lowercase reading.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  std::string port, query;
  // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port; a missing query is not an
  // error.
  if (!part(CURLUPART_SCHEME, out.scheme, 0) || !part(CURLUPART_HOST, out.host, 0) ||
      !part(CURLUPART_PORT, port, CURLU_DEFAULT_PORT) || !part(CURLUPART_PATH, out.path, 0))
    return false;
  if (part(CURLUPART_QUERY, query, 0)) out.path += "?" + query;
  out.port = std::strtol(port.c_str(), nullptr, 10);
  return out.scheme == "http" || out.scheme == "https";
}

Reach ReachServer(const std::string& url, const std::string& caText, long timeoutMs, CancelToken* cancel) {
  GlobalInit();
  Reach r;
  UrlParts parts;
  if (!ParseUrl(url, parts)) {
    r.why = "not an http:// or https:// address";
    return r;
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    r.why = "out of memory";
    return r;
  }
  CURL* h = easy.get();
  char detail[CURL_ERROR_SIZE] = {};
  // The connect limit and the total limit are both timeoutMs.
  SetCommonOptions(h, url, timeoutMs, timeoutMs);
  // A TLS handshake is an answer; an accepted TCP connection is not (a
  // process that listens and never reads accepts it too), so over http a
  // request is sent, and any reply, whatever its status, is the answer.
  if (parts.scheme == "http") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, StopAtBody);
  } else {
    // For https the transfer stops once the TLS handshake, with its certificate checks, is done;
    // nothing is sent.
    curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  }
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // CURL_BLOB_COPY makes libcurl keep its own copy of the PEM text.
  curl_blob ca{const_cast<char*>(caText.data()), caText.size(), CURL_BLOB_COPY};
  if (!caText.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  ActiveRequest active(cancel, multi.get());
  if (active.refused() || curl_multi_add_handle(multi.get(), h) != CURLM_OK) {
    r.why = active.refused() ? "cancelled" : "out of memory";
    return r;
  }
  bool cancelled = false;
  const CURLcode result = RunTransfer(multi.get(), h, active, cancelled);
  if (cancelled) {
    r.why = "cancelled";
    return r;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Over http, StopAtBody ends the transfer with a write error, but a status above 0 shows a reply
  // came.
  if (result == CURLE_OK || status > 0) {
    r.reached = true;
    return r;
  }
  long osError = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osError);
  long connections = 0;  // 0 while no connection was made
  // More than 0 means a TCP connection was accepted, which separates a silent peer from an
  // unreachable one below.
  curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connections);
  // Rounded up to whole seconds: 1500 ms reads "2 s" and 5000 ms reads "5 s".
  const std::string seconds = std::to_string((timeoutMs + 999) / 1000);
  const std::string where = parts.host + " port " + std::to_string(parts.port);
  if (result == CURLE_COULDNT_RESOLVE_HOST) {
    r.why = "the name " + parts.host + " is not found";
  } else if (connections > 0 && result == CURLE_OPERATION_TIMEDOUT) {
    r.why = "the connection to " + where + " is accepted, but no reply comes within " + seconds + " s";
  } else if (connections > 0 && result == CURLE_GOT_NOTHING) {
    r.why = "the connection to " + where + " is accepted, but closed with no reply";
  } else if (result == CURLE_OPERATION_TIMEDOUT || osError == ETIMEDOUT) {
    r.why = "no answer from " + where + " within " + seconds + " s (a time-out)";
  } else if (result == CURLE_COULDNT_CONNECT && osError == ECONNREFUSED) {
    r.why = "connection refused (nothing listens on " + where + ")";
  } else if (result == CURLE_COULDNT_CONNECT && (osError == EHOSTUNREACH || osError == ENETUNREACH)) {
    r.why = "no route to " + parts.host;
  } else if (OutcomeOf(result) == Outcome::Tls) {
    // libcurl's error buffer usually holds the handshake's specific reason; its general text is
    // used when the buffer is empty.
    r.why = std::string("TLS: ") + (detail[0] ? detail : curl_easy_strerror(result));
  } else if (result == CURLE_COULDNT_CONNECT && osError != 0) {
    r.why = std::string("cannot connect to ") + where + ": " + std::strerror(static_cast<int>(osError));
  } else {
    r.why = detail[0] ? detail : curl_easy_strerror(result);
  }
  return r;
}

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Status: return "status";
    case Outcome::TooLarge: return "too large";
    case Outcome::TimedOut: return "timed out";
    case Outcome::Cancelled: return "cancelled";
    case Outcome::Tls: return "tls";
    case Outcome::BadUrl: return "bad url";
    case Outcome::Failed: return "failed";
  }
  // Reached only for a value outside the enum's named members.
  return "?";
}

}  // namespace platform::http
