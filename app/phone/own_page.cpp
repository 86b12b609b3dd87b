#include "app/phone/own_page.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs/atomic_file.h"
#include "platform/fs/phone_fs.h"
#include "platform/unique_fd.h"

namespace dovemark::phone {
namespace {

using platform::unique_fd;

// The mark's fixed words; the digest goes between them. They tell a
// person reading the page's source what the mark is for.
constexpr std::string_view kMarkStart = "<!-- Dovemark wrote this page and writes it again when what it names changes";
constexpr std::string_view kMarkDigest = "; edited, it is yours and stays as it is. sha256:";
constexpr std::string_view kMarkEnd = " -->\n";

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string Mark(std::string_view body) {
  return std::string(kMarkStart) + std::string(kMarkDigest) + Sha256Hex(body) + std::string(kMarkEnd);
}

bool SameFile(int folder, const std::string& name, const ExistingPage& judged) {
  struct stat st {};
  return ::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == judged.device &&
         st.st_ino == judged.inode;
}

// Whether name is still the page judged: the same file holding the same
// bytes. An editor that writes through the file keeps its inode, so the
// file alone does not tell an edit made since the judgement.
bool StillAsJudged(int folder, const std::string& name, const ExistingPage& judged) {
  if (!SameFile(folder, name, judged)) return false;
  unique_fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string bytes;
  return fd && platform::fs::ReadUpTo(fd.get(), judged.bytes.size(), bytes) && bytes == judged.bytes;
}


}  // namespace

std::string MarkedPage(std::string_view text) { return std::string(text) + Mark(text); }

bool IsProgramsPage(std::string_view page) {
  const std::size_t at = page.rfind(kMarkStart);
  if (at == std::string_view::npos) return false;
  const std::string_view body = page.substr(0, at);
  return page.substr(at) == Mark(body);
}

ExistingPage JudgePage(int folder, const std::string& name, std::size_t limit) {
  ExistingPage page;
  struct stat st {};
  // Nothing to be seen there: the page is written as new, which fails
  // where the folder cannot be written either.
  if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return page;
  page.kind = ExistingPage::Kind::kOwners;
  if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) return page;
  // Without following a link or waiting on a pipe that took the name
  // since the look above.
  unique_fd fd(::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return page;
  std::string bytes;
  if (!platform::fs::ReadUpTo(fd.get(), limit, bytes) || !IsProgramsPage(bytes)) return page;
  page.kind = ExistingPage::Kind::kPrograms;
  page.bytes = std::move(bytes);
  page.device = st.st_dev;
  page.inode = st.st_ino;
  return page;
}

ReplaceResult ReplaceProgramsPage(int folder, const std::string& name, std::string_view text,
                                  const ExistingPage& judged, const std::function<void()>& beforeSwap) {
  if (name.empty() || name.find('/') != std::string::npos) return ReplaceResult::kFailed;
  std::string aside;
  unique_fd fd = platform::fs::CreateTemporary(folder, "page", aside);
  if (!fd) return ReplaceResult::kFailed;
  const bool written = ::fchmod(fd.get(), platform::fs::kSharedFileMode) == 0 && platform::fs::WriteAll(fd.get(), text);
  if (!fd.close() || !written) {
    ::unlinkat(folder, aside.c_str(), 0);
    return ReplaceResult::kFailed;
  }
  if (beforeSwap) beforeSwap();
  // The swap, not a rename over the name: what it takes out of the page's
  // place is then still there to look at, and goes back should it be a
  // page the owner put there since it was judged.
  if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno == ENOENT) {
      // The page went meanwhile: the new one takes the free name, unless
      // something else took it first.
      const bool published = ::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0;
      if (!published) ::unlinkat(folder, aside.c_str(), 0);
      return published ? ReplaceResult::kReplaced : ReplaceResult::kKept;
    }
    // A file system without the swap: a rename over the page judged, which
    // leaves a moment between the look and the rename.
    if (StillAsJudged(folder, name, judged) && ::renameat(folder, aside.c_str(), folder, name.c_str()) == 0)
      return ReplaceResult::kReplaced;
    ::unlinkat(folder, aside.c_str(), 0);
    return ReplaceResult::kFailed;
  }
  if (StillAsJudged(folder, aside, judged)) {
    ::unlinkat(folder, aside.c_str(), 0);
    return ReplaceResult::kReplaced;
  }
  // Not the page judged, or edited since: the owner's, which goes back in
  // its place.
  if (::renameat2(folder, aside.c_str(), folder, name.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlinkat(folder, aside.c_str(), 0);
    return ReplaceResult::kKept;
  }
  return ReplaceResult::kFailed;  // the owner's page is kept beside, under the name aside
}

}  // namespace dovemark::phone
