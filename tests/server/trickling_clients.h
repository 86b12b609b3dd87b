// Clients that send a request head a few bytes at a time (one, unless
// told otherwise) and never end it: each piece well within the server's
// read time-out, so only a deadline for the whole head frees the
// connection. A thread of their own sends a piece to every client each
// gap and keeps what the server answers.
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

  TricklingClients(int port, int count, std::chrono::milliseconds gap, size_t bytesPerGap = 1)
      : gap_(gap), bytesPerGap_(bytesPerGap) {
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
        RawClient& c = *clients_[i];
        std::lock_guard<std::mutex> g(lock_);
        Outcome& o = outcomes_[i];
        if (o.closed || !c.Connected()) continue;
        // What came since the last byte, then the next byte.
        for (;;) {
          pollfd p{c.Fd(), POLLIN, 0};
          if (::poll(&p, 1, 0) <= 0) break;
          char buffer[4096];
          const ssize_t n = ::recv(c.Fd(), buffer, sizeof buffer, MSG_DONTWAIT);
          if (n <= 0) {
            o.closed = true;
            o.ended = Clock::now();
            break;
          }
          if (o.reply.empty()) o.ended = Clock::now();
          o.reply.append(buffer, static_cast<size_t>(n));
        }
        if (o.closed) continue;
        std::string piece;
        for (size_t k = 0; k < bytesPerGap_; ++k) piece += ByteAt(o.sent + k);
        const ssize_t n = ::send(c.Fd(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          o.sent += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          // The server has stopped reading; what it answers is read above.
        } else {
          o.closed = true;
          o.ended = Clock::now();
        }
      }
      std::this_thread::sleep_for(gap_);
    }
  }

  std::chrono::milliseconds gap_;
  size_t bytesPerGap_;
  std::vector<std::unique_ptr<RawClient>> clients_;
  std::mutex lock_;
  std::vector<Outcome> outcomes_;  // guarded by lock_
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace servertest
