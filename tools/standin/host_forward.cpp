#include "tools/standin/host_forward.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace qxstandin {

namespace {

// A listener on [::1]:port (0: any free port).
unique_fd openListener6(int port, std::string& error) {
  unique_fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // The comma expression stores the reason in error and returns a default-constructed unique_fd in
  // one statement.
  if (fd.get() < 0) return error = std::string("socket: ") + strerror(errno), unique_fd();
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(static_cast<uint16_t>(port));
  sa.sin6_addr = in6addr_loopback;
  // A listen failure is also reported with the "bind: " prefix; open keeps only the text after the
  // last ": ".
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(fd.get(), SOMAXCONN) < 0)
    return error = std::string("bind: ") + strerror(errno), unique_fd();
  return fd;
}

// A UDP socket bound to 127.0.0.1:port or [::1]:port (0: any free port).
unique_fd openDatagram(int port, bool ipv6, std::string& error) {
  unique_fd fd(::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return error = std::string("socket: ") + strerror(errno), unique_fd();
  sockaddr_storage ss{};
  // Records which sockaddr variant was filled in ss, so bind gets the matching size.
  socklen_t length;
  if (ipv6) {
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(port));
    sa->sin6_addr = in6addr_loopback;
    length = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *sa;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), length) < 0)
    return error = std::string("bind: ") + strerror(errno), unique_fd();
  return fd;
}

// With port 0 the kernel picks the port; getsockname reads it back, and a failed call gives 0.
int localPort6(int fd) {
  sockaddr_in6 sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0) return 0;
  return ntohs(sa.sin6_port);
}

std::string hostText(int port, bool ipv6, bool udp) {
  // For example, port 8080 with ipv6 and udp gives "[::1]:8080/udp".
  return (ipv6 ? "[::1]:" : "127.0.0.1:") + std::to_string(port) + (udp ? "/udp" : "");
}

}  // namespace

std::shared_ptr<HostForward> HostForward::open(int hostPort, int nodePort, std::string& error, bool ipv6,
                                               bool udp) {
  std::string why;
  unique_fd fd = udp    ? openDatagram(hostPort, ipv6, why)
                 : ipv6 ? openListener6(hostPort, why)
                        : openListener(hostPort, true, why, SOMAXCONN);
  if (fd.get() < 0) {
    // openListener names the call that failed; the user needs the reason.
    const auto colon = why.rfind(": ");
    error = "cannot forward " + hostText(hostPort, ipv6, udp) +
            (colon == std::string::npos ? ": " + why : why.substr(colon));
    return nullptr;
  }
  if (!udp) {
    // What slirp sets on its own forward listeners (accepted sockets inherit them).
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  // Stores the bound port, so hostPort() reports the kernel's choice when 0 was asked for.
  const int port = ipv6 ? localPort6(fd.get()) : localPort(fd.get());
  return std::shared_ptr<HostForward>(new HostForward(std::move(fd), port, nodePort, ipv6, udp));
}

HostForward::HostForward(unique_fd fd, int hostPort, int nodePort, bool ipv6, bool udp)
    : fd_(std::move(fd)),
      hostPort_(hostPort),
      nodePort_(nodePort),
      ipv6_(ipv6),
      udp_(udp),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Started in the body, after every member it uses, wakeFd_ included, has been initialised.
  offline_ = std::thread([this] { answerWhileOffline(); });
}

HostForward::~HostForward() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so the thread's check at the top of its loop sees it after notify wakes
    // its poll.
    stopping_ = true;
  }
  notify();
  offline_.join();
}

// A failed eventfd write is ignored: it fails only when the counter is already near its maximum,
// and then the eventfd already reads as ready.
void HostForward::notify() {
  const std::uint64_t one = 1;
  (void)!::write(wakeFd_.get(), &one, sizeof one);
}

