#include "platform/ui/fit_text.h"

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

}  // namespace

std::string ShortenToWidth(const std::string& text, int room, const TextWidth& width) {
  if (width(text) <= room) return text;
  const std::vector<size_t> starts = CharacterStarts(text);
  const size_t characters = starts.size() - 1;
  if (characters == 0) return text;
  auto shortened = [&](size_t kept) {
    const size_t head = (kept + 1) / 2, tail = kept / 2;
    return text.substr(0, starts[head]) + kEllipsis + text.substr(starts[characters - tail]);
  };
  // The most characters kept that still fit (fewer never make it wider).
  size_t low = 0, high = characters - 1;
  while (low < high) {
    const size_t mid = (low + high + 1) / 2;
    if (width(shortened(mid)) <= room)
      low = mid;
    else
      high = mid - 1;
  }
  return shortened(low);
}

std::vector<std::string> BreakToWidth(const std::string& text, int room, const TextWidth& width) {
  std::vector<std::string> lines;
  const std::vector<size_t> starts = CharacterStarts(text);
  for (size_t first = 0; first + 1 < starts.size();) {
    size_t end = first + 1;  // one character at least
    while (end + 1 < starts.size() && width(text.substr(starts[first], starts[end + 1] - starts[first])) <= room) ++end;
    lines.push_back(text.substr(starts[first], starts[end] - starts[first]));
    first = end;
  }
  return lines;
}

}  // namespace platform::ui
