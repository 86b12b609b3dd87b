/*
 * Listens for tunnel connections on one or two ports and hands each accepted one out as a
 * TQXSocket. Listen opens the listening sockets and a selector that watches them for reads; Accept
 * waits on that selector and accepts from whichever socket is ready. A wake socket on the same
 * selector lets Interrupt, from another thread, end a wait by shutting it down; wakeLock_ guards
 * only that pointer. CloseListeners undoes all of it, before each Listen and in the destructor.
 */
#include "app/server/tunnel/tqx_listener.h"

#include <sys/socket.h>

#include <cstdlib>

#include "app/server/server_limits.h"
#include "app/server/tunnel/tqx_socket.h"
#include "app/server/tunnel/tunnel_errors.h"
#include "lib/sdk/include/QuexwayConstants.h"
#include "lib/sdk/include/QuexwayCreator.h"

namespace dovemark::server {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

constexpr int kNameFlags = QX_NI_NUMERICHOST | QX_NI_NUMERICSERV;
constexpr int kNameChars = 128;  // 127 characters and the terminator

}  // namespace

TQXSocketListener::TQXSocketListener(IQuexwaySdk& sdk, int timeoutMs) : sdk_(sdk), timeoutMs_(timeoutMs) {}

TQXSocketListener::~TQXSocketListener() { CloseListeners(); }

bool TQXSocketListener::Listen(int port, int port2) {
  // Listen may be called again: earlier sockets, the selector and the wake socket go first, and
  // the error state is reset.
  CloseListeners();
  error_ = kNone;
  errorText_.clear();
  const int ports[2] = {port, port2};
  bool created = true;
  for (int i = 0; i < 2; ++i) {
    // A port2 of 0 means one listener only, and sockets_[1] stays null.
    if (i == 1 && port2 == 0) break;
    sockets_[i] = sdk_.CreateSocket(QX_SOCKET_STREAM, static_cast<uint16_t>(ports[i]));
    if (sockets_[i] == nullptr) {
      const int code = sdk_.GetLastError();
      errorText_ = "QuexwaySdk::CreateSocket() returned NULL. code=" + std::to_string(code) + ", " +
                   TunnelErrorName(code) + " (port " + std::to_string(ports[i]) + ")";
      error_ = kCreateSocket;
      created = false;
    }
  }
  // Both ports are tried before giving up, so errorText_ names the last port that failed.
  if (!created) {
    error_ = kListen;
    CloseListeners();
    return false;
  }
  selector_ = QuexwayCreator::CreateSelector();
  if (selector_ == nullptr) {
    error_ = kNoSelector;
    errorText_ = "no selector";
    CloseListeners();
    return false;
  }
  for (IQuexwaySocket* s : sockets_) {
    if (s == nullptr) continue;
    if (s->Listen(kTunnelListenBacklog) != 0) {
      error_ = kListen;
      errorText_ = std::string("listen failed: ") + TunnelErrorName(s->GetLastError());
      CloseListeners();
      return false;
    }
    if (!selector_->AddSocket(s, QX_EVENT_READ)) {
      errorText_ = std::string("cannot watch the listening socket: ") + TunnelErrorName(selector_->GetLastError());
      CloseListeners();
      return false;
    }
  }
  // Without it a stop waits out the accept wait; listening works all the same.
  ArmWake();
  return true;
}

bool TQXSocketListener::ArmWake() {
  IQuexwaySocket* wake = sdk_.CreateSocket(QX_SOCKET_STREAM, 0);
  if (wake == nullptr) return false;
  if (!selector_->AddSocket(wake, QX_EVENT_READ)) {
    wake->Close();
    delete wake;
    return false;
  }
  std::lock_guard<std::mutex> g(wakeLock_);
  wake_ = wake;
  return true;
}

// The pointer is taken out under the lock but removed and deleted outside it, so Interrupt never
// shuts down a socket that is being deleted.
void TQXSocketListener::DropWake() {
  IQuexwaySocket* wake;
  {
    std::lock_guard<std::mutex> g(wakeLock_);
    wake = wake_;
    wake_ = nullptr;
  }
  if (wake == nullptr) return;
  if (selector_ != nullptr) selector_->RemoveSocket(wake, QX_EVENT_READ);
  wake->Close();
  delete wake;
}

void TQXSocketListener::Interrupt() {
  std::lock_guard<std::mutex> g(wakeLock_);
  if (wake_ != nullptr) wake_->Shutdown(0);
}

// Returns 0 with out and localPort set for a new connection, 1 when the wait ended with nothing to
// hand out (time-out, wake, refused accept), and -1 without a selector or when the wait failed.
int TQXSocketListener::Accept(std::unique_ptr<TAsyncSocket>& out, int& localPort, int waitMs) {
  if (selector_ == nullptr) return -1;
  int events = 0;
  IQuexwaySocket* ready = selector_->Select(&events, waitMs);
  bool woken;
  {
    std::lock_guard<std::mutex> g(wakeLock_);
    woken = ready != nullptr && ready == wake_;
  }
  if (woken) {
    // Stays readable once shut down: a fresh one for the next wait.
    DropWake();
    ArmWake();
    return 1;
  }
  if (ready == nullptr || (events & QX_EVENT_READ) == 0) {
    const int code = selector_->GetLastError();
    // Only a lost tunnel (or another failure) counts as a failed wait;
    // an event of a socket that has gone away is nothing to report.
    return code == QX_ERROR_TIMEOUT || code == QX_ERROR_SUCCESS ? 1 : -1;
  }
  sockaddr_storage peer{};
  int peerLength = sizeof peer;
  IQuexwaySocket* accepted = ready->Accept(reinterpret_cast<sockaddr*>(&peer), &peerLength);
  if (accepted == nullptr) return 1;

  sockaddr_storage own{};
  int ownLength = sizeof own;
  char host[kNameChars] = {}, service[kNameChars] = {};
  // With numeric flags GetNameInfo writes the port as decimal text into service; atoi gives 0 when
  // that text is no number.
  localPort = 0;
  if (ready->GetSockName(reinterpret_cast<sockaddr*>(&own), &ownLength) == 0 &&
      sdk_.GetNameInfo(reinterpret_cast<sockaddr*>(&own), ownLength, host, sizeof host, service, sizeof service,
                       kNameFlags) == 0)
    localPort = std::atoi(service);
  // When the name could not be read: 80 for the second listener, 8080 for the first.
  if (localPort == 0) localPort = ready == sockets_[1] ? 80 : 8080;

  auto wrapper = std::make_unique<TQXSocket>(timeoutMs_);
  if (!wrapper->Attach(accepted)) return 1;
  out = std::move(wrapper);
  return 0;
}

void TQXSocketListener::CloseListeners() {
  DropWake();
  // The wake socket goes first, since DropWake removes it from the selector before the selector is
  // deleted.
  delete selector_;
  selector_ = nullptr;
  for (IQuexwaySocket*& s : sockets_) {
    if (s == nullptr) continue;
    s->Close();
    delete s;
    s = nullptr;
  }
}

}  // namespace dovemark::server
