// An owned descriptor (a socket, a file, a TUN device, a pipe end): closed
// when its owner goes or takes another, so no path can forget it. The one
// descriptor owner of the platform layer, the tools and the tests.
//
// `unique_fd` holds a Linux descriptor. Descriptors of another table (the
// user-space stack's) close through their own call: basic_unique_fd with a
// closer that returns whether the close succeeded.
#pragma once

#include <unistd.h>

#include <utility>

namespace platform {

template <typename Close>
class basic_unique_fd {
 public:
  basic_unique_fd() = default;
  explicit basic_unique_fd(int fd) noexcept : fd_(fd) {}
  ~basic_unique_fd() { reset(); }
  basic_unique_fd(basic_unique_fd&& other) noexcept : fd_(other.release()) {}
  basic_unique_fd& operator=(basic_unique_fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  basic_unique_fd(const basic_unique_fd&) = delete;
  basic_unique_fd& operator=(const basic_unique_fd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and holds fd instead.
  void reset(int fd = -1) noexcept {
    const int old = std::exchange(fd_, fd);
    if (old >= 0) Close{}(old);
  }
  // Closes now and says whether the close succeeded (a write's last error
  // can show only here); true when nothing was held.
  bool close() noexcept {
    const int old = release();
    return old < 0 || Close{}(old);
  }

 private:
  int fd_ = -1;
};

struct close_linux_descriptor {
  bool operator()(int fd) const noexcept { return ::close(fd) == 0; }
};

using unique_fd = basic_unique_fd<close_linux_descriptor>;

}  // namespace platform
