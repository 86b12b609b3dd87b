// A text one thread writes and others read, whole.
#pragma once

#include <mutex>
#include <string>

namespace dovemark::server {

class SharedText {
 public:
  void Set(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    text_ = std::move(text);
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;  // guarded by mu_
};

}  // namespace dovemark::server
