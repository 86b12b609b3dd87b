/*
 * Every public call takes the mutex and reads the whole file into Lines with Load. Writes edit
 * that list and rewrite the file through Save, so each call works on the file as it is on disk.
 * Load refuses any line that is not blank, a comment, a [key] header, or name=type:data under a
 * header. Type must be dword (one to eight hex digits) or sz. Save rebuilds headers and values
 * from their fields and writes other lines as read.
 */
#include "platform/registry/registry.h"

#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/fs/atomic_file.h"

namespace platform::registry {

namespace {

namespace fs = platform::fs;

bool SameText(const std::string& a, const std::string& b) {
  // The sizes are compared first, so comparing a.size() bytes covers both whole strings.
  return a.size() == b.size() && ::strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

bool IsHex(const std::string& s) {
  // At most eight digits, so GetDword's parse fits uint32_t.
  if (s.empty() || s.size() > 8) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

bool Registry::Load(std::vector<Line>& lines) const {
  lines.clear();
  std::ifstream in(file_, std::ios::binary);
  if (!in) {
    // Absent: empty. Present but unreadable: damaged for our purpose.
    return access(file_.c_str(), F_OK) != 0 && errno == ENOENT;
  }
  std::string text, current;
  bool haveKey = false;
  while (std::getline(in, text)) {
    // Strips a trailing CR, so CRLF files read the same.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    Line line;
    line.text = text;
    if (text.empty() || text[0] == '#') {
      lines.push_back(line);
      continue;
    }
    if (text.front() == '[') {
      // "[a]" passes. "[]" is too short. "[a]b]" fails because its first bracket after the start
      // is not the last character.
      if (text.size() < 3 || text.back() != ']' || text.find_first_of("[]", 1) != text.size() - 1) return false;
      line.kind = Line::kKey;
      line.key = current = text.substr(1, text.size() - 2);
      haveKey = true;
      lines.push_back(line);
      continue;
    }
    // The colon is searched from '=' on. Example "n=dword:0000000a": eq 1, colon 7, type "dword",
    // data "0000000a".
    const size_t eq = text.find('='), colon = text.find(':', eq == std::string::npos ? 0 : eq);
    if (!haveKey || eq == 0 || eq == std::string::npos || colon == std::string::npos) return false;
    line.kind = Line::kValue;
    line.key = current;
    line.name = text.substr(0, eq);
    line.type = text.substr(eq + 1, colon - eq - 1);
    line.data = text.substr(colon + 1);
    // sz data may be any text.
    if (line.type == "dword" ? !IsHex(line.data) : line.type != "sz") return false;
    lines.push_back(line);
  }
  // Reaching end of file ends the loop normally; only a read error fails.
  return !in.bad();
}

bool Registry::Save(const std::vector<Line>& lines) const {
  std::ostringstream out;
  for (const Line& l : lines) {
    if (l.kind == Line::kKey) {
      out << '[' << l.key << "]\n";
    } else if (l.kind == Line::kValue) {
      out << l.name << '=' << l.type << ':' << l.data << '\n';
    } else {
      out << l.text << '\n';
    }
  }
  fs::AtomicWriteOptions options;
  // Owner-only file, written durably.
  options.mode = 0600;
  options.durable = true;
  std::string error;
  return fs::WriteFileAtomically(file_, out.str(), options, error) == fs::WriteResult::Written;
}

bool Registry::CreateKey(const std::string& key) {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Line> lines;
  if (!Load(lines)) return false;
  // A key already present, in any case, is success with nothing written.
  for (const Line& l : lines)
    if (l.kind == Line::kKey && SameText(l.key, key)) return true;
  Line line;
  line.kind = Line::kKey;
  line.key = key;
  lines.push_back(line);
  return Save(lines);
}

bool Registry::KeyExists(const std::string& key) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Line> lines;
  if (!Load(lines)) return false;
  for (const Line& l : lines)
    if (l.kind == Line::kKey && SameText(l.key, key)) return true;
  return false;
}

bool Registry::SetDword(const std::string& key, const std::string& name, uint32_t value) {
  // Such names would read back as another kind of line, or fail to parse.
  if (name.empty() || name.find_first_of("=\r\n") != std::string::npos || name[0] == '#' || name[0] == '[')
    return false;
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Line> lines;
  if (!Load(lines)) return false;
  char data[9];
  // Eight lowercase hex digits: 10 gives "0000000a".
  std::snprintf(data, sizeof data, "%08x", value);
  int keyAt = -1, insertAt = -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    Line& l = lines[i];
    if (l.kind == Line::kKey) {
      // insertAt becomes the first header after the target key. A new value then lands at the end
      // of that key's section: for [A] x [B], it goes before [B].
      if (keyAt >= 0 && insertAt < 0) insertAt = static_cast<int>(i);
      if (SameText(l.key, key)) keyAt = static_cast<int>(i);
    } else if (l.kind == Line::kValue && keyAt >= 0 && SameText(l.key, key) && SameText(l.name, name)) {
      l.type = "dword";
      l.data = data;
      return Save(lines);
    }
  }
  if (keyAt < 0) return false;
  Line line;
  line.kind = Line::kValue;
  line.key = key;
  line.name = name;
  line.type = "dword";
  line.data = data;
  // With no later header, the value is appended at the end.
  lines.insert(insertAt < 0 ? lines.end() : lines.begin() + insertAt, line);
  return Save(lines);
}

std::optional<uint32_t> Registry::GetDword(const std::string& key, const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<Line> lines;
  if (!Load(lines)) return std::nullopt;
  for (const Line& l : lines)
    if (l.kind == Line::kValue && l.type == "dword" && SameText(l.key, key) && SameText(l.name, name))
      return static_cast<uint32_t>(std::stoul(l.data, nullptr, 16));
  return std::nullopt;
}

}  // namespace platform::registry
