#include "app/server/tunnel/tqx_socket.h"

#include <algorithm>
#include <chrono>

#include "app/server/server_limits.h"
#include "lib/sdk/include/QuexwayConstants.h"
#include "lib/sdk/include/QuexwayCreator.h"

namespace dovemark::server {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

using Clock = std::chrono::steady_clock;

int MsLeft(Clock::time_point deadline) {
  // Rounded up: 0 only once the deadline has passed.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

TQXSocket::~TQXSocket() {
  Close();
  delete writeSelector_;
  delete selector_;
  delete socket_;
}

bool TQXSocket::Attach(IQuexwaySocket* socket) {
  socket_ = socket;
  closed_ = false;
  socket_->SetNonBlocking(true);
  selector_ = QuexwayCreator::CreateSelector();
  if (selector_ == nullptr || !selector_->AddSocket(socket_, QX_EVENT_READ)) {
    Close();
    return false;
  }
  return true;
}

int TQXSocket::Send(const char* data, int length) {
  if (socket_ == nullptr || closed_ || length < 0) return -1;
  int sent = 0;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (sent < length) {
    const int chunk = length - sent > static_cast<int>(kReadChunkBytes) ? static_cast<int>(kReadChunkBytes)
                                                                          : length - sent;
    const int n = socket_->Send(data + sent, chunk, 0);
    if (n > 0) {
      sent += n;
      deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
      continue;
    }
    if (n == 0 || socket_->GetLastError() != QX_ERROR_WOULDBLOCK) return -1;
    // The send buffer is full: wait until it has room, or give up.
    if (writeSelector_ == nullptr) {
      writeSelector_ = QuexwayCreator::CreateSelector();
      if (writeSelector_ == nullptr || !writeSelector_->AddSocket(socket_, QX_EVENT_WRITE)) return -1;
    }
    const int left = MsLeft(deadline);
    int events = 0;
    if (left == 0 || writeSelector_->Select(&events, left) == nullptr) return -1;
  }
  return sent;
}

int TQXSocket::Recv(char* buffer, int size) { return RecvWithin(buffer, size, timeoutMs_); }

int TQXSocket::RecvWithin(char* buffer, int size, int waitMs) {
  if (socket_ == nullptr || selector_ == nullptr || closed_ || size <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::min(timeoutMs_, std::max(waitMs, 0)));
  for (;;) {
    int events = 0;
    const int left = MsLeft(deadline);
    if (left == 0 || selector_->Select(&events, left) == nullptr) return -1;
    const int n = socket_->Read(buffer, size);
    if (n >= 0) return n;
    if (socket_->GetLastError() != QX_ERROR_WOULDBLOCK) return -1;
  }
}

void TQXSocket::Close() {
  if (closed_ || socket_ == nullptr) return;
  closed_ = true;
  socket_->Close();
}

void TQXSocket::ShutdownSend() {
  if (socket_ != nullptr && !closed_) socket_->Shutdown(1);
}

void TQXSocket::Shutdown() {
  if (socket_ != nullptr && !closed_) socket_->Shutdown(2);
}

}  // namespace dovemark::server
