// The session server: handshake on connection 1 (and SESSION on
// connection 2), then the frame phase with the far end.
#include "tools/standin/session.h"

#include <algorithm>

#include "tools/standin/control_wire.h"
#include "tools/standin/frame_wire.h"
#include "tools/standin/host_forward.h"
#include "tools/standin/standin_limits.h"

namespace qxstandin {
namespace {

// A USER argument that is empty or longer than this many characters is refused with 501 before any
// account lookup.
constexpr std::size_t kMaxAccount = 256;

// Builds the transcript text for a command so digests never reach it. PASS keeps only its second
// bracketed field, for example "PASS <d> <a>" becomes "PASS <digest redacted> <a>". SESSION drops
// its argument entirely, and every other command passes through visible().
std::string redactCommand(const CommandLine& c) {
  if (c.verb == "PASS") {
    auto fields = bracketFields(c.rest);
    // When the argument does not split into at least two bracketed fields, the anti-overlap part
    // is left out rather than guessed.
    std::string anti = fields && fields->size() >= 2 ? " <" + (*fields)[1] + ">" : std::string();
    return "PASS <digest redacted>" + anti;
  }
  if (c.verb == "SESSION") return "SESSION <digest redacted>";
  return visible(c.hasRest ? c.verb + " " + c.rest : c.verb);
}

}  // namespace

// Faults chosen here for this session's transcript number override the configured defaults. onUser
// may replace them again with the account's own.
Session::Session(Server& server, std::shared_ptr<Connection> c1, bool tls)
    : server_(server), c1_(std::move(c1)), tls_(tls), transcript_(server.newSessionTranscript()),
      config_(server.snapshot()), mode_(config_.mode) {
  auto it = config_.sessionFaults.find(transcript_->number());
  faults_ = it != config_.sessionFaults.end() ? it->second : config_.faults;
  if (mode_ == Mode::Ppp) {
    // An absent banner version gives 0 and anything above 2 is capped, so a banner version of 5
    // negotiates 2. Only version 1 goes without connection 2.
    version_ = config_.bannerVersion ? std::min(*config_.bannerVersion, 2) : 0;
    useSecond_ = version_ != 1;
    order_ = {Step::UA, Step::User, Step::Pass};
    if (useSecond_) order_.push_back(Step::Session);
    // Version 1 runs UA, USER, PASS, ROUTE, IPADDR, DNSADDR, LINK. Versions 0 and 2 insert SESSION
    // after PASS.
    order_.insert(order_.end(), {Step::Route, Step::IpAddr, Step::DnsAddr, Step::Link});
  } else {
    order_ = {Step::UA, Step::User, Step::Pass, Step::HwAddr, Step::IpAddr, Step::Route, Step::Link};
  }
}

Session::~Session() = default;

// Step::Count means the command order is used up and frames are due. The lock is needed because
// onSessionCommand reads and bumps next_ from connection 2's thread.
Step Session::expected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return next_ < order_.size() ? order_[next_] : Step::Count;
}

void Session::advance() {
  std::lock_guard<std::mutex> lock(mu_);
  ++next_;
}

// Returns connection 2 once onSessionCommand has bound it, otherwise connection 1. When number is
// given, it receives 1 or 2 for the transcript.
std::shared_ptr<Connection> Session::replyConn(int* number) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (number) *number = c2_ ? 2 : 1;
  return c2_ ? c2_ : c1_;
}

// Runs the TLS handshake, sends the banner, then reads connection 1 until the session ends. Bytes
// are parsed as command lines until established_ is set, then as frames. Every exit path goes
// through finish().
void Session::run() {
  transcript_->add(1, Kind::Event,
                   std::string("connection 1 (") + (tls_ ? "tls" : "plain") + ") from port " +
                       std::to_string(c1_->peerPort()) + ", mode " + (mode_ == Mode::Hub ? "hub" : "ppp"));
  if (tls_) {
    std::string err;
    if (!c1_->acceptTls(server_.tls(), limits::kTlsHandshakeTimeoutMs, err)) {
      transcript_->add(1, Kind::Event, err);
      c1_->close(false);
      finish();
      return;
    }
    transcript_->add(1, Kind::Event, "TLS handshake done");
  }
  // The banner goes out before anything is read. A close or reset fault on the banner ends the
  // session here.
  if (answer(Step::Banner, std::string(), 1) == Sent::Ended) return finish();

  std::vector<char> buf(limits::kReadChunk);
  while (!ended_) {
    // timeoutMs() is -1 while no timer is armed. Otherwise it makes the read return kTimeout in
    // time for onTimers().
    long n = c1_->read(buf.data(), buf.size(), timeoutMs());
    if (n > 0) {
      in_.append(buf.data(), static_cast<std::size_t>(n));
      // Handles every complete unit the buffer holds. Once LINK sets established_, the next pass
      // of this same loop already parses frames, so frames that arrived in the same read as LINK
      // are not lost.
      while (!ended_ && (established_ ? handleFrame() : handleLine())) {
      }
      // Only handleFrame advances inStart_. handleLine erases its lines itself, so after a command
      // phase this erases nothing.
      in_.erase(0, inStart_);
      inStart_ = 0;
      continue;
    }
    if (n == Connection::kTimeout) {
      onTimers();
      continue;
    }
    // Another thread asked for the end through drop() or endForNewLogin(). The requested reset or
    // close is carried out on both connections.
    if (n == Connection::kEndRequested) {
      transcript_->add(1, Kind::Event, "dropped by the stand-in");
      endWith(c1_->requestedEnd() == Connection::End::Reset ? Action::Reset : Action::Close);
      break;
    }
    // Any other non-positive result ends the loop without endWith. finish() then closes the
    // connections.
    const char* why = n == Connection::kClosed    ? "connection 1 closed by the client"
                      : n == Connection::kStopped ? "stand-in stopping"
                                                  : "connection 1 failed";
    transcript_->add(1, Kind::Event, why);
    break;
  }
  finish();
}

