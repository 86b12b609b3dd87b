// The one SDK object of the process, through which an application drives
// the tunnel: settings, Connect, Disconnect, state, sockets and name
// look-ups. Get it with QuexwayCreator::CreateSingletonSdk; never delete it.
//
// Typical use:
//   IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
//   sdk->Initialise(QX_MODE_PPP);
//   sdk->SetBrokerURI("https://broker.example/broker");
//   sdk->SetAccount(account); sdk->SetPassword(password);
//   if (!sdk->Connect()) { int code = sdk->GetLastError(); ... }
//   sdk->SetDisconnectHandler(onLost, context);
//   IQuexwaySocket* listener = sdk->CreateSocket(QX_SOCKET_STREAM, 8080);
//   ...
//   sdk->Disconnect();
//
// Results are 1 (success) or 0 (failure) unless said otherwise; a failure
// leaves a QuexwayErrorCode for the calling thread (GetLastError). Getters,
// GetState, SetDisconnectHandler and Disconnect never touch the code.
// Texts are copied; a text a getter returns stays valid until that setting
// or the session changes, so copy it at once.
#pragma once

#include <cstdint>

#include "IQuexwaySocket.h"
#include "QuexwayConstants.h"

struct addrinfo;

namespace Kstn::QX::Sdk {

class QX_SDK_EXPORT IQuexwaySdk : public Kstn::QX::IQuexwayErrorBase {
 public:
  int GetLastError() override = 0;
  ~IQuexwaySdk() override;

  // One-time set-up (QX_MODE_PPP or QX_MODE_HUB); a second call fails with
  // QX_ERROR_SYSTEM.
  virtual int Initialise(int mode) = 0;

  // Settings; QX_ERROR_NOT_INITIALISED before Initialise. NULL is refused
  // (QX_ERROR_INPUT_VALUE) by SetBrokerURI, SetAccount, SetPassword and
  // SetAntiOverlapString and read as "" by the other text setters.
  virtual int SetBrokerURI(const char* uri) = 0;
  virtual int SetAccount(const char* account) = 0;
  virtual int SetPassword(const char* password) = 0;
  virtual int SetSessionSSL(int on) = 0;
  virtual int SetBrokerCipher(const char* list) = 0;
  virtual int SetBrokerCACert(const char* pem) = 0;
  virtual int SetBrokerClientCert(const char* pem) = 0;
  virtual int SetSessionCipher(const char* list) = 0;
  virtual int SetSessionCACert(const char* pem) = 0;
  virtual int SetSessionClientCert(const char* pem) = 0;
  virtual int SetBrokerClientKey(const char* pem) = 0;
  virtual int SetSessionClientKey(const char* pem) = 0;
  virtual int SetKeepAliveInterval(int milliseconds) = 0;
  virtual int SetProxyHost(const char* host) = 0;
  virtual int SetProxyPort(uint16_t port) = 0;
  virtual int SetProxyUser(const char* user) = 0;
  virtual int SetProxyPassword(const char* password) = 0;
  virtual int SetBrokerReservedFlag(int on) = 0;
  virtual int SetBrokerSkipVerify(int on) = 0;
  virtual int SetBrokerIgnoreValidity(int on) = 0;
  virtual int SetSessionSkipVerify(int on) = 0;
  virtual int SetSessionReservedFlag(int on) = 0;
  virtual int SetSessionIgnoreValidity(int on) = 0;

  // Before Initialise: "" for texts, 1 for GetSessionSSL, 0 otherwise.
  virtual const char* GetBrokerURI() = 0;
  virtual const char* GetAccount() = 0;
  virtual const char* GetPassword() = 0;
  virtual int GetSessionSSL() = 0;
  virtual const char* GetBrokerCipher() = 0;
  virtual const char* GetSessionCipher() = 0;
  virtual int GetKeepAliveInterval() = 0;
  virtual const char* GetProxyHost() = 0;
  virtual uint16_t GetProxyPort() = 0;
  virtual const char* GetProxyUser() = 0;
  virtual const char* GetProxyPassword() = 0;
  virtual int GetBrokerSkipVerify() = 0;
  virtual int GetBrokerReservedFlag() = 0;
  virtual int GetBrokerIgnoreValidity() = 0;
  virtual int GetSessionSkipVerify() = 0;
  virtual int GetSessionReservedFlag() = 0;
  virtual int GetSessionIgnoreValidity() = 0;
  // The session's address, hardware address (hub mode) and prefix length
  // as the tunnel server gave them to the last Connect; they stay as they
  // were after the session ends, until the next Connect. A returned text
  // is the calling thread's own copy: it holds until the same thread calls
  // the same getter again, or ends (or the library is unloaded).
  virtual const char* GetTunnelAddress() = 0;
  virtual const char* GetHwAddrText() = 0;
  virtual int GetPrefixLength() = 0;

  virtual int SetAntiOverlapString(const char* text) = 0;
  virtual const char* GetAntiOverlapString() = 0;

  // Blocks through the broker query and the session handshake.
  virtual int Connect() = 0;
  // NULL handler: none. Unregistering waits for a call in progress on
  // another thread, so the context may be freed once this returns.
  virtual void SetDisconnectHandler(DisconnectHandler handler, void* context) = 0;
  // A QuexwaySdkState.
  virtual int GetState() = 0;
  // Ends the session (or makes a Connect running on another thread give
  // up). Safe from any thread, also from the disconnect handler.
  virtual void Disconnect() = 0;

  // A socket bound to the tunnel address and the port (0: any); NULL with a
  // code on this object when it fails (QX_ERROR_DISCONN without a tunnel).
  virtual IQuexwaySocket* CreateSocket(int kind, uint16_t port) = 0;

  // Name look-ups with getaddrinfo/getnameinfo conventions: 0, or -1 with
  // a code. Flags are the QX_AI_ and QX_NI_ constants. Lists from
  // GetAddrInfo are freed with FreeAddrInfo. GetNameInfo asked for the
  // name of a port the service database does not know fails with
  // QX_ERROR_NOT_SUPPORT_SOCKET, both texts left empty.
  virtual int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result) = 0;
  virtual int GetNameInfo(const sockaddr* address, int length, char* host, int hostSize, char* service,
                          int serviceSize, int flags) = 0;
  virtual void FreeAddrInfo(addrinfo* list) = 0;

  // Reserved; do nothing.
  virtual IQuexwaySdk* Reserved1() = 0;
  virtual int Reserved2() = 0;

 protected:
  IQuexwaySdk();
  IQuexwaySdk(const IQuexwaySdk&);
  IQuexwaySdk& operator=(const IQuexwaySdk&);
};

}  // namespace Kstn::QX::Sdk
