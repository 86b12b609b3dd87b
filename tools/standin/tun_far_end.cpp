// TUN far end: one reader thread per session copies packets from the
// device to the client, every packet the device has at hand in one go;
// deliver() writes the client's packets to it.
#include "tools/standin/tun_far_end.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"
#include "tools/tun/tun_device.h"

namespace qxstandin {

namespace {

// Opens the TUN device, from inside the namespace when one is named. The
// namespace switch happens on a thread of its own, so no thread of the
// stand-in changes namespace.
platform::unique_fd openTun(const TunFarEndOptions& options, std::string& error) {
  platform::unique_fd fd;
  std::thread opener([&] {
    if (!options.netns.empty()) {
      const std::string path = "/var/run/netns/" + options.netns;
      platform::unique_fd ns(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
        error = "cannot enter namespace " + options.netns + ": " + std::strerror(errno);
        return;
      }
    }
    fd = qx::tun::attach_tun(options.device, &error);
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
    if (!fd_) return false;
    ::fcntl(fd_.get(), F_SETFL, ::fcntl(fd_.get(), F_GETFL) | O_NONBLOCK);
    toClient_ = std::move(toClient);
    reader_ = std::thread([this] { readLoop(); });
    return true;
  }

  void deliver(const std::uint8_t* data, std::size_t size) override {
    if (fd_) (void)!::write(fd_.get(), data, size);
  }

  void stop() override {
    stopping_ = true;
    if (reader_.joinable()) reader_.join();
    fd_.reset();
  }

 private:
  // Reads one packet behind the one in hand, so that the one in hand goes
  // out knowing whether more follow (at most kBurst at a time).
  void readLoop() {
    static constexpr int kBurst = 64;
    std::vector<std::uint8_t> held(65536), next(65536);
    while (!stopping_) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::read(fd_.get(), held.data(), held.size());
      for (int i = 1; n > 0; ++i) {
        const ssize_t m = i < kBurst ? ::read(fd_.get(), next.data(), next.size()) : -1;
        toClient_(held.data(), static_cast<std::size_t>(n), m > 0);
        held.swap(next);
        n = m;
      }
    }
  }

  TunFarEndOptions options_;
  platform::unique_fd fd_;
  ToClient toClient_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

}  // namespace

std::unique_ptr<FarEnd> makeTunFarEnd(const TunFarEndOptions& options) {
  return std::make_unique<TunFarEnd>(options);
}

}  // namespace qxstandin
