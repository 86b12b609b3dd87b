// The in-process node-service stand-in as the tests start it: one test PKI
// for the whole run, a configuration with that PKI's leaf on the TLS
// listeners and the account alice/secret, a start that records its failure
// in the running test, and short client waits for talking to it.
#pragma once

#include <memory>
#include <string>

#include "lib/client/timings.h"
#include "tests/support/test_pki.h"
#include "tools/standin/far_end.h"
#include "tools/standin/standin.h"

namespace qxstandintest {

// Made on first use, removed when the test program ends.
const qxtest::TestPki& sharedPki();

// TLS listeners with the shared PKI's leaf, account alice/secret.
qxstandin::Config baseConfig(qxstandin::Mode mode = qxstandin::Mode::Ppp);
// The same, and a user of the account web API whose tunnel account is
// alice and node host mynode.
qxstandin::Config accountApiConfig(const std::string& mail, const std::string& password);

// The started stand-in, or nullptr after a failure naming the reason. An
// empty factory gives every session the echo far end.
std::unique_ptr<qxstandin::StandIn> startStandIn(const qxstandin::Config& config,
                                                 qxstandin::FarEndFactory farEnds = {});

// The client's protocol waits shortened, for tests that would otherwise
// wait the protocol's own limits.
Kstn::QX::Timings quickTimings();

}  // namespace qxstandintest
