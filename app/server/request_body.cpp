#include "app/server/request_body.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app/server/output_stream.h"
#include "app/server/server_limits.h"

namespace dovemark::server {

RequestBody::RequestBody(TAsyncSocket& socket, std::string initial, int64_t contentLength)
    : socket_(socket), pending_(std::move(initial)), length_(contentLength) {
  if (length_ >= 0 && static_cast<int64_t>(pending_.size()) > length_) pending_.resize(static_cast<size_t>(length_));
  received_ = static_cast<int64_t>(pending_.size());
}

std::string RequestBody::Take() { return std::exchange(pending_, std::string()); }

int RequestBody::Receive(size_t max) {
  if (Complete() || max == 0) return 0;
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(max), length_ - received_));
  want = std::min(want, kReadChunkBytes);
  size_t old = pending_.size();
  pending_.resize(old + want);
  int n = socket_.Recv(pending_.data() + old, static_cast<int>(want));
  pending_.resize(old + static_cast<size_t>(std::max(n, 0)));
  if (n > 0) received_ += n;
  return n;
}

void RequestBody::Drain(int64_t maxBytes, int timeMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeMs);
  int64_t dropped = 0;
  while (!Complete() && dropped < maxBytes && std::chrono::steady_clock::now() < deadline) {
    pending_.clear();
    int n = Receive(kReadChunkBytes);
    if (n <= 0) break;
    dropped += n;
  }
  pending_.clear();
}

}  // namespace dovemark::server
