// Shared pieces of the SDK tests: one test PKI per run, the in-process
// node-service stand-in with the account alice/secret (echo far end),
// and the SDK configured for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "lib/client/timings.h"
#include "lib/sdk/include/Quexway.h"
#include "tests/standin_support/standin_support.h"
#include "tests/support/test_netns.h"
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/standin.h"

namespace qxsdktest {

using namespace std::chrono_literals;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

// The run's PKI, the stand-in configuration with alice/secret, its start.
using qxstandintest::baseConfig;
using qxstandintest::sharedPki;
using qxstandintest::startStandIn;

// Broker over HTTP, session over TLS, the test CA trusted, alice/secret.
void configureSdk(IQuexwaySdk& sdk, const qxstandin::StandIn& standIn);

// The SDK sample program at `program`, connecting to the stand-in as
// alice/secret; its output goes to the file `output`.
qxtest::Child startSample(const std::string& program, const qxstandin::StandIn& standIn, const std::string& output);

// Waits until the file holds the text; false at the limit.
bool waitForText(const std::string& file, const std::string& text, std::chrono::milliseconds limit);

// Short protocol waits for the client, connect, proxy and TLS included.
Kstn::QX::Timings quickTimings();

// The stand-in whose sessions have the kernel in the namespace as their
// far end (its TUN device), alice's address being `ipAddr`; null when it
// did not start (the test has failed then).
std::unique_ptr<qxstandin::StandIn> startTunStandIn(const qxtest::TunNamespace& ns, const std::string& ipAddr);

// Initialises the SDK in PPP mode unless that was done in this process,
// configures it for the stand-in and connects.
testing::AssertionResult connectSdk(IQuexwaySdk& sdk, const qxstandin::StandIn& standIn);

}  // namespace qxsdktest
