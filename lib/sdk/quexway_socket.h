// QuexwaySocket: an SDK socket over one descriptor of the library's stack.
// Thin: argument checks, one stack call, the error-number mapping and the
// address conversions between the platform's layout (16-bit family,
// AF_INET/AF_INET6) and the stack's (length byte, family byte 2/23).
//
// The descriptor is atomic: the link-lost sequence closes sockets on the
// receiver thread while their owners use them. The family is fixed at
// creation, so a socket closed underneath its owner keeps answering with
// QX_ERROR_SOCKETCLOSED.
#pragma once

#include <atomic>
#include <cstdint>

#include "lib/sdk/error_base.h"
#include "lib/sdk/include/IQuexwaySocket.h"
#include "lib/sdk/quexway_sdk.h"

namespace Kstn::QX::Sdk {

// The constructor's failure report; never leaves the library.
struct QuexwaySocketException {
  const char* message;
  int code;
};

class QuexwaySocket final : public IQuexwaySocket, public Kstn::QX::QuexwayErrorBase, public TableSocket {
 public:
  // A new socket bound to the tunnel address and port; throws
  // QuexwaySocketException (the descriptor is closed first).
  QuexwaySocket(QuexwaySdk& sdk, int kind, uint16_t port);
  // Around an accepted descriptor; registers it in the SDK's table.
  QuexwaySocket(QuexwaySdk& sdk, int kind, int family, int descriptor);
  ~QuexwaySocket() override;

  int GetLastError() override { return GetLastErrorCode(); }
  int Connect(const sockaddr* address, int length) override;
  int Listen(int backlog) override;
  IQuexwaySocket* Accept(sockaddr* address, int* length) override;
  int GetSockName(sockaddr* address, int* length) override;
  int GetPeerName(sockaddr* address, int* length) override;
  int RecvFrom(void* buffer, int length, int flags, sockaddr* source, int* sourceLength) override;
  int SendTo(const void* buffer, int length, int flags, const sockaddr* destination, int destinationLength) override;
  int Recv(void* buffer, int length, int flags) override;
  int Send(const void* buffer, int length, int flags) override;
  int Read(void* buffer, int length) override;
  int Write(const void* buffer, int length) override;
  void Close() override;
  void Shutdown(int how) override;
  void SetNonBlocking(bool on) override;
  bool IsNonBlocking() override { return nonBlocking_.load(); }

  void CloseFromTable() override;
  IQuexwaySocket* Interface() override { return this; }

  int Descriptor() const { return descriptor_.load(); }
  // The stack's error number pending on the socket (0: none), left pending.
  int PendingError();
  bool IsStream() const { return kind_ == QX_SOCKET_STREAM; }

 private:
  // 16 for an IPv4 tunnel, 28 for IPv6.
  int MinimumLength() const { return family_ == 2 ? 16 : 28; }
  // Sets the code for a failed stack call; returns -1.
  int Fail(int code);
  // GetSockName and GetPeerName: `call` is the stack's request, `code`
  // maps its error number to the SDK's code.
  int Name(sockaddr* address, int* length, int (*call)(int, void*, int*, int*), int (*code)(int));
  int ShutCloseDescriptor();

  QuexwaySdk& sdk_;
  const int kind_;
  const int family_;  // the stack's family: 2 or 23
  std::atomic<int> descriptor_{-1};
  std::atomic<bool> nonBlocking_{false};
};

}  // namespace Kstn::QX::Sdk
