/*
 * Serves a loopback TCP listener on a kernel-chosen port from one background thread, answering
 * each accepted connection with the fixed status and closing it. The destructor sets the stop
 * flag, which the serve loop sees within one 50 ms poll, and joins before closing the listener.
 */
#include "fake_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qxsdktest {

FakeProxy::FakeProxy(int status) : status_(status) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listener_, 8);
  socklen_t len = sizeof a;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
  // The address was bound with port 0, so the kernel picked the port; getsockname reads it back.
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { serve(); });
}

FakeProxy::~FakeProxy() {
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

void FakeProxy::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) continue;
    std::string header;
    char buf[512];
    // Reads until the blank line that ends a header, the peer closes, or 40 idle 50 ms polls
    // (about 2 s) pass.
    for (int waited = 0; header.find("\r\n\r\n") == std::string::npos && waited < 40 && !stop_;) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 50) <= 0) {
        ++waited;
        continue;
      }
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      header.append(buf, static_cast<size_t>(n));
    }
    requests_.fetch_add(1);
    std::string reply = "HTTP/1.1 " + std::to_string(status_) + " Status\r\n";
    if (status_ == 407) reply += "Proxy-Authenticate: Basic realm=\"test\"\r\n";
    reply += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }
}

}  // namespace qxsdktest