// Takes one line from in_ and dispatches it. Returns false when no full line is buffered or the
// session has ended, which stops the caller's loop. An unfinished line over kMaxCommandLine ends
// the session.
bool Session::handleLine() {
  auto pos = in_.find('\n');
  if (pos == std::string::npos) {
    if (in_.size() > limits::kMaxCommandLine) {
      transcript_->add(1, Kind::Violation, "command line longer than " + std::to_string(limits::kMaxCommandLine) + " bytes");
      endWith(Action::Close);
    }
    return false;
  }
  std::string line = in_.substr(0, pos);
  // A line ended by a bare LF is still handled but logged as a violation.
  bool crlf = !line.empty() && line.back() == '\r';
  if (crlf) line.pop_back();
  std::size_t consumed = pos + 1;
  std::string second;
  // The hub UA is two lines that arrive as one unit.
  if (mode_ == Mode::Hub && expected() == Step::UA && line.rfind("UA ", 0) == 0) {
    auto p2 = in_.find('\n', pos + 1);
    if (p2 == std::string::npos) {
      // The limit is doubled because two lines are buffered before this unit is complete.
      if (in_.size() > 2 * limits::kMaxCommandLine) {
        transcript_->add(1, Kind::Violation, "hub UA without its second line");
        endWith(Action::Close);
      }
      return false;
    }
    second = in_.substr(pos + 1, p2 - pos - 1);
    if (second.empty() || second.back() != '\r') crlf = false;
    else second.pop_back();
    consumed = p2 + 1;
  }
  // The line is removed before dispatch, so a handler that ends the session leaves no
  // half-consumed input.
  in_.erase(0, consumed);
  if (!crlf) transcript_->add(1, Kind::Violation, "line not ended by CR LF: " + visible(line));
  dispatch(line, second);
  return !ended_;
}

// Logs the command, then checks in this order: silence, unknown verb, order, arguments. Only then
// does the step's handler run. Banner counts as unknown because the server sends it and never
// receives it.
void Session::dispatch(const std::string& line, const std::string& second) {
  CommandLine c = splitCommand(line);
  transcript_->add(1, Kind::Command, redactCommand(c));
  if (!second.empty()) transcript_->add(1, Kind::Command, visible(second));
  if (silent_) {
    transcript_->add(1, Kind::Event, "silent: no reply");
    return;
  }
  auto step = stepFromName(c.verb);
  Step want = expected();
  if (!step || *step == Step::Banner) {
    transcript_->add(1, Kind::Violation, "unknown command " + visible(c.verb));
    return reply(formReply(500));
  }
  // SESSION belongs on connection 2.
  if (*step != want || *step == Step::Session) {
    std::string where = *step == Step::Session ? " on connection 1" : "";
    transcript_->add(1, Kind::Violation, "out of order: " + c.verb + where + " while expecting " +
                                             (want == Step::Count ? std::string("frames") : stepName(want)));
    return reply(formReply(503));
  }
  switch (*step) {
    case Step::UA: return onUa(c.rest, second);
    case Step::User: return onUser(c.rest);
    case Step::Pass: return onPass(c.rest);
    default: break;
  }
  // UA, USER and PASS returned above. Every remaining step must come bare, so "ROUTE x" gets 501
  // and does not advance.
  if (c.hasRest) {
    transcript_->add(1, Kind::Violation, c.verb + " takes no argument");
    return reply(formReply(501));
  }
  // Called only for the number. After SESSION, ROUTE and the later replies are logged and sent on
  // connection 2.
  int n = 1;
  replyConn(&n);
  std::string text;
  switch (*step) {
    case Step::Route: text = multiLineReply(200, account_.routes, faults_.unterminated); break;
    case Step::IpAddr: text = formReply(200, {account_.ipAddr}); break;
    case Step::HwAddr: text = formReply(200, {account_.hwAddr}); break;
    case Step::DnsAddr: text = multiLineReply(200, account_.dns, faults_.unterminated); break;
    case Step::Link: return onLink();
    default: return;
  }
  // The order advances only when this step has no action fault and a status of 0 or 200. A
  // configured 530, for example, is sent as the reply and the same step stays expected, so the
  // client may retry it.
  const StepFault& f = faults_.at(*step);
  if (f.action == Action::None && (f.status == 0 || f.status == 200)) advance();
  answer(*step, text, n);
}

