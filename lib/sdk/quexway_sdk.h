// QuexwaySdk: the process's one SDK object. It owns the tunnel client,
// starts the stack, forwards the settings, runs the blocking Connect,
// installs the session address on the stack, keeps the SDK sockets in its
// table and runs the link-lost sequence.
//
// Connect:    checks -> state CONNECTING -> client connect -> DNS servers
//             -> tunnel address to the stack -> state CONNECTED
// Link lost (receiver thread, after tun0's link went down):
//             close every SDK socket -> disconnect handler (GetState still
//             says CONNECTED) -> state INITIALISED
// Disconnect: serialised by disconnectLock_, which the link-lost path never
//             takes; a Disconnect made from the handler neither waits for
//             that lock nor joins its own thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/sdk/error_base.h"
#include "lib/sdk/include/IQuexwaySdk.h"
#include "lib/sdk/tunnel_resolver.h"

namespace Kstn::QX::Protocol {
class CQXClient;
}

namespace Kstn::QX::Sdk {

class ClientFramePort;

// What the SDK's socket table needs of a socket: closing it underneath its
// owner when the link is lost.
class TableSocket {
 public:
  virtual ~TableSocket() = default;
  // Shuts the descriptor down and closes it (it becomes -1); does not
  // touch the table.
  virtual void CloseFromTable() = 0;
  virtual IQuexwaySocket* Interface() = 0;
};

class QuexwaySdk final : public IQuexwaySdk, public Kstn::QX::QuexwayErrorBase {
 public:
  QuexwaySdk();
  ~QuexwaySdk() override;

  int GetLastError() override { return GetLastErrorCode(); }
  int Initialise(int mode) override;

  int SetBrokerURI(const char* uri) override;
  int SetAccount(const char* account) override;
  int SetPassword(const char* password) override;
  int SetSessionSSL(int on) override;
  int SetBrokerCipher(const char* list) override;
  int SetBrokerCACert(const char* pem) override;
  int SetBrokerClientCert(const char* pem) override;
  int SetSessionCipher(const char* list) override;
  int SetSessionCACert(const char* pem) override;
  int SetSessionClientCert(const char* pem) override;
  int SetBrokerClientKey(const char* pem) override;
  int SetSessionClientKey(const char* pem) override;
  int SetKeepAliveInterval(int milliseconds) override;
  int SetProxyHost(const char* host) override;
  int SetProxyPort(uint16_t port) override;
  int SetProxyUser(const char* user) override;
  int SetProxyPassword(const char* password) override;
  int SetBrokerReservedFlag(int on) override;
  int SetBrokerSkipVerify(int on) override;
  int SetBrokerIgnoreValidity(int on) override;
  int SetSessionSkipVerify(int on) override;
  int SetSessionReservedFlag(int on) override;
  int SetSessionIgnoreValidity(int on) override;

  const char* GetBrokerURI() override;
  const char* GetAccount() override;
  const char* GetPassword() override;
  int GetSessionSSL() override;
  const char* GetBrokerCipher() override;
  const char* GetSessionCipher() override;
  int GetKeepAliveInterval() override;
  const char* GetProxyHost() override;
  uint16_t GetProxyPort() override;
  const char* GetProxyUser() override;
  const char* GetProxyPassword() override;
  int GetBrokerSkipVerify() override;
  int GetBrokerReservedFlag() override;
  int GetBrokerIgnoreValidity() override;
  int GetSessionSkipVerify() override;
  int GetSessionReservedFlag() override;
  int GetSessionIgnoreValidity() override;
  const char* GetTunnelAddress() override;
  const char* GetHwAddrText() override;
  int GetPrefixLength() override;

  int SetAntiOverlapString(const char* text) override;
  const char* GetAntiOverlapString() override;

  int Connect() override;
  void SetDisconnectHandler(DisconnectHandler handler, void* context) override;
  int GetState() override { return state_.load(); }
  void Disconnect() override;

  IQuexwaySocket* CreateSocket(int kind, uint16_t port) override;

  int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) override;
  int GetNameInfo(const sockaddr* address, int length, char* host, int hostSize, char* service, int serviceSize,
                  int flags) override;
  void FreeAddrInfo(addrinfo* list) override;

  IQuexwaySdk* Reserved1() override { return this; }
  int Reserved2() override { return 0; }

  // --- Inside the library.
  // The client while one exists (from Initialise to unload).
  Kstn::QX::Protocol::CQXClient* Client() const { return client_.load(); }
  int Mode() const { return mode_.load(); }
  // The session's address as Connect took it from the client: the stack
  // family (2 or 23; 0 before the first session), the address text, its
  // prefix length and, in hub mode, the hardware address text. Sockets, the
  // resolver and the text getters read this copy, not the client's fields,
  // which a Disconnect on another thread clears and a Connect rewrites.
  struct SessionAddress {
    int family = 0;
    std::string text;
    int prefixLength = 0;
    std::string hwAddrText;
  };
  SessionAddress CurrentSessionAddress() const;
  // The DNS servers of the last session, in reply order.
  std::vector<std::string> DnsServers() const { return resolver_.Servers(); }
  TunnelResolver& Resolver() { return resolver_; }

