// The installer hook: at the end of an installation it removes the
// program's English resource file, moves the generated start page aside
// (so the new version writes a fresh one) and offers to delete a profile
// left by an earlier installation. Every file step fails quietly; the
// installer always gets 0.
//
// The hook may run as root: the public folder and the install folder are
// reached from the device root one folder at a time without following a
// link (a linked folder could point the copies and the deletions
// anywhere), the start page is
// copied only when it is a regular file opened without following a link,
// the copy goes to a new backup name (index_dmbackup.html, then
// index_dmbackup-2.html, ...) that is created exclusively, and the page is
// deleted only after the copy succeeded and only if it is still the file
// that was copied.
#include "setup/installhook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/fs/folder_walk.h"
#include "platform/fs/phone_fs.h"
#include "platform/locale/user_language.h"
#include "platform/text/utf.h"
#include "platform/unique_fd.h"

namespace {

using platform::unique_fd;

// The start page's folder below the device root, and its name there.
constexpr const char* kPublicFolder[] = {"My Documents", "public_html"};
constexpr const char* kStartPage = "index.html";
// In the install folder.
constexpr const char* kResourceFile = "Dovemark.exe.0409.mui";
constexpr const char* kProfile = "Dovemark.dat";
constexpr int kMaxBackups = 1000;

const char* PromptFor(uint16_t language) {
  switch (language) {
    case platform::locale::kLangJapanese:
      return "既存のアカウント情報が見つかりました。サインアップをやり直す場合は削除してください。既存のアカウント情報を削除しますか？";
    case platform::locale::kLangChineseSimplified:
      return "发现已有用户信息。如要重新注册请删除。确定要删除已有用户信息吗？";
    default:
      return "We found older profile of Dovemark. You can keep using it or delete it to make new one. Do you want to "
             "delete older profile?";
  }
}

bool CopyAll(int from, int to) {
  char buf[16384];
  while (true) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return ::fsync(to) == 0;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// The public folder, each folder below the root opened without following
// a link; empty when one is missing or is a link.
unique_fd OpenPublicFolder(const platform::fs::PhoneFs& fs) {
  const std::string& root = fs.DeviceRoot();
  unique_fd folder(::open(root.empty() ? "/" : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : kPublicFolder) {
    if (!folder) break;
    folder.reset(::openat(folder.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return folder;
}

// The install folder, reached the same way; empty when a folder on its
// way is missing or a link (the resource file and the profile of another
// place are none of the hook's business).
unique_fd OpenInstallFolder(const platform::fs::PhoneFs& fs, std::string folder) {
  std::replace(folder.begin(), folder.end(), '\\', '/');
  std::vector<std::string> parts;
  if (!platform::fs::SplitFolderNames(folder, parts)) return unique_fd();
  platform::fs::FolderWalk walk = platform::fs::WalkFolders(fs.DeviceRoot(), parts);
  return std::move(walk.folder);
}

// Copies the start page to the first free backup name, then deletes it.
void BackUpStartPage(const platform::fs::PhoneFs& fs) {
  unique_fd folder = OpenPublicFolder(fs);
  if (!folder) return;
  const int dir = folder.get();
  unique_fd source(::openat(dir, kStartPage, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!source || ::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  for (int n = 1; n <= kMaxBackups; ++n) {
    std::string backup = n == 1 ? "index_dmbackup.html" : "index_dmbackup-" + std::to_string(n) + ".html";
    unique_fd target(::openat(dir, backup.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!target) {
      if (errno == EEXIST) continue;
      return;
    }
    bool copied = CopyAll(source.get(), target.get());
    if (!target.close() || !copied) {
      ::unlinkat(dir, backup.c_str(), 0);
      return;
    }
    struct stat now {};
    if (::fstatat(dir, kStartPage, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      ::unlinkat(dir, kStartPage, 0);
    return;
  }
}

}  // namespace

int Install_Init(InstallerWindowHandle, int, int, const char16_t*) { return 0; }

int Install_Exit(InstallerWindowHandle parent, const char16_t* installFolder, uint16_t, uint16_t, uint16_t, uint16_t,
                 uint16_t) {
  // Without the installer's window the phone's root is unknown here.
  if (!parent || !parent->deviceRoot || !installFolder) return 0;
  platform::fs::PhoneFs fs(parent->deviceRoot);
  std::string folder = platform::text::Utf16ToUtf8(installFolder);

  unique_fd install = OpenInstallFolder(fs, folder);
  if (install) ::unlinkat(install.get(), kResourceFile, 0);
  BackUpStartPage(fs);

  const char* prompt = PromptFor(platform::locale::UserDefaultUILanguage());
  struct stat st {};
  if (install && ::fstatat(install.get(), kProfile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      platform::installer::AskYesNo(parent, prompt, "Info"))
    ::unlinkat(install.get(), kProfile, 0);
  return 0;
}

int Uninstall_Init(InstallerWindowHandle, const char16_t*) { return 0; }

int Uninstall_Exit(InstallerWindowHandle) { return 0; }
