// The body of the request being served: the bytes that came with the head
// and further reads from the socket, never beyond Content-Length.
#pragma once

#include <cstdint>
#include <string>

namespace dovemark::server {

class TAsyncSocket;

// Reads and drops what the client sends, up to maxBytes, until timeMs has
// passed, the client closes or it sends nothing more in time: each read
// waits only for what is left of timeMs, whatever the read time-out.
// Returns the bytes dropped.
int64_t DropWithin(TAsyncSocket& socket, int64_t maxBytes, int timeMs);

class RequestBody {
 public:
  // contentLength < 0: none announced (then nothing more is read).
  RequestBody(TAsyncSocket& socket, std::string initial, int64_t contentLength);

  int64_t ContentLength() const { return length_; }
  int64_t Received() const { return received_; }
  bool Complete() const { return length_ < 0 || received_ >= length_; }

  // The client waits for "100 Continue" before it sends the body
  // (Expect: 100-continue in an HTTP/1.1 request). It is sent by the
  // first Receive, so only when the body is about to be read: a request
  // refused on its head alone gets its final status instead, and never
  // an invitation to send a body nobody reads.
  void ContinueBeforeReading() { continuePending_ = true; }

  // Takes the bytes received but not yet taken.
  std::string Take();
  // Reads once, at most max bytes and never beyond Content-Length, into
  // the untaken bytes. Returns the count, 0 when complete or the peer
  // closed, negative on failure or time-out.
  int Receive(size_t max);
  // Reads and drops what is left, up to maxBytes within timeMs, so that
  // the client receives the reply instead of a reset. timeMs bounds the
  // whole of it, whatever the read time-out: each read waits only what
  // is left. Sends no "100 Continue": a client that waits for one has
  // its reply and sends nothing more.
  void Drain(int64_t maxBytes, int timeMs);

 private:
  TAsyncSocket& socket_;
  std::string pending_;
  int64_t length_;
  int64_t received_ = 0;
  bool continuePending_ = false;
};

}  // namespace dovemark::server
