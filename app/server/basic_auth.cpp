#include "app/server/basic_auth.h"

#include "app/server/server_limits.h"
#include "app/server/text_helpers.h"

namespace dovemark::server {

bool DecodeBasicCredentials(const std::string& value, std::string& user, std::string& password) {
  user.clear();
  password.clear();
  if (value.size() > kMaxCredentialChars || value.compare(0, 6, "Basic ") != 0) return false;
  // Decoded whole, never cut at 128 Base64 characters: a cut would lock out
  // an owner whose address and password together pass 95 bytes. Only the
  // exact form is taken: a decoder that skipped what is no Base64 let
  // "TOKEN!!!!" or "TOKEN\x01x" in as TOKEN.
  std::string plain;
  if (!decodeBase64(std::string_view(value).substr(6), plain)) return false;
  size_t colon = plain.find(':');
  if (colon == std::string::npos) return false;
  user = plain.substr(0, colon);
  password = plain.substr(colon + 1);
  return true;
}

std::string CredentialValue(const HttpRequest& request) {
  if (!request.credentialText.empty()) return "Basic " + request.credentialText;
  std::string value;
  request.Header("Authorization", value);
  return value;
}

bool IsAuthorised(const HttpRequest& request, const ServerState& state) {
  std::string user, password;
  if (!DecodeBasicCredentials(CredentialValue(request), user, password)) return false;
  std::string wantUser = state.UserName(), wantPassword = state.Password();
  if (wantUser.empty() || wantPassword.empty()) return false;
  bool userOk = ConstantTimeEquals(user, wantUser);
  bool passwordOk = ConstantTimeEquals(password, wantPassword);
  return userOk && passwordOk;
}

}  // namespace dovemark::server
