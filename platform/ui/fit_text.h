// Texts fitted to the room a widget gives them, for the renderer and its
// checks: shortened in the middle with an ellipsis, so that a file's name
// keeps its start and its extension, and wrapped into lines of a width
// at the places a name offers (after a blank, "/", "\", "-", "_" or "."),
// so that two names that share their start still differ where they are
// read. Cuts fall between characters, never inside one; width measures a
// text as it would be drawn (pixels).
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

// text in lines each no wider than room (its own line feeds start new
// lines and are not part of any). A line ends after the last blank or
// "/", "\", "-", "_", "." that leaves it within room; only a run with no
// such place that is wider than room alone is cut between two of its
// characters (at least one character a line, so a line never stays
// empty). Nothing is dropped: the lines of a paragraph joined give it back.
std::vector<std::string> WrapToWidth(const std::string& text, int room, const TextWidth& width);

// lines as one label, a line feed between each two.
std::string JoinLines(const std::vector<std::string>& lines);

// text in at most maxLines lines of WrapToWidth. When it needs more, as
// much of its start and its end as fits with kEllipsis between (the
// start gets the odd character). text: what the lines show, before they
// were broken (text itself when whole).
struct FittedText {
  std::string text;
  std::vector<std::string> lines;
  bool whole = true;
};
FittedText FitToLines(const std::string& text, int room, int maxLines, const TextWidth& width);

// What lines read back from where fitted's lines are shown (joined with
// line feeds) say as one text: the line feeds of fitted's own text stay,
// the ones the fitting put in go. joined as it stands when it holds
// another number of lines than fitted.
std::string Unbreak(const std::string& joined, const FittedText& fitted);

}  // namespace platform::ui
