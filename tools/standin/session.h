// One tunnel session on the server's side.
//
// Connection 1 (its own thread, Session::run): banner, then the commands
// in order (hub: UA, USER, PASS, HWADDR, IPADDR, ROUTE, LINK; PPP: UA,
// USER, PASS, [SESSION], ROUTE, IPADDR, DNSADDR, LINK), then frames from
// the client. PPP versions 0 and 2 add connection 2 (its own thread,
// serveSecond): it stays silent until the client's SESSION command, and
// from then on every reply and every frame for the client goes there
// (the reply channel) while commands and client frames still arrive on
// connection 1.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tools/standin/config.h"
#include "tools/standin/connection.h"
#include "tools/standin/far_end.h"
#include "tools/standin/server.h"
#include "tools/standin/transcript.h"

namespace qxstandin {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, std::shared_ptr<Connection> c1, bool tls);
  ~Session();

  void run();  // on connection 1's thread, until the session ends

  // Connection 2's side, on its thread.
  bool sessionDigestMatches(const std::string& digest) const;
  bool acceptsAnyDigest() const;
  // The SESSION command; false when connection 2 was closed by a fault.
  bool onSessionCommand(const std::shared_ptr<Connection>& c2);
  void refuseSessionDigest(const std::shared_ptr<Connection>& c2);
  Transcript& transcript() { return *transcript_; }
  // Ends the session from another thread with a reset of its connections
  // and no disconnect frame, as a lost link would.
  void drop();
  int number() const { return transcript_->number(); }
  // Whether the session's PASS proved account's password.
  bool loggedInAs(const std::string& account) const;
  // A newer session of the same account logged in (another thread): a
  // disconnect frame when the frames flow, then the connections close.
  void endForNewLogin(int newer);

 private:
  enum class Sent { Ok, Refused, Silent, Ended };
  bool handleLine();
  bool handleFrame();
  void dispatch(const std::string& line, const std::string& second);
  void onUa(const std::string& rest, const std::string& second);
  void onUser(const std::string& rest);
  void onPass(const std::string& rest);
  void onLink();
  Sent answer(Step step, std::string text, int conn);
  void reply(const std::string& text);  // an error reply outside the fault switches
  bool writeSplit(Connection& conn, const std::string& text, std::size_t at, int pauseMs);
  // hold: more frames follow at once from this thread; the frame waits to
  // go out with them (any frame written meanwhile takes it along first).
  void sendFrame(int type, const void* data, std::size_t size, bool hold = false);
  void startFrames();
  int timeoutMs() const;
  void onTimers();
  void endWith(Action action);  // close or reset every connection
  void finish();
  Step expected() const;
  void advance();
  std::shared_ptr<Connection> replyConn(int* number = nullptr) const;
  std::string passReply();
  // A reply with at most one value, in the session's form: on the status
  // line, or (multi_line_replies) after a status line and ended by ".".
  std::string formReply(int status, const std::vector<std::string>& value = {}) const;

  Server& server_;
  const std::shared_ptr<Connection> c1_;
  const bool tls_;
  std::shared_ptr<Transcript> transcript_;
  Config config_;  // snapshot at accept
  Faults faults_;  // written on connection 1's thread before PASS is answered
  Mode mode_;
  int version_ = 0;       // PPP version in frames and UA
  bool useSecond_ = false;
  std::vector<Step> order_;
  std::string in_;        // bytes of connection 1 not yet handled, from inStart_
  std::size_t inStart_ = 0;  // frames handled at the front of in_, dropped after each read
  Account account_;
  bool accountKnown_ = false;
  std::string challenge_;
  std::string challenge2_;  // written before the PASS reply, read by connection 2
  std::atomic<bool> established_{false};
  bool ended_ = false;
  std::atomic<bool> silent_{false};
  std::unique_ptr<FarEnd> farEnd_;

  using Clock = std::chrono::steady_clock;
  Clock::time_point nextKeepAlive_{}, disconnectAt_{}, disconnectGiveUp_{};
  bool keepAliveArmed_ = false, disconnectArmed_ = false, disconnectSent_ = false;

  mutable std::mutex mu_;
  std::size_t next_ = 0;              // guarded by mu_: index into order_
  std::shared_ptr<Connection> c2_;    // guarded by mu_
  std::string loggedIn_;              // guarded by mu_: the account whose password PASS proved
  std::mutex sendMu_;                 // keeps a reply or a split frame whole
  bool finished_ = false;             // guarded by sendMu_
  std::string heldFrames_;            // guarded by sendMu_: encoded, not yet written
};

}  // namespace qxstandin
