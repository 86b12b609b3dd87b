// The SDK object: initialisation, settings, Connect and Disconnect, the
// disconnect handler and the link-lost sequence.
#include "lib/sdk/quexway_sdk.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "lib/client/control_reply.h"
#include "lib/client/exceptions.h"
#include "lib/client/hub_client.h"
#include "lib/client/ppp_client.h"
#include "lib/sdk/client_port.h"
#include "lib/sdk/connect_errors.h"
#include "lib/sdk/stack_calls.h"
#include "lib/stack/if/tunnel_glue.h"

extern "C" int __cxa_atexit(void (*function)(void*), void* argument, void* dsoHandle);
extern "C" void* __dso_handle;

namespace Kstn::QX::Sdk {

using Kstn::QX::Protocol::CQXClient;
using Kstn::QX::Protocol::TunnelFrame;
namespace net = Kstn::System::Net;

namespace {

const char kEmptyText[] = "";

// Set while this thread runs the link-lost sequence (the client's
// receiver thread); plain data, no destructor.
thread_local bool inLinkLost = false;

void TunnelFrameSink(TunnelFrame* frame, void*) {
  StackCall call;
  if (!call) return;
  try {
    if (frame == nullptr) {
      // tun0's link goes down (when it was attached), then the SDK's part.
      net::tunnel_session_lost();
      return;
    }
    // In hub mode the stack frames Ethernet itself (and, its interface
    // never being up, drops and counts what arrives).
    net::tunnel_receive_gathered(frame->payload, frame->length);
  } catch (...) {
    // A frame that cannot be taken is dropped; the receiver goes on.
  }
}

// The frames of one read go to the protocol queues together.
void TunnelFrameBatchEnd(void*) {
  StackCall call;
  if (!call) return;
  net::tunnel_receive_flush();
}

void SessionLost(void* context) { static_cast<QuexwaySdk*>(context)->OnSessionLost(); }

void UnloadProcessSdk(void*) { ProcessSdk().Unload(); }

}  // namespace

QuexwaySdk::QuexwaySdk() = default;

QuexwaySdk::~QuexwaySdk() { Unload(); }

int QuexwaySdk::Initialise(int mode) {
  ClearLastError();
  int expected = QX_STATE_UNINITIALISED;
  if (!state_.compare_exchange_strong(expected, QX_STATE_INITIALISING)) {
    SetLastError(QX_ERROR_SYSTEM);
    return 0;
  }
  mode_ = mode;
  try {
    std::unique_ptr<CQXClient> client;
    if (mode == QX_MODE_PPP) client = std::make_unique<Kstn::QX::Protocol::CQXPppClient>();
    else client = std::make_unique<Kstn::QX::Protocol::CQXHubClient>();
    if (net::stack_init(mode != QX_MODE_PPP ? 1 : 0) != 0) {
      // A stack that could not start would drop what the tunnel brings.
      SetLastError(QX_ERROR_NOTENOUGH_MEMORY);
      return 0;
    }
    client->SetFrameSink(&TunnelFrameSink, this);
    client->SetFrameBatchEnd(&TunnelFrameBatchEnd);
    client->SetClientName("QuexwayStackClient");
    client->SetClientVersion("1.0.1.2");
    if (afterClientNamed_) afterClientNamed_();
    // Given to the stack last, once nothing can fail (rather than before
    // the client is set up): a step that throws frees the client, which the
    // stack must then never have seen.
    framePort_ = std::make_shared<ClientFramePort>(client.get());
    net::tunnel_set_session_lost_callback(&SessionLost, this);
    net::tunnel_publish_client(framePort_);
    client_.store(client.get());
    ownedClient_ = std::move(client);
  } catch (...) {
    framePort_.reset();
    SetLastError(QX_ERROR_NOTENOUGH_MEMORY);
    return 0;
  }
  // Registered now, after the stack made its own objects, so that the
  // tunnel ends and the stack stops before they are destroyed at exit (or
  // when the library is unloaded). Registered for this library's own
  // handle, as atexit does inside a shared library, but explicitly: a
  // sanitizer's atexit interceptor would register it for the whole process,
  // and it would then run from unmapped code after dlclose.
  __cxa_atexit(&UnloadProcessSdk, nullptr, &__dso_handle);
  state_ = QX_STATE_INITIALISED;
  return 1;
}

// --- Settings.

template <typename F>
int QuexwaySdk::Setting(F&& apply) {
  ClearLastError();
  CQXClient* client = client_.load();
  if (client == nullptr) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return 0;
  }
  try {
    apply(*client);
  } catch (...) {
    SetLastError(QX_ERROR_INPUT_VALUE);
    return 0;
  }
  return 1;
}

