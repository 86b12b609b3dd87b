// The process's SDK object and the library's two entry functions.
//
// Load: OpenSSL is started first, then the SDK object is built, so that at
// exit (or unload) the SDK's clean-up, which still ends TLS sessions, runs
// before OpenSSL's own exit handler. OpenSSL is never cleaned up here:
// other users live in the same process.
#include <openssl/ssl.h>

#include <chrono>
#include <new>

#include "lib/sdk/include/QuexwayCreator.h"
#include "lib/client/ssl_socket.h"
#include "lib/sdk/quexway_sdk.h"
#include "lib/sdk/stack_calls.h"
#include "lib/stack/if/tunnel_glue.h"

namespace Kstn::QX::Sdk {

IQuexwaySelector* NewSelector(QuexwaySdk& sdk);  // selector.cpp

namespace {

struct OpenSslStart {
  OpenSslStart() {
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  }
};

// Destroyed after the SDK object: whatever path started the stack (even an
// Initialise that failed half-way), its threads are stopped and joined
// before the library's code goes away, and then everything the stack made
// for this load (its pools above all) is returned, so that loading and
// unloading the library again and again leaks nothing. The TLS
// transports' BIO method goes too: OpenSSL stays loaded after us.
// Application threads that the SDK's unload woke may still be on their way
// out of the stack: the memory goes only once they are out. One that stays
// in (blocked where no close reaches it) keeps it, which at the process's
// exit costs nothing.
struct StackStopAtUnload {
  ~StackStopAtUnload() {
    if (StackCall::Quiesce(std::chrono::seconds(2))) {
      Kstn::System::Net::stack_release(0);
      Kstn::System::Net::ReleaseTlsBioMethod();
    } else {
      Kstn::System::Net::stack_stop(0);
    }
  }
};

}  // namespace

QuexwaySdk& ProcessSdk() {
  static OpenSslStart openssl;
  static StackStopAtUnload stackStop;
  static QuexwaySdk sdk;
  return sdk;
}

namespace {
// Built when the library is loaded, before any export can be called.
[[maybe_unused]] QuexwaySdk& builtAtLoad = ProcessSdk();
}  // namespace

IQuexwaySdk* QuexwayCreator::CreateSingletonSdk() { return &ProcessSdk(); }

IQuexwaySelector* QuexwayCreator::CreateSelector() {
  QuexwaySdk& sdk = ProcessSdk();
  const int state = sdk.GetState();
  if (state == QX_STATE_UNINITIALISED || state == QX_STATE_INITIALISING) return nullptr;
  try {
    return NewSelector(sdk);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace Kstn::QX::Sdk
