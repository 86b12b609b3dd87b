// A piece of the SDK fixture for the tests linked with the SDK's
// internals: the session getters read while a Disconnect runs. (Apart from
// sdk_fixture.h, which tests of libQXStack.so itself include too: the
// internal class seen there would draw its inline members into them.)
#pragma once

#include <functional>
#include <thread>

#include "lib/client/client.h"
#include "lib/sdk/quexway_sdk.h"
#include "sdk_fixture.h"

namespace qxsdktest {

// Calls `use`, which calls one of the SDK's session getters (the tunnel
// address, the hardware address, the prefix) and copies what it returns,
// while a Disconnect on another thread ends the session: the getter is held,
// before it takes its value, until the Disconnect has reset the client.
// Returns once the Disconnect has ended.
inline void whileDisconnecting(IQuexwaySdk& sdk, const std::function<void()>& use) {
  QuexwaySdk& internal = ProcessSdk();
  std::thread disconnecting;
  internal.SetInsideSessionGetterForTests([&] {
    if (disconnecting.joinable()) return;
    disconnecting = std::thread([&] { sdk.Disconnect(); });
    EXPECT_TRUE(qxtest::waitUntil(
        [&] { return internal.Client()->GetState() == Kstn::QX::Protocol::CLIENT_STATE_WAIT_BANNER; }, 20s));
  });
  use();
  internal.SetInsideSessionGetterForTests(nullptr);
  EXPECT_TRUE(disconnecting.joinable()) << "no session getter was called";
  if (disconnecting.joinable()) disconnecting.join();
}

}  // namespace qxsdktest
