// Texts fitted to the room a widget gives them, for the renderer and its
// checks: shortened in the middle with an ellipsis, so that a file's name
// keeps its start and its extension, and broken into lines of a width.
// Cuts fall between characters, never inside one; width measures a text
// as it would be drawn (pixels).
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace platform::ui {

using TextWidth = std::function<int(const std::string&)>;

inline constexpr const char* kEllipsis = "\xE2\x80\xA6";  // U+2026

// text itself when it fits room; else as much of its start and its end as
// fits with kEllipsis between (the start gets the odd character); just
// kEllipsis when not even one character fits beside it.
std::string ShortenToWidth(const std::string& text, int room, const TextWidth& width);

// text in lines each no wider than room, as many characters on each as
// fit (at least one, so a line never stays empty); none for "".
std::vector<std::string> BreakToWidth(const std::string& text, int room, const TextWidth& width);

}  // namespace platform::ui
