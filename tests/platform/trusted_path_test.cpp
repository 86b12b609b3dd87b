// The rule by which the programs trust a settings file, a password file
// and the device's private and public folders, on real files: the owner
// (the running user, root, another user), the mode, and every folder on
// the way from "/" (another user's, one anyone may write, /tmp's sticky
// kind, a link on the way). Other owners are made with chown to nobody
// (uid 65534), and the service user's view by a child that becomes
// nobody, so the cases need root; without it they skip.
#include <gtest/gtest.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/trusted_path.h"
#include "platform/unique_fd.h"
#include "tests/support/test_support.h"

namespace {

using platform::fs::FolderUse;
using platform::fs::ReadTrustedFirstLine;
using platform::fs::ReadTrustedFile;
using platform::fs::SecretReadersProblem;
using platform::fs::UntrustedFolderProblem;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOtherUser = 65533;  // no name needed: only its number

// A file with its owner, group and mode set after it is written (the
// umask plays no part).
void Put(const std::string& path, const std::string& text, uid_t owner, gid_t group, mode_t mode) {
  qxtest::writeFile(path, text);
  ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

void Folder(const std::string& path, uid_t owner, mode_t mode) {
  std::filesystem::create_directories(path);
  ASSERT_EQ(::chown(path.c_str(), owner, owner == 0 ? 0 : owner), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// What the rule says of a secret file read as the program reads its
// tunnel password: "" when taken, else the message.
std::string Judge(const std::string& path) {
  std::string line, error;
  if (ReadTrustedFirstLine(path, "passwordFile", "the tunnel password", line, error)) return "";
  return error;
}

// fn's answer as the user nobody (group nogroup and no other) sees it: a
// service user on root's files.
std::string AsNobody(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = "could not become nobody";
    if (::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) out = "=" + fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  platform::unique_fd in(fds[0]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(in.get(), buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out.rfind('=', 0) == 0 ? out.substr(1) : "child: " + out;
}

struct FileCase {
  const char* name;
  uid_t owner;
  gid_t group;
  mode_t mode;
  bool asNobody;  // judged as the service user nobody, else as root
  std::vector<std::string> says;  // empty: taken
};

// A secret file in a folder of root's: each owner and mode, as root and as
// a service user.
TEST(TrustedPath, AFileByItsOwnerAndMode) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give files to other users and to become one";
  qxtest::TempDir dir("trusted-file");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const std::string f = dir.file("secret");
  const FileCase cases[] = {
      {"root's own, 0600", 0, 0, 0600, false, {}},
      {"root's own, 0640", 0, 0, 0640, false,
       {f + " holds the tunnel password, and its mode 0640 lets its group read it", "\"chmod 600 " + f + "\""}},
      {"root's own, 0644", 0, 0, 0644, false, {"lets its group and other users read it", "\"chmod 600 " + f + "\""}},
      {"root's own, 0660", 0, 0, 0660, false, {"its mode 0660 lets its group write it", "\"chmod 600 " + f + "\""}},
      {"root's own, 0602", 0, 0, 0602, false, {"its mode 0602 lets other users write it", "\"chmod 600 " + f + "\""}},
      {"root's own, 0622", 0, 0, 0622, false, {"lets its group and other users write it"}},
      {"root's own, 0666", 0, 0, 0666, false, {"lets its group and other users write it"}},
      {"another user's 0600, for root", kNobody, kNobody, 0600, false,
       {f + " holds the tunnel password and belongs to another user of this machine (owner nobody (uid 65534), mode "
            "0600)",
        "\"chown root " + f + "\""}},
      {"another user's 0644, for root", kNobody, kNobody, 0644, false,
       {"belongs to another user", "\"chown root " + f + "\" and \"chmod 600 " + f + "\""}},
      // A service user on root's file: its group may read it.
      {"root:nogroup 0640, for nobody", 0, kNobody, 0640, true, {}},
      {"root:nogroup 0600 that nobody cannot read", 0, kNobody, 0600, true,
       {"cannot read passwordFile " + f + ": Permission denied (owner root, group nogroup, mode 0600; this program "
        "runs as nobody",
        "\"chmod 640 " + f + "\""}},
      {"root:root 0640, nobody not in the group", 0, 0, 0640, true,
       {"Permission denied", "\"chown root:nogroup " + f + "\" with \"chmod 640 " + f + "\""}},
      {"root:nogroup 0644, for nobody", 0, kNobody, 0644, true,
       {"its mode 0644 lets other users read it", "with \"chmod 640 " + f + "\""}},
      {"root:nogroup 0660, for nobody", 0, kNobody, 0660, true,
       {"its mode 0660 lets its group write it", "\"chmod 640 " + f + "\""}},
      {"root:root 0664, for nobody", 0, 0, 0664, true,
       {"its mode 0664 lets its group write it", "\"chmod 640 " + f + "\" and \"chown root:nogroup " + f + "\""}},
      {"nobody's own 0600", kNobody, kNobody, 0600, true, {}},
      {"nobody's own 0640", kNobody, kNobody, 0640, true, {"lets its group read it", "\"chmod 600 " + f + "\""}},
      {"another user's 0600, for nobody", kOtherUser, kOtherUser, 0600, true,
       {"belongs to another user of this machine (owner uid 65533, mode 0600)", "\"chown nobody " + f + "\""}},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    Put(f, "tunnel\n", c.owner, c.group, c.mode);
    const std::string said = c.asNobody ? AsNobody([&] { return Judge(f); }) : Judge(f);
    if (c.says.empty()) {
      EXPECT_EQ(said, "");
    }
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  }
}

// A settings file holds no secret of itself: others may read it, never
// write it; a password in it (asked once it is read) keeps it from
// others' reading too.
TEST(TrustedPath, ASettingsFileOthersMayReadButNeverWrite) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give files to other users";
  qxtest::TempDir dir("trusted-settings");
  const std::string f = dir.file("settings.conf");
  for (const mode_t mode : {0600, 0640, 0644}) {
    Put(f, "port = 1\n", 0, 0, mode);
    const auto file = ReadTrustedFile(f, "the settings");
    EXPECT_TRUE(file.read) << file.said;
    EXPECT_EQ(file.text, "port = 1\n");
    EXPECT_EQ(SecretReadersProblem(f, file.st, "a password").empty(), mode == 0600) << std::oct << mode;
  }
  for (const mode_t mode : {0660, 0602, 0622, 0666}) {
    Put(f, "port = 1\n", 0, 0, mode);
    const auto file = ReadTrustedFile(f, "the settings");
    EXPECT_TRUE(file.refused) << std::oct << mode;
    EXPECT_NE(file.said.find(f + " holds the settings, and its mode 0" + [&] {
      char m[4];
      std::snprintf(m, sizeof m, "%o", mode);
      return std::string(m);
    }() + " lets "), std::string::npos) << file.said;
    EXPECT_NE(file.said.find(" write it, who could change what this program does: make it its owner's alone with "
                             "\"chmod 600 " + f + "\""),
              std::string::npos)
        << file.said;
    EXPECT_TRUE(file.text.empty());
  }
}

// The folders on the way from "/": another user's, one anyone may write,
// a sticky one (/tmp's kind), and a link on the way, whose folder and
// whose target's folders are judged alike.
TEST(TrustedPath, TheFoldersOnTheWay) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give folders to other users";
  qxtest::TempDir dir("trusted-way");
  const std::string top = dir.path();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string path;
    std::vector<std::string> says;  // empty: taken
  };
  const std::string other = top + "/other", open = top + "/open", group = top + "/group", sticky = top + "/sticky",
                    good = top + "/good";
  const Case cases[] = {
      {"in a folder of root's", [&] { Folder(good, 0, 0755); Put(good + "/f", "x\n", 0, 0, 0600); }, good + "/f", {}},
      {"in another user's folder",
       [&] { Folder(other, kNobody, 0755); Put(other + "/f", "x\n", 0, 0, 0600); }, other + "/f",
       {other + "/f lies in " + other + ", a folder of another user of this machine (owner nobody (uid 65534), mode "
        "0755), who could put something of their own in its place",
        "\"chown root " + other + "\""}},
      {"below another user's folder",
       [&] { Folder(other + "/deeper", 0, 0755); Put(other + "/deeper/f", "x\n", 0, 0, 0600); }, other + "/deeper/f",
       {"lies in " + other + ", a folder of another user"}},
      {"in a folder anyone may write",
       [&] { Folder(open, 0, 0777); Put(open + "/f", "x\n", 0, 0, 0600); }, open + "/f",
       {open + "/f lies in " + open + ", a folder that its group and other users may write (owner root, mode 0777)",
        "\"chmod go-w " + open + "\""}},
      {"in a folder its group may write",
       [&] { Folder(group, 0, 0775); Put(group + "/f", "x\n", 0, 0, 0600); }, group + "/f",
       {"a folder that its group may write (owner root, mode 0775)"}},
      {"root's file in a sticky folder",
       [&] { Folder(sticky, 0, 01777); Put(sticky + "/f", "x\n", 0, 0, 0600); }, sticky + "/f", {}},
      {"another user's file in a sticky folder",
       [&] { Put(sticky + "/g", "x\n", kNobody, kNobody, 0600); }, sticky + "/g",
       {sticky + "/g holds the tunnel password and belongs to another user"}},
      {"another user's folder in a sticky folder",
       [&] { Folder(sticky + "/theirs", kNobody, 0755); Put(sticky + "/theirs/f", "x\n", 0, 0, 0600); },
       sticky + "/theirs/f", {"lies in " + sticky + "/theirs, a folder of another user"}},
      {"another user's link in a sticky folder",
       [&] {
         std::filesystem::create_symlink(good + "/f", sticky + "/link");
         ASSERT_EQ(::lchown((sticky + "/link").c_str(), kNobody, kNobody), 0);
       },
       sticky + "/link",
       {sticky + "/link is reached through the link " + sticky + "/link of another user of this machine"}},
      {"root's link in a sticky folder to root's file",
       [&] { std::filesystem::create_symlink(good + "/f", sticky + "/rootlink"); }, sticky + "/rootlink", {}},
      {"a link in root's folder to a file in another user's folder",
       [&] { std::filesystem::create_symlink(other + "/f", good + "/toother"); }, good + "/toother",
       {"lies in " + other + ", a folder of another user"}},
      {"a relative link up and across",
       [&] { std::filesystem::create_symlink("../open/f", good + "/up"); }, good + "/up",
       {"lies in " + open + ", a folder that its group and other users may write"}},
      {"a password file that is a folder, shut", [&] { Folder(good + "/dir", 0, 0700); }, good + "/dir",
       {"cannot read passwordFile " + good + "/dir: it is a folder"}},
      {"a password file that is a folder, open to all", [&] { Folder(good + "/wide", 0, 0777); }, good + "/wide",
       {"cannot read passwordFile " + good + "/wide: it is a folder"}},
      {"no such file", [] {}, good + "/none", {"cannot read passwordFile " + good + "/none: no such file"}},
      {"an empty file", [&] { Put(good + "/empty", "", 0, 0, 0600); }, good + "/empty",
       {"the file is empty (its first line is the tunnel password)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string said = Judge(c.path);
    if (c.says.empty()) {
      EXPECT_EQ(said, "");
    }
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  }
}

// The device's folders: a private one is judged by its owner and its way
// (its own mode the program shuts), the public one by who may write it
// too; one not there yet by the folders on its way that are.
TEST(TrustedPath, PrivateAndPublicFolders) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give folders to other users";
  qxtest::TempDir dir("trusted-folders");
  const std::string d = dir.path();
  struct Case {
    const char* name;
    std::string folder;
    uid_t owner;
    mode_t mode;
    FolderUse use;
    std::vector<std::string> says;
  };
  Folder(d + "/theirs-above", kNobody, 0755);
  Folder(d + "/open-above", 0, 0777);
  const Case cases[] = {
      {"root's private folder", d + "/mine", 0, 0700, FolderUse::kPrivate, {}},
      {"root's private folder found open (shut by the caller)", d + "/wide", 0, 0777, FolderUse::kPrivate, {}},
      {"another user's private folder", d + "/theirs", kNobody, 0700, FolderUse::kPrivate,
       {"the folder belongs to another user of this machine (owner nobody (uid 65534), mode 0700), who can read and "
        "change what it holds: give it to the user this program runs as with \"chown root " + d + "/theirs\""}},
      {"a private folder below another user's", d + "/theirs-above/mine", 0, 0700, FolderUse::kPrivate,
       {"the folder lies in " + d + "/theirs-above, a folder of another user"}},
      {"a private folder below one anyone may write", d + "/open-above/mine", 0, 0700, FolderUse::kPrivate,
       {"the folder lies in " + d + "/open-above, a folder that its group and other users may write"}},
      {"a public folder anyone may write", d + "/public", 0, 0777, FolderUse::kShared,
       {"the folder may be written by its group and other users (owner root, mode 0777)",
        "\"chmod go-w " + d + "/public\""}},
      {"another user's public folder", d + "/public-theirs", kNobody, 0755, FolderUse::kShared,
       {"belongs to another user"}},
      {"root's public folder", d + "/public-mine", 0, 0755, FolderUse::kShared, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder(c.folder, c.owner, c.mode);
    const std::string said = UntrustedFolderProblem(c.folder + "/", c.use, "the folder");
    if (c.says.empty()) {
      EXPECT_EQ(said, "");
    }
    for (const std::string& text : c.says) EXPECT_NE(said.find(text), std::string::npos) << text << "\n" << said;
  }
  // Not there yet: the folders on its way that are there decide.
  EXPECT_EQ(UntrustedFolderProblem(d + "/mine/not/yet", FolderUse::kPrivate, "the folder"), "");
  EXPECT_NE(UntrustedFolderProblem(d + "/open-above/not/yet", FolderUse::kPrivate, "the folder").find("may write"),
            std::string::npos);
}

}  // namespace
