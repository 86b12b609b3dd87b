// The one place where the program configures the tunnel SDK and opens a
// session. Called once per attempt by the service thread, which decides
// from the result and the code what follows; the text of the last failure
// stays for the service's log line.
//
//   CreateSingletonSdk -> Initialise (PPP; a second one fails harmlessly)
//   -> broker URL, session cipher, account, password, reserved flags,
//      ignore-validity, trust anchors (each result checked)
//   -> Connect
#pragma once

#include <string>

#include "app/server/shared_text.h"
#include "lib/sdk/include/IQuexwaySdk.h"

namespace dovemark::server {

struct TunnelSessionOptions {
  // PEM text trusted for the broker and the session. Empty: the system's
  // trust store; nothing more is set.
  std::string caText;
  // The session's certificate may be outside its validity period; its
  // chain and name are still checked.
  int ignoreValidity = 1;
  std::string sessionCipher = "AES128-SHA";
};

// The text of a refused account.
inline constexpr const char* kAuthErrorText = "アカウント、またはパスワードが違います";

// The process's SDK object with a session up, or nullptr with the SDK's
// code (a refused setting gives that setter's code and never connects).
Kstn::QX::Sdk::IQuexwaySdk* startTunnelSession(const std::string& qgid, const std::string& nodePassword,
                                               const std::string& brokerUrl, const TunnelSessionOptions& options,
                                               int& code);

// The process-wide text of the last failure, which the start-up writes; a
// success leaves it as it was.
SharedText& TunnelStartupError();
std::string tunnelErrorText();

}  // namespace dovemark::server
