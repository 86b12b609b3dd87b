// The settings file's one key table. Each part of the program adds its
// own keys: the name, how its value is read and where it goes, and a help
// line (settings.cpp the service's and the host's, phone_account.cpp the
// account web API's, phone_program.cpp the screens'). LoadSettings then
// reads every line of the file against the table, so a key is declared in
// exactly one place and read one way.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "app/server/setting_number.h"

namespace dovemark::app {

// The settings' one number reader (the node server driver's too).
using server::ParseNumber;

// An argument list: words split at blanks; "..." keeps blanks in a word.
// False for an open quote.
bool SplitArguments(const std::string& text, std::vector<std::string>& out);

class SettingsTable {
 public:
  // Reads one value into where it goes; false when the value is bad.
  using Reader = std::function<bool(const std::string& value)>;

  // Why a value is bad, in words that start with the key's name ("port
  // needs ..."); empty when it is good.
  using Check = std::function<std::string(const std::string& value)>;

  struct Key {
    std::string name;
    Reader read;
    std::string help;  // one line: what the key sets
    // What a bad value is told, as "NEED, not "VALUE""; empty: "bad value
    // for NAME: "VALUE"".
    std::string need;
    Check check;  // asked before read, when set
  };

  // Adds a key; each name is added once.
  void Add(std::string name, Reader read, std::string help, std::string need = {});
  // A key whose value check says why a value is bad; read takes the
  // values it passes.
  void Add(std::string name, Check check, Reader read, std::string help);
  // A whole number from min to max; a bad value is told the range.
  template <typename T>
  void AddNumber(std::string name, T& field, long long min, long long max, std::string help) {
    std::string need = server::NumberNeed(name, min, max);
    Add(std::move(name), Number(field, min, max), std::move(help), std::move(need));
  }

  // Reads one "key = value" line's parts. False with the reason (without
  // the file and line) for an unknown key or a bad value.
  bool Apply(const std::string& name, const std::string& value, std::string& error) const;

  const std::vector<Key>& Keys() const { return keys_; }

  // The readers.
  static Reader Text(std::string& field);
  // A whole number within min and max, into an integer, a floating-point
  // field or a duration (in the duration's own unit).
  template <typename T>
  static Reader Number(T& field, long long min, long long max) {
    return [&field, min, max](const std::string& v) {
      long long n = 0;
      if (!ParseNumber(v, min, max, n)) return false;
      if constexpr (std::is_arithmetic_v<T>)
        field = static_cast<T>(n);
      else
        field = T(n);
      return true;
    };
  }
  // 1, Y or yes; 0, N or no.
  static Reader Flag(bool& field);
  // "Y" or "N", the profile's flag texts.
  static Reader YesNo(std::string& field);
  static Reader Arguments(std::vector<std::string>& field);

 private:
  std::vector<Key> keys_;
};

}  // namespace dovemark::app