  // The socket table (descriptor -> socket).
  void RegisterSocket(int descriptor, TableSocket* socket);
  // Erases the entry only while it still maps to that socket (the number
  // may already serve a new socket).
  void UnregisterSocket(int descriptor, const TableSocket* socket);
  // Whether the table maps the descriptor to that socket.
  bool HoldsSocket(int descriptor, const IQuexwaySocket* socket) const;
  void CloseAllSockets();
  size_t SocketCount() const;

  // The session ended (receiver thread): the steps after tun0's link-down.
  void OnSessionLost();

  // For tests: run on Connect's thread right after the client has
  // connected, before Connect takes the session's results from it (empty:
  // nothing). Set while no Connect runs.
  void SetAfterClientConnectForTests(std::function<void()> hook) { afterClientConnect_ = std::move(hook); }
  // For tests: run by the link-lost sequence (the receiver thread) right
  // before and right after it looks at the state to decide whether a
  // Connect still finishing fails or the connected session is ended
  // (empty: nothing); holding one thread there orders the two. Set while
  // no session runs.
  void SetBeforeSessionLostStateForTests(std::function<void()> hook) { beforeSessionLostState_ = std::move(hook); }
  void SetAfterSessionLostStateForTests(std::function<void()> hook) { afterSessionLostState_ = std::move(hook); }
  // For tests: run by Initialise once the client is named, before it is
  // given to the stack (empty: nothing); one that throws fails Initialise
  // there, as an allocation failure would.
  void SetAfterClientNamedForTests(std::function<void()> hook) { afterClientNamed_ = std::move(hook); }
  // For tests: run by GetTunnelAddress, GetHwAddrText and GetPrefixLength
  // before they take their value (empty: nothing). Set while no getter
  // runs.
  void SetInsideSessionGetterForTests(std::function<void()> hook) { insideSessionGetter_ = std::move(hook); }
  // For tests: run by Listen between its protocol's listen request and
  // setting the socket's queue limit (empty: nothing). Set while no Listen
  // runs.
  void SetInsideListenForTests(std::function<void()> hook) { insideListen_ = std::move(hook); }
  const std::function<void()>& InsideListenForTests() const { return insideListen_; }

  // Ends the tunnel and the stack before the library goes away; runs
  // once (later calls do nothing).
  void Unload();

 private:
  // Runs a setter against the client with the clearing and the error rules.
  template <typename F>
  int Setting(F&& apply);
  template <typename F>
  int TextSetting(const char* text, bool nullRefused, F&& apply);
  // Fails Connect with the code. linkSetUp: the session address was being
  // installed, which sets tun0's link up.
  int FailConnect(int code, bool linkSetUp = false);
  // The text getters: a field of the session's copy, copied into the
  // calling thread's buffer for that getter (cut to its size).
  const char* SessionText(std::string SessionAddress::*field, char* threadCopy, size_t size);
  // Gives the stack the session's address (stack family 2 or 23, text).
  int InstallTunnelAddress(uint32_t family, const std::string& text);

  std::unique_ptr<Kstn::QX::Protocol::CQXClient> ownedClient_;
  std::atomic<Kstn::QX::Protocol::CQXClient*> client_{nullptr};
  std::shared_ptr<ClientFramePort> framePort_;
  std::atomic<int> mode_{0};
  std::atomic<int> state_{QX_STATE_UNINITIALISED};
  std::atomic<bool> tunnelInterfaceAttached_{false};
  std::atomic<bool> unloaded_{false};

  // Orders Connect's last step against the link-lost sequence, so that a
  // session lost before Connect finished makes Connect fail.
  std::mutex stateLock_;
  bool sessionLostDuringConnect_ = false;  // guarded by stateLock_

  // One Disconnect at a time; never taken by the link-lost path.
  std::mutex disconnectLock_;

  // The handler and its context, read and changed as one pair.
  std::mutex handlerLock_;
  std::condition_variable handlerIdle_;
  DisconnectHandler handler_ = nullptr;        // guarded by handlerLock_
  void* handlerContext_ = nullptr;             // guarded by handlerLock_
  uint64_t handlerGeneration_ = 0;             // guarded by handlerLock_
  bool handlerRunning_ = false;                // guarded by handlerLock_
  std::thread::id handlerThread_;              // guarded by handlerLock_

  mutable std::mutex socketTableLock_;
  std::map<int, TableSocket*> socketTable_;  // guarded by socketTableLock_

  mutable std::mutex sessionAddressLock_;
  SessionAddress sessionAddress_;  // guarded by sessionAddressLock_

  TunnelResolver resolver_{*this};
  std::function<void()> afterClientConnect_;
  std::function<void()> afterClientNamed_;
  std::function<void()> insideSessionGetter_;
  std::function<void()> insideListen_;
  std::function<void()> beforeSessionLostState_;
  std::function<void()> afterSessionLostState_;
};

// An address literal of the stack family (2: 4 bytes, 23: 16 bytes).
bool ParseAddressText(const std::string& text, int stackFamily, uint8_t* out);

// The process's SDK object.
QuexwaySdk& ProcessSdk();

}  // namespace Kstn::QX::Sdk
