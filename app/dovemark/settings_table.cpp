/*
 * Implements the key table's lookup and its stock readers, and splits argument lists. Apply finds
 * a key by name, asks its check when one is set, then its reader, and turns each failure into a
 * message. The readers are closures holding a reference to the field they fill, so they must not
 * outlive that field.
 */
#include "app/dovemark/settings_table.h"

#include <cassert>

#include "app/server/profile_flags.h"

namespace dovemark::app {

// A quote toggles quoting, is dropped and marks a word as begun, so "" yields an empty word; e.g.
// a "b c" d gives the three words a, b c and d.
bool SplitArguments(const std::string& text, std::vector<std::string>& out) {
  out.clear();
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      inWord = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (inWord) out.push_back(word);
      word.clear();
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  // An open quote fails the whole text; out keeps the words split before the end.
  if (quoted) return false;
  if (inWord) out.push_back(word);
  return true;
}

void SettingsTable::Add(std::string name, Reader read, std::string help, std::string need) {
  // The duplicate check is an assert, so it runs only in builds without NDEBUG.
  for ([[maybe_unused]] const Key& k : keys_) assert(k.name != name && "a settings key is added twice");
  keys_.push_back(Key{std::move(name), std::move(read), std::move(help), std::move(need), {}});
}

void SettingsTable::Add(std::string name, Check check, Reader read, std::string help) {
  Add(std::move(name), std::move(read), std::move(help));
  // The check is attached to the key just added, and Apply asks it before that key's reader.
  keys_.back().check = std::move(check);
}

bool SettingsTable::Apply(const std::string& name, const std::string& value, std::string& error) const {
  // A linear search by exact, case-sensitive name.
  for (const Key& k : keys_) {
    if (k.name != name) continue;
    if (k.check) {
      if (std::string why = k.check(value); !why.empty()) {
        error = why + ", not \"" + value + "\"";
        return false;
      }
    }
    if (k.read(value)) return true;
    // Without a need text the message is generic; with one it reads as NEED, not "VALUE".
    error = k.need.empty() ? "bad value for " + name + ": \"" + value + "\"" : k.need + ", not \"" + value + "\"";
    return false;
  }
  error = "unknown setting \"" + name + "\"";
  return false;
}

SettingsTable::Reader SettingsTable::Text(std::string& field) {
  return [&field](const std::string& v) {
    field = v;
    return true;
  };
}

SettingsTable::Reader SettingsTable::Flag(bool& field) {
  return [&field](const std::string& v) {
    // Only these exact spellings are accepted, e.g. "Yes" or "true" is a bad value.
    if (v == "1" || v == "Y" || v == "yes") return field = true, true;
    if (v == "0" || v == "N" || v == "no") return field = false, true;
    return false;
  };
}

SettingsTable::Reader SettingsTable::YesNo(std::string& field) {
  return [&field](const std::string& v) {
    // The text is stored as given, once IsFlagOn or IsFlagOff accepts it.
    if (!server::IsFlagOn(v) && !server::IsFlagOff(v)) return false;
    field = v;
    return true;
  };
}

SettingsTable::Reader SettingsTable::Arguments(std::vector<std::string>& field) {
  return [&field](const std::string& v) { return SplitArguments(v, field); };
}

}  // namespace dovemark::app
