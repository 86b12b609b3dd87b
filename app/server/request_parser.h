// The HTTP request head as a wire format: finding the end of the head,
// the request line, the header lines, the target's parts and the cookies,
// the head's rules (RFC 9112) and how the body is framed. No connection
// state; nothing here reads past the bytes it was given.
//
// Order of use: ParseRequestHead on the bytes read so far (until it says
// complete or bad), with the same HeadScan every time; CheckRequestHead on
// a complete head; then ParseRequestUri with the origin-form target it
// gives, ParseHeaders into the request record, and FramingOf.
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
  kBad,            // the request line lacks its two blanks (a tab between its parts, no version): 400
  kTargetTooLong,  // a target longer than kMaxTargetBytes: 414
  kBadTarget,      // control characters in the target: 400
  kBareLineEnd,    // a CR without its LF or an LF without its CR: 400
  kTooLarge,       // no blank line within the request buffer: 431 (the connection's, not the parser's)
};

struct RequestHead {
  std::string method;
  std::string rawTarget;             // as received, not decoded
  std::string version;               // the rest of the request line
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
  size_t examined = 0;  // bytes the search has gone past, over every call (each
                        // looked at by a search for CR and one for LF at most)
  bool begun = false;   // the request line has begun (empty lines before it are passed over)
  size_t start = 0;     // where it begins
};

// data is the whole of what was read so far: the bytes of the previous
// call with the new ones after them. Line ends are CR LF, nothing else: a
// bare CR or a bare LF anywhere in the head makes it kBareLineEnd at once
// (RFC 9112 2.2 lets a server take a lone LF as a line end; taking it
// here and not in a proxy in front, or the other way round, would let the
// two read different requests from the same bytes). Empty lines before
// the request line are passed over.
HeadStatus ParseRequestHead(std::string_view data, RequestHead& out, HeadScan& scan);
// The head taken whole, with a fresh scan.
HeadStatus ParseRequestHead(std::string_view data, RequestHead& out);

// Why a request line is refused that is not a method, a target and a
// version apart by single blanks (RFC 9112 3).
inline constexpr const char* kRequestLineShapeReason =
    "a request line that is not a method, a target and a version apart by single blanks";

// The verdict of RFC 9112 on a complete head, and what the rest of the
// reading needs from it.
struct HeadRules {
  int status = 0;           // 0: valid; else 400, or 505 for another major version
  std::string reason;       // why not, in words (no byte of the request in it)
  int minorVersion = 0;     // of "HTTP/1.x"
  std::string target;       // the target in origin-form ("/path?query")
  bool absoluteForm = false;
  std::string authority;    // an absolute-form target's host[:port], which stands for Host
};

// The request line: a method that is a token, the target and "HTTP/d.d"
// apart by single blanks; major version 1 (another: 505). The target:
// origin-form, or absolute-form of http or https without user
// information (taken apart into its authority and origin-form); "*" and
// authority-form pass only with OPTIONS and CONNECT, which are answered
// 501. Its escapes are the decoder's to judge (ParseRequestUri). The
// field lines: a token name right before the colon (no blank between),
// no line that begins with a blank (obsolete line folding), no NUL in a
// value; one Host field at most, with a valid value, and one in every
// HTTP/1.1 request.
HeadRules CheckRequestHead(const RequestHead& head);

// Whether value is a valid Host (RFC 9112 3.2): a registered name, an IPv4
// address or a bracketed IP literal, and an optional ":" port. The empty
// value is valid.
bool IsValidHost(std::string_view value);

// Splits the target at "?" and ";sessid=" before decoding: path (with
// "+" and "%XX" decoded), query parameters (each name and value decoded),
// and the session text (only "%XX" decoded; kept as it came when it
// cannot be, so that it authorises nobody). The node host is removed
// only as the leading path segment. False when the decoder finds an
// escape malformed anywhere in the target, the one place that decides it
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

// How the body's end is framed (RFC 9112 6): by Content-Length alone, or
// by a Transfer-Encoding list that ends in chunked. Nothing of a body
// whose framing is not kNone or kLength is read or stored.
struct BodyFraming {
  enum Kind {
    kNone,           // no body
    kLength,         // Content-Length: length bytes
    kChunked,        // chunked alone: answered 411
    kInvalid,        // the end cannot be known for sure: 400 and a close
    kUnknownCoding,  // chunked last, after a coding the server does not know: 501
  };
  Kind kind = kNone;
  int64_t length = -1;
  std::string reason;  // of kInvalid and kUnknownCoding, in words
};
// minorVersion: of the request's "HTTP/1.x"; HTTP/1.0 has no transfer
// codings, so one there leaves the framing in doubt.
BodyFraming FramingOf(const std::vector<std::string>& lines, int minorVersion);

}  // namespace dovemark::server