template <typename F>
int QuexwaySdk::TextSetting(const char* text, bool nullRefused, F&& apply) {
  ClearLastError();
  CQXClient* client = client_.load();
  if (client == nullptr) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return 0;
  }
  if (text == nullptr && nullRefused) {
    SetLastError(QX_ERROR_INPUT_VALUE);
    return 0;
  }
  try {
    apply(*client, std::string(text != nullptr ? text : ""));
  } catch (...) {
    SetLastError(QX_ERROR_INPUT_VALUE);
    return 0;
  }
  return 1;
}

#define QX_TEXT_SETTER(Name, NullRefused)                                                              \
  int QuexwaySdk::Name(const char* text) {                                                             \
    return TextSetting(text, NullRefused, [](CQXClient& c, const std::string& t) { c.Name(t); }); \
  }
#define QX_FLAG_SETTER(Name) \
  int QuexwaySdk::Name(int on) { return Setting([on](CQXClient& c) { c.Name(on != 0); }); }

QX_TEXT_SETTER(SetBrokerURI, true)
QX_TEXT_SETTER(SetAccount, true)
QX_TEXT_SETTER(SetPassword, true)
QX_TEXT_SETTER(SetAntiOverlapString, true)
QX_TEXT_SETTER(SetBrokerCipher, false)
QX_TEXT_SETTER(SetBrokerCACert, false)
QX_TEXT_SETTER(SetBrokerClientCert, false)
QX_TEXT_SETTER(SetBrokerClientKey, false)
QX_TEXT_SETTER(SetSessionCipher, false)
QX_TEXT_SETTER(SetSessionCACert, false)
QX_TEXT_SETTER(SetSessionClientCert, false)
QX_TEXT_SETTER(SetSessionClientKey, false)
QX_TEXT_SETTER(SetProxyHost, false)
QX_TEXT_SETTER(SetProxyUser, false)
QX_TEXT_SETTER(SetProxyPassword, false)
QX_FLAG_SETTER(SetSessionSSL)
QX_FLAG_SETTER(SetBrokerReservedFlag)
QX_FLAG_SETTER(SetBrokerSkipVerify)
QX_FLAG_SETTER(SetBrokerIgnoreValidity)
QX_FLAG_SETTER(SetSessionSkipVerify)
QX_FLAG_SETTER(SetSessionReservedFlag)
QX_FLAG_SETTER(SetSessionIgnoreValidity)

int QuexwaySdk::SetKeepAliveInterval(int milliseconds) {
  return Setting([milliseconds](CQXClient& c) { c.SetKeepAliveInterval(static_cast<uint32_t>(milliseconds)); });
}

int QuexwaySdk::SetProxyPort(uint16_t port) {
  return Setting([port](CQXClient& c) { c.SetProxyPort(port); });
}

#define QX_TEXT_GETTER(Name)                         \
  const char* QuexwaySdk::Name() {                   \
    CQXClient* c = client_.load();                   \
    return c != nullptr ? c->Name().c_str() : kEmptyText; \
  }
#define QX_INT_GETTER(Name, Type, Default)                          \
  Type QuexwaySdk::Name() {                                         \
    CQXClient* c = client_.load();                                  \
    return c != nullptr ? static_cast<Type>(c->Name()) : Default;   \
  }

