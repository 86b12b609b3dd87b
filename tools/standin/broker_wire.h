// The broker's wire formats: the client's HTTP POST (request line,
// headers, body of key=value fields in a fixed order, not escaped) and the
// reply of key=value lines (PPP lines end with CR LF, hub lines with LF).
// No protocol state lives here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qxstandin {

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;
};

enum class ParseStatus { Incomplete, Complete, Bad };

// Parses a whole request from the bytes received so far. Reads the body by
// Content-Length; a missing Content-Length means an empty body.
ParseStatus parseHttpRequest(std::string_view data, HttpRequest& out, std::string& error);

// Checks what the client must send. Returns "" or the first fault, and
// the HTTP status to refuse it with.
std::string checkBrokerRequest(const HttpRequest& req, const std::string& path, const std::string& host,
                               bool strict, int& status);

struct BrokerForm {
  bool hub = false;
  std::string account;
  std::string password;  // the rest of the body
};

// Reads the body's fields in their order. Returns "" or the fault.
std::string parseBrokerBody(std::string_view body, BrokerForm& form);

// The body with the password replaced, for transcripts.
std::string redactBrokerBody(std::string_view body);

std::string pppBrokerReply(const std::string& name, const std::string& address, const std::string& ports);
std::string hubBrokerReply(const std::string& id, const std::string& address, const std::string& ports);
std::string brokerErrorReply(int number);

std::string httpResponse(int status, const std::string& body);
// "OK", "Not Found", ...; "Status" for a status without its own text.
const char* httpStatusText(int status);

}  // namespace qxstandin
