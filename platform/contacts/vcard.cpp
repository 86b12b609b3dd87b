/*
 * Turns vCard text into Contact records. Unfold joins continued lines and drops each line's CR.
 * ParseVCards reduces every property name to its bare upper-case form and gathers FN, N and the
 * first EMAIL between BEGIN:VCARD and END:VCARD. A card is kept only when its END line is reached;
 * there a missing FN falls back to the name built from N, and a name or address that fails Clean
 * is emptied. LoadVCardFile accepts only a regular file within kMaxVCardFile before it reads and
 * parses it.
 */
#include "platform/contacts/vcard.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "platform/fs/phone_fs.h"
#include "platform/text/utf.h"

namespace platform::contacts {

namespace {

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Unfolds: a line that starts with a blank or a tab continues the one
// before it.
std::vector<std::string> Unfold(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // The <= also emits the piece after the last newline: "a\nb" gives "a" and then "b" (start 4 >
  // size 3 ends it), and text ending in '\n' or empty text adds one empty line.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Only the one leading blank or tab is dropped; a continuation line before any line becomes a
    // line of its own.
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !lines.empty())
      lines.back() += line.substr(1);
    else
      lines.emplace_back(line);
    start = end + 1;
  }
  return lines;
}

// Text values: \n, \, \; and \\ escapes.
std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      const char e = v[++i];
      // n or N becomes a newline and any other escaped character stands for itself; a lone
      // trailing backslash is kept, since it has nothing after it.
      out += (e == 'n' || e == 'N') ? '\n' : e;
    } else {
      out += v[i];
    }
  }
  return out;
}

bool Clean(const std::string& s) {
  // A name that unescaped to a newline, or holds a tab, fails here and is cleared at END.
  if (!platform::text::IsValidUtf8(s)) return false;
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

}  // namespace

std::vector<Contact> ParseVCards(std::string_view text) {
  std::vector<Contact> out;
  bool inCard = false;
  Contact card;
  std::string structured;
  for (const std::string& line : Unfold(text)) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The name is what precedes the first colon, so colons inside the value stay in it.
    std::string name = Upper(line.substr(0, colon));
    const std::string value = line.substr(colon + 1);
    // Parameters are cut before the group: "item1.EMAIL;TYPE=work" gives "ITEM1.EMAIL" and then
    // "EMAIL", so a dot in a parameter value cannot cut the name.
    if (const size_t semi = name.find(';'); semi != std::string::npos) name.resize(semi);
    if (const size_t dot = name.rfind('.'); dot != std::string::npos) name = name.substr(dot + 1);
    // A new BEGIN drops a card still open without its END.
    if (name == "BEGIN" && Upper(Trim(value)) == "VCARD") {
      inCard = true;
      card = Contact{};
      structured.clear();
      continue;
    }
    if (!inCard) continue;
    if (name == "END" && Upper(Trim(value)) == "VCARD") {
      inCard = false;
      if (card.name.empty()) card.name = structured;
      if (!Clean(card.name)) card.name.clear();
      if (!Clean(card.email) || card.email.find('@') == std::string::npos) card.email.clear();
      // Cards past kMaxContacts are still parsed, then dropped.
      if (out.size() < kMaxContacts) out.push_back(card);
      continue;
    }
    if (name == "FN" && card.name.empty()) {
      card.name = Trim(Unescape(value));
    } else if (name == "N" && structured.empty()) {
      // Family;Given;Additional;Prefix;Suffix -> "Given Family".
      std::vector<std::string> parts;
      std::string part;
      for (size_t i = 0; i <= value.size(); ++i) {
        // A ';' after a backslash stays in the part and Unescape removes the backslash; i == size
        // pushes the last part, so "Doe;Jane;;;" gives parts Doe, Jane and three empty ones, and
        // the name "Jane Doe".
        if (i == value.size() || (value[i] == ';' && (i == 0 || value[i - 1] != '\\'))) {
          parts.push_back(Trim(Unescape(part)));
          part.clear();
        } else {
          part += value[i];
        }
      }
      std::string given = parts.size() > 1 ? parts[1] : "";
      structured = Trim(given + (given.empty() || parts[0].empty() ? "" : " ") + parts[0]);
    } else if (name == "EMAIL" && card.email.empty()) {
      std::string v = Trim(Unescape(value));
      if (Upper(v.substr(0, 7)) == "MAILTO:") v = v.substr(7);
      card.email = v;
    }
  }
  return out;
}

bool LoadVCardFile(const std::string& path, std::vector<Contact>& out, std::string& error) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = path + ": no such address book";
    return false;
  }
  if (static_cast<size_t>(st.st_size) > kMaxVCardFile) {
    error = path + ": the address book is too large";
    return false;
  }
  std::string text;
  if (!platform::fs::ReadWholeFile(path, text)) {
    error = path + ": cannot be read";
    return false;
  }
  out = ParseVCards(text.substr(0, kMaxVCardFile));
  return true;
}

}  // namespace platform::contacts