// A PPP UA must parse, name the expected OS and kind PPP, and carry the version the banner gave. A
// hub UA's first line must equal the fixed client name, and its second line, which names the
// client, must not be empty. A mismatch gets 501 and no advance.
void Session::onUa(const std::string& rest, const std::string& second) {
  if (mode_ == Mode::Ppp) {
    auto ua = parsePppUa(rest);
    if (!ua) {
      transcript_->add(1, Kind::Violation, "malformed UA: " + visible(rest));
      return reply(formReply(501));
    }
    std::string fault;
    if (ua->os != "WindowsMobile") fault = "UA names OS " + ua->os;
    else if (ua->kind != "PPP") fault = "UA names kind " + ua->kind;
    else if (ua->protocolVersion != version_)
      fault = "UA protocol version " + std::to_string(ua->protocolVersion) + ", banner gave " + std::to_string(version_);
    if (!fault.empty()) {
      transcript_->add(1, Kind::Violation, fault);
      return reply(formReply(501));
    }
    transcript_->add(1, Kind::Event, "client " + ua->name + " " + ua->version + ", PPP version " +
                                         std::to_string(ua->protocolVersion));
  } else {
    if (rest != "QuexwayStackClient" || second.empty()) {
      transcript_->add(1, Kind::Violation, "malformed hub UA: " + visible(rest) + " / " + visible(second));
      return reply(formReply(501));
    }
    transcript_->add(1, Kind::Event, "client " + second);
  }
  const StepFault& f = faults_.at(Step::UA);
  if (f.action == Action::None && (f.status == 0 || f.status == 200)) advance();
  answer(Step::UA, formReply(200), 1);
}

// Unknown accounts still get a challenge and move on with an empty Account holding only the name,
// so PASS decides. For a known account, faults keyed by the server's per-account session count win
// over the account's defaults. With neither, the earlier faults stay.
void Session::onUser(const std::string& rest) {
  if (rest.empty() || rest.size() > kMaxAccount) {
    transcript_->add(1, Kind::Violation, "USER account of " + std::to_string(rest.size()) + " characters");
    return reply(formReply(501));
  }
  auto it = config_.accounts.find(rest);
  accountKnown_ = it != config_.accounts.end();
  if (accountKnown_) {
    account_ = it->second;
    int k = server_.nextAccountSession(rest);
    auto sf = account_.sessionFaults.find(k);
    if (sf != account_.sessionFaults.end()) faults_ = sf->second;
    else if (account_.faults) faults_ = *account_.faults;
    transcript_->add(1, Kind::Event, "account " + rest + ", its session " + std::to_string(k));
  } else {
    account_ = Account{};
    account_.name = rest;
    transcript_->add(1, Kind::Event, "unknown account " + visible(rest));
  }
  transcript_->setAccount(rest);
  // A fresh challenge on every USER means a digest computed for an earlier USER no longer matches.
  challenge_ = randomHex(16);
  const StepFault& f = faults_.at(Step::User);
  if (f.action == Action::None && (f.status == 0 || f.status == 200)) advance();
  answer(Step::User, formReply(200, {"<" + challenge_ + ">"}), 1);
}

