#include "platform/ui/fit_text.h"

#include <cstring>

namespace platform::ui {

namespace {

// Where each character of a UTF-8 text starts, and the text's end. A byte
// that does not continue a sequence starts a character of its own.
std::vector<size_t> CharacterStarts(const std::string& text) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || starts.empty()) starts.push_back(i);
  starts.push_back(text.size());
  return starts;
}

// text with kept of its characters, the start's half (and the odd one)
// and the end's half, and kEllipsis between them.
std::string KeepEnds(const std::string& text, const std::vector<size_t>& starts, size_t kept) {
  const size_t characters = starts.size() - 1, head = (kept + 1) / 2, tail = kept / 2;
  return text.substr(0, starts[head]) + kEllipsis + text.substr(starts[characters - tail]);
}

// The most characters of text kept around kEllipsis for which fits holds
// (it holds for none kept); fewer kept never make a text longer.
std::string ShortenUntil(const std::string& text, const std::function<bool(const std::string&)>& fits) {
  const std::vector<size_t> starts = CharacterStarts(text);
  const size_t characters = starts.size() - 1;
  size_t low = 0, high = characters == 0 ? 0 : characters - 1;
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (fits(KeepEnds(text, starts, mid)))
      low = mid;
    else
      high = mid - 1;
  }
  return KeepEnds(text, starts, low);
}

// Where a name may be broken: after a blank or a separator of its parts.
bool BreaksAfter(char c) { return c == ' ' || c == '\t' || (c != '\0' && std::strchr("/\\-_.", c) != nullptr); }

void WrapParagraph(const std::string& text, int room, const TextWidth& width, std::vector<std::string>& lines) {
  if (text.empty()) {
    lines.emplace_back();
    return;
  }
  const std::vector<size_t> starts = CharacterStarts(text);
  const size_t characters = starts.size() - 1;
  auto span = [&](size_t from, size_t to) { return text.substr(starts[from], starts[to] - starts[from]); };
  for (size_t first = 0; first < characters;) {
    // The most characters from first on that fit, one at least.
    size_t end = first + 1;
    while (end < characters && width(span(first, end + 1)) <= room) ++end;
    if (end < characters) {
      // The last place a name may break that leaves the line within room.
      for (size_t at = end; at > first; --at)
        if (BreaksAfter(text[starts[at - 1]])) {
          end = at;
          break;
        }
    }
    lines.push_back(span(first, end));
    first = end;
  }
}

}  // namespace

std::string ShortenToWidth(const std::string& text, int room, const TextWidth& width) {
  if (width(text) <= room || text.empty()) return text;
  return ShortenUntil(text, [&](const std::string& shown) { return width(shown) <= room; });
}

std::vector<std::string> WrapToWidth(const std::string& text, int room, const TextWidth& width) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  for (size_t at = 0;;) {
    const size_t feed = text.find('\n', at);
    WrapParagraph(text.substr(at, feed == std::string::npos ? std::string::npos : feed - at), room, width, lines);
    if (feed == std::string::npos) break;
    at = feed + 1;
  }
  return lines;
}

std::string JoinLines(const std::vector<std::string>& lines) {
  std::string joined;
  for (size_t i = 0; i < lines.size(); ++i) joined += (i ? "\n" : "") + lines[i];
  return joined;
}

FittedText FitToLines(const std::string& text, int room, int maxLines, const TextWidth& width) {
  const size_t most = static_cast<size_t>(maxLines < 1 ? 1 : maxLines);
  FittedText fitted{text, WrapToWidth(text, room, width), true};
  if (fitted.lines.size() <= most) return fitted;
  fitted.text =
      ShortenUntil(text, [&](const std::string& shown) { return WrapToWidth(shown, room, width).size() <= most; });
  fitted.lines = WrapToWidth(fitted.text, room, width);
  fitted.whole = false;
  return fitted;
}

std::string Unbreak(const std::string& joined, const FittedText& fitted) {
  std::vector<std::string> pieces;
  for (size_t at = 0;;) {
    const size_t feed = joined.find('\n', at);
    pieces.push_back(joined.substr(at, feed == std::string::npos ? std::string::npos : feed - at));
    if (feed == std::string::npos) break;
    at = feed + 1;
  }
  if (pieces.size() != fitted.lines.size()) return joined;
  std::string text;
  size_t at = 0;
  for (size_t i = 0; i < pieces.size(); ++i) {
    text += pieces[i];
    at += fitted.lines[i].size();
    if (i + 1 < pieces.size() && at < fitted.text.size() && fitted.text[at] == '\n') {
      text += '\n';
      ++at;
    }
  }
  return text;
}

}  // namespace platform::ui
