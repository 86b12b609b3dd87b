// A small scripted client for the stand-in's tests, written from the wire
// formats: a TCP or TLS connection that sends text and reads whatever
// arrives within a time limit.
#pragma once

#include <openssl/ssl.h>

#include <string>

namespace qxtest {

class WireClient {
 public:
  WireClient() = default;
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // TLS when caFile is not empty (the server certificate is checked).
  bool connect(int port, const std::string& caFile = std::string(), int timeoutMs = 3000);
  bool send(const std::string& bytes);
  // The bytes of the next read(s) within timeoutMs: returns as soon as
  // something arrived (one read), empty on time-out or end.
  std::string readSome(int timeoutMs = 3000);
  // Reads until the text ends with `suffix` (or time-out/end).
  std::string readUntil(const std::string& suffix, int timeoutMs = 3000);
  // Reads exactly n bytes (fewer on time-out/end).
  std::string readExactly(std::size_t n, int timeoutMs = 3000);
  // Everything until the peer closes (or the limit).
  std::string readAll(int timeoutMs = 5000);
  // After a read came back empty: how the connection ended.
  bool eof() const { return eof_; }
  bool reset() const { return reset_; }
  bool closeNotify() const { return closeNotify_; }
  void close();

 private:
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool eof_ = false, reset_ = false, closeNotify_ = false;
};

// One request line, the client's four headers, and the body.
std::string brokerRequest(const std::string& body, const std::string& path = "/broker",
                          const std::string& host = "127.0.0.1");
std::string pppBrokerBody(const std::string& account, const std::string& password);
std::string hubBrokerBody(const std::string& account, const std::string& password);

}  // namespace qxtest