void Session::onPass(const std::string& rest) {
  auto fields = bracketFields(rest);
  // The argument must be exactly "<digest> <anti>" with one space between the fields. Rebuilding
  // it from the two fields rejects any extra spaces, text or fields.
  if (!fields || fields->size() != 2 || rest != "<" + (*fields)[0] + "> <" + (*fields)[1] + ">") {
    transcript_->add(1, Kind::Violation, "malformed PASS");
    return reply(formReply(501));
  }
  const std::string& digest = (*fields)[0];
  const std::string& anti = (*fields)[1];
  // A badly formed anti-overlap string is only logged; the command goes on.
  if (anti.size() != 32 || !isLowerHex(anti))
    transcript_->add(1, Kind::Violation, "anti-overlap string is not 32 lower-case hexadecimal characters");
  // The expected digest is md5 of challenge, then account name, then password. An unknown account
  // never matches. When checkDigest is off, a wrong digest is accepted and only logged.
  bool ok = accountKnown_ && digest == md5Hex(challenge_ + account_.name + account_.password);
  if (!ok && faults_.checkDigest) {
    transcript_->add(1, Kind::Event, accountKnown_ ? "PASS digest wrong" : "PASS for an unknown account");
    return reply(formReply(faults_.wrongDigestStatus));
  }
  transcript_->add(1, Kind::Event, ok ? "PASS digest ok" : "PASS digest wrong, taken anyway");
  // Only a proven password records the log-in and makes the server end older sessions of the same
  // account.
  if (ok) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      loggedIn_ = account_.name;
    }
    server_.endOlderSessions(*this, account_.name);
  }
  // challenge2_ is set and the session listed as pending before the PASS reply is written. The
  // advance below also comes first, so a SESSION that follows the reply at once finds SESSION
  // expected.
  if (useSecond_) {
    challenge2_ = randomHex(16);
    server_.addPending(shared_from_this());
  }
  const StepFault& f = faults_.at(Step::Pass);
  bool normal = f.action == Action::None && (f.status == 0 || f.status == 200);
  if (normal) advance();
  Sent s = answer(Step::Pass, useSecond_ ? passReply() : formReply(200), 1);
  // A refused, silenced or ended PASS withdraws the session from the pending list, so connection 2
  // cannot attach to it.
  if (s != Sent::Ok && useSecond_) server_.removePending(this);
}

// Builds the normal three values "<challenge2>", "<address>", "<ports>". Each passMalformed name
// alters one of them, or sends only the challenge in one-line form.
std::string Session::passReply() {
  std::string ports = server_.portList(faults_.passPorts, tls_);
  const std::string& addr = config_.serverAddress;
  const std::string& m = faults_.passMalformed;
  std::vector<std::string> lines = {"<" + challenge2_ + ">", "<" + addr + ">", "<" + ports + ">"};
  if (m == "no-challenge") lines[0] = challenge2_;
  else if (m == "no-address") lines[1] = addr;
  else if (m == "no-ports") lines.pop_back();
  else if (m == "reversed") lines[1] = ">" + addr + "<";
  else if (m == "one-line") return formReply(200, {lines[0]});
  return multiLineReply(200, lines, faults_.unterminated);
}

// With multiLineReplies set, even a bare status goes out in multi-line form. Otherwise a value
// rides on the status line.
std::string Session::formReply(int status, const std::vector<std::string>& value) const {
  if (faults_.multiLineReplies) return multiLineReply(status, value, faults_.unterminated);
  return value.empty() ? statusReply(status) : oneLineReply(status, value.front());
}

// A refused, faulted or silent LINK leaves the session in command mode. The optional first data
// frame is appended to the same text, so reply and frame go out in one write.
void Session::onLink() {
  const StepFault& f = faults_.at(Step::Link);
  bool normal = f.action == Action::None && (f.status == 0 || f.status == 200) && !silent_;
  std::string text = formReply(200);
  if (normal && faults_.frameWithLink)
    text += encodeFrame(mode_, version_, kFrameData, faults_.firstFrame.data(), faults_.firstFrame.size());
  if (normal) advance();
  int n = 1;
  replyConn(&n);
  const HostForward::SessionStarting starting;
  // Only a 200 reply that was actually written establishes the frame phase.
  if (answer(Step::Link, text, n) != Sent::Ok) return;
  if (faults_.frameWithLink) {
    FrameHeader h{version_, kFrameData, 0, faults_.firstFrame.size()};
    transcript_->add(n, Kind::FrameOut, describeFrame(mode_, h) + " (same write as the LINK reply)");
  }
  established_ = true;
  transcript_->add(n, Kind::Event, "established");
  startFrames();
}

