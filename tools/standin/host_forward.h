// A host port that reaches the node through the libslirp far end
// (127.0.0.1:hostPort -> node:nodePort, or [::1]:hostPort -> the node's
// IPv6 address:nodePort), for TCP or for UDP. The listener (for UDP, the
// bound socket) is the stand-in's
// own, opened before it reports ready and kept until it stops: a port
// that is taken fails the start instead of every session, and the
// listener has the kernel's normal backlog (slirp's own forward listens
// with a backlog of 1, so a burst of connections loses SYNs and waits out
// the client's one-second retransmission).
//
// Each session's far end hands the listener to its slirp, which accepts
// from it. The session that started last holds the forward; the one
// before lets go when woken. While no session holds it, the forward
// answers for an offline node at once, as the node service does for a
// browser: a forward to the node's web ports (80, 8080) answers each
// request "503 Service Unavailable" with a short text, any other TCP
// forward closes each connection, and a UDP forward drops what it gets.
// Nothing waits in the queue for the next session, so a request its
// client gave up on is never served later.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/standin/connection.h"

namespace qxstandin {

class HostForward {
 public:
  // hostPort 0 takes any free port. nullptr with
  // "cannot forward 127.0.0.1:PORT: <reason>" when the port cannot be had.
  // ipv6: the listener is on [::1] and reaches the node's IPv6 address.
  // udp: datagrams to the port reach the node's port, and its answers
  // return to their sender.
  static std::shared_ptr<HostForward> open(int hostPort, int nodePort, std::string& error, bool ipv6 = false,
                                           bool udp = false);
  ~HostForward();
  HostForward(const HostForward&) = delete;
  HostForward& operator=(const HostForward&) = delete;

  int hostPort() const { return hostPort_; }
  int nodePort() const { return nodePort_; }
  bool ipv6() const { return ipv6_; }
  bool udp() const { return udp_; }
  // "127.0.0.1:PORT" or "[::1]:PORT" (with "/udp" for UDP), for messages.
  std::string hostName() const;
  // The listening (or, for UDP, bound) socket (non-blocking: two slirps may
  // poll it for a moment while the holder changes, and the one that loses
  // the race must not block).
  int fd() const { return fd_.get(); }

  // Makes the caller the holder and returns its token. The previous
  // holder's wake runs (under the forward's lock) so that it lets go, and
  // take waits until it has (bounded by kLetGoWaitMs, for a holder that
  // is stuck): until then both would accept from the listener.
  std::uint64_t take(std::function<void()> wake);
  bool holds(std::uint64_t token) const;
  // A former holder no longer accepts from the listener.
  void letGo(std::uint64_t token);
  // The caller is done with the forward, holder or not; its wake is never
  // called after this returns.
  void release(std::uint64_t token);

  // Held by a session from its LINK reply until its far end has started:
  // the client may use the tunnel as soon as the reply reaches it, so
  // meanwhile a forward nobody holds leaves what reaches it for the far
  // end about to take it, instead of answering for an offline node.
  class SessionStarting {
   public:
    SessionStarting() { ++sessionsStarting_; }
    ~SessionStarting() { --sessionsStarting_; }
    SessionStarting(const SessionStarting&) = delete;
    SessionStarting& operator=(const SessionStarting&) = delete;
  };

  static constexpr int kLetGoWaitMs = 2000;
  // How long an answered connection stays open for the rest of its
  // client's request (closing on unread bytes would reset the answer away).
  static constexpr int kLingerMs = 2000;
  static constexpr const char* kOfflineText = "The node is not connected: its tunnel session is down.\n";

 private:
  HostForward(unique_fd fd, int hostPort, int nodePort, bool ipv6, bool udp);
  bool answersHttp() const { return !udp_ && (nodePort_ == 80 || nodePort_ == 8080); }
  void notify();
  // The forward's own thread: while no session holds the forward, it takes
  // what reaches the socket and answers for the offline node.
  void answerWhileOffline();

  unique_fd fd_;
  const int hostPort_, nodePort_;
  const bool ipv6_, udp_;
  mutable std::mutex mu_;
  std::condition_variable lettingGo_;
  std::uint64_t holder_ = 0;             // guarded by mu_; 0: nobody
  std::uint64_t lastToken_ = 0;          // guarded by mu_
  std::function<void()> wake_;           // guarded by mu_
  std::vector<std::uint64_t> leaving_;   // guarded by mu_; former holders that have not let go yet
  bool stopping_ = false;                // guarded by mu_
  static inline std::atomic<int> sessionsStarting_{0};
  unique_fd wakeFd_;                     // eventfd: the holder changed, or the forward closes
  std::thread offline_;
};

}  // namespace qxstandin
