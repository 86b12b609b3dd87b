// The installer hook: at the end of an installation it removes the
// program's English resource file, moves the start page the program
// wrote aside (so the new version writes a fresh one) and offers to
// delete a profile left by an earlier installation. Every file step fails
// quietly; the installer always gets 0.
//
// A start page its owner wrote, or edited after the program wrote it, is
// the owner's data: it stays where it is, and the program never writes
// over it either. The mark at the end of the program's own page
// (app/phone/own_page.h) tells the two apart. The person installing is
// told which it was: what was moved, and where to, or what was kept.
//
// The hook may run as root: the public folder and the install folder are
// reached from the device root one folder at a time without following a
// link (a linked folder could point the moves and the deletions
// anywhere), the start page is judged only when it is a regular file
// opened without following a link, it is moved (never copied and
// deleted) to a new backup name (index_dmbackup.html, then
// index_dmbackup-2.html, ...) that nothing holds yet, and it goes back
// should it have changed since it was judged.
#include "setup/installhook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/phone/own_page.h"
#include "app/phone/pages.h"
#include "platform/fs/atomic_file.h"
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

// Whether name in dir is the file of st and holds bytes.
bool StillTheSame(int dir, const char* name, const struct stat& st, const std::string& bytes) {
  unique_fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now {};
  std::string held;
  return fd && ::fstat(fd.get(), &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
         platform::fs::ReadUpTo(fd.get(), bytes.size(), held) && held == bytes;
}

// Moves from to a name nothing holds; errno EEXIST when to is taken. A
// file system without renameat2's flags gets a link and an unlink.
bool MoveToFreeName(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dir, from, dir, to, 0) != 0) return false;
  if (::unlinkat(dir, from, 0) == 0) return true;
  const int error = errno;
  ::unlinkat(dir, to, 0);
  errno = error;
  return false;
}

void Tell(InstallerWindowHandle parent, const std::string& text) {
  platform::installer::Tell(parent, text.c_str(), "Info");
}

// Moves the start page aside when it is the one the program wrote; keeps
// any other. Says which it was.
void MoveProgramsStartPageAside(InstallerWindowHandle parent, const platform::fs::PhoneFs& fs) {
  unique_fd folder = OpenPublicFolder(fs);
  if (!folder) return;
  const int dir = folder.get();
  const std::string page = std::string("\\") + kPublicFolder[0] + "\\" + kPublicFolder[1] + "\\" + kStartPage;
  unique_fd source(::openat(dir, kStartPage, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const int openError = errno;
  if (!source && openError == ENOENT) return;
  const std::string kept = page + " is kept: Dovemark did not write it as it is now, so it is yours and stays as it is.";
  // A link, a folder, a page larger than the program writes: the owner's.
  struct stat st {};
  std::string bytes;
  if (!source) {
    if (openError == ELOOP) Tell(parent, kept);
    else Tell(parent, page + " is kept: it cannot be read (" + std::strerror(openError) + ").");
    return;
  }
  if (::fstat(source.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      !platform::fs::ReadUpTo(source.get(), dovemark::phone::kMaxPageSize, bytes) || !dovemark::phone::IsProgramsPage(bytes)) {
    Tell(parent, kept);
    return;
  }
  for (int n = 1; n <= kMaxBackups; ++n) {
    const std::string backup = n == 1 ? "index_dmbackup.html" : "index_dmbackup-" + std::to_string(n) + ".html";
    if (!MoveToFreeName(dir, kStartPage, backup.c_str())) {
      const int moveError = errno;
      if (moveError == EEXIST) continue;
      if (moveError == ENOENT) return;  // gone meanwhile: nothing to move
      Tell(parent, "Dovemark's own start page " + page + " stays in place: it cannot be moved aside (" +
                       std::strerror(moveError) + ").");
      return;
    }
    // Changed since it was judged (an edit, or another page in its
    // place): it goes back, unless its name was taken meanwhile.
    if (!StillTheSame(dir, backup.c_str(), st, bytes) &&
        ::renameat2(dir, backup.c_str(), dir, kStartPage, RENAME_NOREPLACE) == 0) {
      Tell(parent, kept);
      return;
    }
    Tell(parent, "Dovemark's own start page " + page + " was moved to " + backup +
                     ": Dovemark as the phone application (its settings name accountApiBase) writes a new one "
                     "from the new version's template when its tunnel comes up; the node server alone writes "
                     "none, so put your own start page there if you run it so.");
    return;
  }
  Tell(parent, "Dovemark's own start page " + page + " stays in place: index_dmbackup.html to index_dmbackup-" +
                   std::to_string(kMaxBackups) + ".html are all taken.");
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
  MoveProgramsStartPageAside(parent, fs);

  const char* prompt = PromptFor(platform::locale::UserDefaultUILanguage());
  struct stat st {};
  if (install && ::fstatat(install.get(), kProfile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      platform::installer::AskYesNo(parent, prompt, "Info"))
    ::unlinkat(install.get(), kProfile, 0);
  return 0;
}

int Uninstall_Init(InstallerWindowHandle, const char16_t*) { return 0; }

int Uninstall_Exit(InstallerWindowHandle) { return 0; }
