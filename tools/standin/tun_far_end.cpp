// TUN far end: one reader thread per session copies packets from the
// device to the client; deliver() writes the client's packets to it.
#include "tools/standin/tun_far_end.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

namespace qxstandin {

namespace {

// Opens the TUN device, from inside the namespace when one is named. The
// namespace switch happens on a thread of its own, so no thread of the
// stand-in changes namespace.
int openTun(const TunFarEndOptions& options, std::string& error) {
  int fd = -1;
  std::thread opener([&] {
    if (!options.netns.empty()) {
      const std::string path = "/var/run/netns/" + options.netns;
      int ns = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) {
        error = "cannot enter namespace " + options.netns + ": " + std::strerror(errno);
        if (ns >= 0) ::close(ns);
        return;
      }
      ::close(ns);
    }
    fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      error = std::string("cannot open /dev/net/tun: ") + std::strerror(errno);
      return;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, options.device.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) != 0) {
      error = "TUNSETIFF " + options.device + ": " + std::strerror(errno);
      ::close(fd);
      fd = -1;
    }
  });
  opener.join();
  return fd;
}

class TunFarEnd : public FarEnd {
 public:
  explicit TunFarEnd(TunFarEndOptions options) : options_(std::move(options)) {}
  ~TunFarEnd() override { stop(); }

  bool start(ToClient toClient, std::string& error) override {
    fd_ = openTun(options_, error);
    if (fd_ < 0) return false;
    toClient_ = std::move(toClient);
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  void deliver(const std::uint8_t* data, std::size_t size) override {
    if (fd_ >= 0) (void)!::write(fd_, data, size);
  }

  void stop() override {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  void readLoop() {
    std::uint8_t packet[65536];
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fd_, packet, sizeof packet);
      if (n > 0) toClient_(packet, static_cast<std::size_t>(n));
    }
  }

  TunFarEndOptions options_;
  int fd_ = -1;
  ToClient toClient_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace

std::unique_ptr<FarEnd> makeTunFarEnd(const TunFarEndOptions& options) {
  return std::make_unique<TunFarEnd>(options);
}

}  // namespace qxstandin
