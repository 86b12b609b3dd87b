// HTTP Basic authorisation against the account's mail address and
// password.
#pragma once

#include <string>

#include "app/server/http_records.h"
#include "app/server/server_state.h"

namespace dovemark::server {

// "Basic " (exact case) and Base64 of "user:password"; false when the
// value has another form, its Base64 is not exactly as issued (a byte
// outside the alphabet, bad padding, trailing text), lacks ":" or is
// longer than 255 characters.
bool DecodeBasicCredentials(const std::string& value, std::string& user, std::string& password);

// The credential value: "Basic " + the credential text (";sessid=" or the
// SESSID cookie) when one came, else the Authorization header.
std::string CredentialValue(const HttpRequest& request);

// Exact match of both, compared in constant time. An empty configured user
// or password authorises nobody.
bool IsAuthorised(const HttpRequest& request, const ServerState& state);

}  // namespace dovemark::server
