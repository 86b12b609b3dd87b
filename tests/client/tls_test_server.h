// An OpenSSL server inside the test, on 127.0.0.1 and a free port: one
// connection at a time, with a chosen certificate, protocol cap, cipher
// list, optional client-certificate requirement and a behaviour after the
// handshake. For cases s_server cannot script (closing without
// close-notify, a reset, holding the connection without reading).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "tests/client/transport_test_peers.h"

namespace qxtest {

class TlsTestServer {
 public:
  enum class Behaviour {
    echo,         // echoes whatever arrives
    replyThenEof, // sends `reply`, then closes TCP without close-notify
    reset,        // closes with a reset right after the handshake
    hold,         // reads nothing; sends `reply` after `replyDelay`
  };
  struct Options {
    std::string certPem;
    std::string keyPem;
    bool tls12Only = false;
    std::string cipherList;    // empty: OpenSSL's default
    std::string clientCaPem;   // non-empty: a client certificate signed by it is required
    Behaviour behaviour = Behaviour::echo;
    std::string reply;
    std::chrono::milliseconds replyDelay{0};
  };

  explicit TlsTestServer(Options options);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  int port() const { return listener_.port(); }
  int handshakes() const { return handshakes_.load(); }

 private:
  void run();
  void serve(int fd);

  Options options_;
  Listener listener_;
  void* context_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

}  // namespace qxtest
