// A one-answer HTTP proxy on 127.0.0.1: reads each CONNECT request header
// and answers every one with the same status line, then closes.
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace qxsdktest {

class FakeProxy {
 public:
  explicit FakeProxy(int status);
  ~FakeProxy();
  FakeProxy(const FakeProxy&) = delete;
  FakeProxy& operator=(const FakeProxy&) = delete;
  int port() const { return port_; }
  int requests() const { return requests_.load(); }

 private:
  void serve();
  int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace qxsdktest
