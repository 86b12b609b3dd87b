/*
 * Runs an accept thread over a ConnectionSource and hands each accepted socket to a new
 * HttpConnection. StartOn listens first and then starts the thread. RequestStop sets the stop flag
 * and wakes every wait the thread may be in, and WaitStopped then joins the thread and closes the
 * listeners. LocalWebServer listens on the settings' ports through a TSocketListener, while
 * WebServer listens on the tunnel's ports through the source it is given.
 */
#include "app/server/web_listener.h"

#include <chrono>

#include "app/server/http_connection.h"
#include "app/server/local_socket.h"
#include "platform/thread/thread.h"

namespace dovemark::server {

WebListener::WebListener(ServerContext& context, std::unique_ptr<ConnectionSource> source, ListenerKind kind,
                         int acceptWaitMs)
    : context_(context), source_(std::move(source)), kind_(kind), acceptWaitMs_(acceptWaitMs) {}

WebListener::~WebListener() {
  RequestStop();
  WaitStopped();
}

bool WebListener::StartOn(int port, int port2) {
  // When the listener is already running, a second start changes nothing.
  if (thread_.joinable()) return true;
  if (!source_->Listen(port, port2)) return false;
  // Cleared here so that a listener stopped before can start again.
  stop_.store(false);
  try {
    thread_ = std::thread([this] { AcceptLoop(); });
  } catch (const std::system_error&) {
    // No thread will accept on them, so the ports are not left open.
    source_->CloseListeners();
    return false;
  }
  context_.connectionThreads.ListenerStarted();
  countedWithThreads_ = true;
  return true;
}

void WebListener::RequestStop() {
  stop_.store(true);
  source_->Interrupt();
  context_.WakeCapWaiters();
  // Notified under the lock, so a pause that has just checked stop_ cannot miss the wake-up.
  std::lock_guard<std::mutex> g(pauseLock_);
  pauseWake_.notify_all();
}

void WebListener::WaitStopped() {
  if (thread_.joinable()) thread_.join();
  // Done after the join, so the listeners are not closed while the accept thread still uses them.
  source_->CloseListeners();
  // The flag makes repeated stops report the listener's end only once.
  if (countedWithThreads_) {
    countedWithThreads_ = false;
    context_.connectionThreads.ListenerStopped();
  }
}

void WebListener::AcceptLoop() {
  platform::thread::NameThisThread("http-accept");
  while (!stop_.load()) {
    if (context_.liveConnections.load() >= kMaxLiveConnections) {
      context_.WaitForRoom(kMaxLiveConnections, stop_);
      continue;
    }
    std::unique_ptr<TAsyncSocket> socket;
    int localPort = 0;
    int r = source_->Accept(socket, localPort, acceptWaitMs_);
    if (r < 0) {
      // Not a time-out (a lost link): pause instead of spinning.
      std::unique_lock<std::mutex> g(pauseLock_);
      pauseWake_.wait_for(g, std::chrono::milliseconds(kAcceptFailurePauseMs), [&] { return stop_.load(); });
      continue;
    }
    // Any positive result, or 0 without a socket, just goes round the loop again.
    if (r != 0 || !socket) continue;
    HttpConnection::Start(std::make_unique<HttpConnection>(std::move(socket), context_, localPort, kind_));
  }
}

LocalWebServer::LocalWebServer(ServerContext& context, int acceptWaitMs)
    : WebListener(context,
                  std::make_unique<TSocketListener>(context.settings.bindAddress, context.settings.readTimeoutMs,
                                                    context.settings.port80 != 0),
                  ListenerKind::kLocal, acceptWaitMs) {}

bool LocalWebServer::Start() {
  return StartOn(context_.settings.port, context_.settings.port80);
}

int LocalWebServer::Port() const {
  // The cast holds because the constructor gives this listener a TSocketListener.
  return static_cast<const TSocketListener&>(Source()).BoundPort(0);
}

int LocalWebServer::Port80() const {
  return static_cast<const TSocketListener&>(Source()).BoundPort(1);
}

WebServer::WebServer(ServerContext& context, std::unique_ptr<ConnectionSource> sdkSource, int acceptWaitMs)
    : WebListener(context, std::move(sdkSource), ListenerKind::kTunnel, acceptWaitMs) {}

bool WebServer::Start() {
  // In private mode the second port is 0.
  return StartOn(8080, context_.state.PrivateMode() ? 0 : 80);
}

}  // namespace dovemark::server
