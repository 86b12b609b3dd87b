// Small text conversions of the node server: percent-decoding and the two
// percent-encoders, Base64, the listings' size text, HTML escaping and
// time. Text is UTF-8 throughout (the platform's code page is UTF-8).
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace dovemark::server {

// "+" -> blank, "%XX" -> the byte, the rest copied into out. False (out
// then holds nothing) when a "%" is not followed by two hexadecimal
// digits: that is no escape (RFC 3986 2.1), and reading it as one, or
// dropping it, named another file than the one asked for ("ab.txt%" was
// "ab.txt", "a%4zb.txt" was "a@b.txt"). This decoder alone decides
// whether an escape is good. Every decoded byte is kept, the control
// characters too: the callers refuse a name that holds one
// (HasControlCharacters, IsSafeFileName) instead of serving or removing
// the file whose name is left once it is dropped.
bool UrlDecode(std::string_view text, std::string& out);

// The same with "+" kept as a plus: for credential texts, where "+" is a
// Base64 digit. Nothing is dropped, a control byte neither: a credential
// is taken only as it was issued.
bool PercentDecode(std::string_view text, std::string& out);

// Whether text holds a byte below 32 or 127: no request path or file name
// the server takes.
bool HasControlCharacters(std::string_view text);

// The wire form of form fields and the mail relay's body: blank -> "+",
// ".", "/" and "0".."z" stay, every other byte "%XX".
std::string UrlEncode(std::string_view text);

// Encoding of one path component for links: only A-Z a-z 0-9 - . _ ~ stay;
// a blank becomes %20, so that browsers and wget save a file under its own
// name, and "+" is %2B, since the server reads "+" as a blank.
std::string LinkEncode(std::string_view name);

// &, <, >, " and ' as entities.
std::string HtmlEscape(std::string_view text);

// Control characters (below 32 and 127), and every byte that is not
// part of a well-formed UTF-8 character, as \xNN; for log and console
// lines, which then hold UTF-8 text alone ("%c0%af" decodes to two bytes
// that are no character and would reach a terminal as they came).
std::string EscapeControls(std::string_view text);

// RFC 4648 Base64 as issued: a length that is a multiple of four, the
// alphabet alone, "=" only as the one or two last characters, and the
// bits past the last byte zero. Anything else (a byte outside the
// alphabet, a missing or misplaced "=", trailing text) is false, with out
// empty: no other text decodes to the same bytes.
bool decodeBase64(std::string_view text, std::string& out);

// "1.5K" for 1,536 bytes, "0.1K" for 50, "1.0M" for 1,048,576.
std::string FormatByteSize(int64_t bytes);

// Seconds since 1970-01-01 UTC; also stored through out when given.
int64_t CurrentTime(int64_t* out = nullptr);

// Local broken-down time (the TZ of the process).
struct tm LocalTimeFields(int64_t seconds);

// Compares in time that depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Cuts UTF-8 text to at most max characters, at a character's end (a
// character: a byte other than a continuation byte, with the continuation
// bytes that follow it).
std::string TruncateChars(std::string text, size_t max);

}  // namespace dovemark::server
