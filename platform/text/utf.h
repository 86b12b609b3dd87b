// UTF-8 and UTF-16 text: validation and conversion. The phone keeps its
// texts in UTF-16; on Linux the program keeps UTF-8 and converts where a
// wide text crosses an interface (the installer's paths, code-unit
// positions and comparisons that the phone defines on UTF-16).
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past
// U+10FFFF.
bool IsValidUtf8(std::string_view text);

// Ill-formed input gives U+FFFD for each bad sequence, as the phone's
// converters do.
std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

// The code points of a UTF-8 text, each in lower case (the full Unicode
// case mapping, whatever the process's locale): the key of a
// case-insensitive order. A byte of an ill-formed sequence becomes
// U+DC00 plus the byte, so distinct texts keep distinct keys and every
// text still has its place.
std::u32string LowerCaseKey(std::string_view text);

}  // namespace platform::text
