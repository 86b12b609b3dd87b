#include "tools/standin/host_forward.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>

namespace qxstandin {

std::shared_ptr<HostForward> HostForward::open(int hostPort, int nodePort, std::string& error) {
  std::string why;
  unique_fd fd = openListener(hostPort, true, why, SOMAXCONN);
  if (fd.get() < 0) {
    // openListener names the call that failed; the user needs the reason.
    const auto colon = why.rfind(": ");
    error = "cannot forward 127.0.0.1:" + std::to_string(hostPort) +
            (colon == std::string::npos ? ": " + why : why.substr(colon));
    return nullptr;
  }
  // What slirp sets on its own forward listeners (accepted sockets inherit them).
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const int port = localPort(fd.get());
  return std::shared_ptr<HostForward>(new HostForward(std::move(fd), port, nodePort));
}

HostForward::HostForward(unique_fd fd, int hostPort, int nodePort)
    : fd_(std::move(fd)), hostPort_(hostPort), nodePort_(nodePort) {}

std::uint64_t HostForward::take(std::function<void()> wake) {
  std::unique_lock<std::mutex> lock(mu_);
  if (holder_ != 0) {
    leaving_.push_back(holder_);
    if (wake_) wake_();
  }
  const std::uint64_t mine = ++lastToken_;
  holder_ = mine;
  wake_ = std::move(wake);
  lettingGo_.wait_for(lock, std::chrono::milliseconds(kLetGoWaitMs), [this] { return leaving_.empty(); });
  return mine;
}

bool HostForward::holds(std::uint64_t token) const {
  std::lock_guard<std::mutex> lock(mu_);
  return token != 0 && holder_ == token;
}

void HostForward::letGo(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  leaving_.erase(std::remove(leaving_.begin(), leaving_.end(), token), leaving_.end());
  lettingGo_.notify_all();
}

void HostForward::release(std::uint64_t token) {
  std::lock_guard<std::mutex> lock(mu_);
  leaving_.erase(std::remove(leaving_.begin(), leaving_.end(), token), leaving_.end());
  lettingGo_.notify_all();
  if (holder_ != token) return;
  holder_ = 0;
  wake_ = nullptr;
}

}  // namespace qxstandin