// Applies the step's fault switches, then sends text on connection 1 or on the reply connection.
// For the banner the given text is ignored and built here. Any non-200 status replaces the text
// with a bare status reply. Returns Ok only for a written 200.
Session::Sent Session::answer(Step step, std::string text, int conn) {
  const StepFault& f = faults_.at(step);
  if (silent_) {
    transcript_->add(conn, Kind::Event, std::string("silent: no answer to ") + stepName(step));
    return Sent::Silent;
  }
  switch (f.action) {
    case Action::Close:
    case Action::Reset:
      transcript_->add(conn, Kind::Event, std::string(f.action == Action::Close ? "closing" : "resetting") +
                                              " instead of answering " + stepName(step));
      endWith(f.action);
      return Sent::Ended;
    case Action::Silence:
      transcript_->add(conn, Kind::Event, std::string("silent from ") + stepName(step) + " on");
      silent_ = true;
      return Sent::Silent;
    case Action::None: break;
  }
  int status = f.status ? f.status : 200;
  if (step == Step::Banner) {
    text = mode_ == Mode::Hub ? hubBanner(config_.bannerName, status)
                              : pppBanner(config_.bannerName, config_.bannerVersion, status);
  } else if (status != 200) {
    text = formReply(status);
  }
  // Connection 2 here means whatever replyConn() returns, which is still connection 1 until
  // SESSION binds connection 2.
  std::shared_ptr<Connection> c = conn == 2 ? replyConn() : c1_;
  std::lock_guard<std::mutex> lock(sendMu_);
  // Checked under sendMu_ so nothing is written after finish() has begun closing.
  if (finished_) return Sent::Ended;
  transcript_->add(conn, Kind::Reply, visible(text));
  if (!writeSplit(*c, text, f.splitAt, f.splitPauseMs)) {
    transcript_->add(conn, Kind::Event, "write failed");
    return Sent::Ended;
  }
  return status == 200 ? Sent::Ok : Sent::Refused;
}

// Bypasses the fault switches, and so is used for errors. It writes on the current reply
// connection.
void Session::reply(const std::string& text) {
  int n = 1;
  auto c = replyConn(&n);
  std::lock_guard<std::mutex> lock(sendMu_);
  if (finished_) return;
  transcript_->add(n, Kind::Reply, visible(text));
  c->write(text);
}

// Writes the whole text when at is 0 or past the end. Otherwise, for "200 OK\r\n" with at 3, it
// writes "200", pauses pauseMs, then writes " OK\r\n". A failed pause skips the rest.
bool Session::writeSplit(Connection& conn, const std::string& text, std::size_t at, int pauseMs) {
  if (at == 0 || at >= text.size()) return conn.write(text);
  if (!conn.write(text.data(), at)) return false;
  if (!conn.pause(pauseMs)) return false;
  return conn.write(text.data() + at, text.size() - at);
}

// Data frames are logged as bulk with an empty description unless the transcript keeps bulk. With
// a header-split fault, hold is ignored: frames held earlier are flushed in their own write, and
// this frame alone is split.
void Session::sendFrame(int type, const void* data, std::size_t size, bool hold) {
  int n = 1;
  auto c = replyConn(&n);
  std::lock_guard<std::mutex> lock(sendMu_);
  if (finished_) return;
  FrameHeader h{version_, type, 0, size};
  const bool bulk = type == kFrameData;
  transcript_->add(n, Kind::FrameOut, bulk && !transcript_->keepsBulk() ? std::string() : describeFrame(mode_, h), bulk);
  // Frames held back go first, in one write with this one; a frame whose
  // header is to be split goes on its own.
  const bool split = faults_.frameHeaderSplit != 0;
  if (split && !heldFrames_.empty()) {
    if (!c->write(heldFrames_)) transcript_->add(n, Kind::Event, "frame write failed");
    heldFrames_.clear();
  }
  // Records whether held frames were in the buffer, only so a failed write can say so.
  const std::size_t before = heldFrames_.size();
  heldFrames_ += encodeFrame(mode_, version_, type, data, size);
  if (hold && !split) return;
  const bool written = split ? writeSplit(*c, heldFrames_, faults_.frameHeaderSplit, faults_.frameHeaderPauseMs)
                             : c->write(heldFrames_);
  if (!written) transcript_->add(n, Kind::Event, before != 0 ? "frame write failed (with frames held back)" : "frame write failed");
  heldFrames_.clear();
}

// Applies the afterLink fault, then starts the far end with this session's details. The keep-alive
// and disconnect timers are armed from the current time.
void Session::startFrames() {
  switch (faults_.afterLink) {
    case Action::Close:
    case Action::Reset:
      transcript_->add(1, Kind::Event, faults_.afterLink == Action::Close ? "closing after LINK" : "resetting after LINK");
      return endWith(faults_.afterLink);
    case Action::Silence:
      transcript_->add(1, Kind::Event, "silent after LINK");
      silent_ = true;
      break;
    case Action::None: break;
  }
  SessionInfo info{transcript_->number(), account_.name, mode_, version_, account_.ipAddr};
  farEnd_ = server_.makeFarEnd(info);
  std::string err;
  // Empty or oversized packets from the far end are dropped. The far end's "more" flag becomes
  // hold, so a burst leaves in one write.
  auto toClient = [this](const std::uint8_t* data, std::size_t size, bool more) {
    if (size == 0 || size > limits::kMaxFramePayload) {
      transcript_->add(0, Kind::Event, "far-end packet of " + std::to_string(size) + " bytes dropped");
      return;
    }
    if (!silent_) sendFrame(kFrameData, data, size, more);
  };
  // A missing or refusing far end ends the session with a close.
  if (!farEnd_ || !farEnd_->start(toClient, err)) {
    transcript_->add(0, Kind::Event, "far end refused the session: " + err);
    farEnd_.reset();
    return endWith(Action::Close);
  }
  auto now = Clock::now();
  if (faults_.keepAliveMs > 0) {
    keepAliveArmed_ = true;
    nextKeepAlive_ = now + std::chrono::milliseconds(faults_.keepAliveMs);
  }
  if (faults_.disconnectAfterMs > 0) {
    disconnectArmed_ = true;
    disconnectAt_ = now + std::chrono::milliseconds(faults_.disconnectAfterMs);
  }
}