QX_TEXT_GETTER(GetBrokerURI)
QX_TEXT_GETTER(GetAccount)
QX_TEXT_GETTER(GetPassword)
QX_TEXT_GETTER(GetBrokerCipher)
QX_TEXT_GETTER(GetSessionCipher)
QX_TEXT_GETTER(GetProxyHost)
QX_TEXT_GETTER(GetProxyUser)
QX_TEXT_GETTER(GetProxyPassword)
QX_TEXT_GETTER(GetAntiOverlapString)
QX_INT_GETTER(GetSessionSSL, int, 1)
QX_INT_GETTER(GetKeepAliveInterval, int, 0)
QX_INT_GETTER(GetProxyPort, uint16_t, 0)
QX_INT_GETTER(GetBrokerSkipVerify, int, 0)
QX_INT_GETTER(GetBrokerReservedFlag, int, 0)
QX_INT_GETTER(GetBrokerIgnoreValidity, int, 0)
QX_INT_GETTER(GetSessionSkipVerify, int, 0)
QX_INT_GETTER(GetSessionReservedFlag, int, 0)
QX_INT_GETTER(GetSessionIgnoreValidity, int, 0)

#undef QX_TEXT_SETTER
#undef QX_FLAG_SETTER
#undef QX_TEXT_GETTER
#undef QX_INT_GETTER

// The session's values come from the copy Connect took, not from the
// client, whose texts a Disconnect on another thread clears while the
// caller still reads them; so they stay those of the last Connect after
// the session ends. The caller gets the text in a buffer of its own
// thread, which the next Connect on another thread leaves alone; it holds
// until this thread asks for the same value again (or ends).
const char* QuexwaySdk::SessionText(std::string SessionAddress::*field, char* threadCopy, size_t size) {
  if (client_.load() == nullptr) return kEmptyText;
  if (insideSessionGetter_) insideSessionGetter_();
  std::lock_guard<std::mutex> lock(sessionAddressLock_);
  const std::string& text = sessionAddress_.*field;
  const size_t length = std::min(text.size(), size - 1);
  std::memcpy(threadCopy, text.data(), length);
  threadCopy[length] = '\0';
  return threadCopy;
}

namespace {

// A thread's copy of one session text. Plain bytes: a thread-local with a
// destructor would keep the library loaded after dlclose. Both texts are
// one line of a control reply, so they always fit.
struct SessionTextCopy {
  char text[Kstn::QX::Protocol::kMaxReplyLength + 1];
};
static_assert(std::is_trivially_destructible_v<SessionTextCopy>);

thread_local SessionTextCopy tunnelAddressCopy;
thread_local SessionTextCopy hwAddrTextCopy;

}  // namespace

const char* QuexwaySdk::GetTunnelAddress() {
  return SessionText(&SessionAddress::text, tunnelAddressCopy.text, sizeof tunnelAddressCopy.text);
}

const char* QuexwaySdk::GetHwAddrText() {
  return SessionText(&SessionAddress::hwAddrText, hwAddrTextCopy.text, sizeof hwAddrTextCopy.text);
}

int QuexwaySdk::GetPrefixLength() {
  if (client_.load() == nullptr) return 0;
  if (insideSessionGetter_) insideSessionGetter_();
  return CurrentSessionAddress().prefixLength;
}

// --- Connect and Disconnect.

