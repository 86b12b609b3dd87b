// Shared pieces of the session tests: one test PKI per run, the in-process
// node-service stand-in with the account alice/secret, and a client of
// either mode configured for it, with a frame sink that records what the
// receiver hands over.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/client/client.h"
#include "lib/client/timings.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/standin.h"

namespace qxsession {

using namespace std::chrono_literals;
using qxstandin::Kind;
using Kstn::QX::Protocol::CQXClient;
using Kstn::QX::Protocol::TunnelFrame;

// The run's PKI, the stand-in configuration with alice/secret, its start,
// and client timings with short waits.
using qxstandintest::baseConfig;
using qxstandintest::quickTimings;
using qxstandintest::sharedPki;
using qxstandintest::startStandIn;

// Records the frames the receiver hands to the sink, and its end.
class FrameRecorder {
 public:
  static void Sink(TunnelFrame* frame, void* context);
  std::vector<std::string> payloads() const;
  size_t count() const;
  bool waitCount(size_t n, std::chrono::milliseconds limit) const;
  bool waitEnded(std::chrono::milliseconds limit) const;
  int endings() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::string> payloads_;
  int endings_ = 0;
};

// A client of the mode, set up for the stand-in (broker over HTTP or
// HTTPS, session over TLS or plain), with the recorder as its sink.
std::unique_ptr<CQXClient> makeClient(qxstandin::Mode mode, const qxstandin::StandIn& standIn, bool brokerTls,
                                      bool sessionTls, FrameRecorder* recorder);

// Queues one data frame with the given payload; false when no frame came.
bool sendFrame(CQXClient& client, const std::string& payload);

// The text of a caught exception of any of the client's trees.
struct Caught {
  std::string type;  // "CQXServerMessageProtocolException", ...
  std::string message;
  int code = 0;
};
Caught connectError(CQXClient& client, bool brokerOnly = false);

}  // namespace qxsession
