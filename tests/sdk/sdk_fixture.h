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
#include "tests/support/test_pki.h"
#include "tests/support/test_support.h"
#include "tools/standin/standin.h"

namespace qxsdktest {

using namespace std::chrono_literals;
using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

const qxtest::TestPki& sharedPki();

// TLS listeners with the shared PKI's leaf, account alice/secret.
qxstandin::Config baseConfig();
std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config);

// Broker over HTTP, session over TLS, the test CA trusted, alice/secret.
void configureSdk(IQuexwaySdk& sdk, const qxstandin::StandIn& standIn);

// Short protocol waits for the client.
Kstn::QX::Timings quickTimings();

}  // namespace qxsdktest
