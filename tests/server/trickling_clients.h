// Clients that send a request head a few bytes at a time (one, unless
// told otherwise) and never end it: each piece well within the server's
// read time-out, so only a deadline for the whole head frees the
// connection. A thread of their own sends a piece to every client each
// gap and keeps what the server answers. With
// reconnect, a client cut off connects again at once and starts a new head
// (its outcome then tells of the new connection), so the clients keep the
// listen queue filled for as long as they run.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"

namespace servertest {

class TricklingClients {
 public:
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    std::string reply;       // what the server sent
    bool closed = false;     // the server closed (or reset) the connection
    size_t sent = 0;         // head bytes sent
    Clock::time_point connected, ended;
  };

  TricklingClients(int port, int count, std::chrono::milliseconds gap, size_t bytesPerGap = 1,
                   bool reconnect = false)
      : port_(port), gap_(gap), bytesPerGap_(bytesPerGap), reconnect_(reconnect) {
    for (int i = 0; i < count; ++i) {
      // Taken before the connect: the server's clocks start after it.
      outcomes_.emplace_back();
      outcomes_.back().connected = Clock::now();
      clients_.push_back(std::make_unique<RawClient>(port));
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~TricklingClients() { Stop(); }
  TricklingClients(const TricklingClients&) = delete;
  TricklingClients& operator=(const TricklingClients&) = delete;

  // Ends the trickle; the clients stay connected until destroyed.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::vector<Outcome> Outcomes() {
    std::lock_guard<std::mutex> g(lock_);
    return outcomes_;
  }
  // Waits, up to the bound, until the server has answered or closed every
  // client; true when it has.
  bool WaitAllEnded(std::chrono::milliseconds bound) {
    const Clock::time_point until = Clock::now() + bound;
    for (;;) {
      bool allEnded = true;
      for (const Outcome& o : Outcomes()) allEnded = allEnded && (o.closed || !o.reply.empty());
      if (allEnded) return true;
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Connections cut off by the server so far (each one connected again
  // when reconnecting).
  int CutOffs() const { return cutOffs_.load(); }
  // Waits, up to the bound, until n connections have been cut off.
  bool WaitCutOffs(int n, std::chrono::milliseconds bound) {
    const Clock::time_point until = Clock::now() + bound;
    while (CutOffs() < n) {
      if (Clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Reads another client's answer until the server closes that connection
  // (*closed), or until `cutOffs` more of these clients have been cut off:
  // a bound in rounds of the head deadline rather than in time (and the
  // bound in time only in case they stop being cut off).
  std::string ReadWhileCutOffs(RawClient& other, int cutOffs, bool* closed,
                               std::chrono::milliseconds bound = std::chrono::seconds(120)) {
    const int before = CutOffs();
    const Clock::time_point until = Clock::now() + bound;
    std::string reply;
    *closed = false;
    while (!*closed && CutOffs() - before < cutOffs && Clock::now() < until)
      reply += other.ReadAll(std::chrono::milliseconds(100), closed);
    return reply;
  }
  // Every client has sent at least n bytes or ended.
  bool AllSentAtLeast(size_t n) {
    std::lock_guard<std::mutex> g(lock_);
    for (const Outcome& o : outcomes_)
      if (!o.closed && o.sent < n) return false;
    return true;
  }

 private:
  // "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: " and then "a" for ever.
  static char ByteAt(size_t i) {
    static const std::string kStart = "GET /MyStorage/a.txt HTTP/1.0\r\nX-Pad: ";
    return i < kStart.size() ? kStart[i] : 'a';
  }

  void Run() {
    while (!stop_) {
      for (size_t i = 0; i < clients_.size(); ++i) {
        std::lock_guard<std::mutex> g(lock_);
        Outcome& o = outcomes_[i];
        if (reconnect_ && (o.closed || !clients_[i]->Connected())) {
          clients_[i] = std::make_unique<RawClient>(port_);
          o = Outcome();
          o.connected = Clock::now();
        }
        RawClient& c = *clients_[i];
        if (o.closed || !c.Connected()) continue;
        // What came since the last byte, then the next byte.
        for (;;) {
          pollfd p{c.Fd(), POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          char buffer[4096];
          const ssize_t n = ::recv(c.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            o.closed = true;
            break;
          }
          if (o.reply.empty()) o.ended = Clock::now();
          o.reply.append(buffer, static_cast<size_t>(n));
        }
        if (!o.closed) {
          std::string piece;
          for (size_t k = 0; k < bytesPerGap_; ++k) piece += ByteAt(o.sent + k);
          const ssize_t n = ::send(c.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          if (n > 0) {
            o.sent += static_cast<size_t>(n);
            continue;
          }
          // The server has stopped reading; what it answers is read above.
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        }
        o.closed = true;
        o.ended = Clock::now();
        cutOffs_.fetch_add(1);
      }
      std::this_thread::sleep_for(gap_);
    }
  }

  int port_;
  std::chrono::milliseconds gap_;
  size_t bytesPerGap_;
  bool reconnect_;
  std::atomic<int> cutOffs_{0};
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::mutex lock_;
  std::vector<Outcome> outcomes_;  // guarded by lock_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace servertest