int QuexwaySdk::Connect() {
  ClearLastError();
  const int state = state_.load();
  if (state == QX_STATE_UNINITIALISED || state == QX_STATE_INITIALISING) {
    SetLastError(QX_ERROR_NOT_INITIALISED);
    return 0;
  }
  if (state != QX_STATE_INITIALISED) {
    SetLastError(QX_ERROR_ISCONN);
    return 0;
  }
  CQXClient* client = client_.load();
  if (client->GetBrokerURI().empty()) {
    SetLastError(QX_ERROR_BROKER_URI);
    return 0;
  }
  if (client->GetAccount().empty() || client->GetPassword().empty()) {
    SetLastError(QX_ERROR_AUTH);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    int expected = QX_STATE_INITIALISED;
    if (!state_.compare_exchange_strong(expected, QX_STATE_CONNECTING)) {
      SetLastError(QX_ERROR_ISCONN);
      return 0;
    }
    sessionLostDuringConnect_ = false;
  }

  try {
    client->connect(false);
    if (afterClientConnect_) afterClientConnect_();
    // One copy under the client's lock: a Disconnect on another thread may
    // already be clearing the client's results.
    const CQXClient::SessionData session = client->GetSessionData();
    {
      std::lock_guard<std::mutex> lock(sessionAddressLock_);
      sessionAddress_ = {static_cast<int>(session.addressFamily), session.tunnelAddress,
                         static_cast<int>(session.prefixLength), session.hwAddrText};
    }
    resolver_.SetServers(session.dnsServers);
    if (InstallTunnelAddress(session.addressFamily, session.tunnelAddress) != 0)
      return FailConnect(QX_ERROR_SESSION_ERROR, true);
  } catch (...) {
    return FailConnect(ConnectErrorCode(std::current_exception()));
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    if (!sessionLostDuringConnect_) {
      state_ = QX_STATE_CONNECTED;
      return 1;
    }
  }
  // The link-lost sequence took tun0's link down before the address was
  // installed, which set it up again.
  return FailConnect(QX_ERROR_SESSION_ERROR, true);
}

int QuexwaySdk::InstallTunnelAddress(uint32_t family, const std::string& text) {
  StackCall call;
  if (!call) return -1;
  uint8_t record[28] = {};
  int length = 0;
  if (family == 2) {
    length = 16;
    if (!ParseAddressText(text, 2, record + 4)) return -1;
  } else if (family == 23) {
    length = 28;
    if (!ParseAddressText(text, 23, record + 8)) return -1;
  } else {
    return -1;
  }
  record[0] = static_cast<uint8_t>(length);
  record[1] = static_cast<uint8_t>(family);
  if (net::stack_set_tunnel_address(record, length, tunnelInterfaceAttached_.load() ? 0 : 1) != 0) return -1;
  tunnelInterfaceAttached_ = true;
  return 0;
}

int QuexwaySdk::FailConnect(int code, bool linkSetUp) {
  SetLastError(code);
  // No half-open session and no worker thread survives a failed Connect.
  Disconnect();
  if (linkSetUp) {
    // Nor a link that is up: the stack would go on routing into the
    // tunnel of a session that is gone.
    StackCall call;
    if (call) net::tunnel_link_down_if_up();
  }
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    state_ = QX_STATE_INITIALISED;
  }
  return 0;
}

void QuexwaySdk::Disconnect() {
  CQXClient* client = client_.load();
  if (client == nullptr) return;
  try {
    if (inLinkLost) {
      // From the disconnect handler: a Disconnect in progress elsewhere is
      // joining this thread and ends the session itself.
      std::unique_lock<std::mutex> serial(disconnectLock_, std::try_to_lock);
      if (serial.owns_lock()) client->disconnect();
      return;
    }
    std::lock_guard<std::mutex> serial(disconnectLock_);
    client->disconnect();
  } catch (...) {
    // Ending a session reports nothing.
  }
}

// --- Disconnect handler and link loss.

void QuexwaySdk::SetDisconnectHandler(DisconnectHandler handler, void* context) {
  std::unique_lock<std::mutex> lock(handlerLock_);
  // A call in progress on another thread may still use the old context;
  // the handler itself may change the registration without waiting.
  handlerIdle_.wait(lock, [this] { return !handlerRunning_ || handlerThread_ == std::this_thread::get_id(); });
  handler_ = handler;
  handlerContext_ = handler != nullptr ? context : nullptr;
  ++handlerGeneration_;
}

