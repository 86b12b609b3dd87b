// The platform pieces the phone application stands on: the device
// identity, the user's language from the locale, UTF-8/UTF-16 text, the
// one-step file replacement and the phone's paths.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "platform/device/device_identity.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/folder_walk.h"
#include "platform/fs/phone_fs.h"
#include "platform/locale/user_language.h"
#include "platform/text/utf.h"
#include "tests/support/test_support.h"

namespace {

using platform::device::DeviceId;
using platform::device::GetDeviceUniqueId;

const char kAppData[] = "DovemarkPhoneApp";  // 16 characters

// IdOf passes appData as a pointer and a size, so another 16-byte string changes only the content.
// On failure it still returns the zeroed id, so a failed call also shows up as a mismatch in the
// caller's comparison.
DeviceId IdOf(const std::string& secretPath, const std::string& appData = kAppData) {
  DeviceId id{};
  std::string error;
  EXPECT_TRUE(GetDeviceUniqueId(secretPath, appData.data(), appData.size(), id, error)) << error;
  return id;
}

// The id depends on both the stored secret and the application data. The same secret path gives
// the same id on a repeat call. Changing either the 16-byte data or the secret's folder gives
// another id. The call that first creates the secret also creates its missing parent folder, and
// both get owner-only modes.
TEST(DeviceIdentity, StableForOneInstallationAndDistinctAcrossThem) {
  qxtest::TempDir a("qxid"), b("qxid");
  std::string secretA = a.file("device/secret"), secretB = b.file("device/secret");
  mode_t old = ::umask(0);  // the secret must be 0600 whatever the umask
  DeviceId first = IdOf(secretA);
  ::umask(old);
  // This second call finds the secret the first call made. Equality shows the id comes from the
  // stored bytes, not from fresh randomness on each call.
  EXPECT_EQ(IdOf(secretA), first);
  EXPECT_NE(IdOf(secretA, "AnotherAppData!!"), first);
  EXPECT_NE(IdOf(secretB), first);

  struct stat st {};
  ASSERT_EQ(::stat(secretA.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The secret holds exactly 32 bytes, the size the symbolic-link case below also writes so that
  // only the kind of entry differs.
  EXPECT_EQ(st.st_size, 32);
  ASSERT_EQ(::stat(a.file("device").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Eight threads make their first call on the same missing secret at once. Every id must equal
// ids[0], which holds only if every thread ends up reading the same stored secret, and no
// temporary file may remain once they are done.
TEST(DeviceIdentity, ConcurrentFirstUsesAgreeOnOneSecret) {
  qxtest::TempDir dir("qxid");
  std::string secret = dir.file("secret");
  std::vector<DeviceId> ids(8);
  std::vector<std::thread> threads;
  // Each lambda captures its own element of ids by reference. The vector is never resized after
  // this, so those references stay valid until the joins.
  for (auto& id : ids) threads.emplace_back([&] { id = IdOf(secret); });
  for (auto& t : threads) t.join();
  // The comparison runs only after every thread is joined, so no write to ids can race with these
  // reads.
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Only the secret is left: no temporary file.
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", dir.path()}).output, "secret\n");
}

// Each case puts something unusable where the secret belongs: too few bytes, no bytes, a folder,
// or a link. The call must fail and name the path in its error. It must also leave the entry as it
// was, neither removed nor overwritten.
TEST(DeviceIdentity, ADamagedOrLinkedSecretIsRefusedAndKept) {
  qxtest::TempDir dir("qxid");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"short file", [](const std::string& p) { qxtest::writeFile(p, "too short"); }},
      {"empty file", [](const std::string& p) { qxtest::writeFile(p, ""); }},
      {"folder", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }},
      {"symbolic link", [&](const std::string& p) {
         // The link's target holds 32 bytes, the length a valid secret has. So the refusal has to
         // come from the path being a link, not from a short read through it.
         qxtest::writeFile(dir.file("target"), std::string(32, 'x'));
         ASSERT_EQ(::symlink(dir.file("target").c_str(), p.c_str()), 0);
       }},
  };
  // n numbers the paths secret0 to secret3, so no case meets what an earlier case left.
  int n = 0;
  for (const auto& c : cases) {
    std::string path = dir.file("secret" + std::to_string(n++));
    c.make(path);
    struct stat before {};
    // lstat, not stat, so that in the link case the inode recorded is the link's own and not its
    // target's.
    ASSERT_EQ(::lstat(path.c_str(), &before), 0) << c.what;
    DeviceId id{};
    std::string error;
    EXPECT_FALSE(GetDeviceUniqueId(path, kAppData, 16, id, error)) << c.what;
    EXPECT_NE(error.find(path), std::string::npos) << c.what << ": " << error;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << c.what;
    // An unchanged inode shows the entry was neither deleted and made again nor renamed over by a
    // fresh secret.
    EXPECT_EQ(after.st_ino, before.st_ino) << c.what << ": the secret was replaced";
  }
}

// Per this table, a name whose language part is ja gives 0x0411 with or without territory and
// codeset, and zh_CN gives 0x0804. Everything else gives 0x0409: zh_TW, other languages, C, POSIX,
// the empty string, and a three-letter language code that begins like a known one.
TEST(UserLanguage, FromTheLocaleName) {
  struct Case {
    const char* locale;
    uint16_t language;
  } cases[] = {
      {"ja_JP.UTF-8", 0x0411}, {"ja", 0x0411},       {"zh_CN.UTF-8", 0x0804}, {"zh_TW.UTF-8", 0x0409},
      {"en_US.UTF-8", 0x0409}, {"de_DE", 0x0409},    {"C", 0x0409},           {"POSIX", 0x0409},
      {"", 0x0409},            {"jav_ID", 0x0409},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::locale::LanguageOfLocale(c.locale), c.language) << c.locale;
}

// The precedence checked is LC_ALL, then LC_MESSAGES, then LANG. Each step removes or overrides
// the winner of the step before. The three variables are saved first and put back at the end, so
// later tests see the process environment unchanged.
TEST(UserLanguage, LcAllBeforeLcMessagesBeforeLang) {
  struct Saved {
    const char* name;
    std::string value;
    bool set;
  } saved[] = {{"LC_ALL", "", false}, {"LC_MESSAGES", "", false}, {"LANG", "", false}};
  for (auto& s : saved)
    if (const char* v = ::getenv(s.name)) s.value = v, s.set = true;
  ::setenv("LANG", "zh_CN.UTF-8", 1);
  ::setenv("LC_MESSAGES", "ja_JP.UTF-8", 1);
  ::unsetenv("LC_ALL");
  // LC_ALL is unset, so the ja value in LC_MESSAGES wins over zh_CN in LANG.
  EXPECT_EQ(platform::locale::UserDefaultUILanguage(), 0x0411);
  ::setenv("LC_ALL", "C", 1);
  // LC_ALL=C overrides the ja LC_MESSAGES, and C maps to the fallback 0x0409.
  EXPECT_EQ(platform::locale::UserDefaultUILanguage(), 0x0409);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  // Only LANG is left, so its zh_CN gives 0x0804.
  EXPECT_EQ(platform::locale::UserDefaultUILanguage(), 0x0804);
  for (const auto& s : saved) s.set ? ::setenv(s.name, s.value.c_str(), 1) : ::unsetenv(s.name);
}

// IsValidUtf8 is checked against well-formed sequences of one to four bytes and several malformed
// forms, each named by its own bytes. Then come conversions in both directions, including how each
// replaces what it cannot convert.
TEST(UtfText, ValidationAndConversion) {
  using platform::text::IsValidUtf8;
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"plain", true},          {"2.2\xCE\xB2", true},        {"\xE6\x97\xA5\xE6\x9C\xAC", true},
      {"\xF0\x9F\x98\x80", true}, {"\xC0\xAF", false},          {"\xE0\x80\xAF", false},
      {"\xED\xA0\x80", false},  {"\xF4\x90\x80\x80", false},  {"\xCE", false},
      {"ab\xFF", false},        {"\x80", false},
  };
  // The text is streamed with the failure, so a wrong verdict shows which case it was.
  for (const auto& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.text;

  EXPECT_EQ(platform::text::Utf8ToUtf16("2.2\xCE\xB2"), u"2.2\u03B2");
  // A four-byte UTF-8 sequence becomes a surrogate pair of two UTF-16 units.
  EXPECT_EQ(platform::text::Utf8ToUtf16("\xF0\x9F\x98\x80"), u"\U0001F600");
  // The literal is split in two because in C++ the b would otherwise extend the hex escape into a
  // single escape. The one invalid byte becomes one U+FFFD, and the a and b around it are kept.
  EXPECT_EQ(platform::text::Utf8ToUtf16("a\xFF" "b"), u"a\uFFFDb");
  EXPECT_EQ(platform::text::Utf16ToUtf8(u"\u65E5\u672C \U0001F600"), "\xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80");
  // A lone surrogate code unit cannot be encoded. It comes out as the three-byte UTF-8 form of
  // U+FFFD, not as an error or an empty string.
  EXPECT_EQ(platform::text::Utf16ToUtf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

// Default options replace an existing file. With noReplace set, an existing file gives Exists and
// keeps its bytes, while a free name is still written. A missing parent folder gives Failed with
// an error that names it. Throughout, only the two pages may remain in the folder.
TEST(AtomicFile, ReplacesInOneStepOrNotAtAll) {
  using namespace platform::fs;
  qxtest::TempDir dir("qxatomic");
  std::string path = dir.file("page.html"), error;
  qxtest::writeFile(path, "old");
  AtomicWriteOptions replace;
  // Written with "new" replacing "old". The error is streamed so a failure explains itself.
  EXPECT_EQ(WriteFileAtomically(path, "new", replace, error), WriteResult::Written) << error;
  EXPECT_EQ(qxtest::readFile(path), "new");

  AtomicWriteOptions noReplace;
  noReplace.noReplace = true;
  // The existing page is kept as "new", not replaced by "newer".
  EXPECT_EQ(WriteFileAtomically(path, "newer", noReplace, error), WriteResult::Exists);
  EXPECT_EQ(qxtest::readFile(path), "new");
  EXPECT_EQ(WriteFileAtomically(dir.file("fresh.html"), "fresh", noReplace, error), WriteResult::Written) << error;
  EXPECT_EQ(qxtest::readFile(dir.file("fresh.html")), "fresh");

  // The parent folder "missing" does not exist, so no temporary file can be made beside the target
  // either.
  EXPECT_EQ(WriteFileAtomically(dir.file("missing/x.html"), "x", replace, error), WriteResult::Failed);
  // The error text must name the missing folder, so the cause can be read from the message alone.
  EXPECT_NE(error.find("missing"), std::string::npos) << error;
  // Nothing but the two pages: no temporary file is left behind.
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", dir.path()}).output, "fresh.html\npage.html\n");
}

// Phone paths use backslashes. Trailing separators on the folder are dropped, whether backslash or
// forward slash and however many, and so are leading ones on the name. A trailing backslash on the
// name is kept. An empty folder still gives a rooted path.
TEST(PhonePath, AFolderAndANameJoinWithExactlyOneSeparator) {
  const struct {
    const char* folder;
    const char* name;
    const char* joined;
  } cases[] = {
      {"\\My Documents\\public_html\\", "Share", "\\My Documents\\public_html\\Share"},
      {"\\My Documents\\public_html", "Share", "\\My Documents\\public_html\\Share"},
      {"\\My Documents\\public_html/", "photos\\", "\\My Documents\\public_html\\photos\\"},
      {"\\My Documents\\public_html\\\\", "\\Share", "\\My Documents\\public_html\\Share"},
      {"\\", "Dovemark.dat", "\\Dovemark.dat"},
      {"", "Share", "\\Share"},  // never a bare name
  };
  // PhoneFs maps phone paths under the host folder /device. Every joined path must map beneath
  // that folder, never beside or above it.
  const platform::fs::PhoneFs fs("/device");
  for (const auto& c : cases) {
    EXPECT_EQ(platform::fs::JoinPhonePath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
    // rfind with position 0 can only match at the start, so a result of 0 means the host path
    // begins with /device/.
    EXPECT_EQ(fs.HostPath(platform::fs::JoinPhonePath(c.folder, c.name)).rfind("/device/", 0), 0u) << c.folder;
  }
}

// The fence of the phone's screens: canonical paths, links resolved, in
// the root and out of the excluded folders and files.
TEST(PathFence, LinksAreJudgedByWhereTheyLead) {
  // The tree has a root named device that holds docs and the excluded data folder. Beside the root
  // are host files that lie outside it. Links in docs lead inside, outside, up to the temporary
  // top, into data, to the excluded file, and to nothing.
  qxtest::TempDir top{"fence"};
  const std::string root = top.file("device"), data = top.file("device/data");
  std::filesystem::create_directories(root + "/docs");
  std::filesystem::create_directories(data);
  qxtest::writeFile(root + "/docs/a.txt", "a");
  qxtest::writeFile(data + "/profile", "p");
  qxtest::writeFile(top.file("secret"), "s");
  qxtest::writeFile(top.file("host.txt"), "h");
  std::filesystem::create_symlink(root + "/docs/a.txt", root + "/docs/in.txt");
  std::filesystem::create_symlink(top.file("host.txt"), root + "/docs/out.txt");
  // up leads to the temporary top, which is above the root, so up itself is refused. Yet
  // up/device/docs resolves back to root/docs and is admitted: the judgement falls on where the
  // whole path ends, not on the links passed on the way.
  std::filesystem::create_directory_symlink(top.path(), root + "/docs/up");
  std::filesystem::create_directory_symlink(data, root + "/docs/data");
  std::filesystem::create_symlink(top.file("secret"), root + "/docs/secret");
  // A dangling link has no canonical path to judge, and it is refused.
  std::filesystem::create_symlink(root + "/docs/gone", root + "/docs/dangling");
  // The fence takes a root and a list of excluded paths: here the data folder and the file secret
  // beside the root.
  const platform::fs::PathFence fence(root, {data, top.file("secret")});
  const std::pair<std::string, bool> cases[] = {
      {root + "/docs/a.txt", true},          {root + "/docs/in.txt", true},
      {root + "/docs/out.txt", false},       {root + "/docs/up", false},
      {root + "/docs/up/device/docs", true},  // back inside the root
      {root + "/docs/data", false},          {root + "/docs/data/profile", false},
      {root + "/docs/secret", false},        {root + "/docs/dangling", false},
      {root + "/docs/../../host.txt", false}, {root, true},
  };
  // Admits is called with each path as given, and the expected verdicts match the canonical
  // targets. For example, in.txt is admitted because it resolves to docs/a.txt, while out.txt
  // resolves to a host file and is refused.
  for (const auto& [path, admitted] : cases) EXPECT_EQ(fence.Admits(path), admitted) << path;
  // A default-built fence admits nothing. So does one whose root does not exist, even for the path
  // that exists where it would be.
  EXPECT_FALSE(platform::fs::PathFence().Admits(root)) << "an empty fence admits nothing";
  EXPECT_FALSE(platform::fs::PathFence(top.file("none"), {}).Admits(root)) << "a root that is not there";
}

// A file goes only from a folder the fence admits, reached from the root
// without following a link; a name that is a link goes as a link.
TEST(PathFence, RemovesOnlyInsideAndNeverThroughALink) {
  using Removal = platform::fs::PathFence::Removal;
  // Each case gives a folder and a single name for RemoveFileIn, the expected verdict, and two
  // paths checked afterwards.
  struct Case {
    const char* what;
    std::string folder, name;
    Removal result;
    std::string gone, kept;  // a path the removal took, and one it left
  };
  qxtest::TempDir top{"fenceremove"};
  const std::string root = top.file("device"), data = root + "/data";
  std::filesystem::create_directories(root + "/docs/deep");
  std::filesystem::create_directories(data);
  for (const char* f : {"docs/a.txt", "docs/deep/b.txt", "docs/c.txt", "data/profile"}) qxtest::writeFile(root + "/" + f, f);
  qxtest::writeFile(top.file("host.txt"), "the host's");
  // inside is a link to docs/deep within the root. Going through it reaches deep, and the removal
  // takes docs/deep/b.txt, leaving the link itself.
  std::filesystem::create_directory_symlink(root + "/docs/deep", root + "/docs/inside");
  std::filesystem::create_directory_symlink(top.path(), root + "/docs/out");
  // host-link is a file link to a host file. Removing it by name takes the link and leaves
  // host.txt.
  std::filesystem::create_symlink(top.file("host.txt"), root + "/docs/host-link");
  const platform::fs::PathFence fence(root, {data});
  // The cases share one tree and run in order. Only a.txt, b.txt and host-link are ever removed,
  // so c.txt can serve as the kept file for every later case. The refusals are a folder outside
  // the root, the excluded data, "..", and a name holding a separator. The failures are a folder,
  // a file in the folder's place, and a missing name.
  const Case cases[] = {
      {"a file", root + "/docs", "a.txt", Removal::kRemoved, root + "/docs/a.txt", root + "/docs/c.txt"},
      {"through a link inside", root + "/docs/inside", "b.txt", Removal::kRemoved, root + "/docs/deep/b.txt",
       root + "/docs/inside"},
      {"a link out, as a link", root + "/docs", "host-link", Removal::kRemoved, root + "/docs/host-link",
       top.file("host.txt")},
      {"a folder out", root + "/docs/out", "host.txt", Removal::kRefused, "", top.file("host.txt")},
      {"the program's data", data, "profile", Removal::kRefused, "", data + "/profile"},
      {"a name that climbs", root + "/docs/deep", "..", Removal::kRefused, "", root + "/docs/deep"},
      {"a name with a separator", root, "docs/c.txt", Removal::kRefused, "", root + "/docs/c.txt"},
      {"a folder, not a file", root, "docs", Removal::kFailed, "", root + "/docs/c.txt"},
      {"a file in the folder's place", root + "/docs/c.txt", "x", Removal::kFailed, "", root + "/docs/c.txt"},
      {"nothing of that name", root + "/docs", "none.txt", Removal::kFailed, "", root + "/docs/c.txt"},
  };
  // The verdict is checked first. Then the removed path must be gone and the kept path must still
  // be there.
  for (const Case& c : cases) {
    EXPECT_EQ(fence.RemoveFileIn(c.folder, c.name), c.result) << c.what;
    if (!c.gone.empty()) {
      // symlink_status inspects the entry itself, so a removed link counts as gone even though its
      // target still exists.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.gone))) << c.what;
    }
    EXPECT_TRUE(std::filesystem::exists(c.kept)) << c.what;
  }
  // A default fence refuses a removal it could otherwise do, instead of failing or removing.
  EXPECT_EQ(platform::fs::PathFence().RemoveFileIn(root + "/docs", "c.txt"), Removal::kRefused) << "an empty fence";
}

// Writes and copies go the delete's way: only into a folder the fence
// admits, by name relative to the folder reached, never through a link
// (one that holds the name is replaced as a link, its target kept).
TEST(PathFence, WritesOnlyInsideAndNeverThroughALink) {
  using Write = platform::fs::PathFence::Write;
  // Every case runs four ways: a direct write, a copy by path, a copy from an open descriptor, and
  // a write begun, fed in pieces and committed. All four must give the same verdict and leave the
  // same bytes.
  qxtest::TempDir top{"fencewrite"};
  const std::string root = top.file("device"), data = root + "/data", docs = root + "/docs";
  const std::string host = top.file("host.txt");
  // Each run rebuilds the tree, because earlier runs of a case create or replace files that later
  // runs expect in their first state.
  const auto freshTree = [&] {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(docs + "/deep");
    std::filesystem::create_directories(data);
    qxtest::writeFile(docs + "/old.txt", "old");
    qxtest::writeFile(host, "the host's");
    std::filesystem::create_directory_symlink(docs + "/deep", docs + "/inside");
    // docs/out leads to the temporary top, outside the root, so anything named through it must be
    // refused.
    std::filesystem::create_directory_symlink(top.path(), docs + "/out");
    std::filesystem::create_symlink(host, docs + "/host-link");
  };
  // picture.jpg holds "written", the same text the direct write uses and the stepped write
  // assembles. So every way is checked against the one expected text.
  qxtest::writeFile(top.file("picture.jpg"), "written");
  const struct {
    const char* what;
    std::string folder, name;
    bool noReplace;
    Write result;
    std::string path, text;  // what the path then holds ("": nothing)
  } cases[] = {
      {"a new file", docs, "new.txt", true, Write::kWritten, docs + "/new.txt", "written"},
      {"over a file", docs, "old.txt", false, Write::kWritten, docs + "/old.txt", "written"},
      {"not over a file", docs, "old.txt", true, Write::kExists, docs + "/old.txt", "old"},
      {"not over a link", docs, "host-link", true, Write::kExists, docs + "/host-link", "the host's"},
      {"over a link, as a link", docs, "host-link", false, Write::kWritten, docs + "/host-link", "written"},
      {"through a link inside", docs + "/inside", "in.txt", true, Write::kWritten, docs + "/deep/in.txt", "written"},
      {"into a folder out", docs + "/out", "new.txt", false, Write::kRefused, top.file("new.txt"), ""},
      {"into the program's data", data, "profile", false, Write::kRefused, data + "/profile", ""},
      {"a name that climbs", docs + "/deep", "..", false, Write::kRefused, "", ""},
      {"a name with a separator", root, "docs/x.txt", false, Write::kRefused, docs + "/x.txt", ""},
      {"a folder that is not there", root + "/none", "x.txt", false, Write::kFailed, root + "/none/x.txt", ""},
      // Leads nowhere, so it fails as a write by path would; no refusal.
      {"a file in the folder's place", docs + "/old.txt", "x.txt", false, Write::kFailed, docs + "/old.txt", "old"},
      // The longest names a folder takes: the temporary name beside one
      // must not be longer.
      {"a name of 255 bytes", docs, std::string(255, 'n'), true, Write::kWritten, docs + "/" + std::string(255, 'n'),
       "written"},
      {"a name of 244 bytes over a file", docs, std::string(244, 'm'), false, Write::kWritten,
       docs + "/" + std::string(244, 'm'), "written"},
  };
  // The four ways of producing one file, run in this order for each case.
  enum class How { kWritten, kCopied, kCopiedFromOpen, kInSteps };
  for (const auto& c : cases) {
    for (const How how : {How::kWritten, How::kCopied, How::kCopiedFromOpen, How::kInSteps}) {
      // The trace labels every failure below with the case and the way, since each case runs four
      // times.
      SCOPED_TRACE(std::string(c.what) + (how == How::kWritten    ? ", written"
                                          : how == How::kCopied   ? ", copied"
                                          : how == How::kInSteps  ? ", written in steps"
                                                                  : ", copied from an open file"));
      freshTree();
      // The 244-byte name is made again with "old" on each run, so the case that writes over it
      // always finds a file to replace.
      qxtest::writeFile(docs + "/" + std::string(244, 'm'), "old");
      // The fence and the options are made for each run over the freshly built tree. The options
      // carry the case's noReplace.
      const platform::fs::PathFence fence(root, {data});
      platform::fs::AtomicWriteOptions options;
      options.noReplace = c.noReplace;
      std::string error;
      // The source descriptor is opened on every run but used only by the copy from an open file.
      // The assertion stops the run if the picture cannot be opened.
      platform::unique_fd source(::open(top.file("picture.jpg").c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_TRUE(source);
      // An upload's way: begun, written in pieces, then published.
      const auto inSteps = [&] {
        platform::fs::PendingFile pending;
        const Write begun = fence.BeginFileIn(c.folder, c.name, options, pending, error);
        if (begun != Write::kWritten) return begun;
        // "writ" followed by "ten" gives "written", the text the other three ways produce.
        EXPECT_TRUE(pending.Write("writ") && pending.Write("ten"));
        switch (pending.Commit(error)) {
          case platform::fs::WriteResult::Written: return Write::kWritten;
          case platform::fs::WriteResult::Exists: return Write::kExists;
          case platform::fs::WriteResult::Failed: break;
        }
        return Write::kFailed;
      };
      // Only one call is made for each run. The chosen way decides which of the four fence methods
      // runs.
      const Write result =
          how == How::kWritten ? fence.WriteFileIn(c.folder, c.name, "written", options, error)
          : how == How::kCopied
              ? fence.CopyFileIn(top.file("picture.jpg"), c.folder, c.name, options, true, error)
          : how == How::kInSteps
              ? inSteps()
              : fence.CopyFileIn(source.get(), top.file("picture.jpg"), c.folder, c.name, options, error);
      EXPECT_EQ(result, c.result) << error;
      // A failure's error must name the folder it was asked to write into.
      if (c.result == Write::kFailed) {
        EXPECT_NE(error.find(c.folder), std::string::npos) << error;
      }
      // An empty text with a path set means nothing may exist at that path afterwards.
      // symlink_status checks this without following a link. The climbing name has no path and is
      // skipped.
      if (c.text.empty() && !c.path.empty()) {
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(c.path)));
      }
      if (!c.text.empty()) {
        EXPECT_EQ(qxtest::readFile(c.path), c.text);
      }
      // The host file outside the root must keep its bytes in every case. Even "over a link, as a
      // link" replaces the link docs/host-link, not the file it pointed to.
      EXPECT_EQ(qxtest::readFile(host), "the host's");
      // No name in the built tree starts with a dot. So any such entry left under the root is a
      // temporary file that the write or copy failed to remove.
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
      }
    }
  }
  std::string error;
  // A default fence refuses even a plain write with default options.
  EXPECT_EQ(platform::fs::PathFence().WriteFileIn(docs, "x.txt", "x", {}, error), Write::kRefused) << "an empty fence";
}

// An appended line goes into the file of that name in the folder the
// fence reached, and nowhere else: a symbolic link or a second hard name
// of a file elsewhere in the name's place takes nothing (a log in a
// folder another user can change). A new file gets its mode whatever the
// umask; a named pipe is never waited on. The program's own file is read
// the same way: a link in its place is refused, wherever it leads.
TEST(PathFence, AnAppendGoesIntoItsOwnFileOnly) {
  using Write = platform::fs::PathFence::Write;
  using Open = platform::fs::PathFence::Open;
  // The cases share one tree and run in order, each appending "line\n" once and then trying
  // OpenOwnFileIn on the same name. That is how old.log ends as "old\nline\n".
  qxtest::TempDir top{"fenceappend"};
  const std::string root = top.file("device"), docs = root + "/docs", host = top.file("host.txt");
  std::filesystem::create_directories(docs);
  std::filesystem::create_directory_symlink(top.path(), root + "/out");
  qxtest::writeFile(host, "the host's\n");
  qxtest::writeFile(docs + "/old.log", "old\n");
  qxtest::writeFile(docs + "/inside.txt", "inside\n");
  // symlink.log leads outside and inside-link.log leads inside. Both must be refused, so a link in
  // the name's place is refused whatever its target.
  std::filesystem::create_symlink(host, docs + "/symlink.log");
  std::filesystem::create_symlink(docs + "/inside.txt", docs + "/inside-link.log");
  // hardlink.log is a second name of the host file, so the same inode would be written through a
  // name inside the docs folder.
  ASSERT_EQ(::link(host.c_str(), (docs + "/hardlink.log").c_str()), 0);
  // Opening a named pipe for writing without O_NONBLOCK blocks until a reader appears. If the
  // fence waited on it, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((docs + "/pipe.log").c_str(), 0600), 0);
  // The fence is made with no exclusions, so every refusal here comes from links, hard names or
  // folders outside.
  const platform::fs::PathFence fence(root, {});
  const struct {
    const char* what;
    std::string folder, name;
    Write result;
    Open read;  // what OpenOwnFileIn gives then
    std::string path, text;
  } cases[] = {
      {"a new file", docs, "new.log", Write::kWritten, Open::kOpened, docs + "/new.log", "line\n"},
      {"a file there", docs, "old.log", Write::kWritten, Open::kOpened, docs + "/old.log", "old\nline\n"},
      {"a link out", docs, "symlink.log", Write::kRefused, Open::kRefused, host, "the host's\n"},
      {"a link inside", docs, "inside-link.log", Write::kRefused, Open::kRefused, docs + "/inside.txt", "inside\n"},
      {"a second name of a file out", docs, "hardlink.log", Write::kRefused, Open::kRefused, host, "the host's\n"},
      {"a named pipe", docs, "pipe.log", Write::kFailed, Open::kFailed, "", ""},
      {"a folder out", root + "/out", "host.txt", Write::kRefused, Open::kRefused, host, "the host's\n"},
      {"a folder that is not there", root + "/none", "new.log", Write::kFailed, Open::kFailed, "", ""},
      {"a file there through a link to a folder inside", root + "/docs-link", "inside.txt", Write::kWritten,
       Open::kOpened, docs + "/inside.txt", "inside\nline\n"},
  };
  // docs-link is made after the table but before the loop. A link standing for the folder is
  // followed, unlike a link standing for the name. The last case therefore appends to
  // docs/inside.txt, which the earlier refused case left as "inside\n".
  std::filesystem::create_directory_symlink(docs, root + "/docs-link");
  struct Umask {
    mode_t old = ::umask(0);
    ~Umask() { ::umask(old); }
  } open;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    // The appended text and the 0600 mode for a file that does not exist yet are the same in every
    // case.
    EXPECT_EQ(fence.AppendFileIn(c.folder, c.name, "line\n", 0600, error), c.result) << error;
    if (!c.path.empty()) {
      EXPECT_EQ(qxtest::readFile(c.path), c.text);
    }
    platform::unique_fd file;
    // The read follows the append. So "a new file" opens the file the append just made, and the
    // named pipe and the missing folder fail here too.
    EXPECT_EQ(fence.OpenOwnFileIn(c.folder, c.name, file, error), c.read) << error;
  }
  struct stat st {};
  ASSERT_EQ(::stat((docs + "/new.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "made as the umask has it";
}

// The one-call look-up that the request path tries first: a plain path
// alone, and never a link anywhere on it, the last name included.
TEST(PathFence, ALookUpWithoutLinksTakesNoLinkAnywhere) {
  // By these cases, a plain path is absolute and has no empty name, no "." and no "..". A trailing
  // slash is allowed, and so are names that only begin with dots. "//a" and the empty string are
  // not plain.
  for (const auto& [path, plain] : std::vector<std::pair<std::string, bool>>{
           {"/", true}, {"/a/b", true}, {"/a/b/", true}, {"/a/.b", true}, {"/a/..b", true}, {"", false},
           {"a/b", false}, {"/a//b", false}, {"/a/./b", false}, {"/a/../b", false}, {"/a/.", false},
           {"/a/..", false}, {"//a", false}})
    EXPECT_EQ(platform::fs::IsPlainPath(path), plain) << path;
  // real holds a five-byte f.txt and an empty sub. folder-link stands for real. file-link and
  // sub/up-link both lead to f.txt.
  qxtest::TempDir top{"nolinks"};
  const std::string real = top.file("real"), file = real + "/f.txt";
  std::filesystem::create_directories(real + "/sub");
  qxtest::writeFile(file, "12345");
  std::filesystem::create_directory_symlink(real, top.file("folder-link"));
  std::filesystem::create_symlink(file, real + "/file-link");
  std::filesystem::create_symlink(file, real + "/sub/up-link");
  platform::fs::FileInfo info;
  // A path through real folders only succeeds. On failure, strerror(errno) names the cause.
  ASSERT_TRUE(platform::fs::StatWithoutLinks(file, info)) << std::strerror(errno);
  EXPECT_TRUE(info.isRegular);
  // "12345" is five bytes, so size 5 shows the file itself was measured.
  EXPECT_EQ(info.size, 5);
  // A trailing slash on a real folder is accepted, and the folder is reported as one.
  ASSERT_TRUE(platform::fs::StatWithoutLinks(real + "/sub/", info));
  EXPECT_TRUE(info.isDirectory);
  // Each path has a link in a different place: in the middle, as the last name, as the last name
  // inside a subfolder, and as the only name after top. Each must be refused.
  for (const std::string& path : {top.file("folder-link") + "/f.txt", real + "/file-link", real + "/sub/up-link",
                                  top.file("folder-link")}) {
    platform::fs::FileInfo untouched;
    // Each path is given a fresh FileInfo. After the refusal it must still say the path does not
    // exist.
    EXPECT_FALSE(platform::fs::StatWithoutLinks(path, untouched)) << path;
    EXPECT_FALSE(untouched.exists) << path;
    // StatPath follows links. It finds each of these paths, so the refusal above comes from the
    // link and not from a missing target.
    EXPECT_TRUE(platform::fs::StatPath(path).exists) << path << ": the link itself leads somewhere";
  }
  // A trailing slash after a regular file is refused, as the system refuses a file named as a
  // folder.
  EXPECT_FALSE(platform::fs::StatWithoutLinks(file + "/", info)) << "a file named as a folder";
  EXPECT_FALSE(platform::fs::StatWithoutLinks(real + "/none", info));
}

// A folder deeper than the longest path the system resolves cannot be
// judged by its path: each use fails with that reason, never as a
// refusal, which would tell the person that the folder lies outside the
// device.
TEST(PathFence, AFolderTooDeepToJudgeSaysWhy) {
  using Write = platform::fs::PathFence::Write;
  using Removal = platform::fs::PathFence::Removal;
  using Open = platform::fs::PathFence::Open;
  // The deep folder is built by descriptors. Each level is made with mkdirat relative to the level
  // above, and every level's O_PATH descriptor is kept in chain. Nothing ever has to resolve the
  // full path.
  qxtest::TempDir top{"fencedeep"};
  const std::string root = top.file("device");
  std::filesystem::create_directories(root);
  // Made one name at a time: its path is too long for mkdir by path.
  const std::string part(200, 'd');
  std::string deep = root;
  std::vector<platform::unique_fd> chain;
  chain.emplace_back(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Levels of 201 bytes each ("/" plus 200 d's) are added until the path exceeds PATH_MAX. With
  // PATH_MAX at 4096 and a root of about 40 bytes, that is 21 levels.
  while (deep.size() <= PATH_MAX) {
    ASSERT_EQ(::mkdirat(chain.back().get(), part.c_str(), 0700), 0) << std::strerror(errno);
    chain.emplace_back(::openat(chain.back().get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(chain.back());
    deep += "/" + part;
  }
  // a.txt is created in the deepest folder through its descriptor, so the removal and the read
  // below have an existing file to reach.
  const int inDeep = ::openat(chain.back().get(), "a.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(inDeep, 0);
  ::close(inDeep);
  const platform::fs::PathFence fence(root, {});
  std::string error;
  // The write must fail with the system's "File name too long" text, not be refused.
  EXPECT_EQ(fence.WriteFileIn(deep, "b.txt", "x", {}, error), Write::kFailed);
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  error.clear();
  EXPECT_EQ(fence.AppendFileIn(deep, "b.txt", "x", 0600, error), Write::kFailed);
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  errno = 0;
  EXPECT_EQ(fence.RemoveFileIn(deep, "a.txt"), Removal::kFailed);
  EXPECT_EQ(errno, ENAMETOOLONG);
  platform::unique_fd file;
  error.clear();
  // The read also fails with that reason, not a refusal.
  EXPECT_EQ(fence.OpenFileIn(deep, "a.txt", file, error), Open::kFailed);
  EXPECT_NE(error.find("File name too long"), std::string::npos) << error;
  // Taken down one name at a time too, deepest first.
  ::unlinkat(chain.back().get(), "a.txt", 0);
  // Teardown works from the deepest level. Each step drops the deepest descriptor, then removes
  // that level's name from its parent, chain[i - 1]. A folder can be removed only once it is
  // empty. chain[0], the root, is never removed here.
  for (size_t i = chain.size() - 1; i > 0; --i) {
    chain.pop_back();
    ASSERT_EQ(::unlinkat(chain[i - 1].get(), part.c_str(), AT_REMOVEDIR), 0) << std::strerror(errno);
  }
}

// A file is read only where the fence admits it: its canonical path (a
// link inside reads the file it names) judged, its folder reached from
// the root through real folders, the file opened without following a
// link. Outside, the program's data, anything but a regular file (a named
// pipe is never waited on) and a name that is not one name give nothing.
TEST(PathFence, ReadsOnlyInsideAndNeverThroughALink) {
  using Open = platform::fs::PathFence::Open;
  // Links inside lead to a folder, to a file, to a host file and folder outside, into the excluded
  // data, and to nothing. A named pipe stands beside them.
  qxtest::TempDir top{"fenceread"};
  const std::string root = top.file("device"), data = root + "/data", docs = root + "/docs";
  std::filesystem::create_directories(docs + "/deep");
  std::filesystem::create_directories(data);
  qxtest::writeFile(docs + "/a.txt", "a");
  qxtest::writeFile(docs + "/deep/b.txt", "b");
  qxtest::writeFile(data + "/profile", "the profile");
  qxtest::writeFile(top.file("host.txt"), "the host's");
  std::filesystem::create_directory_symlink(docs + "/deep", docs + "/inside");
  std::filesystem::create_symlink(docs + "/deep/b.txt", docs + "/b-link");
  std::filesystem::create_directory_symlink(top.path(), docs + "/out");
  std::filesystem::create_symlink(top.file("host.txt"), docs + "/host-link");
  std::filesystem::create_symlink(data + "/profile", docs + "/profile-link");
  std::filesystem::create_symlink(docs + "/none.txt", docs + "/dangling");
  ASSERT_EQ(::mkfifo((docs + "/pipe").c_str(), 0600), 0);
  // Only the data folder is excluded. The refusals of host-link and out come from leading outside
  // the root.
  const platform::fs::PathFence fence(root, {data});
  const struct {
    const char* what;
    std::string folder, name;
    Open result;
    std::string text;  // what is read, or a part of the reason
  } cases[] = {
      {"a file", docs, "a.txt", Open::kOpened, "a"},
      {"a folder named with its separator", docs + "/", "a.txt", Open::kOpened, "a"},
      {"through a folder link inside", docs + "/inside", "b.txt", Open::kOpened, "b"},
      {"a file link inside", docs, "b-link", Open::kOpened, "b"},
      {"a file link out", docs, "host-link", Open::kRefused, ""},
      {"a folder link out", docs + "/out", "host.txt", Open::kRefused, ""},
      {"the program's data", data, "profile", Open::kRefused, ""},
      {"a link into the program's data", docs, "profile-link", Open::kRefused, ""},
      {"a name that climbs", docs + "/deep", "..", Open::kRefused, ""},
      {"a name with a separator", root, "docs/a.txt", Open::kRefused, ""},
      {"a folder, not a file", root, "docs", Open::kFailed, "not a regular file"},
      {"a named pipe", docs, "pipe", Open::kFailed, "not a regular file"},
      {"nothing of that name", docs, "none.txt", Open::kFailed, "No such file"},
      {"a link to nothing", docs, "dangling", Open::kFailed, "No such file"},
  };
  // A file is opened only on kOpened. Then up to 64 bytes are read and compared. Otherwise the
  // case's text, if it has one, must appear in the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::unique_fd file;
    std::string error;
    EXPECT_EQ(fence.OpenFileIn(c.folder, c.name, file, error), c.result) << error;
    // The handle must be set exactly when the result is kOpened. No refusal or failure may leave a
    // descriptor open.
    EXPECT_EQ(static_cast<bool>(file), c.result == Open::kOpened);
    if (c.result == Open::kOpened) {
      char buffer[64];
      const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
      // A failed or empty read gives n of 0 or -1. The guard turns both into an empty string
      // instead of a negative length.
      EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), c.text);
    } else if (!c.text.empty()) {
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
  platform::unique_fd file;
  std::string error;
  // A default fence refuses a read it could otherwise open.
  EXPECT_EQ(platform::fs::PathFence().OpenFileIn(docs, "a.txt", file, error), Open::kRefused) << "an empty fence";
}

// The window between the fence's judgement of a folder and its use, held
// open by the test hook: there the folder is swapped for a link to a
// folder outside the device. The walk from the root stops at the link;
// a use by path (the joined folder and name) would remove, replace, add
// or read a file outside.
TEST(PathFence, AFolderSwappedForALinkOnceJudgedLeadsNothingOut) {
  using Removal = platform::fs::PathFence::Removal;
  using Write = platform::fs::PathFence::Write;
  using Open = platform::fs::PathFence::Open;
  // Every case rebuilds docs inside the root and a folder outside it, each holding a victim.txt
  // with different bytes. A hook then swaps docs for a link to the outside folder after the
  // judgement, and the use must be refused.
  qxtest::TempDir top{"fencewindow"};
  const std::string root = top.file("device"), folder = root + "/docs", outside = top.file("outside");
  // replace keeps the default, so it overwrites. fresh sets noReplace, so it never overwrites.
  platform::fs::AtomicWriteOptions replace, fresh;
  fresh.noReplace = true;
  const struct {
    const char* what;
    // Each lambda is true only if the call was refused. For the reads, no handle may be left open
    // either. For BeginFileIn, the pending file must not be open.
    std::function<bool(const platform::fs::PathFence&)> refused;
  } cases[] = {
      {"a removal", [&](const auto& f) { return f.RemoveFileIn(folder, "victim.txt") == Removal::kRefused; }},
      {"a replacing write", [&](const auto& f) {
         std::string error;
         return f.WriteFileIn(folder, "victim.txt", "ours", replace, error) == Write::kRefused;
       }},
      {"a new file", [&](const auto& f) {
         std::string error;
         return f.WriteFileIn(folder, "new.txt", "ours", fresh, error) == Write::kRefused;
       }},
      {"a copy", [&](const auto& f) {
         std::string error;
         return f.CopyFileIn(top.file("picture.jpg"), folder, "new.txt", fresh, false, error) == Write::kRefused;
       }},
      {"a copy from an open file", [&](const auto& f) {
         std::string error;
         platform::unique_fd source(::open(top.file("picture.jpg").c_str(), O_RDONLY | O_CLOEXEC));
         return source && f.CopyFileIn(source.get(), top.file("picture.jpg"), folder, "new.txt", fresh, error) ==
                              Write::kRefused;
       }},
      {"a read", [&](const auto& f) {
         std::string error;
         platform::unique_fd file;
         return f.OpenFileIn(folder, "victim.txt", file, error) == Open::kRefused && !file;
       }},
      {"a read of the program's own file", [&](const auto& f) {
         std::string error;
         platform::unique_fd file;
         return f.OpenOwnFileIn(folder, "victim.txt", file, error) == Open::kRefused && !file;
       }},
      {"an appended line", [&](const auto& f) {
         std::string error;
         return f.AppendFileIn(folder, "victim.txt", "ours", 0600, error) == Write::kRefused;
       }},
      {"a file begun to be written in steps", [&](const auto& f) {
         std::string error;
         platform::fs::PendingFile pending;
         return f.BeginFileIn(folder, "victim.txt", replace, pending, error) == Write::kRefused && !pending.IsOpen();
       }},
  };
  // The tree is removed and built again for every case, because the previous case's hook replaced
  // docs with a link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(root);
    std::filesystem::remove_all(outside);
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(outside);
    qxtest::writeFile(folder + "/victim.txt", "listed");
    qxtest::writeFile(outside + "/victim.txt", "the host's");
    qxtest::writeFile(top.file("picture.jpg"), "ours");
    // The fence is not const, because SetJudgedHookForTests changes it before the call.
    platform::fs::PathFence fence(root, {});
    int held = 0;
    // The hook runs after the folder is judged and before it is used. It moves docs aside and puts
    // a link to outside in its place, so a use by the joined path would reach the outside file.
    fence.SetJudgedHookForTests([&] {
      ++held;
      std::filesystem::rename(folder, root + "/docs-moved");
      std::filesystem::create_directory_symlink(outside, folder);
    });
    // The refusal must follow from reaching the folder from the root, where the new link stops the
    // walk.
    EXPECT_TRUE(c.refused(fence));
    // held counts the hook's runs. One run shows the call passed through the judged window exactly
    // once.
    EXPECT_EQ(held, 1) << "the window was not held";
    EXPECT_EQ(qxtest::readFile(outside + "/victim.txt"), "the host's");
    // The outside folder may hold only its victim.txt: no new.txt and no temporary file.
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside}).output, "victim.txt\n");
    // The moved folder's file still reads "listed", so the refused call did nothing to the
    // original folder either.
    EXPECT_EQ(qxtest::readFile(root + "/docs-moved/victim.txt"), "listed");
  }
}

// The people's order as a table of neighbours: each pair comes out in
// its order from either input order. Folders first; digits by value;
// an accent beside its letter, weaker than the letters after it; case
// ignored, the bytes deciding a tie; a name that is not UTF-8 still has
// its place (as U+FFFD, after the letters, bytes deciding between two).
TEST(SortForPeople, NeighboursComeInAPersonsOrder) {
  using platform::fs::DirEntry;
  // Each pair is sorted as given and again reversed. Both must come out as first then second, so
  // the comparison does not depend on input order.
  const struct {
    DirEntry first, second;
    const char* why;
  } cases[] = {
      {{"zulu", true}, {"alpha", false}, "folders first"},
      {{"Beta", true}, {"gamma", true}, "folders by name too"},
      {{"file2", false}, {"file10", false}, "digits by value"},
      {{"file9.txt", false}, {"file10.txt", false}, "digits by value before the extension"},
      {{"v1.2", false}, {"v1.10", false}, "each run of digits by value"},
      {{"file01", false}, {"file1", false}, "a leading zero ties; the bytes decide"},
      {{"e.txt", false}, {"\xC3\xA9.txt", false}, "e before \xC3\xA9"},
      {{"\xC3\xA9.txt", false}, {"f.txt", false}, "\xC3\xA9 before f"},
      {{"\xC3\xA9z", false}, {"z", false}, "\xC3\xA9 nowhere near z"},
      {{"\xC3\xA9" "a", false}, {"eb", false}, "an accent weighs less than the next letter"},
      {{"resume", false}, {"r\xC3\xA9sum\xC3\xA9", false}, "without the accent first"},
      {{"\xC3\x84ra.txt", false}, {"\xC3\xA4rb.txt", false}, "\xC3\x84 and \xC3\xA4 as a"},
      {{"a.txt", false}, {"B.txt", false}, "case ignored"},
      {{"B2.txt", false}, {"b10.txt", false}, "case ignored, digits by value"},
      {{"A.txt", false}, {"a.txt", false}, "a tie in all but case: the bytes decide"},
      {{"R\xC3\xA9sum\xC3\xA9", false}, {"r\xC3\xA9sum\xC3\xA9", false}, "the same with an accent"},
      {{"ab\xFF", false}, {"ac", false}, "a bad byte after the letters that decide"},
      {{"zulu.txt", false}, {"\xFFraw", false}, "a bad byte after every letter"},
      {{"\xFE" "a", false}, {"\xFF" "a", false}, "two bad bytes: the bytes decide"},
      {{"\xC3(", false}, {"\xC3)", false}, "a cut sequence: the bytes decide"},
  };
  // Both input orders are tried, so a sort that just keeps the given order of equal-looking names
  // cannot pass.
  for (const auto& c : cases) {
    for (const bool reversed : {false, true}) {
      std::vector<DirEntry> entries = reversed ? std::vector<DirEntry>{c.second, c.first}
                                               : std::vector<DirEntry>{c.first, c.second};
      platform::fs::SortForPeople(entries);
      ASSERT_EQ(entries.size(), 2u);
      // In "file01" against "file1", the values tie, and the byte '0' sorting below '1' puts
      // file01 first. "A.txt" comes before "a.txt" for the same reason.
      EXPECT_EQ(entries[0].name, c.first.name) << c.why << (reversed ? " (given reversed)" : "");
      EXPECT_EQ(entries[1].name, c.second.name) << c.why << (reversed ? " (given reversed)" : "");
    }
  }
}

// A whole folder in every order it might be listed in gives one order;
// and so on many threads at once (the web listing sorts on each
// connection's thread).
TEST(SortForPeople, OneOrderWhateverTheInputAndOnEveryThread) {
  using platform::fs::DirEntry;
  // The expected order has the five folders first, then the files. Each neighbouring pair follows
  // a rule from the pair test above. The two names with a bad first byte come last.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"alpha", true},          {"Beta", true},        {"photos 2", true},     {"photos 10", true},
      {"zulu", true},           {"A.txt", false},      {"a.txt", false},       {"\xC3\x84ra.txt", false},
      {"\xC3\xA4rb.txt", false}, {"B2.txt", false},     {"b10.txt", false},     {"e.txt", false},
      {"\xC3\xA9t\xC3\xA9.txt", false}, {"file2", false}, {"file10", false},     {"\xCE\xB1.txt", false},  // alpha
      {"\xFE" "raw", false},    {"\xFF" "raw", false},
  };
  // sorted takes its vector by value and sorts only that copy. So the threads below can share
  // entries, which is only ever read.
  auto sorted = [](std::vector<DirEntry> entries) {
    platform::fs::SortForPeople(entries);
    std::vector<std::pair<std::string, bool>> out;
    for (const DirEntry& e : entries) out.emplace_back(e.name, e.isDirectory);
    return out;
  };
  std::vector<DirEntry> entries;
  for (const auto& [name, folder] : expected) entries.push_back(DirEntry{name, folder});
  std::mt19937 shuffle(7);  // a fixed seed: the same orders at every run
  // Twenty shuffles, each from the state the previous round left, must all give the expected
  // order.
  for (int round = 0; round < 20; ++round) {
    std::shuffle(entries.begin(), entries.end(), shuffle);
    EXPECT_EQ(sorted(entries), expected) << "round " << round;
  }
  // The reversal gives the threads an order the shuffles may not have produced.
  std::reverse(entries.begin(), entries.end());
  std::vector<std::thread> threads;
  // Eight threads each sort 200 copies at once. Mismatches are counted in an atomic, because every
  // thread may increment the counter.
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 200; ++round)
        if (sorted(entries) != expected) ++wrong;
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  // LowerCaseKey returns one UTF-32 code point per character, each lowered on its own. So the
  // capital sigma at the end takes the ordinary lower form, not a final one.
  EXPECT_EQ(platform::text::LowerCaseKey("\xC3\x84" "B\xCE\xA3"), U"\u00E4b\u03C3");  // ÄBΣ
}

}  // namespace
