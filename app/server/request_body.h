// The body of the request being served: the bytes that came with the head
// and further reads from the socket, never beyond Content-Length.
#pragma once

#include <cstdint>
#include <string>

namespace dovemark::server {

class TAsyncSocket;

class RequestBody {
 public:
  // contentLength < 0: none announced (then nothing more is read).
  RequestBody(TAsyncSocket& socket, std::string initial, int64_t contentLength);

  int64_t ContentLength() const { return length_; }
  int64_t Received() const { return received_; }
  bool Complete() const { return length_ < 0 || received_ >= length_; }

  // Takes the bytes received but not yet taken.
  std::string Take();
  // Reads once, at most max bytes and never beyond Content-Length, into
  // the untaken bytes. Returns the count, 0 when complete or the peer
  // closed, negative on failure or time-out.
  int Receive(size_t max);
  // Reads and drops what is left, up to maxBytes within timeMs, so that
  // the client receives the reply instead of a reset.
  void Drain(int64_t maxBytes, int timeMs);

 private:
  TAsyncSocket& socket_;
  std::string pending_;
  int64_t length_;
  int64_t received_ = 0;
};

}  // namespace dovemark::server
