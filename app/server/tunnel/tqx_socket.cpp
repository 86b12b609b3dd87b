/*
 * Wraps an accepted SDK tunnel socket in the TAsyncSocket interface and bounds every wait by the
 * read time-out. Attach makes the socket non-blocking and puts it on a read selector. Send and
 * RecvWithin try the socket first; on QX_ERROR_WOULDBLOCK they wait on a selector through WaitOn
 * until it is ready, the deadline passes or the wait fails. The write selector is made only when a
 * send first finds the buffer full.
 */
#include "app/server/tunnel/tqx_socket.h"

#include <chrono>
#include <utility>

#include "app/server/server_limits.h"
#include "app/server/socket_wait.h"
#include "lib/sdk/include/QuexwayConstants.h"
#include "lib/sdk/include/QuexwayCreator.h"

namespace dovemark::server {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

enum class Waited { kReady, kTimedOut, kFailed };

// Waits until the selector names a socket, the deadline passes, or the
// wait fails (a lost tunnel). The stack counts a wait in whole
// milliseconds, so it may end just before the deadline: it is waited
// again while time is left, as after a wake-up with nothing to report.
Waited WaitOn(IQuexwaySelector& selector, WaitClock::time_point deadline) {
  for (;;) {
    const int left = MsLeft(deadline);
    if (left == 0) return Waited::kTimedOut;
    int events = 0;
    if (selector.Select(&events, left) != nullptr) return Waited::kReady;
    const int code = selector.GetLastError();
    // Any code other than a time-out or success is taken as the tunnel being lost.
    if (code != QX_ERROR_TIMEOUT && code != QX_ERROR_SUCCESS) return Waited::kFailed;
  }
}

}  // namespace

TQXSocket::TQXSocket(int timeoutMs) : TQXSocket(timeoutMs, &QuexwayCreator::CreateSelector) {}

TQXSocket::TQXSocket(int timeoutMs, SelectorMaker makeSelector)
    : timeoutMs_(timeoutMs), makeSelector_(std::move(makeSelector)) {}

// Close runs first; then the selectors, which had the socket added to them, are deleted before the
// socket itself.
TQXSocket::~TQXSocket() {
  Close();
  delete writeSelector_;
  delete selector_;
  delete socket_;
}

bool TQXSocket::Attach(IQuexwaySocket* socket) {
  socket_ = socket;
  closed_ = false;
  // Non-blocking, so Read and Send give QX_ERROR_WOULDBLOCK instead of holding the thread, and the
  // waiting happens on the selectors.
  socket_->SetNonBlocking(true);
  selector_ = makeSelector_();
  if (selector_ == nullptr || !selector_->AddSocket(socket_, QX_EVENT_READ)) {
    // The socket is marked closed, so later Send and Recv return -1; it is deleted with the
    // wrapper.
    Close();
    return false;
  }
  return true;
}

int TQXSocket::Send(const char* data, int length) {
  if (socket_ == nullptr || closed_ || length < 0) return -1;
  int sent = 0;
  auto deadline = WaitClock::now() + std::chrono::milliseconds(timeoutMs_);
  while (sent < length) {
    const int chunk = length - sent > static_cast<int>(kReadChunkBytes) ? static_cast<int>(kReadChunkBytes)
                                                                          : length - sent;
    const int n = socket_->Send(data + sent, chunk, 0);
    if (n > 0) {
      sent += n;
      // Each piece that goes out restarts the time-out, so it bounds a stall, not the whole send.
      // With 30000 ms, a long send goes on as long as every piece leaves within 30 s of the one
      // before.
      deadline = WaitClock::now() + std::chrono::milliseconds(timeoutMs_);
      continue;
    }
    // Zero bytes written, or any error but a full buffer, ends the send.
    if (n == 0 || socket_->GetLastError() != QX_ERROR_WOULDBLOCK) return -1;
    // The send buffer is full: wait until it has room, or give up.
    if (writeSelector_ == nullptr) {
      writeSelector_ = makeSelector_();
      if (writeSelector_ == nullptr || !writeSelector_->AddSocket(socket_, QX_EVENT_WRITE)) return -1;
    }
    if (WaitOn(*writeSelector_, deadline) != Waited::kReady) return -1;
  }
  return sent;
}

int TQXSocket::Recv(char* buffer, int size) { return RecvWithin(buffer, size, std::chrono::milliseconds(timeoutMs_)); }

int TQXSocket::RecvWithin(char* buffer, int size, std::chrono::milliseconds wait) {
  if (socket_ == nullptr || selector_ == nullptr || closed_ || size <= 0) return -1;
  const WaitClock::time_point deadline = ReadDeadline(timeoutMs_, wait);
  for (;;) {
    switch (WaitOn(*selector_, deadline)) {
      case Waited::kTimedOut:
        return kRecvTimedOut;
      case Waited::kFailed:
        return -1;
      case Waited::kReady:
        break;
    }
    const int n = socket_->Read(buffer, size);
    // A result of 0 is passed on as the socket gave it.
    if (n >= 0) return n;
    // The selector reported the socket ready, yet it had nothing to read: wait again against the
    // same deadline.
    if (socket_->GetLastError() != QX_ERROR_WOULDBLOCK) return -1;
  }
}

void TQXSocket::Close() {
  // Repeated calls do nothing, and the socket stays allocated until the destructor.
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
