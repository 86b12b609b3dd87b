// The node-service stand-in, in-process: broker (HTTP, HTTPS), session
// server (plain, TLS, separate listeners for second connections), the
// frame phase and a far end per session. Every listener is on 127.0.0.1.
//
//   qxstandin::Config cfg;
//   cfg.certFile = pki.good.certPath; cfg.keyFile = pki.good.keyPath;
//   cfg.account("alice").password = "secret";
//   qxstandin::StandIn standIn(cfg);             // echo far end
//   std::string err;
//   ASSERT_TRUE(standIn.start(err)) << err;
//   client.SetBrokerURI(standIn.brokerUri(true));
//   ... connect ...
//   auto t = standIn.waitForSession(0, 5s);      // transcript of session 1
//   EXPECT_EQ(t->count(Kind::Violation), 0u) << t->dump();
//
// Port tokens (broker_ports, pass_ports), joined with "," in the reply:
//   tls, plain         the session listeners (connection 1)
//   second             the second-connection listener of the same kind as
//                      connection 1 (PASS reply only)
//   second-tls, second-plain
//   dead               a port that refuses connections
//   mute               a listener that accepts and never speaks
//   anything else      sent as it is (e.g. 70000, -1 or 0 for range tests)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/standin/account_server.h"
#include "tools/standin/config.h"
#include "tools/standin/far_end.h"
#include "tools/standin/transcript.h"

namespace qxstandin {

class Server;

// "[YYYY/MM/DD hh:mm:ss] qx-standin: TEXT" on stderr, stamped as the
// node's console lines are (the run script shows such lines).
void printStamped(const std::string& text);

class StandIn {
 public:
  // An empty factory gives every session the echo far end.
  explicit StandIn(Config config, FarEndFactory farEnds = {});
  ~StandIn();  // stops
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Opens the listeners and starts serving; false with the reason. TLS
  // listeners exist only when the configuration names a certificate and key.
  bool start(std::string& error);
  // Closes every listener and connection and joins every thread.
  void stop();

  // The ports in use (0 for a listener that is not open).
  Ports ports() const;
  // "broker_http=N" ... one line a listener, the format the program prints.
  std::string portsText() const;
  // http://127.0.0.1:N/broker or https://...
  std::string brokerUri(bool https) const;

  // Resets the connections of every session being served, with no
  // disconnect frame (a lost link); returns how many there were.
  int dropSessions();

  // Changes the configuration while running; sessions and broker
  // exchanges that start afterwards see the change.
  void update(const std::function<void(Config&)>& change);
  Config config() const;

  // Transcripts in the order the sessions (connection 1) were accepted.
  std::vector<std::shared_ptr<const Transcript>> sessions() const;
  // Waits until session index (from 0) exists; nullptr at the limit.
  std::shared_ptr<const Transcript> waitForSession(std::size_t index, std::chrono::milliseconds limit) const;
  std::vector<std::shared_ptr<const Transcript>> brokerExchanges() const;
  std::shared_ptr<const Transcript> waitForBroker(std::size_t index, std::chrono::milliseconds limit) const;
  // Events that belong to no session: second connections before their
  // SESSION matched one (and those that never do), the mute listener.
  const Transcript& events() const;

  // The account web API and mail relay (https://127.0.0.1:N, no path; only
  // with TLS) and the product site (http://127.0.0.1:N); see
  // account_server.h.
  std::string accountApiBase() const;
  std::string mailRelayBase() const;
  std::string productSiteUrl() const;
  std::vector<std::shared_ptr<const Transcript>> apiExchanges() const;
  std::shared_ptr<const Transcript> waitForApi(std::size_t index, std::chrono::milliseconds limit) const;
  std::vector<RelayedMail> relayedMails() const;

 private:
  std::unique_ptr<Server> server_;
};

}  // namespace qxstandin
