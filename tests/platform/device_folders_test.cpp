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
  // Without links everything is made, each folder with its mode whatever
  // the umask: the private folders their owner's alone (made so, never
  // found open and shut), the others, the root and those on the way to a
  // private folder among them, readable by all and changed by the owner
  // alone (under umask 000 a second user could otherwise rename
  // MyStorage away and put a folder of their own in its place).
  for (const mode_t mask : {mode_t{022}, mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask == 0 ? "umask 000" : mask == 022 ? "umask 022" : "umask 077");
    std::filesystem::remove_all(root);
    const Umask umask(mask);
    std::string error;
    std::vector<std::string> notes;
    ASSERT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error, &notes)) << error;
    EXPECT_EQ(ModeOf(root + "/My Documents/MyStorage"), 0700u);
    EXPECT_EQ(ModeOf(root + "/Program Files/Dovemark"), 0700u);
    for (const char* open : {"", "/My Documents", "/My Documents/public_html", "/Program Files",
                             "/Program Files/Dovemark/.auth"})
      EXPECT_EQ(ModeOf(root + open), 0755u) << open;
    EXPECT_TRUE(notes.empty()) << notes[0];
  }
}

// The link rule holds whether the start makes the folders or not, and
// its refusal names the way out: the setting, and the real folder when
// it lies inside the device root.
TEST(DeviceFolders, ALinkedFolderIsRefusedWithTheWayOut) {
  qxtest::TempDir top{"devlinkway"};
  const std::string root = top.file("device"), outside = top.file("disk");
  const std::vector<DeviceFolder> folders = {{kStorage, true, false, "myStorageFolder"},
                                             {kPublic, false, true, "publicFolder"}};
  const struct {
    const char* what;
    std::string target;
    std::string says;
  } cases[] = {
      {"to a folder inside", root + "/Real Storage", "set myStorageFolder to the real folder \\Real Storage\\"},
      {"to another disk", outside, "it leads to " + outside + ", outside the device root: move that folder into "
                                   "the device root (or mount it there) and set myStorageFolder to it"},
      {"to nothing", top.file("nowhere"), "the link leads to no folder"},
  };
  for (const auto& c : cases) {
    for (const bool make : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (make ? ", making" : ", not making"));
      std::filesystem::remove_all(root);
      std::filesystem::remove_all(outside);
      std::filesystem::create_directories(root + "/My Documents/public_html");
      std::filesystem::create_directories(root + "/Real Storage");
      std::filesystem::create_directories(outside);
      std::filesystem::create_directory_symlink(c.target, root + "/My Documents/MyStorage");
      std::string error;
      std::vector<std::string> notes;
      EXPECT_FALSE(make ? MakeDeviceFolders(PhoneFs(root), folders, error, &notes)
                        : platform::fs::CheckDeviceFolders(PhoneFs(root), folders, error, &notes));
      EXPECT_NE(error.find("the folder " + kStorage + " goes through the link " + root + "/My Documents/MyStorage"),
                std::string::npos)
          << error;
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_TRUE(notes.empty());
    }
  }
}

// A private folder that is the device root, or holds the public folder,
// would be shut with everything inside it (the public website too); a
// device root that is the machine's root would have the machine's root
// folder shut. Each is refused with the reason, whether or not the start
// makes folders, and nothing is made or changed.
TEST(DeviceFolders, APrivateFolderThatWouldShutMoreIsRefused) {
  qxtest::TempDir top{"devroot"};
  const std::string root = top.file("device");
  const struct {
    const char* what;
    std::string deviceRoot;
    std::vector<DeviceFolder> folders;
    std::string says;
  } cases[] = {
      {"MyStorage as the device root", root, {{"\\", true, false, "myStorageFolder"}, {kPublic, false, true}},
       "the private folder \\ (myStorageFolder) is the device root " + root + " itself"},
      {"the program folder as the device root", root, {{"\\", true, false, "programFolder"}},
       "set programFolder to a folder inside the device root"},
      {"MyStorage holding the public folder", root,
       {{"\\My Documents\\", true, false, "myStorageFolder"}, {kPublic, false, true, "publicFolder"}},
       "the private folder \\My Documents\\ (myStorageFolder) holds the public folder " + kPublic +
           " (publicFolder): shut to the machine's other users, it would hide the public website"},
      // Only "\" below the machine's root: a start that made folders
      // there would have made them in the machine's own root folder.
      {"the machine's root as the device root", "/", {{"\\", true, false, "myStorageFolder"}},
       "the device root / is the machine's root folder"},
  };
  for (const auto& c : cases) {
    for (const bool make : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (make ? ", making" : ", not making"));
      std::filesystem::remove_all(root);
      std::filesystem::create_directories(root + "/My Documents");
      ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
      ASSERT_EQ(::chmod((root + "/My Documents").c_str(), 0755), 0);
      struct stat before {};
      ASSERT_EQ(::stat(c.deviceRoot.c_str(), &before), 0);
      std::string error;
      // No notes for the machine's root: were it not refused, nothing
      // would be shut there either.
      std::vector<std::string> notes;
      std::vector<std::string>* said = c.deviceRoot == "/" ? nullptr : &notes;
      EXPECT_FALSE(make ? MakeDeviceFolders(PhoneFs(c.deviceRoot), c.folders, error, said)
                        : platform::fs::CheckDeviceFolders(PhoneFs(c.deviceRoot), c.folders, error, said));
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      EXPECT_TRUE(notes.empty());
      struct stat after {};
      ASSERT_EQ(::stat(c.deviceRoot.c_str(), &after), 0);
      EXPECT_EQ(after.st_mode, before.st_mode);
      EXPECT_EQ(ModeOf(root + "/My Documents"), 0755u);
      EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", root}).output, "My Documents\n") << "made";
      EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", root + "/My Documents"}).output, "") << "made";
    }
  }
}

