#include "app/server/service/tunnel_session.h"

#include <functional>
#include <mutex>
#include <vector>

#include "app/server/tunnel/tunnel_errors.h"
#include "lib/sdk/include/Quexway.h"

namespace dovemark::server {

using namespace Kstn::QX;
using namespace Kstn::QX::Sdk;

namespace {

void SetErrorText(const std::string& text) { TunnelStartupError().Set(text); }

struct Setting {
  const char* what;
  std::function<int(IQuexwaySdk&)> apply;
};

}  // namespace

IQuexwaySdk* startTunnelSession(const std::string& qgid, const std::string& nodePassword, const std::string& brokerUrl,
                                const TunnelSessionOptions& options, int& code) {
  IQuexwaySdk* sdk = QuexwayCreator::CreateSingletonSdk();
  // Only the first call of the process initialises; the others fail
  // without changing anything, and the next call clears their code.
  sdk->Initialise(QX_MODE_PPP);

  // Each text goes to the SDK whole, at its own length; one that the SDK
  // refuses (or that holds a NUL, which would cut it) ends the attempt
  // before Connect, so that no session starts with an earlier value.
  const std::vector<Setting> settings = {
      {"broker URL", [&](IQuexwaySdk& s) { return s.SetBrokerURI(brokerUrl.c_str()); }},
      {"session cipher", [&](IQuexwaySdk& s) { return s.SetSessionCipher(options.sessionCipher.c_str()); }},
      {"tunnel account", [&](IQuexwaySdk& s) { return s.SetAccount(qgid.c_str()); }},
      {"tunnel password", [&](IQuexwaySdk& s) { return s.SetPassword(nodePassword.c_str()); }},
      {"broker reserved flag", [](IQuexwaySdk& s) { return s.SetBrokerReservedFlag(1); }},
      {"session reserved flag", [](IQuexwaySdk& s) { return s.SetSessionReservedFlag(1); }},
      {"session validity flag", [&](IQuexwaySdk& s) { return s.SetSessionIgnoreValidity(options.ignoreValidity); }},
      {"broker CA certificate",
       [&](IQuexwaySdk& s) { return options.caText.empty() ? 1 : s.SetBrokerCACert(options.caText.c_str()); }},
      {"session CA certificate",
       [&](IQuexwaySdk& s) { return options.caText.empty() ? 1 : s.SetSessionCACert(options.caText.c_str()); }},
  };
  for (const std::string* text : {&brokerUrl, &qgid, &nodePassword, &options.sessionCipher, &options.caText}) {
    if (text->find('\0') != std::string::npos) {
      code = QX_ERROR_INPUT_VALUE;
      SetErrorText(std::string(TunnelErrorName(code)) + " (a setting holds a NUL character)");
      return nullptr;
    }
  }
  for (const Setting& s : settings) {
    if (s.apply(*sdk) == 1) continue;
    code = sdk->GetLastError();
    if (code == QX_ERROR_SUCCESS) code = QX_ERROR_INPUT_VALUE;
    SetErrorText(std::string(TunnelErrorName(code)) + " (" + s.what + " refused)");
    return nullptr;
  }

  if (sdk->Connect() == 1) return sdk;
  code = sdk->GetLastError();
  SetErrorText(code == QX_ERROR_AUTH ? kAuthErrorText : TunnelErrorName(code));
  return nullptr;
}

SharedText& TunnelStartupError() {
  static SharedText text;
  return text;
}

std::string tunnelErrorText() { return TunnelStartupError().Get(); }

}  // namespace dovemark::server