// Returns the wait until the nearest armed deadline. Once the disconnect is sent, the give-up
// deadline replaces disconnectAt_. Keep-alive due in 2500.4 ms truncates to 2500 and gives 2501,
// so the wake comes after the deadline. A past deadline clamps to 0, and long waits clamp to
// 60000.
int Session::timeoutMs() const {
  if (!established_) return -1;
  Clock::time_point next = Clock::time_point::max();
  if (keepAliveArmed_) next = std::min(next, nextKeepAlive_);
  if (disconnectArmed_ && !disconnectSent_) next = std::min(next, disconnectAt_);
  if (disconnectSent_) next = std::min(next, disconnectGiveUp_);
  if (next == Clock::time_point::max()) return -1;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(ms + 1, 0, 60000));
}

// The next keep-alive is scheduled from the moment of sending. A disconnect frame starts a wait of
// kDisconnectAnswerMs for the client's own disconnect frame.
void Session::onTimers() {
  auto now = Clock::now();
  if (keepAliveArmed_ && now >= nextKeepAlive_ && !silent_) {
    sendFrame(kFrameKeepAlive, nullptr, 0);
    nextKeepAlive_ = now + std::chrono::milliseconds(faults_.keepAliveMs);
  }
  if (disconnectArmed_ && !disconnectSent_ && now >= disconnectAt_) {
    transcript_->add(0, Kind::Event, "server disconnect");
    sendFrame(kFrameDisconnect, nullptr, 0);
    disconnectSent_ = true;
    disconnectGiveUp_ = now + std::chrono::milliseconds(limits::kDisconnectAnswerMs);
  } else if (disconnectSent_ && now >= disconnectGiveUp_) {
    transcript_->add(0, Kind::Event, "client did not answer the disconnect");
    // Only marks the end; run()'s loop exits and finish() closes the connections.
    ended_ = true;
  }
}

// Parses one frame at inStart_ without erasing it. Returns false when the header or payload is
// incomplete, or after a disconnect frame. Header anomalies are logged but the frame is still
// handled.
bool Session::handleFrame() {
  const std::size_t hs = frameHeaderSize(mode_);
  const std::size_t have = in_.size() - inStart_;
  const auto* at = reinterpret_cast<const std::uint8_t*>(in_.data()) + inStart_;
  if (have < hs) return false;
  FrameHeader h = decodeFrameHeader(mode_, at);
  if (have < hs + h.length) return false;
  const std::uint8_t* const payload = at + hs;
  // Consumed before handling, so the caller's erase drops the frame whatever the handler does.
  inStart_ += hs + h.length;
  const bool bulk = h.type == kFrameData;
  transcript_->add(1, Kind::FrameIn, bulk && !transcript_->keepsBulk() ? std::string() : describeFrame(mode_, h), bulk);
  if (mode_ == Mode::Ppp && h.version != version_)
    transcript_->add(1, Kind::Violation, "frame version " + std::to_string(h.version) + ", negotiated " + std::to_string(version_));
  if (mode_ == Mode::Ppp && h.reserved != 0) transcript_->add(1, Kind::Violation, "frame header bits 15-12 are not 0");
  if (h.type != kFrameData && h.length != 0)
    transcript_->add(1, Kind::Violation, std::string(frameTypeName(h.type)) + " frame of length " + std::to_string(h.length));
  switch (h.type) {
    case kFrameData:
      if (h.length == 0) {
        transcript_->add(1, Kind::Violation, "data frame of length 0");
      } else if (farEnd_ && !silent_) {
        farEnd_->deliver(payload, h.length);
      }
      return true;
    case kFrameKeepAlive:
      if (silent_) return true;
      if (faults_.answerKeepAlive) sendFrame(kFrameKeepAliveReply, nullptr, 0);
      else transcript_->add(1, Kind::Event, "keep-alive left unanswered");
      return true;
    case kFrameKeepAliveReply:
      return true;
    case kFrameDisconnect:
      transcript_->add(1, Kind::Event, disconnectSent_ ? "client answered the disconnect" : "client disconnect");
      ended_ = true;
      return false;
    default:
      transcript_->add(1, Kind::Violation, "unknown frame type " + std::to_string(h.type));
      return true;
  }
}