// A start that makes no folders says the same of the private folders
// that are there: one open to other users is shut, with a line; one
// missing is no refusal and nothing is made.
TEST(DeviceFolders, AStartThatMakesNoFoldersShutsAndSaysTheSame) {
  qxtest::TempDir top{"devcheck"};
  const std::string root = top.file("device"), storage = root + "/My Documents/MyStorage";
  std::filesystem::create_directories(storage);
  ASSERT_EQ(::chmod(storage.c_str(), 0777), 0);
  std::string error;
  std::vector<std::string> notes;
  ASSERT_TRUE(platform::fs::CheckDeviceFolders(PhoneFs(root), kFolders, error, &notes)) << error;
  EXPECT_EQ(ModeOf(storage), 0700u);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], storage + "/ was open to other users of this machine; it is now its owner's alone");
  EXPECT_FALSE(std::filesystem::exists(root + "/Program Files")) << "made";
  EXPECT_FALSE(std::filesystem::exists(root + "/My Documents/public_html")) << "made";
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

// Another user's folder is not the program's to change, even as root;
// and that user can read and change all it holds, logs and uploads: the
// start is refused, with the folder, its owner and mode and the fix,
// whether or not it makes folders and whatever the folder's mode; and so
// is one whose way has such a folder. Nothing is made or changed.
TEST(DeviceFolders, AnotherUsersPrivateFolderIsRefused) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root to give a folder to another user";
  qxtest::TempDir top{"devother"};
  const std::string root = top.file("device"), storage = root + "/My Documents/MyStorage";
  std::filesystem::create_directories(storage);
  ASSERT_EQ(::chown(storage.c_str(), 65534, 65534), 0);
  const std::vector<DeviceFolder> folders = {{kStorage, true, false, "myStorageFolder"}, {kProgram, true}};
  for (const mode_t mode : {mode_t{0755}, mode_t{0700}}) {
    for (const bool make : {true, false}) {
      SCOPED_TRACE(std::string(mode == 0755 ? "open" : "shut") + (make ? ", making" : ", not making"));
      ASSERT_EQ(::chmod(storage.c_str(), mode), 0);
      std::vector<std::string> notes;
      std::string error;
      EXPECT_FALSE(make ? MakeDeviceFolders(PhoneFs(root), folders, error, &notes)
                        : platform::fs::CheckDeviceFolders(PhoneFs(root), folders, error, &notes));
      EXPECT_EQ(error, "the private folder " + storage + "/ (myStorageFolder) belongs to another user of this "
                       "machine (owner nobody (uid 65534), mode 0" + (mode == 0755 ? "755" : "700") +
                       "), who can read and change what it holds: give it to the user this program runs as with "
                       "\"chown root '" + storage + "'\"; or set myStorageFolder to a folder of root's own");
      EXPECT_EQ(ModeOf(storage), mode);
      EXPECT_TRUE(notes.empty());
      EXPECT_FALSE(std::filesystem::exists(root + "/Program Files")) << "made before the refusal";
    }
  }
  // Another user's folder on the way: what is below it is refused too.
  ASSERT_EQ(::chown(storage.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown((root + "/My Documents").c_str(), 65534, 65534), 0);
  std::string error;
  EXPECT_FALSE(MakeDeviceFolders(PhoneFs(root), folders, error));
  EXPECT_NE(error.find("the private folder " + storage + "/ (myStorageFolder) lies in " + root + "/My Documents, a "
                       "folder of another user of this machine (owner nobody (uid 65534), mode 0755)"),
            std::string::npos)
      << error;
}

// The device root in a folder that other users may write (mkdir -p under
// umask 000): another user could move it aside and put a tree of their
// own in its place. Refused before anything is made; /tmp's sticky kind
// is fine.
TEST(DeviceFolders, AWayOtherUsersMayWriteIsRefused) {
  qxtest::TempDir top{"devway"};
  const std::string above = top.file("var"), root = above + "/device";
  std::filesystem::create_directories(above);
  ASSERT_EQ(::chmod(above.c_str(), 0777), 0);
  for (const bool make : {true, false}) {
    SCOPED_TRACE(make ? "making" : "not making");
    std::string error;
    EXPECT_FALSE(make ? MakeDeviceFolders(PhoneFs(root), kFolders, error)
                      : platform::fs::CheckDeviceFolders(PhoneFs(root), kFolders, error));
    EXPECT_NE(error.find("lies in " + above + ", a folder that its group and other users may write (owner "), std::string::npos)
        << error;
    EXPECT_NE(error.find("\"chmod go-w " + above + "\""), std::string::npos) << error;
    EXPECT_FALSE(std::filesystem::exists(root)) << "made before the refusal";
  }
  ASSERT_EQ(::chmod(above.c_str(), 01777), 0);
  std::string error;
  EXPECT_TRUE(MakeDeviceFolders(PhoneFs(root), kFolders, error)) << error;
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
  ASSERT_EQ(::chmod((root + "/My Documents/public_html/Share").c_str(), 0750), 0);
  // What goes into the public folder is for anyone to read, whatever the
  // umask (the demo runs under 077); one there already keeps its mode.
  const Umask narrow(077);
  EXPECT_TRUE(platform::fs::MakeSubfolders(fs, kPublic, {"Share", "photos"}));
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", root + "/My Documents/public_html"}).output, "Share\nphotos\n");
  EXPECT_EQ(ModeOf(root + "/My Documents/public_html/photos"), 0755u);
  EXPECT_EQ(ModeOf(root + "/My Documents/public_html/Share"), 0750u);
}

}  // namespace
