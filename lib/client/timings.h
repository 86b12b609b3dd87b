// The time limits of the tunnel client's blocking phases, in one record.
// The defaults are the protocols' own values; tests shorten them through
// setTimings() (or ScopedTimings). Not part of the SDK interface.
//
// Every phase reads the record once when it starts (currentTimings()), so a
// change affects the phases that begin after it.
#pragma once

#include <chrono>

namespace Kstn::QX {

struct Timings {
  using Duration = std::chrono::milliseconds;

  // TCP connect to the destination or the proxy. The platform's own limit
  // (minutes on Linux) is far too long for a client that tries the next
  // server port after a failure.
  Duration tcpConnect = std::chrono::seconds(30);
  // One CONNECT exchange with an HTTP proxy: sending the request and
  // reading the whole reply header (the proxy protocol's 30 s).
  Duration proxyExchange = std::chrono::seconds(30);
  // The whole TLS handshake.
  Duration tlsHandshake = std::chrono::seconds(30);
  // Slice of the waits of a send that cannot proceed: the sender looks at
  // the transport's shut-down state at least this often.
  Duration sendWaitSlice = std::chrono::seconds(1);

  // --- Session client (broker request, control handshake, worker threads).
  // Silence after which the broker request gives up (the broker
  // protocol's 30 s); the wait restarts whenever bytes arrive.
  Duration brokerReceive = std::chrono::seconds(30);
  // Silence after which the control handshake gives up waiting for a reply
  // (the control protocol's 30 waits of 1 s; restarts when bytes arrive).
  Duration serverReply = std::chrono::seconds(30);
  // Pause after which a reply whose end cannot be told from its bytes (a
  // list without its "." line, a hub banner) is taken as complete.
  Duration replyQuiet = std::chrono::milliseconds(300);
  // A session with nothing received for longer than this ends (200 s).
  Duration sessionReceive = std::chrono::seconds(200);
  // Default of the client's keep-alive interval setting (60 s).
  Duration keepAliveInterval = std::chrono::seconds(60);
  // Slice of every wait of connect and of the worker threads (1 s): how
  // soon a disconnect, a stopped client or a time-out is noticed.
  Duration waitSlice = std::chrono::seconds(1);

  // --- SDK name resolver.
  // Wait for one name server's answer before the next server is tried.
  Duration dnsReply = std::chrono::seconds(10);
};

// A copy of the record in force (thread-safe).
Timings currentTimings();

// Replaces the record (thread-safe); for tests and start-up only.
void setTimings(const Timings& timings);

// Sets a record for the lifetime of the object and restores the previous one.
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& timings) : saved_(currentTimings()) { setTimings(timings); }
  ~ScopedTimings() { setTimings(saved_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings saved_;
};

}  // namespace Kstn::QX
