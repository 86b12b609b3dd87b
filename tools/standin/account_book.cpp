#include "tools/standin/account_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "tools/standin/config.h"

namespace qxstandin {

namespace {

// Every line starts with '#', so the loader can skip this block when the book is read back.
const char kHeader[] =
    "# The node-service stand-in's accounts: kept from run to run and rewritten\n"
    "# by the stand-in at its start and after every change (sign-ups, new\n"
    "# passwords, node names). Tunnel accounts' passwords are hexadecimal\n"
    "# (password_hex: the session's challenge needs them); users' passwords are\n"
    "# kept as salted SHA-256 hashes (password_hash = SALT:HASH).\n";

// Joins with ", ", for example {"a", "b"} gives "a, b"; an empty list gives "".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : ", ") + i;
  return out;
}

}  // namespace

// High nibble first, for example the byte 0x4A gives "4a"; the output is always twice the input's
// length.
std::string toHex(const std::string& text) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// out is assigned only once every pair has decoded, so on false it keeps its old value.
bool fromHex(const std::string& hex, std::string& out) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes += static_cast<char>(hi << 4 | lo);
  }
  out = bytes;
  return true;
}

std::string accountBookText(const Config& config) {
  std::ostringstream out;
  out << kHeader;
  for (const auto& [name, a] : config.accounts) {
    out << "\n[account " << name << "]\npassword_hex = " << toHex(a.password) << "\nipaddr = " << a.ipAddr
        << "\nroutes = " << join(a.routes) << "\ndns = " << join(a.dns) << "\nhwaddr = " << a.hwAddr << "\n";
  }
  // A user with a plain password gets a new salt on every write, so the same user's line changes
  // from one write to the next; a user with neither field gets no password_hash line.
  for (const auto& [mail, u] : config.api.users) {
    // A user's password only as its hash: a person chose it.
    const std::string hash = !u.password.empty() ? hashPassword(u.password) : u.passwordHash;
    out << "\n[user " << mail << "]\n";
    if (!hash.empty()) out << "password_hash = " << hash << "\n";
    out << "qgid = " << u.qgid << "\nvqhost = " << u.vqhost << "\n";
    if (!u.brk.empty()) out << "brk = " << u.brk << "\n";
    out << "location = " << u.location << "\nredirect = " << u.redirect << "\n";
  }
  return out.str();
}

std::string loadAccountBook(Config& config, const std::string& path) {
  struct stat st{};
  // Only a missing file counts as an empty book; any other stat failure falls through, so
  // loadConfigFile reports the error.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return {};
  return loadConfigFile(config, path);
}

bool writeAccountBook(const Config& config, const std::string& path, std::string& error) {
  const std::string tmp = path + ".tmp";
  const std::string text = accountBookText(config);
  // Passwords: readable by this user only.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  // Handles partial writes by advancing done, and retries after EINTR; a zero-byte write ends the
  // loop as a failure so it cannot spin.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // A failed close can lose buffered data, so it counts as a failed write.
  if (fd >= 0 && ::close(fd) != 0) ok = false;
  // Runs rename only when the whole text is on disk, so PATH is replaced whole or not at all; on
  // failure the temporary file is removed.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace qxstandin
