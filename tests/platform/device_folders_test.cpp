// Setting a device folder up, as the programs' starts and installhook-run
// do: folders made only through real folders below the device root (a
// link on the way, out of the root or not, makes nothing), the private
// ones their owner's alone whatever the umask (and shut once when found
// open), and the program's files copied into a folder reached the same
// way, a name that is there always kept.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs/device_folders.h"
#include "tests/support/test_support.h"

namespace {

using platform::fs::DeviceFolder;
using platform::fs::MakeDeviceFolders;
using platform::fs::PhoneFs;

const std::string kStorage = "\\My Documents\\MyStorage\\";
const std::string kPublic = "\\My Documents\\public_html\\";
const std::string kProgram = "\\Program Files\\Dovemark\\";
const std::string kAuth = "\\Program Files\\Dovemark\\.auth";

// In the programs' order: the page assets' folder, inside the program
// folder, comes first.
const std::vector<DeviceFolder> kFolders = {{kStorage, true}, {kPublic}, {kAuth}, {kProgram, true}};

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask for as long as this lives.
class Umask {
 public:
  explicit Umask(mode_t mask) : old_(::umask(mask)) {}
  ~Umask() { ::umask(old_); }

 private:
  mode_t old_;
};

// Root's override of file permissions taken away from the calling thread
// for as long as this lives: a folder without write permission then
// refuses root as it refuses its owner. (Nothing to take without root.)
class WithoutPermissionOverride {
 public:
  WithoutPermissionOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    taken_ = ::syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutPermissionOverride() {
    if (taken_) ::syscall(SYS_capset, &header_, saved_);
  }
  bool Taken() const { return taken_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool taken_ = false;
};

// A link anywhere on a folder's way stops the whole set-up before
// anything is made: out of the root, inside it, as the folder itself, or
// to nowhere. The error names the folder and the link.
TEST(DeviceFolders, MadeOnlyThroughRealFolders) {
  qxtest::TempDir top{"devfolders"};
  const std::string root = top.file("device"), outside = top.file("outside");
  const struct {
    const char* what;
    std::string link, target;  // below the root
    std::string folder;        // the one the error names
  } cases[] = {
      {"a program folder's parent that leads out", "Program Files", outside, kAuth},
      {"a parent that stays inside", "My Documents", root + "/elsewhere", kStorage},
      {"the folder itself", "My Documents/MyStorage", outside, kStorage},
      {"a link to nowhere", "Program Files", top.file("nowhere"), kAuth},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(outside);
    std::filesystem::create_directories(root + "/elsewhere");
    const std::string link = root + "/" + c.link;
    std::filesystem::create_directories(std::filesystem::path(link).parent_path());
    std::filesystem::create_directory_symlink(c.target, link);
    std::string error;
    EXPECT_FALSE(MakeDeviceFolders(PhoneFs(root), kFolders, error));
    EXPECT_NE(error.find("the folder " + c.folder + " goes through the link " + link), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "made outside";
    EXPECT_TRUE(std::filesystem::is_empty(root + "/elsewhere")) << "made through a link inside";
    EXPECT_FALSE(std::filesystem::exists(top.file("nowhere")));
    // The link, the folder it may stand in, and "elsewhere": nothing else.
    const long made = std::distance(std::filesystem::recursive_directory_iterator(root), {});
    EXPECT_EQ(made, c.link.find('/') == std::string::npos ? 2 : 3) << "made before the link was found";
  }
  // Without links everything is made: the private folders their owner's
  // alone whatever the umask (made so, never found open and shut), the
  // others as the umask has them.
  std::filesystem::remove_all(root);
  const Umask wide(022);
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error, &notes)) << error;
  EXPECT_EQ(ModeOf(root + "/My Documents/MyStorage"), 0700u);
  EXPECT_EQ(ModeOf(root + "/Program Files/Dovemark"), 0700u);
  EXPECT_EQ(ModeOf(root + "/My Documents/public_html"), 0755u);
  EXPECT_EQ(ModeOf(root + "/Program Files"), 0755u);
  EXPECT_EQ(ModeOf(root + "/Program Files/Dovemark/.auth"), 0755u);
  EXPECT_TRUE(notes.empty()) << notes[0];
}

// Private folders from an older installation, made under a wide umask:
// shut to other users at the next start, once, with a line each; the
// other folders keep what they have. Without a place for the lines
// (installhook-run) they are left as they are.
TEST(DeviceFolders, PrivateFoldersFoundOpenAreShutOnce) {
  qxtest::TempDir top{"devshut"};
  const std::string root = top.file("device");
  const std::string storage = root + "/My Documents/MyStorage", program = root + "/Program Files/Dovemark";
  const std::string pub = root + "/My Documents/public_html";
  for (const std::string& f : {storage, program, pub}) std::filesystem::create_directories(f);
  ASSERT_EQ(::chmod(storage.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(program.c_str(), 02775), 0);  // the group's setgid bit stays, its access goes
  ASSERT_EQ(::chmod(pub.c_str(), 0755), 0);
  std::string error;
  ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error)) << error;
  EXPECT_EQ(ModeOf(storage), 0755u) << "shut without saying so";
  std::vector<std::string> notes;
  ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error, &notes)) << error;
  EXPECT_EQ(ModeOf(storage), 0700u);
  EXPECT_EQ(ModeOf(program), 02700u);
  EXPECT_EQ(ModeOf(pub), 0755u);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], root + "/My Documents/MyStorage/ was open to other users of this machine; it is now its "
                             "owner's alone");
  EXPECT_NE(notes[1].find(root + "/Program Files/Dovemark/ was open"), std::string::npos) << notes[1];
  notes.clear();
  ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error, &notes)) << error;
  EXPECT_TRUE(notes.empty()) << notes[0];
}