// Connection 2 is only asked to end; serveSecond's read sees kEndRequested and closes or resets
// it. Connection 1 is closed or reset directly.
void Session::endWith(Action action) {
  ended_ = true;
  std::shared_ptr<Connection> c2;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c2 = c2_;
  }
  if (c2) c2->requestEnd(action == Action::Reset ? Connection::End::Reset : Connection::End::Close);
  if (action == Action::Reset) c1_->reset();
  else c1_->close();
}

// Both connections get a reset request. run() reads kEndRequested and ends with a reset, without
// sending a disconnect frame.
void Session::drop() {
  std::shared_ptr<Connection> c2;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c2 = c2_;
  }
  if (c2) c2->requestEnd(Connection::End::Reset);
  c1_->requestEnd(Connection::End::Reset);
}

// An empty loggedIn_, meaning no proven password, matches no account, not even an empty name.
bool Session::loggedInAs(const std::string& account) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !loggedIn_.empty() && loggedIn_ == account;
}

// Sends a disconnect frame only once frames flow, then asks both connections to close. run()
// completes the end when its read returns kEndRequested.
void Session::endForNewLogin(int newer) {
  std::shared_ptr<Connection> c2;
  std::string account;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c2 = c2_;
    account = loggedIn_;
  }
  transcript_->add(0, Kind::Event, "a new log-in of account " + account + " (session " + std::to_string(newer) +
                                       ") ends this session");
  // The client's receiver reads the disconnect and reports the session
  // lost; the close that follows ends it for a client that does not.
  if (established_) sendFrame(kFrameDisconnect, nullptr, 0);
  if (c2) c2->requestEnd(Connection::End::Close);
  c1_->requestEnd(Connection::End::Close);
}

// The far end is stopped and the pending entry removed first. finished_ is set under sendMu_, so a
// write in progress completes and every later reply or frame is skipped.
void Session::finish() {
  if (farEnd_) farEnd_->stop();
  server_.removePending(this);
  {
    std::lock_guard<std::mutex> lock(sendMu_);
    finished_ = true;
  }
  std::shared_ptr<Connection> c2;
  {
    std::lock_guard<std::mutex> lock(mu_);
    c2 = c2_;
  }
  if (c2) c2->requestEnd(Connection::End::Close);
  c1_->close();
  transcript_->add(0, Kind::Event, "session ended");
  server_.endTranscript(*transcript_, false);
}

// Connection 2.

bool Session::sessionDigestMatches(const std::string& digest) const {
  // The order differs from PASS: password, then name, then challenge2. An empty challenge2_,
  // before PASS, never matches.
  return accountKnown_ && !challenge2_.empty() && digest == md5Hex(account_.password + account_.name + challenge2_);
}

bool Session::acceptsAnyDigest() const { return !faults_.checkDigest; }

// Used when exactly one session is pending, so the refusal is logged in that session's transcript
// with its configured status.
void Session::refuseSessionDigest(const std::shared_ptr<Connection>& c2) {
  transcript_->add(2, Kind::Command, "SESSION <digest redacted>");
  transcript_->add(2, Kind::Event, "SESSION digest wrong");
  std::string text = formReply(faults_.wrongDigestStatus);
  transcript_->add(2, Kind::Reply, visible(text));
  c2->write(text);
}

// Accepted only while SESSION is the next step and no connection 2 is bound. A close or reset
// fault ends connection 2 and returns false. A 200 binds c2_ and advances under one lock, so
// replyConn switches at once. Either way the session leaves the pending list.
bool Session::onSessionCommand(const std::shared_ptr<Connection>& c2) {
  transcript_->add(2, Kind::Command, "SESSION <digest redacted>");
  bool expectedNow;
  {
    std::lock_guard<std::mutex> lock(mu_);
    expectedNow = next_ < order_.size() && order_[next_] == Step::Session && !c2_;
  }
  if (!expectedNow) {
    transcript_->add(2, Kind::Violation, "SESSION not expected now");
    std::string text = formReply(503);
    transcript_->add(2, Kind::Reply, visible(text));
    c2->write(text);
    return true;
  }
  transcript_->add(2, Kind::Event, "SESSION digest ok");
  const StepFault& f = faults_.at(Step::Session);
  if (f.action == Action::Close || f.action == Action::Reset) {
    transcript_->add(2, Kind::Event, std::string(f.action == Action::Close ? "closing" : "resetting") +
                                         " connection 2 instead of answering SESSION");
    if (f.action == Action::Close) c2->close();
    else c2->reset();
    return false;
  }
  // Silence here silences the whole session, so connection 1 stops answering too.
  if (f.action == Action::Silence || silent_) {
    transcript_->add(2, Kind::Event, "silent: no answer to SESSION");
    silent_ = true;
    return true;
  }
  bool normal = f.status == 0 || f.status == 200;
  if (normal) {
    std::lock_guard<std::mutex> lock(mu_);
    c2_ = c2;
    ++next_;
  }
  server_.removePending(this);
  std::string text = normal ? formReply(200) : formReply(f.status);
  std::lock_guard<std::mutex> lock(sendMu_);
  if (finished_) return false;
  transcript_->add(2, Kind::Reply, visible(text));
  if (!writeSplit(*c2, text, f.splitAt, f.splitPauseMs)) transcript_->add(2, Kind::Event, "write failed");
  return true;
}

