// Small loopback peers for the transport tests: a listener on 127.0.0.1
// with a free port, and a scripted HTTP proxy for what real proxies will
// not do (a status line split over reads, silence, odd challenges). Each
// scripted connection reads the request header, records it, then plays
// its script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

namespace qxtest {

using Fd = platform::unique_fd;

class Listener {
 public:
  explicit Listener(int backlog = 16) {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The next connection, or an empty Fd after `limit`.
  Fd accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd fd_;
  int port_ = 0;
};

// Reads until CR LF CR LF (or close / limit); returns what was read.
inline std::string readHeader(int fd, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (in.find("\r\n\r\n") == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::recv(fd, &c, 1, 0) != 1) break;
    in.push_back(c);
  }
  return in;
}

inline void sendText(int fd, const std::string& text) {
  ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// One step of a scripted connection.
struct Step {
  std::string send;                       // bytes to send
  std::chrono::milliseconds pause{0};     // pause before sending
};

// A proxy that plays one script per accepted connection, in order.
class ScriptedProxy {
 public:
  using Script = std::vector<Step>;
  explicit ScriptedProxy(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScriptedProxy() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.port(); }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(lock_);
    return requests_;
  }
  int connections() const { return connections_.load(); }
  // Bytes the client sent after the request header on the last connection.
  std::string tunnelBytes() {
    std::lock_guard<std::mutex> g(lock_);
    return tunnel_;
  }

 private:
  void run() {
    for (const Script& script : scripts_) {
      Fd c;
      while (!stop_ && c.get() < 0) c = listener_.accept(std::chrono::milliseconds(50));
      if (stop_) return;
      ++connections_;
      {
        std::lock_guard<std::mutex> g(lock_);
        tunnel_.clear();
      }
      const std::string request = readHeader(c.get());
      {
        std::lock_guard<std::mutex> g(lock_);
        requests_.push_back(request);
      }
      for (const Step& s : script) {
        const auto until = std::chrono::steady_clock::now() + s.pause;
        while (!stop_ && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (stop_) return;
        sendText(c.get(), s.send);
      }
      // Keep the connection open (and echo what comes) until the next one
      // arrives or the proxy stops: closing is part of no script.
      while (!stop_) {
        pollfd p[2] = {{c.get(), POLLIN, 0}, {listener_.fd(), POLLIN, 0}};
        if (::poll(p, 2, 20) < 0) break;
        if (p[0].revents) {
          char buf[4096];
          const ssize_t n = ::recv(c.get(), buf, sizeof buf, 0);
          if (n <= 0) break;
          std::lock_guard<std::mutex> g(lock_);
          tunnel_.append(buf, static_cast<std::size_t>(n));
        }
        if (p[1].revents) break;
      }
    }
    while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  Listener listener_;
  std::vector<Script> scripts_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex lock_;
  std::vector<std::string> requests_;
  std::string tunnel_;
  std::thread thread_;
};

}  // namespace qxtest