void QuexwaySdk::OnSessionLost() {
  inLinkLost = true;
  CloseAllSockets();
  if (beforeSessionLostState_) beforeSessionLostState_();
  bool wasConnected = false;
  {
    std::lock_guard<std::mutex> lock(stateLock_);
    wasConnected = state_.load() == QX_STATE_CONNECTED;
    // A session that ends while Connect is still finishing makes it fail;
    // the application hears of it from Connect, not from the handler.
    if (state_.load() == QX_STATE_CONNECTING) sessionLostDuringConnect_ = true;
  }
  if (afterSessionLostState_) afterSessionLostState_();
  if (wasConnected) {
    // A Connect that finished after tun0's link went down set it up again.
    net::tunnel_link_down_if_up();
    DisconnectHandler handler = nullptr;
    void* context = nullptr;
    uint64_t generation = 0;
    {
      std::lock_guard<std::mutex> lock(handlerLock_);
      handler = handler_;
      context = handlerContext_;
      generation = handlerGeneration_;
      if (handler != nullptr) {
        handlerRunning_ = true;
        handlerThread_ = std::this_thread::get_id();
      }
    }
    if (handler != nullptr) {
      int result = 0;
      try {
        result = handler(context);
      } catch (...) {
      }
      std::lock_guard<std::mutex> lock(handlerLock_);
      if (result != 0 && generation == handlerGeneration_) {
        handler_ = nullptr;
        handlerContext_ = nullptr;
        ++handlerGeneration_;
      }
      handlerRunning_ = false;
      handlerIdle_.notify_all();
    }
    std::lock_guard<std::mutex> lock(stateLock_);
    if (state_.load() == QX_STATE_CONNECTED) state_ = QX_STATE_INITIALISED;
  }
  inLinkLost = false;
}

// --- Socket table.

void QuexwaySdk::RegisterSocket(int descriptor, TableSocket* socket) {
  std::lock_guard<std::mutex> lock(socketTableLock_);
  socketTable_[descriptor] = socket;
}

void QuexwaySdk::UnregisterSocket(int descriptor, const TableSocket* socket) {
  std::lock_guard<std::mutex> lock(socketTableLock_);
  auto it = socketTable_.find(descriptor);
  if (it != socketTable_.end() && it->second == socket) socketTable_.erase(it);
}

bool QuexwaySdk::HoldsSocket(int descriptor, const IQuexwaySocket* socket) const {
  std::lock_guard<std::mutex> lock(socketTableLock_);
  auto it = socketTable_.find(descriptor);
  return it != socketTable_.end() && it->second->Interface() == socket;
}

void QuexwaySdk::CloseAllSockets() {
  std::lock_guard<std::mutex> lock(socketTableLock_);
  for (auto it = socketTable_.begin(); it != socketTable_.end();) {
    try {
      it->second->CloseFromTable();
      it = socketTable_.erase(it);
    } catch (...) {
      ++it;
    }
  }
}

QuexwaySdk::SessionAddress QuexwaySdk::CurrentSessionAddress() const {
  std::lock_guard<std::mutex> lock(sessionAddressLock_);
  return sessionAddress_;
}

size_t QuexwaySdk::SocketCount() const {
  std::lock_guard<std::mutex> lock(socketTableLock_);
  return socketTable_.size();
}

// --- Unload.

void QuexwaySdk::Unload() {
  if (unloaded_.exchange(true)) return;
  // The application's handler and context may be gone already.
  SetDisconnectHandler(nullptr, nullptr);
  if (client_.load() != nullptr) {
    Disconnect();
    net::tunnel_set_session_lost_callback(nullptr, nullptr);
    // Withdrawn before the client goes; senders holding a reference
    // finish first (the stopped client gives them no frames).
    net::tunnel_publish_client(nullptr);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (framePort_.use_count() > 1 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    client_.store(nullptr);
    if (framePort_.use_count() <= 1) {
      framePort_.reset();
      ownedClient_.reset();
    } else {
      // A sender still holds the port: leave both rather than free them
      // under it.
      (void)ownedClient_.release();
    }
    net::stack_stop(mode_.load() != QX_MODE_PPP ? 1 : 0);
  }
  std::lock_guard<std::mutex> lock(socketTableLock_);
  socketTable_.clear();
}

}  // namespace Kstn::QX::Sdk