// Handlers.

void serveSession(Server& server, unique_fd fd, bool tls) {
  // Builds connection 1 with the server's stop descriptor, registers the session as live, and runs
  // it on the calling thread until it ends.
  auto conn = std::make_shared<Connection>(std::move(fd), server.stopFd());
  auto session = std::make_shared<Session>(server, conn, tls);
  server.addLive(session);
  session->run();
}

// Reads SESSION lines until one binds a session. After that it only watches for an end and logs
// stray bytes. A wrong verb gets 503. A digest matching no pending session gets 402, or that
// session's refusal when only one is pending.
void serveSecond(Server& server, unique_fd fd, bool tls) {
  auto conn = std::make_shared<Connection>(std::move(fd), server.stopFd());
  Transcript& events = server.events();
  events.add(2, Kind::Event, std::string("connection 2 (") + (tls ? "tls" : "plain") + ") from port " +
                                 std::to_string(conn->peerPort()));
  if (tls) {
    std::string err;
    if (!conn->acceptTls(server.tls(), limits::kTlsHandshakeTimeoutMs, err)) {
      events.add(2, Kind::Event, "connection 2: " + err);
      conn->close(false);
      return;
    }
  }
  std::shared_ptr<Session> session;
  std::string in;
  std::vector<char> buf(4096);
  while (true) {
    long n = conn->read(buf.data(), buf.size(), -1);
    // Events go to the server's transcript until a session is bound, then to that session's.
    Transcript& t = session ? session->transcript() : events;
    if (n == Connection::kEndRequested) {
      if (conn->requestedEnd() == Connection::End::Reset) conn->reset();
      else conn->close();
      return;
    }
    if (n <= 0) {
      t.add(2, Kind::Event, n == Connection::kClosed    ? "connection 2 closed by the client"
                            : n == Connection::kStopped ? "stand-in stopping"
                                                        : "connection 2 failed");
      conn->close();
      return;
    }
    if (session) {
      t.add(2, Kind::Violation, std::to_string(n) + " bytes on connection 2 after SESSION");
      continue;
    }
    in.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t pos;
    while (!session && (pos = in.find('\n')) != std::string::npos) {
      std::string line = in.substr(0, pos);
      in.erase(0, pos + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      CommandLine c = splitCommand(line);
      if (c.verb != "SESSION") {
        events.add(2, Kind::Violation, "connection 2: expected SESSION, got " + visible(c.verb));
        conn->write(statusReply(503));
        continue;
      }
      auto fields = bracketFields(c.rest);
      // Any argument that is not exactly one bracketed field yields an empty digest.
      std::string digest = fields && fields->size() == 1 ? (*fields)[0] : std::string();
      auto pending = server.pending();
      std::shared_ptr<Session> match;
      // When several pending sessions match, the last one in the list wins.
      for (const auto& s : pending)
        if (s->sessionDigestMatches(digest)) match = s;
      // A lone pending session that does not check digests takes connection 2 whatever digest
      // came.
      if (!match && pending.size() == 1 && pending[0]->acceptsAnyDigest()) match = pending[0];
      if (!match) {
        if (pending.size() == 1) {
          pending[0]->refuseSessionDigest(conn);
        } else {
          events.add(2, Kind::Event, "connection 2: SESSION matches no session");
          conn->write(statusReply(402));
        }
        continue;
      }
      // False means connection 2 was already closed or reset by a fault, so it returns without
      // closing again.
      if (!match->onSessionCommand(conn)) return;
      session = match;
    }
    // The length limit applies only before binding, to a line still missing its LF.
    if (!session && in.size() > limits::kMaxCommandLine) {
      events.add(2, Kind::Violation, "connection 2: line too long");
      conn->close();
      return;
    }
  }
}

}  // namespace qxstandin
