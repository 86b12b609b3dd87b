// A BSD-style TCP or UDP socket of the library's own stack, reachable
// through the tunnel. Created by IQuexwaySdk::CreateSocket or Accept; the
// application owns it and frees it with delete after use (closing alone
// does not free it). Failures return -1 (NULL for Accept) and leave a code
// on the socket itself.
//
// Addresses are the platform's sockaddr_in (16 bytes) or sockaddr_in6 (28
// bytes); which one a socket takes follows the tunnel's address family.
// When the tunnel is lost every socket is closed underneath its owner;
// its operations then fail with QX_ERROR_SOCKETCLOSED and Close is harmless.
#pragma once

#include <cstdint>

#include "QuexwayErrorBase.h"

struct sockaddr;

namespace Kstn::QX::Sdk {

class QX_SDK_EXPORT IQuexwaySocket : public Kstn::QX::IQuexwayErrorBase {
 public:
  int GetLastError() override = 0;
  ~IQuexwaySocket() override;

  virtual int Connect(const sockaddr* address, int length) = 0;
  // A backlog below 0 or above 128 means 128.
  virtual int Listen(int backlog) = 0;
  // address and length may both be NULL.
  virtual IQuexwaySocket* Accept(sockaddr* address, int* length) = 0;
  virtual int GetSockName(sockaddr* address, int* length) = 0;
  virtual int GetPeerName(sockaddr* address, int* length) = 0;
  virtual int RecvFrom(void* buffer, int length, int flags, sockaddr* source, int* sourceLength) = 0;
  virtual int SendTo(const void* buffer, int length, int flags, const sockaddr* destination,
                     int destinationLength) = 0;
  virtual int Recv(void* buffer, int length, int flags) = 0;
  virtual int Send(const void* buffer, int length, int flags) = 0;
  virtual int Read(void* buffer, int length) = 0;
  virtual int Write(const void* buffer, int length) = 0;
  virtual void Close() = 0;
  // how: 0 read side, 1 write side, 2 both.
  virtual void Shutdown(int how) = 0;
  virtual void SetNonBlocking(bool on) = 0;
  virtual bool IsNonBlocking() = 0;

 protected:
  IQuexwaySocket();
  IQuexwaySocket(const IQuexwaySocket&);
  IQuexwaySocket& operator=(const IQuexwaySocket&);
};

}  // namespace Kstn::QX::Sdk
