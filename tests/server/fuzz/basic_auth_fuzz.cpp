// Fuzz target: Basic credentials as the node server reads them from an
// Authorization header, from ";sessid=" in the request target or from the
// SESSID cookie, and checks them against the account.
//
// Input: byte 0 picks the source: 's' the target, 'c' the cookie, anything
// else the header value; the rest is the text sent.
//
// Invariants: credentials are accepted only from a value of at most 255
// characters that begins with "Basic ", and the user never holds a colon;
// any user without a colon and password encoded by Base64 come back as
// they were; the account is authorised only with its own user and
// password.
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/basic_auth.h"
#include "app/server/http_records.h"
#include "app/server/request_parser.h"
#include "app/server/server_limits.h"
#include "app/server/server_state.h"
#include "support/fuzz_support.h"

using namespace dovemark::server;

namespace {

// RFC 4648 Base64 with padding, written here so that the server's decoder
// is checked against something it does not share.
std::string Base64(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t group = 0;
    for (size_t j = 0; j < 3; ++j) group = (group << 8) | (j < n ? static_cast<uint8_t>(bytes[i + j]) : 0u);
    for (size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(group >> (18 - 6 * j)) & 63] : '=';
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

  HttpRequest request;
  if (data[0] == 's') {
    ParseRequestUri(request, "/MyStorage/;sessid=" + text, "");
  } else if (data[0] == 'c') {
    ParseHeaders(request, {"GET / HTTP/1.1", "Cookie: SESSID=" + text});
  } else {
    request.SetHeader("Authorization", text);
  }
  const std::string value = CredentialValue(request);
  std::string user, password;
  if (DecodeBasicCredentials(value, user, password)) {
    QX_FUZZ_CHECK(value.size() <= kMaxCredentialChars && value.compare(0, 6, "Basic ") == 0);
    QX_FUZZ_CHECK(user.find(':') == std::string::npos);
  }
  ServerState state;
  state.SetUserName("user@example.org");
  state.SetPassword("pw");
  if (IsAuthorised(request, state)) QX_FUZZ_CHECK(user == "user@example.org" && password == "pw");

  // The round trip: the text's part before its first colon as the user,
  // the rest as the password.
  const size_t colon = text.find(':');
  const std::string wantUser = text.substr(0, colon);
  const std::string wantPassword = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  const std::string encoded = "Basic " + Base64(wantUser + ":" + wantPassword);
  std::string gotUser, gotPassword;
  const bool decoded = DecodeBasicCredentials(encoded, gotUser, gotPassword);
  QX_FUZZ_CHECK(decoded == (encoded.size() <= kMaxCredentialChars));
  if (decoded) QX_FUZZ_CHECK(gotUser == wantUser && gotPassword == wantPassword);
  return 0;
}