void HostForward::answerWhileOffline() {
  using Clock = std::chrono::steady_clock;
  // Built once for every forward; Content-Length is the byte count of kOfflineText.
  static const std::string answer = [] {
    const std::string text = kOfflineText;
    return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " +
           std::to_string(text.size()) + "\r\nConnection: close\r\n\r\n" + text;
  }();
  struct Answered {
    unique_fd fd;
    Clock::time_point until;
  };
  // kMaxAnswered caps the lingering connections; kBatch caps the accepts done in one pass under
  // the lock.
  constexpr std::size_t kMaxAnswered = 256, kBatch = 64;
  std::vector<Answered> answered;
  std::vector<pollfd> polls;
  char scrap[4096];
  for (;;) {
    bool offline, starting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      offline = holder_ == 0;
      starting = offline && sessionsStarting_ > 0;
    }
    polls.assign(1, pollfd{wakeFd_.get(), POLLIN, 0});
    // The socket is watched only when this thread would act on it; otherwise what arrives is left
    // for the holder's slirp.
    if (offline && !starting) polls.push_back(pollfd{fd_.get(), POLLIN, 0});
    // Each answered connection's pollfd follows the eventfd and, when present, the socket,
    // starting at index first.
    const std::size_t first = polls.size();
    // A starting session takes the forward or fails soon: look again then.
    int timeout = starting ? 20 : -1;
    const auto now = Clock::now();
    for (const Answered& a : answered) {
      polls.push_back(pollfd{a.fd.get(), POLLIN, 0});
      // The extra millisecond makes poll return after the deadline rather than just before it.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(a.until - now).count() + 1;
      // A timeout of -1 waits forever; each lingering connection lowers it to its own time left.
      // For example, starting (20) and a linger with 5 ms left give 6.
      timeout = timeout < 0 ? static_cast<int>(std::max<long long>(0, left))
                            : std::min(timeout, static_cast<int>(std::max<long long>(0, left)));
    }
    // EINTR only starts the loop again; any other poll error ends the thread.
    if (::poll(polls.data(), polls.size(), timeout) < 0 && errno != EINTR) return;
    if (polls[0].revents & POLLIN) {
      std::uint64_t value;
      (void)!::read(wakeFd_.get(), &value, sizeof value);
    }
    // The rest of each answered client's request is read and dropped
    // until it closes or its time is up.
    const auto later = Clock::now();
    // Walking backwards keeps answered[i] matched to polls[first + i], because each erase only
    // shifts entries already visited.
    for (std::size_t i = answered.size(); i-- > 0;) {
      bool done = later >= answered[i].until;
      if (polls[first + i].revents) {
        for (;;) {
          const ssize_t n = ::recv(answered[i].fd.get(), scrap, sizeof scrap, MSG_DONTWAIT);
          if (n > 0) continue;
          // A connection is finished when its time is up, its client closed, or recv failed with
          // anything other than "no data yet".
          done = done || n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
          break;
        }
      }
      if (done) answered.erase(answered.begin() + static_cast<std::ptrdiff_t>(i));
    }
    // The short-circuit means polls[1], which exists only when the socket was added, is read only
    // in that case.
    if (!offline || starting || !(polls[1].revents & POLLIN)) continue;
    std::vector<unique_fd> taken;
    {
      // A session that takes the forward meanwhile gets every later
      // connection: the lock keeps take() from passing this check.
      std::lock_guard<std::mutex> lock(mu_);
      if (holder_ != 0 || stopping_ || sessionsStarting_ > 0) continue;
      for (std::size_t k = 0; k < kBatch; ++k) {
        if (udp_) {
          // Datagrams are read and dropped until the socket is empty.
          if (::recv(fd_.get(), scrap, sizeof scrap, MSG_DONTWAIT) < 0) break;
          continue;
        }
        unique_fd c(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (c.get() < 0) break;
        taken.push_back(std::move(c));
      }
    }
    if (!answersHttp()) continue;  // each connection closes as it goes out of scope
    for (unique_fd& c : taken) {
      (void)!::send(c.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c.get(), SHUT_WR);
      // At the cap, the oldest answered connection is closed to make room.
      if (answered.size() >= kMaxAnswered) answered.erase(answered.begin());
      answered.push_back({std::move(c), Clock::now() + std::chrono::milliseconds(kLingerMs)});
    }
  }
}

std::string HostForward::hostName() const { return hostText(hostPort_, ipv6_, udp_); }

std::uint64_t HostForward::take(std::function<void()> wake) {
  std::unique_lock<std::mutex> lock(mu_);
  if (holder_ != 0) {
    // The former holder must be woken under mu_, so its wake must not call letGo or release on
    // this thread, since they take the same mutex.
    leaving_.push_back(holder_);
    if (wake_) wake_();
  }
  // Tokens start at 1, so 0 keeps meaning "nobody".
  const std::uint64_t mine = ++lastToken_;
  holder_ = mine;
  wake_ = std::move(wake);
  // Wakes the offline thread so that it stops taking from the socket.
  notify();
  // Releases mu_ while waiting, so letGo can run; after kLetGoWaitMs the token is returned even if
  // some former holder has not let go.
  lettingGo_.wait_for(lock, std::chrono::milliseconds(kLetGoWaitMs), [this] { return leaving_.empty(); });
  return mine;
}

bool HostForward::holds(std::uint64_t token) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Token 0 is never reported as holding.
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
  // A former holder is only removed from leaving_; only the current holder clears the holder and
  // its wake, so that wake is not called afterwards.
  if (holder_ != token) return;
  holder_ = 0;
  wake_ = nullptr;
  // The offline thread takes the socket back.
  notify();
}

}  // namespace qxstandin
