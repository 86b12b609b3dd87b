// The echo far end: every packet from the client goes straight back.
#include "tools/standin/far_end.h"

#include <mutex>

namespace qxstandin {
namespace {

class EchoFarEnd : public FarEnd {
 public:
  bool start(ToClient toClient, std::string&) override {
    std::lock_guard<std::mutex> lock(mu_);
    toClient_ = std::move(toClient);
    return true;
  }
  void deliver(const std::uint8_t* data, std::size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (toClient_) toClient_(data, size, false);
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mu_);
    toClient_ = nullptr;
  }

 private:
  std::mutex mu_;
  ToClient toClient_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<FarEnd> makeEchoFarEnd() { return std::make_unique<EchoFarEnd>(); }

}  // namespace qxstandin
