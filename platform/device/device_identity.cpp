/*
 * Derives the device identifier as HMAC-SHA1 of the application data keyed by a stored 32-byte
 * secret. GetDeviceUniqueId reads the secret; only when its file is missing does it create one and
 * read it back. ReadSecret separates a missing file from a damaged or unreadable one, so creation
 * never replaces an existing secret. CreateSecret writes random bytes to a uniquely named
 * temporary file and hard-links it to the final name, so when two processes race the first link
 * wins and both then read the same secret. Each buffer that held the secret is wiped with
 * OPENSSL_cleanse.
 */
#include "platform/device/device_identity.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.h"

namespace platform::device {
namespace {

// strerror(errno) is taken at the call, so it must come before anything else sets errno.
std::string Reason(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string FolderOf(const std::string& path) {
  auto slash = path.rfind('/');
  // "secret" gives ".", "/secret" gives "/", "/a/b" gives "/a".
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

bool FillRandom(uint8_t* out, std::size_t n) {
  while (n > 0) {
    // getrandom may return fewer bytes than asked; the loop advances by what came and retries on
    // EINTR.
    ssize_t got = ::getrandom(out, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

enum class ReadResult { Ok, Missing, Failed };

ReadResult ReadSecret(const std::string& path, uint8_t* secret, std::string& error) {
  // With O_NOFOLLOW a link at the path fails to open with an errno other than ENOENT, so it is
  // Failed, not Missing, and is never replaced.
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return ReadResult::Missing;
    error = Reason("cannot open the device secret " + path);
    return ReadResult::Failed;
  }
  struct stat st {};
  // Only exactly 32 bytes will do: a short or longer file is damaged, not recreated.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kSecretLength)) {
    error = "the device secret " + path + " is damaged (not a regular file of " + std::to_string(kSecretLength) +
            " bytes)";
    return ReadResult::Failed;
  }
  std::size_t have = 0;
  while (have < kSecretLength) {
    ssize_t n = ::read(fd.get(), secret + have, kSecretLength - have);
    if (n < 0 && errno == EINTR) continue;
    // End of file before 32 bytes means the file shrank after fstat.
    if (n <= 0) {
      error = "cannot read the device secret " + path;
      return ReadResult::Failed;
    }
    have += static_cast<std::size_t>(n);
  }
  return ReadResult::Ok;
}

// Writes a fresh secret under a temporary name and links it to path;
// EEXIST from link means another process was first, which is no error.
bool CreateSecret(const std::string& path, std::string& error) {
  std::string folder = FolderOf(path);
  // Only the last folder is made; an existing one keeps its mode.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    error = Reason("cannot create " + folder);
    return false;
  }
  uint8_t secret[kSecretLength];
  if (!FillRandom(secret, sizeof secret)) {
    error = Reason("no random bytes for the device secret");
    return false;
  }
  uint8_t suffix[8];
  if (!FillRandom(suffix, sizeof suffix)) {
    error = Reason("no random bytes for the device secret");
    return false;
  }
  std::string tmp = path + ".new-";
  static const char kHex[] = "0123456789abcdef";
  // Eight random bytes become 16 hex digits; should the name still be taken, O_EXCL makes open
  // fail instead of writing into another file.
  for (uint8_t b : suffix) {
    tmp += kHex[b >> 4];
    tmp += kHex[b & 15];
  }
  {
    unique_fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) {
      error = Reason("cannot create " + tmp);
      return false;
    }
    // The mode given to open is cut by the umask; 0600 is wanted whatever it is.
    bool ok = ::fchmod(fd.get(), 0600) == 0 && ::write(fd.get(), secret, sizeof secret) == sizeof secret &&
              ::fsync(fd.get()) == 0;
    OPENSSL_cleanse(secret, sizeof secret);
    if (!ok) {
      error = Reason("cannot write " + tmp);
      ::unlink(tmp.c_str());
      return false;
    }
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  // errno is saved because the unlink that follows may change it.
  int linkErrno = errno;
  ::unlink(tmp.c_str());
  if (linked != 0 && linkErrno != EEXIST) {
    errno = linkErrno;
    error = Reason("cannot create the device secret " + path);
    return false;
  }
  unique_fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return true;
}

}  // namespace

bool GetDeviceUniqueId(const std::string& secretPath, const void* appData, std::size_t appDataLength,
                       DeviceId& out, std::string& error) {
  uint8_t secret[kSecretLength];
  ReadResult r = ReadSecret(secretPath, secret, error);
  if (r == ReadResult::Missing) {
    if (!CreateSecret(secretPath, error)) return false;
    // The secret is read back from disk, not taken from the bytes just made, because another
    // process's link may have won.
    r = ReadSecret(secretPath, secret, error);
  }
  if (r != ReadResult::Ok) return false;
  unsigned int length = 0;
  const uint8_t* mac = HMAC(EVP_sha1(), secret, static_cast<int>(sizeof secret), static_cast<const uint8_t*>(appData),
                            appDataLength, out.data(), &length);
  OPENSSL_cleanse(secret, sizeof secret);
  if (!mac || length != kDeviceIdLength) {
    error = "HMAC-SHA1 failed";
    return false;
  }
  return true;
}

}  // namespace platform::device