// Another user's folder is not the program's to change, even as root.
TEST(DeviceFolders, AnotherUsersPrivateFolderIsLeftAlone) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
  qxtest::TempDir top{"devother"};
  const std::string root = top.file("device"), storage = root + "/My Documents/MyStorage";
  std::filesystem::create_directories(storage);
  ASSERT_EQ(::chmod(storage.c_str(), 0755), 0);
  ASSERT_EQ(::chown(storage.c_str(), 65534, 65534), 0);
  std::vector<std::string> notes;
  std::string error;
  ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), {{kStorage, true}}, error, &notes)) << error;
  EXPECT_EQ(ModeOf(storage), 0755u);
  EXPECT_TRUE(notes.empty());
}

// The program's files go only into a folder reached through real
// folders: a program folder behind a link out of the device gets none.
TEST(CopyMissingFiles, IntoRealFoldersOnly) {
  qxtest::TempDir top{"devcopy"};
  const std::string root = top.file("device"), outside = top.file("outside"), files = top.file("files");
  std::filesystem::create_directories(root);
  std::filesystem::create_directories(outside + "/Dovemark/.auth");
  std::filesystem::create_directories(files);
  qxtest::writeFile(files + "/filemanager.css", "css");
  std::filesystem::create_directory_symlink(outside, root + "/Program Files");
  const auto copied = platform::fs::CopyMissingFiles(files, PhoneFs(root), "\\Program Files\\Dovemark\\.auth");
  EXPECT_FALSE(copied.targetReached);
  EXPECT_FALSE(copied.listed);
  EXPECT_TRUE(copied.copied.empty());
  EXPECT_NE(copied.error.find("through the link " + root + "/Program Files"), std::string::npos) << copied.error;
  EXPECT_TRUE(std::filesystem::is_empty(outside + "/Dovemark/.auth"));
}

// A program folder that takes no new files (read-only, even for root)
// and has the files already: each is kept, none reported as missing. A
// file it lacks is the one failure, with the folder's reason.
TEST(CopyMissingFiles, AFolderThatTakesNoFilesKeepsWhatItHas) {
  qxtest::TempDir top{"devreadonly"};
  const std::string root = top.file("device"), auth = root + "/Program Files/Dovemark/.auth";
  const std::string files = top.file("files");
  std::filesystem::create_directories(auth);
  std::filesystem::create_directories(files);
  for (const char* name : {"filemanager.css", "filemanager.js", "new.png"}) qxtest::writeFile(files + "/" + name, name);
  for (const char* name : {"filemanager.css", "filemanager.js"}) qxtest::writeFile(auth + "/" + name, "the owner's");
  ASSERT_EQ(::chmod(auth.c_str(), 0555), 0);
  platform::fs::CopiedFiles copied;
  {
    const WithoutPermissionOverride asOwner;
    if (qxtest::isRoot()) {
      ASSERT_TRUE(asOwner.Taken()) << std::strerror(errno);
    }
    copied = platform::fs::CopyMissingFiles(files, PhoneFs(root), "\\Program Files\\Dovemark\\.auth");
  }
  ::chmod(auth.c_str(), 0755);
  EXPECT_TRUE(copied.listed) << copied.error;
  EXPECT_EQ(copied.kept, (std::vector<std::string>{"filemanager.css", "filemanager.js"}));
  EXPECT_TRUE(copied.copied.empty());
  ASSERT_EQ(copied.failed.size(), 1u);
  EXPECT_EQ(copied.failed[0].rfind("new.png: cannot create a temporary file in " + auth, 0), 0u) << copied.failed[0];
  EXPECT_NE(copied.failed[0].find("Permission denied"), std::string::npos) << copied.failed[0];
  EXPECT_EQ(qxtest::readFile(auth + "/filemanager.css"), "the owner's");
}

// The public subfolders of the start-up go only into a public folder
// reached through real folders; one that is missing gets none.
TEST(MakeSubfolders, InAFolderReachedThroughRealFoldersOnly) {
  qxtest::TempDir top{"devsub"};
  const std::string root = top.file("device"), outside = top.file("outside");
  std::filesystem::create_directories(root + "/My Documents");
  std::filesystem::create_directories(outside);
  const PhoneFs fs(root);
  EXPECT_FALSE(platform::fs::MakeSubfolders(fs, kPublic, {"Share", "photos"})) << "no public folder";
  EXPECT_FALSE(std::filesystem::exists(root + "/My Documents/public_html"));
  std::filesystem::create_directory_symlink(outside, root + "/My Documents/public_html");
  EXPECT_FALSE(platform::fs::MakeSubfolders(fs, kPublic, {"Share", "photos"})) << "a link";
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove(root + "/My Documents/public_html");
  std::filesystem::create_directories(root + "/My Documents/public_html/Share");
  EXPECT_TRUE(platform::fs::MakeSubfolders(fs, kPublic, {"Share", "photos"}));
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root + "/My Documents/public_html"}).output, "Share\nphotos\n");
}

}  // namespace
