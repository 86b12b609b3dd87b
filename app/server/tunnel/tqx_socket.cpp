#include "app/server/tunnel/tqx_socket.h"

#include "app/server/server_limits.h"
#include "lib/sdk/include/QuexwayConstants.h"
#include "lib/sdk/include/QuexwayCreator.h"

namespace dovemark::server {

using namespace Kstn::QX::Sdk;

TQXSocket::~TQXSocket() {
  Close();
  delete selector_;
  delete socket_;
}

bool TQXSocket::Attach(IQuexwaySocket* socket) {
  socket_ = socket;
  closed_ = false;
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
  while (sent < length) {
    const int chunk = length - sent > static_cast<int>(kReadChunkBytes) ? static_cast<int>(kReadChunkBytes)
                                                                          : length - sent;
    const int n = socket_->Send(data + sent, chunk, 0);
    if (n <= 0) return -1;
    sent += n;
  }
  return sent;
}

int TQXSocket::Recv(char* buffer, int size) {
  if (socket_ == nullptr || selector_ == nullptr || closed_ || size <= 0) return -1;
  int events = 0;
  if (selector_->Select(&events, timeoutMs_) == nullptr) return -1;
  const int n = socket_->Read(buffer, size);
  return n < 0 ? -1 : n;
}

void TQXSocket::Close() {
  if (closed_ || socket_ == nullptr) return;
  closed_ = true;
  socket_->Close();
}

void TQXSocket::ShutdownSend() {
  if (socket_ != nullptr && !closed_) socket_->Shutdown(1);
}

}  // namespace dovemark::server
