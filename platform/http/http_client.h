// The phone's internet client on Linux: libcurl, one handle per request.
//
// Every request verifies the server's certificate (a CA file when given,
// else the system store), has a connect and a total time limit, speaks
// only http and https, never follows a redirect and never raises a signal
// (CURLOPT_NOSIGNAL). A reply counts only when its status is 2xx and its
// body arrived whole (chunked bodies too) within the size limit. Another
// thread can cancel a request through its CancelToken.
//
// GlobalInit must run once on the main thread before any other thread
// starts: libcurl's global set-up is not safe to race with other threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace platform::http {

void GlobalInit();

// Ends the request in progress at once (from any thread) and refuses the
// later ones until Reset.
class CancelToken {
 public:
  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  void Cancel();
  void Reset();
  bool Cancelled() const;

 private:
  friend class ActiveRequest;
  mutable std::mutex mu_;
  bool cancelled_ = false;   // guarded by mu_
  void* active_ = nullptr;   // the running request's multi handle; guarded by mu_
};

struct Request {
  std::string method = "GET";            // "GET" or "POST"
  std::string url;                        // http:// or https:// only
  std::string userAgent;
  std::vector<std::string> headers;       // "Name: value"
  std::string body;                       // POST only
  bool useEnvironmentProxy = true;        // false: always direct
  std::string caFile;                     // empty: the system's trust store
  long connectTimeoutMs = 10000;
  long totalTimeoutMs = 30000;
  std::size_t maxBody = 64 * 1024;
  // false: a longer body fails the request; true: its first maxBody bytes
  // are the reply.
  bool keepFirstBytes = false;
  CancelToken* cancel = nullptr;
};

enum class Outcome {
  Ok,         // a 2xx reply, read whole
  Status,     // the server answered with another status (body not read)
  TooLarge,   // the body is longer than maxBody
  TimedOut,
  Cancelled,
  Tls,        // the certificate or the handshake was refused
  BadUrl,     // not an http or https URL
  Failed,     // no connection, a broken reply, a connection closed early
};

struct Response {
  Outcome outcome = Outcome::Failed;
  long status = 0;    // the HTTP status, 0 when none arrived
  std::string body;
  std::string error;  // a short reason; never holds the URL
  bool ok() const { return outcome == Outcome::Ok; }
};

// Blocks the calling thread until the reply is in, the limit is reached
// or the request is cancelled.
Response Perform(const Request& request);

const char* OutcomeName(Outcome outcome);

// Whether the server of an http or https URL answers: for https the TLS
// handshake with the checks of a request (nothing is sent past it), for
// http a GET of the URL whose reply, whatever its status, is the answer.
// When not, why, in a person's words: "the name HOST is not found",
// "connection refused (nothing listens on HOST port PORT)", "no route to
// HOST", "no answer from HOST port PORT within 5 s (a time-out)", "the
// connection to HOST port PORT is accepted, but no reply comes within 5 s"
// (a peer that listens and never speaks), "TLS: ..." (the handshake's or
// the certificate's problem). No proxy is used. caText: PEM text trusted in place of the system's store
// (empty: the store).
struct Reach {
  bool reached = false;
  std::string why;  // empty when reached
};
Reach ReachServer(const std::string& url, const std::string& caText, long timeoutMs, CancelToken* cancel = nullptr);

// An http or https URL split as the client reads it (user information
// and all): the scheme in lower case, the host, the port (80 or 443 when
// none is given) and the path with its query.
struct UrlParts {
  std::string scheme, host;
  long port = 0;
  std::string path;
};
bool ParseUrl(const std::string& url, UrlParts& out);

}  // namespace platform::http
