// The HTTP request head as a wire format: finding the end of the head,
// the request line, the header lines, the target's parts and the cookies.
// No connection state; nothing here reads past the bytes it was given.
//
// Order of use: ParseRequestHead on the bytes read so far (until it says
// complete or bad), with the same HeadScan every time, then
// ParseRequestUri and ParseHeaders into the request record.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http_records.h"

namespace dovemark::server {

enum class HeadStatus {
  kIncomplete,  // no blank line yet
  kComplete,
  kBad,            // no reply: the request line lacks its blanks
  kTargetTooLong,  // answered with 400
  kBadTarget,      // control characters in the target: 400
  kTooLarge,       // no blank line within the request buffer: 431 (the connection's, not the parser's)
};

struct RequestHead {
  std::string method;
  std::string rawTarget;             // as received, not decoded
  std::vector<std::string> lines;    // line 0 is the request line
  size_t bodyOffset = 0;             // first byte after the blank line
};

// Where the search for the blank line that ends the head goes on. A head
// read in many small pieces is searched once over, not once per piece:
// the search goes on after the last byte it read, knowing how much of a
// blank line those bytes ended with (one may straddle two reads).
struct HeadScan {
  size_t searched = 0;  // bytes of the data read by the search so far
  size_t matched = 0;   // how many bytes of CR LF CR LF they end with
  size_t examined = 0;  // bytes the search has read, over every call
};

// data is the whole of what was read so far: the bytes of the previous
// call with the new ones after them.
HeadStatus ParseRequestHead(std::string_view data, RequestHead& out, HeadScan& scan);
// The head taken whole, with a fresh scan.
HeadStatus ParseRequestHead(std::string_view data, RequestHead& out);

// Splits the target at "?" and ";sessid=" before decoding: path (with
// "+" and "%XX" decoded), query parameters (each name and value decoded),
// and the session text (only "%XX" decoded). The node host is removed
// only as the leading path segment. False when an escape is malformed
// (the request is refused; the record then holds nothing of use).
bool ParseRequestUri(HttpRequest& request, std::string_view rawTarget, std::string_view nodeHost);

// "Name: value" lines from line 1 on; "Cookie" goes to ParseCookies.
void ParseHeaders(HttpRequest& request, const std::vector<std::string>& lines);

// The first SESSID cookie becomes the credential text unless the target
// carried one.
void ParseCookies(HttpRequest& request, std::string_view value);

// The boundary parameter of a multipart Content-Type value (quotes
// stripped); empty when absent.
std::string MultipartBoundary(std::string_view contentType);

// A decimal Content-Length; -1 when absent or not a number.
int64_t ParseContentLength(std::string_view value);

// The body's length as the header lines (line 1 on) give it. Each
// Content-Length field, and each element of a list in one, must be the
// same plain decimal number (RFC 9110 allows repeats of one value);
// different values, a sign, a blank inside, anything but digits, a value
// past 18 digits, or blanks before the colon make the framing invalid:
// kInvalid, and the request is answered 400 with nothing of it stored.
enum class BodyLength { kAbsent, kValid, kInvalid };
BodyLength ContentLengthOf(const std::vector<std::string>& lines, int64_t& length);

}  // namespace dovemark::server
