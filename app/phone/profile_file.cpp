/*
 * Keeps the profile record as an enciphered file tied to the device identifier. SaveProfile checks
 * the stored values, builds the text with BuildProfileText and passes it to
 * ProfileCipher::writeFile, which puts the marker block in front, enciphers and replaces the file.
 * LoadProfile goes the other way: readFile deciphers and checks the marker, then LoadProfile
 * strips the padding, checks the text and picks each stored field out with readProfileValue. Both
 * derive the key with ProfileCipherKey, so DeviceIdentity must be filled before either runs.
 */
#include "app/phone/profile_file.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "app/phone/blowfish.h"
#include "platform/fs/atomic_file.h"
#include "platform/text/utf.h"
#include "platform/unique_fd.h"

namespace dovemark::phone {
namespace {

// Wipes the plain text of a profile when it goes out of scope.
struct Scrubbed {
  // The destructor wipes the bytes on every return path, the early error returns in readFile
  // included.
  std::vector<uint8_t> bytes;
  ~Scrubbed() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Reads exactly size bytes and retries a read cut short by a signal; an error, or an end of file
// before size bytes, gives false.
bool ReadAll(int fd, std::vector<uint8_t>& out, std::size_t size) {
  out.resize(size);
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = ::read(fd, out.data() + have, size - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    have += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

std::array<uint8_t, 8> ProfileCipherKey(const uint8_t* id, std::size_t length) {
  std::array<uint8_t, 8> key{};
  // Byte i lands at i mod 8 after adding i: with id[0] = 5 and id[8] = 3, key[0] = (0+5) ^ (8+3) =
  // 5 ^ 11 = 14.
  for (std::size_t i = 0; i < length; ++i) key[i % 8] ^= static_cast<uint8_t>(i + id[i]);
  return key;
}

ProfileCipher::~ProfileCipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

void ProfileCipher::setKey(const uint8_t* bytes, std::size_t length) {
  key_.fill(0);
  keyLength_ = std::min(length, key_.size());
  std::memcpy(key_.data(), bytes, keyLength_);
}

int ProfileCipher::writeFile(const std::string& path, const uint8_t* bytes, std::size_t length,
                             std::string& error) const {
  Blowfish cipher(key_.data(), 8);
  Scrubbed file;
  // The vector's zero fill supplies both the six zero bytes after the marker and the padding after
  // the text.
  file.bytes.assign(Blowfish::kBlockSize + Blowfish::paddedLength(length), 0);
  file.bytes[0] = kProfileMarker[0];
  file.bytes[1] = kProfileMarker[1];
  std::memcpy(file.bytes.data() + Blowfish::kBlockSize, bytes, length);
  cipher.encrypt(file.bytes.data(), file.bytes.size());
  platform::fs::AtomicWriteOptions options;
  options.mode = 0600;
  options.durable = true;
  std::string_view data(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size());
  // Any result other than Written gives 1, and error is filled by the atomic write.
  return platform::fs::WriteFileAtomically(path, data, options, error) == platform::fs::WriteResult::Written ? 0 : 1;
}

int ProfileCipher::readFile(const std::string& path, std::string& out, std::string& error) const {
  platform::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return error = path + ": " + std::strerror(errno), 1;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return error = path + ": not a regular file", 1;
  auto size = static_cast<std::size_t>(st.st_size);
  if (size > kMaxProfileFile) return error = path + ": larger than " + std::to_string(kMaxProfileFile) + " bytes", 1;
  if (size < Blowfish::kBlockSize) return error = path + ": shorter than its marker block", 1;
  Scrubbed file;
  if (!ReadAll(fd.get(), file.bytes, size)) return error = path + ": read failed", 1;
  // A tail that is not a whole block was never written by us; only the
  // whole blocks are deciphered.
  file.bytes.resize(size / Blowfish::kBlockSize * Blowfish::kBlockSize);
  // A 27-byte file, cut to 24 bytes above, deciphers as the marker block and 16 bytes of text,
  // padding included.
  Blowfish cipher(key_.data(), 8);
  cipher.decrypt(file.bytes.data(), file.bytes.size());
  static const uint8_t kZeros[6] = {};
  // Under another identifier's key the first block deciphers to other bytes, so such a file fails
  // here.
  if (file.bytes[0] != uint8_t(kProfileMarker[0]) || file.bytes[1] != uint8_t(kProfileMarker[1]) ||
      std::memcmp(file.bytes.data() + 2, kZeros, sizeof kZeros) != 0)
    return error = path + ": wrong marker (written on another installation, or damaged)", 1;
  out.assign(file.bytes.begin() + Blowfish::kBlockSize, file.bytes.end());
  return 0;
}

std::string BuildProfileText(const ProfileRecord& record) {
  std::string text(kProfileHeader);
  for (ProfileField f : kStoredFields) {
    // Each value ends at the next CR, and the last one at the final CR after the loop;
    // readProfileValue stops there.
    text += '\r';
    text += ProfileKey(f);
    text += '=';
    text += record[f];
  }
  text += '\r';
  return text;
}

std::string readProfileValue(std::string_view text, std::string_view marker) {
  // Only the first match counts. LoadProfile passes CR, key and "=" as the marker, so a key
  // matches only at the start of a line and never inside another value.
  auto at = text.find(marker);
  if (at == std::string_view::npos) return std::string();
  auto value = text.substr(at + marker.size());
  return std::string(value.substr(0, value.find('\r')));
}

int LoadProfile(ProfileRecord& record, const std::string& path, const DeviceIdentity& device, std::string* why) {
  std::string reason;
  // fail always returns 0, so each early return leaves record untouched.
  auto fail = [&](std::string text) {
    if (why) *why = std::move(text);
    return 0;
  };
  if (device.length == 0) return fail("the device identifier has not been read");
  ProfileCipher cipher;
  auto key = ProfileCipherKey(device.bytes.data(), device.length);
  cipher.setKey(key.data(), key.size());
  // The cipher's destructor wipes its own copy of the key; this local one is wiped at once.
  OPENSSL_cleanse(key.data(), key.size());
  std::string text;
  if (cipher.readFile(path, text, reason) != 0) return fail(reason);
  // The zero padding after the final "\r" is no part of the text.
  auto end = text.find_last_not_of('\0');
  // A text made only of NULs becomes empty and then fails the header check.
  text.resize(end == std::string::npos ? 0 : end + 1);
  // The marker covers the first block alone: a body damaged behind it
  // would load stray folders and passwords, so text that does not start
  // with the section, holds a NUL or is not UTF-8 fails as a wrong marker does.
  if (text.compare(0, kProfileHeader.size(), kProfileHeader) != 0)
    return fail(path + ": the text does not start with " + std::string(kProfileHeader));
  if (text.find('\0') != std::string::npos || !platform::text::IsValidUtf8(text))
    return fail(path + ": the text is damaged");
  // Starting from a copy keeps the unstored fields (tunnel account, broker, host) as they were; a
  // key missing from the file loads empty.
  ProfileRecord loaded = record;
  for (ProfileField f : kStoredFields)
    loaded[f] = readProfileValue(text, std::string("\r") + ProfileKey(f) + "=");
  // Only dstn has a load default: when it is absent or empty, it loads as on.
  if (loaded[kDstn].empty()) loaded.SetFlag(kDstn, true);
  OPENSSL_cleanse(text.data(), text.size());
  record = std::move(loaded);
  return 1;
}

bool SaveProfile(const ProfileRecord& record, const std::string& path, const DeviceIdentity& device,
                 std::string& error) {
  if (device.length == 0) return error = "the device identifier has not been read", false;
  // All values are checked before anything is written: a CR in a value would end it early, and the
  // rest could then be read as another key.
  for (ProfileField f : kStoredFields)
    if (!IsValidProfileValue(record[f]))
      return error = std::string("the profile value \"") + ProfileKey(f) +
                     "\" holds a line break, a NUL or text that is not UTF-8",
             false;
  ProfileCipher cipher;
  auto key = ProfileCipherKey(device.bytes.data(), device.length);
  cipher.setKey(key.data(), key.size());
  OPENSSL_cleanse(key.data(), key.size());
  std::string text = BuildProfileText(record);
  // A file LoadProfile would refuse is never written over one it reads.
  const std::size_t fileSize = Blowfish::kBlockSize + Blowfish::paddedLength(text.size());
  if (fileSize > kMaxProfileFile) {
    OPENSSL_cleanse(text.data(), text.size());
    error = "the profile would take " + std::to_string(fileSize) + " bytes, more than the " +
            std::to_string(kMaxProfileFile) + " a profile file may have";
    return false;
  }
  int r = cipher.writeFile(path, reinterpret_cast<const uint8_t*>(text.data()), text.size(), error);
  // The plain text is wiped whether or not the write succeeded.
  OPENSSL_cleanse(text.data(), text.size());
  return r == 0;
}

}  // namespace dovemark::phone
