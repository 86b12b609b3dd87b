// Transports of the tunnel client: the interface CSocketInterface, the plain
// TCP transport CNonSSLSocket (direct, or through an HTTP proxy with CONNECT
// and Basic or Digest proxy authentication), the factory createTransport and
// SocketSet, the readiness waiter of the client's loops. They use the
// platform's sockets (platform/net), never the library's own stack.
//
// Order of calls: SetDestination, SetProxy (and the TLS settings), connect
// (tcpConnect, then proxyConnect when a proxy is set), SetNonBlocking for the
// session, recv/send, close.
//
// Threads: one thread reads and one writes at a time. Shutdown() may be
// called from any thread at any moment: it ends a blocking phase in progress
// (TCP connect, proxy exchange, TLS handshake, a blocked recv or send) at
// once with that phase's exception, and every later connect fails. close()
// and the destructor must not race with a recv or send in another thread:
// call Shutdown(), let those threads leave, then close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/client/exceptions.h"

namespace Kstn::System::Net {

class CSocketInterface {
 public:
  virtual ~CSocketInterface();
  virtual void SetDestination(const std::string& host, std::uint16_t port) = 0;
  virtual void SetProxy(const std::string& host, std::uint16_t port, const std::string& user,
                        const std::string& password) = 0;
  virtual bool SetCipher(const std::string& cipherList);
  virtual bool SetCACertString(const std::string& pem);
  virtual bool SetClientCertString(const std::string& pem);
  virtual bool SetClientKeyString(const std::string& pem);
  virtual void SetSkipVerify(bool skip);
  virtual void SetReservedFlag(bool flag);
  virtual void SetIgnoreValidity(bool ignore);
  virtual void connect() = 0;
  virtual void close() = 0;
  // Bytes read (1 or more), or -1 when nothing can be read now (would block,
  // or not open). Throws CTcpClosedException when the peer has closed, the
  // transport's exception on any other error.
  virtual int recv(void* buffer, int length) = 0;
  // Writes all bytes and returns length, or -1 when not open; throws on error.
  virtual int send(const void* buffer, int length) = 0;
  // The platform socket, -1 when closed.
  virtual int GetDescriptor() const = 0;
  virtual void CleanupThreadState();
  virtual void SetNonBlocking() = 0;
  // Thread-safe: ends every blocking phase at once (shutdown of the socket
  // in both directions) and makes later connects fail. The base does nothing.
  virtual void Shutdown();
};

class CNonSSLSocket : public CSocketInterface {
 public:
  CNonSSLSocket();
  ~CNonSSLSocket() override;
  CNonSSLSocket(const CNonSSLSocket&) = delete;
  CNonSSLSocket& operator=(const CNonSSLSocket&) = delete;

  void SetDestination(const std::string& host, std::uint16_t port) override;
  // An empty host means a direct connection; an empty user means no
  // credentials to offer.
  void SetProxy(const std::string& host, std::uint16_t port, const std::string& user,
                const std::string& password) override;
  void connect() override;
  void close() override;
  int recv(void* buffer, int length) override;
  int send(const void* buffer, int length) override;
  int GetDescriptor() const override;
  void SetNonBlocking() override;
  void Shutdown() override;

  // Whether Shutdown() was called.
  bool IsShutDown() const { return shutDown_.load(); }

  // The Proxy-Authorization line (with its CR LF) answering the challenge in
  // a proxy's reply header; throws like the proxy exchange.
  std::string GenerateAuthLine(const std::string& replyHeader, const std::string& target,
                               const std::string& method);

  // Largest proxy reply header accepted, CR LF CR LF included.
  static constexpr std::size_t kMaxProxyReplyHeader = 8192;

 private:
  void tcpConnect();
  void proxyConnect();
  // Sends the request and reads the whole reply header within the limit;
  // returns the header and the status.
  std::string proxyExchange(const std::string& request, int& status);
  std::string GenerateDigestLine(const std::string& challenge, const std::string& target,
                                 const std::string& method);
  void sendAll(const char* data, std::size_t length, const char* errorMessage);
  // Installs a freshly connected descriptor; closes it and returns false
  // when the transport was shut down meanwhile.
  bool adoptDescriptor(int fd);

  std::atomic<int> socket_{-1};
  std::string host_;
  std::uint16_t port_ = 0;
  std::string proxyHost_;
  std::uint16_t proxyPort_ = 0;
  std::string proxyUser_;
  std::string proxyPassword_;
  int proxyAttempts_ = 2;
  std::uint32_t nonceCount_ = 1;
  std::uint32_t cnonceCounter_ = 0;

  std::atomic<bool> shutDown_{false};
  // Orders Shutdown() against the installing and closing of the descriptor,
  // so that it never shuts down a number already given to another socket.
  std::mutex descriptorLock_;
};

// A new CSSLSocket when useTls is set, else a new CNonSSLSocket.
std::unique_ptr<CSocketInterface> createTransport(bool useTls);

// Waits for readiness of several transports (poll: any descriptor number).
class SocketSet {
 public:
  static constexpr int kReadable = 1;
  static constexpr int kWritable = 16;

  struct Ready {
    CSocketInterface* transport;
    int flag;  // kReadable or kWritable
  };

  // Adds the transport with readable interest; the set does not own it.
  void add(CSocketInterface* transport, int interest = kReadable);
  // The first transport, in the order added, that is readable (or writable
  // when asked for) within `seconds`; none on time-out or error. A TLS
  // transport with decrypted bytes already buffered counts as readable.
  std::optional<Ready> wait(int seconds);
  std::optional<Ready> waitFor(int milliseconds);

 private:
  struct Entry {
    CSocketInterface* transport;
    int interest;
  };
  std::vector<Entry> entries_;
};

}  // namespace Kstn::System::Net
