// The account web API's wire formats on the stand-in's side: form fields
// (a query or a POST body of name=value pairs joined by "&", decoded as
// HTML forms are: "+" is a blank, "%XX" a byte), the log-in reply of
// key=value lines, and the reply's HTTP framing (plain or chunked). No
// protocol state lives here.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tools/standin/account_config.h"

namespace qxstandin {

struct FormField {
  std::string name, value;  // decoded
};

// "" or the fault (a pair without "=", a bad "%XX").
std::string parseForm(std::string_view text, std::vector<FormField>& out);

// "" when the fields carry exactly these names in this order.
std::string checkFieldNames(const std::vector<FormField>& fields, std::initializer_list<const char*> names);

// The raw form with the values of password, cur_pass, new_pass and
// mail_key replaced, for transcripts.
std::string redactForm(std::string_view raw);

// The log-in reply's lines, with the faults that shape it.
std::string accountReplyBody(const std::string& qgid, const std::string& password, const std::string& vqhost,
                             const std::string& brk, const ApiFaults& faults);

// The log-in reply with the tunnel password replaced, for transcripts.
std::string redactAccountReply(std::string_view body);

// Status line and headers; with chunked the body must be sent by
// chunkBody, else Content-Length is the body's length. An empty content
// type is plain UTF-8 text.
std::string apiReplyHead(int status, std::size_t bodyLength, bool chunked, const std::string& extraHeader,
                         const std::string& contentType = "");
// The body as chunks of at most pieceSize bytes and the last chunk.
std::string chunkBody(std::string_view body, std::size_t pieceSize);

}  // namespace qxstandin
