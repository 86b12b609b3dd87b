// Text in the order it is drawn. FLTK 1.3 draws a string's characters
// left to right as they stand, so a right-to-left name (Hebrew, Arabic)
// would show with its letters reversed and Arabic letters unjoined.
#pragma once

#include <string>
#include <string_view>

namespace platform::text {

// Whether text holds a character of a right-to-left script (or a mark
// that makes a run right to left).
bool HasRightToLeft(std::string_view text);

// One line of UTF-8 text in visual order, as it is to be drawn left to
// right: the Unicode bidirectional algorithm (the paragraph's direction
// from its first strong character, left to right without one), mirrored
// brackets in right-to-left runs, and Arabic letters in their joined
// presentation forms (a font draws them where it has them). Text without
// a right-to-left character, text that is not UTF-8, or a failure of the
// library, is returned as it stands.
std::string VisualOrder(std::string_view logical);

}  // namespace platform::text
