/*
 * A word made only of the listed characters comes back unchanged. Anything else, including an
 * empty string, is wrapped in single quotes.
 */
#include "platform/process/shell_word.h"

#include <string_view>

namespace platform::process {

std::string ShellWord(const std::string& text) {
  constexpr std::string_view kPlain = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./:@%+=,-";
  if (!text.empty() && text.find_first_not_of(kPlain) == std::string::npos) return text;
  std::string out = "'";
  // Example: it's becomes 'it'\''s'. The quote is closed, an escaped quote is added, and the quote
  // is reopened.
  for (char ch : text) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

}  // namespace platform::process
