#include "app/server/http_connection.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "app/server/basic_auth.h"
#include "app/server/file_action.h"
#include "app/server/forms.h"
#include "app/server/head_deadline.h"
#include "app/server/request_body.h"
#include "app/server/request_outcome.h"
#include "app/server/request_parser.h"
#include "app/server/server_limits.h"
#include "app/server/socket_wait.h"
#include "app/server/text_helpers.h"

namespace dovemark::server {

HttpConnection::HttpConnection(std::unique_ptr<TAsyncSocket> socket, ServerContext& context, int localPort,
                               ListenerKind listener)
    : socket_(std::move(socket)), context_(context) {
  context_.liveConnections.fetch_add(1);
  if (socket_) context_.ListConnection(socket_.get());
  request_.localPort = localPort;
  request_.listener = listener;
  response_.output = socket_.get();
}

HttpConnection::~HttpConnection() {
  CloseSocket();
  socket_.reset();
  if (lingering_)
    context_.LingerEnded();
  else
    context_.ConnectionEnded();
}

void HttpConnection::CloseSocket() {
  if (!socket_) return;
  context_.UnlistConnection(socket_.get());
  socket_->Close();
}

bool HttpConnection::Start(std::unique_ptr<HttpConnection> connection) {
  // Not run: destroyed here, which closes the socket and gives the count back.
  return connection->context_.connectionThreads.Run(connection);
}

namespace {
bool StartsWithNoCase(const std::string& text, const char* prefix) {
  return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}
}  // namespace

void HttpConnection::Serve() {
  context_.ui.OnServiceCommand(CMD_CONNECTION_BUSY, 1);
  try {
    Answer();
  } catch (...) {
    // Left busy, the main page would never show the server idle again.
    CloseSocket();
    context_.ui.OnServiceCommand(CMD_CONNECTION_BUSY, 0);
    throw;
  }
  CloseSocket();
  context_.ui.OnServiceCommand(CMD_CONNECTION_BUSY, 0);
}

HeadStatus HttpConnection::ReadHead(std::string& buffer, RequestHead& head, bool& timedOut) {
  // The read buffer is not cleared first: only what a read returns is
  // ever used.
  const std::chrono::milliseconds setting(context_.settings.headTimeoutMs);
  const WaitClock::time_point start = WaitClock::now();
  const std::unique_ptr<char[]> chunk(new char[kReadChunkBytes + 1]);
  HeadScan scan;
  HeadStatus status = HeadStatus::kIncomplete;
  timedOut = false;
  while (status == HeadStatus::kIncomplete && buffer.size() < kRequestBufferBytes - 1) {
    const std::chrono::milliseconds left = HeadTimeLeft(setting, buffer.size(), start, WaitClock::now());
    const size_t want = std::min(kReadChunkBytes, kRequestBufferBytes - 1 - buffer.size());
    const int n = left > std::chrono::milliseconds::zero()
                      ? socket_->RecvWithin(chunk.get(), static_cast<int>(want), left)
                      : kRecvTimedOut;
    // The head's own deadline or, before it, the read time-out: either
    // way the head did not come in time, also when nothing came at all (a
    // connection held without a word is told why it ends). A client that
    // closed, or a failed read, gets no reply.
    if (n == kRecvTimedOut) {
      timedOut = true;
      break;
    }
    if (n <= 0) break;
    buffer.append(chunk.get(), static_cast<size_t>(n));
    status = ParseRequestHead(buffer, head, scan);
  }
  if (status == HeadStatus::kIncomplete && buffer.size() >= kRequestBufferBytes - 1) status = HeadStatus::kTooLarge;
  return status;
}

void HttpConnection::Linger() {
  socket_->ShutdownSend();
  DropWithin(*socket_, kLingerBytes, context_.settings.lingerMs);
}

void HttpConnection::Answer() {
  std::string buffer;
  RequestHead head;
  bool headTimedOut = false;
  const HeadStatus status = ReadHead(buffer, head, headTimedOut);

  bool reply = true;
  // The reply goes out before the request was read whole: the client may
  // still be sending.
  bool linger = false;
  std::unique_ptr<RequestBody> body;
  // What the access log and the console say of a head refused as it came.
  std::string headRefusal;
  if (headTimedOut) {
    response_.status = 408;
    headRefusal = "request head not complete in time (" + std::to_string(buffer.size()) + " bytes)";
  } else if (status == HeadStatus::kTooLarge) {
    // The phone closed such a connection without a word, which the client
    // cannot tell from a lost connection (or its own reset): it is told.
    response_.status = 431;
    headRefusal = "request head too large (no end within " + std::to_string(buffer.size()) + " bytes)";
  }
  if (!headRefusal.empty()) {
    context_.log.Printf(kLogAccess, "%d %s", response_.status, headRefusal.c_str());
    linger = true;
  } else if (status == HeadStatus::kIncomplete) {
    reply = false;  // the client closed, or the read failed
  } else if (status == HeadStatus::kBad) {
    Refuse(400, kRequestLineShapeReason);
  } else if (status == HeadStatus::kTargetTooLong) {
    Refuse(414, "a target longer than " + std::to_string(kMaxTargetBytes) + " bytes");
  } else if (status == HeadStatus::kBadTarget) {
    Refuse(400, "a control character in the target");
  } else if (status == HeadStatus::kBareLineEnd) {
    Refuse(400, "a line end that is not CR LF");
  } else {
    ReadRequest(head, buffer, body);
    if (response_.status == 200) Act(head, *body);
  }
  // Refused before the body was read, or a POST refused whose body has no
  // length (its end is unknown): whatever the client sends with it is
  // left.
  if (response_.status != 200 && (!body || (head.method == "POST" && body->ContentLength() < 0))) linger = reply;
  if (reply && !response_.refusal.empty())
    context_.log.Printf(kLogAccess, "%d request refused: %s", response_.status, response_.refusal.c_str());

  if (reply && !response_.sent) {
    response_.SetLengthFromBody();
    response_.AddStandardHeaders();
    SendResponse(response_);
  }
  // Told now that the reply is out, not when the action began it.
  if (reply && context_.log.HasEcho()) {
    std::string outcome =
        RequestOutcomeLine(head.method.empty() ? "a request" : head.method, request_, response_, headRefusal);
    if (headRefusal.empty() && !response_.refusal.empty() && !outcome.empty())
      outcome += " (" + response_.refusal + ")";
    if (!outcome.empty()) context_.log.Echo(outcome);
  }
  if (!reply) return;
  if (!linger && (!body || body->Complete())) return;
  // What the client still sends is read and dropped outside the slots;
  // with too many doing so already, the connection closes now.
  if (!context_.BeginLinger(socket_.get())) return;
  lingering_ = true;
  if (linger)
    Linger();
  else
    body->Drain(kMaxDrainBytes, kDrainTimeMs);
}

void HttpConnection::Refuse(int status, const std::string& reason) { SetRefusal(response_, status, reason); }

void HttpConnection::ReadRequest(const RequestHead& head, const std::string& buffer,
                                 std::unique_ptr<RequestBody>& body) {
  const HeadRules rules = CheckRequestHead(head);
  if (rules.status != 0) return Refuse(rules.status, rules.reason);
  if (!ParseRequestUri(request_, rules.target, context_.state.NodeHost()))
    return Refuse(400, "a \"%\" not followed by two hexadecimal digits");
  ParseHeaders(request_, head.lines);
  if (rules.absoluteForm) request_.SetHeader("Host", rules.authority);

  const BodyFraming framing = FramingOf(head.lines, rules.minorVersion);
  switch (framing.kind) {
    case BodyFraming::kNone:
    case BodyFraming::kLength:
      break;
    case BodyFraming::kInvalid:
      // Where the body ends is unknown: nothing of it is read or stored.
      // (The phone took one of two lengths, the first or the last by
      // where it read it, and stored a chunked body with its chunk lines;
      // a proxy in front may have framed it the other way.)
      return Refuse(400, framing.reason);
    case BodyFraming::kUnknownCoding:
      return Refuse(501, framing.reason);
    case BodyFraming::kChunked:
      // Chunked alone is a lawful framing, answered 411 (RFC 9112 6.3
      // lets a server ask for the length): the upload checks the free
      // space against the length before it stores a byte and counts its
      // progress against it, and the delete form must fit the request
      // buffer; neither can wait for a length known only at the end.
      return Refuse(411, "a chunked body; send it with its Content-Length");
  }
  body = std::make_unique<RequestBody>(*socket_, buffer.substr(head.bodyOffset), framing.length);
  // RFC 9110 10.1.1: an HTTP/1.0 request's Expect is ignored.
  std::string expect;
  if (rules.minorVersion >= 1 && request_.Header("Expect", expect) == 0 &&
      ::strcasecmp(expect.c_str(), "100-continue") == 0)
    body->ContinueBeforeReading();
  // Decoded from "%00".."%1F" or "%7F": refused before a form could
  // store or remove a file by that name.
  if (HasControlCharacters(request_.path))
    return Refuse(400, "a control character in the path (decoded from %00 to %1F, or %7F)");
  if (request_.path.find("..") != std::string::npos) return Refuse(400, "a path with \"..\" in it");
}

void HttpConnection::Act(const RequestHead& head, RequestBody& body) {
  FormOutcome outcome = FormOutcome::kDispatch;
  std::string contentType;
  request_.Header("Content-Type", contentType);
  const bool deleteForm = StartsWithNoCase(contentType, "application/x-www-form-urlencoded");
  const bool uploadForm = StartsWithNoCase(contentType, "multipart/form-data");
  if (head.method == "POST" && (deleteForm || uploadForm)) {
    if (!IsSameOrigin(request_)) {
      Refuse(403, "a form sent from a page of another site (its Origin or Referer names another host)");
      outcome = FormOutcome::kReply;
    } else {
      // A client that waits for leave to send its body gets it when the
      // form first reads the body (RequestBody::ContinueBeforeReading):
      // after every refusal the head alone decides.
      outcome = deleteForm ? DeleteForm(context_, request_, response_, body)
                           : UploadForm(context_, request_, response_, body, contentType);
    }
  }
  if (outcome == FormOutcome::kDispatch) {
    if (head.method != "GET" && head.method != "POST") {
      Refuse(501, "a method other than GET and POST");
    } else {
      FileAction(context_).Run(request_, response_);
    }
  }
}

}  // namespace dovemark::server
