#include "tools/nodeserver/tunnel_runner.h"

#include <chrono>
#include <memory>

#include "app/server/tunnel/tqx_listener.h"
#include "app/server/tunnel/tunnel_errors.h"
#include "app/server/tunnel/tunnel_failure.h"
#include "app/server/web_listener.h"
#include "lib/sdk/include/Quexway.h"
#include "platform/fs/phone_fs.h"
#include "platform/fs/trusted_path.h"

namespace nodeserver {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;
using dovemark::server::TQXSocketListener;
using dovemark::server::TunnelErrorName;
using dovemark::server::WebServer;

TunnelRunner::TunnelRunner(const TunnelConfig& config, dovemark::server::ServerContext& context, Print print,
                           dovemark::server::ConsoleEvents* events)
    : config_(config), context_(context), print_(std::move(print)), events_(events) {}

TunnelRunner::~TunnelRunner() { Stop(); }

bool TunnelRunner::Start(std::string* error) {
  // Judged again as the configuration's reading judged it: the file is
  // read anew here.
  if (!platform::fs::ReadTrustedFirstLine(config_.passwordFile, "the tunnel password file", "the tunnel password",
                                          password_, *error))
    return false;
  if (!config_.caFile.empty() && !platform::fs::ReadWholeFile(config_.caFile, ca_)) {
    *error = "cannot read the tunnel CA file " + config_.caFile;
    return false;
  }
  thread_ = std::thread([this] { Run(); });
  return true;
}

void TunnelRunner::Stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stop_ = true;
  }
  reachCancel_.Cancel();
  wake_.notify_all();
  // A Disconnect made just before Connect began would be lost: repeated
  // until the runner is out of it.
  while (connecting_.load()) {
    QuexwayCreator::CreateSingletonSdk()->Disconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (thread_.joinable()) thread_.join();
}

int TunnelRunner::OnLost(void* self) {
  auto* runner = static_cast<TunnelRunner*>(self);
  {
    std::lock_guard<std::mutex> g(runner->lock_);
    runner->lost_ = true;
  }
  runner->wake_.notify_all();
  return 0;
}

bool TunnelRunner::PauseUnlessStopped(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  wake_.wait_for(g, std::chrono::milliseconds(ms), [this] { return stop_; });
  return !stop_;
}

void TunnelRunner::Run() {
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  if (sdk == nullptr) {
    print_("tunnel error 0 no SDK object");
    return;
  }
  // A second Initialise in the same process fails harmlessly.
  sdk->Initialise(QX_MODE_PPP);
  sdk->SetBrokerURI(config_.brokerUri.c_str());
  sdk->SetAccount(config_.account.c_str());
  sdk->SetPassword(password_.c_str());
  sdk->SetSessionSSL(config_.sessionSsl);
  if (!config_.sessionCipher.empty()) sdk->SetSessionCipher(config_.sessionCipher.c_str());
  if (!ca_.empty()) {
    sdk->SetBrokerCACert(ca_.c_str());
    sdk->SetSessionCACert(ca_.c_str());
  }
  // A failure is told with what went wrong, the broker and the cause;
  // text: what the listener said, for a failure past the connect.
  auto report = [this](int code, const std::string& text) {
    std::string words = text;
    if (words.empty())
      words = dovemark::server::ExplainTunnelFailure(code, {config_.brokerUri, config_.account, ca_}, &reachCancel_);
    print_("tunnel error " + std::to_string(code) + " " + TunnelErrorName(code) + (words.empty() ? "" : " " + words));
    if (events_)
      events_->TunnelFailed(std::string(TunnelErrorName(code)) + " (" + std::to_string(code) + ")" +
                                (words.empty() ? "" : ": " + words),
                            config_.retryMs);
  };
  if (events_) events_->Connecting(config_.brokerUri);

  while (PauseUnlessStopped(0)) {
    {
      std::lock_guard<std::mutex> g(lock_);
      lost_ = false;
    }
    // Marked before the stop is looked at, which Stop sets before it looks
    // at the mark: either Stop ends the connect, or no connect begins.
    connecting_.store(true);
    const bool connected = PauseUnlessStopped(0) && sdk->Connect();
    connecting_.store(false);
    // A connect the stop ended is no failure to tell.
    if (!PauseUnlessStopped(0)) break;
    if (!connected) {
      report(sdk->GetLastError(), "");
      if (!PauseUnlessStopped(config_.retryMs)) break;
      continue;
    }
    sdk->SetDisconnectHandler(&TunnelRunner::OnLost, this);
    const char* tunnelAddress = sdk->GetTunnelAddress();
    const std::string address = tunnelAddress != nullptr ? tunnelAddress : "";
    auto source = std::make_unique<TQXSocketListener>(*sdk, context_.settings.readTimeoutMs);
    TQXSocketListener* listener = source.get();
    auto server = std::make_unique<WebServer>(context_, std::move(source), context_.settings.acceptWaitMs);
    if (!server->Start()) {
      report(listener->LastError(), listener->ErrorText());
      server.reset();
      sdk->Disconnect();
      if (!PauseUnlessStopped(config_.retryMs)) break;
      continue;
    }
    print_("tunnel listening " + address + ":8080");
    if (!context_.state.PrivateMode()) print_("tunnel port80 " + address + ":80");
    if (events_) events_->TunnelUp(address, context_.state.GlobalUrl());
    // The handler reports a loss at once; the state is also looked at now
    // and then, for a loss that came before the handler was set.
    // (GetState is asked without holding the lock the handler takes.)
    for (;;) {
      {
        std::unique_lock<std::mutex> g(lock_);
        if (wake_.wait_for(g, std::chrono::seconds(1), [this] { return stop_ || lost_; })) break;
      }
      if (sdk->GetState() != QX_STATE_CONNECTED) break;
    }
    server->RequestStop();
    server->WaitStopped();
    server.reset();
    bool stopping;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping = stop_;
    }
    if (stopping) break;
    print_("tunnel lost");
    if (events_) {
      events_->TunnelLost("the session with the node service ended");
      events_->Reconnecting(config_.retryMs);
    }
    sdk->Disconnect();
    if (!PauseUnlessStopped(config_.retryMs)) break;
  }
  sdk->Disconnect();
  sdk->SetDisconnectHandler(nullptr, nullptr);
}

}  // namespace nodeserver
