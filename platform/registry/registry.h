// The phone's registry, as a small text file under the data folder:
//
//   # comment
//   [HKEY_LOCAL_MACHINE\Software\Kestrane\Vantiqel]
//   msearch=dword:00000000
//   name=sz:text
//
// Key paths and value names compare without case, as on the phone. A
// value is written only under a key that exists (keys are made by
// CreateKey, the installer's job). A file that holds anything else is
// damaged: it is read as nothing and never written, so that no one's
// data is lost to a rewrite. Writes replace the file in one step.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::registry {

inline constexpr const char* kLocalMachine = "HKEY_LOCAL_MACHINE";

class Registry {
 public:
  explicit Registry(std::string file) : file_(std::move(file)) {}

  // Makes the key (and the file) when absent. False when the file is
  // damaged or cannot be written.
  bool CreateKey(const std::string& key);
  bool KeyExists(const std::string& key) const;
  // False, with nothing written, when the key does not exist, the file
  // is damaged or the write fails.
  bool SetDword(const std::string& key, const std::string& name, uint32_t value);
  std::optional<uint32_t> GetDword(const std::string& key, const std::string& name) const;

  const std::string& File() const { return file_; }

 private:
  struct Line {
    enum Kind { kOther, kKey, kValue } kind = kOther;
    std::string key;  // kKey: the key; kValue: the key it sits under
    std::string name, type, data;
    std::string text;  // as read (comments and blank lines)
  };
  // False when the file exists but is damaged or unreadable; an absent
  // file is an empty registry.
  bool Load(std::vector<Line>& lines) const;
  bool Save(const std::vector<Line>& lines) const;

  std::string file_;
  mutable std::mutex lock_;
};

}  // namespace platform::registry
