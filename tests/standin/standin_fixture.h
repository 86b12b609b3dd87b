// Shared pieces of the stand-in tests: one test PKI per run, a default
// configuration (account alice/secret) and a handshake driver that
// speaks the client's side from the wire format.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "standin/wire_client.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/standin.h"

namespace qxtest {

using namespace std::chrono_literals;
using qxstandin::Kind;

// The run's PKI; cert/key of the shared PKI, account alice/secret.
using qxstandintest::baseConfig;
using qxstandintest::sharedPki;
// The stand-in even when it did not start (the failure is recorded): these
// tests go straight on to their own checks, which then fail on its closed
// ports instead of ending the program.
std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config);

// The text between the first "<" and the next ">".
std::string between(const std::string& text);
std::string anti();  // a valid anti-overlap string

// Drives one handshake. Each call sends a command and returns the reply.
struct Driver {
  qxstandin::StandIn& s;
  bool tls = true;
  qxstandin::Mode mode = qxstandin::Mode::Ppp;
  int version = 2;  // PPP version the client uses
  std::string account = "alice", password = "secret";
  WireClient c1, c2;
  bool second = false;  // replies come on c2 once SESSION is answered
  std::string challenge, challenge2, secondAddress, secondPorts;
  // The form the stand-in answers in (its global settings when the driver
  // is made): a reply is read until it is whole, over as many reads as it
  // takes. Unterminated lists are taken as the first read brings them.
  bool multiLine = false, unterminated = false;

  Driver(qxstandin::StandIn& standIn, bool useTls, qxstandin::Mode m = qxstandin::Mode::Ppp, int v = 2)
      : s(standIn), tls(useTls), mode(m), version(v) {
    const qxstandin::Faults f = standIn.config().faults;
    multiLine = f.multiLineReplies;
    unterminated = f.unterminated;
  }
  int sessionPort() const;
  std::string ca() const;
  bool open();                     // connects connection 1
  std::string banner();            // reads it
  std::string command(const std::string& line);  // sends on c1, reads the reply channel
  // One whole reply; `list` for ROUTE, DNSADDR and the PASS reply with the
  // second connection, which end with "." in either form.
  std::string readReply(WireClient& from, bool list);
  std::string ua();
  std::string user();
  std::string pass();              // wrong digest when password differs from the account's
  std::string session();           // opens c2 from the PASS reply and sends SESSION
  // Connects, reads the banner and sends UA and USER, their replies left
  // unchecked; false when the connection fails.
  bool readyForPass();
  // Up to and including LINK; false (with failures recorded) when a reply is off.
  bool toEstablished();
  WireClient& replies() { return second ? c2 : c1; }
};

}  // namespace qxtest
