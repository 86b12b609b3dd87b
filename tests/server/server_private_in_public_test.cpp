// MyStorage or the storage card inside public_html: the rule every entry
// asks (settings, the node server's configuration, the folder selector,
// a loaded profile), and the public website, which serves nothing that
// lies in a log-in folder whatever the folders hold.
#include <gtest/gtest.h>

#include <filesystem>

#include "app/server/folder_rule.h"
#include "app/server/server_setup.h"
#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;
using dovemark::server::LogInFolderInPublic;

TEST(LogInFolderRule, FoldersInsideThePublicFolder) {
  qxtest::TempDir dir("folderrule");
  std::filesystem::create_directories(dir.file("device/My Documents/public_html/MyStorage"));
  std::filesystem::create_directories(dir.file("device/Other"));
  std::filesystem::create_symlink(dir.file("device/My Documents/public_html"), dir.file("device/pub-link"));
  const platform::fs::PhoneFs fs(dir.file("device"));
  const struct {
    const char* what;
    std::string publicFolder, folder;
    bool inside;
  } cases[] = {
      {"inside, both exist", "\\My Documents\\public_html\\", "\\My Documents\\public_html\\MyStorage\\", true},
      {"the same folder", "\\My Documents\\public_html\\", "\\My Documents\\public_html", true},
      {"inside, not made yet", "\\New\\public_html\\", "\\New\\public_html\\a\\b\\", true},
      {"inside, only the public folder exists", "\\My Documents\\public_html\\",
       "\\My Documents\\public_html\\Later\\", true},
      {"inside through a link", "\\pub-link\\", "\\My Documents\\public_html\\MyStorage\\", true},
      {"inside after ..", "\\My Documents\\public_html\\", "\\Other\\..\\My Documents\\public_html\\x\\", true},
      {"other separator", "/My Documents/public_html/", "\\My Documents\\public_html\\MyStorage", true},
      {"beside it", "\\My Documents\\public_html\\", "\\My Documents\\MyStorage\\", false},
      {"a longer name", "\\My Documents\\public_html\\", "\\My Documents\\public_html2\\", false},
      {"the public folder inside it", "\\My Documents\\public_html\\", "\\My Documents\\", false},
      {"no folder", "\\My Documents\\public_html\\", "", false},
      {"no public folder", "", "\\My Documents\\public_html\\MyStorage\\", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(LogInFolderInPublic(fs, c.publicFolder, {{"beside", "\\Other\\"}, {"it", c.folder}}),
              c.inside ? "it" : "")
        << c.what;
}

class PrivateInPublic : public ServerTest {};

// A folder table that pairs them (as a profile saved before the rule
// does): port 80 refuses every way into the private folder, the log-in
// listener still serves it, and the rest of the public website stays.
TEST_F(PrivateInPublic, ThePublicWebsiteServesNothingOfTheLogInFolders) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  account_.myStorageFolder = "\\My Documents\\public_html\\MyStorage\\";
  account_.cardFolder = "\\My Documents\\public_html\\Card\\";
  std::filesystem::create_directories(root_ + "/My Documents/public_html/MyStorage/sub");
  std::filesystem::create_directories(root_ + "/My Documents/public_html/Card");
  qxtest::writeFile(root_ + "/My Documents/public_html/MyStorage/secret.txt", "secret text");
  qxtest::writeFile(root_ + "/My Documents/public_html/MyStorage/sub/notes.txt", "secret notes");
  qxtest::writeFile(Public("Card/card.txt"), "card file");
  qxtest::writeFile(Public("hello.txt"), "hello public");
  StartServer();
  EXPECT_EQ(Curl({}, Url80("/hello.txt")).body, "hello public");
  // The access log lies in MyStorage too.
  ASSERT_TRUE(qxtest::waitForFileText(Public("MyStorage/accesslog.txt"), "GET /hello.txt", 1, 60s));
  // So does what the owner uploads, and its progress is no one else's.
  const std::string upload = dir_->file("uploaded.bin");
  qxtest::writeFile(upload, "secret upload");
  ASSERT_EQ(Curl({"-u", kUser + ":" + kPassword, "-F", "File=@" + upload}, Url("/MyStorage/")).status, 200);
  ASSERT_EQ(Curl({"-u", kUser + ":" + kPassword}, Url("/MyStorage/uploaded.bin.progb")).body, "100");
  for (const char* path : {"/MyStorage/accesslog.txt", "/MyStorage/secret.txt", "/public_html/MyStorage/accesslog.txt",
                           "/MyStorage/sub/notes.txt", "/MyStorage/", "/MyStorage/sub/", "/public_html/MyStorage/",
                           "/Card/card.txt", "/public_html/Card/", "/MyStorage/uploaded.bin.progb",
                           "/public_html/MyStorage/uploaded.bin.progb", "/MyStorage/never.bin.progb"}) {
    const Reply r = Curl({}, Url80(path));
    EXPECT_EQ(r.status, 404) << path << "\n" << r.body;
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("GET /"), std::string::npos) << path;
    EXPECT_EQ(r.body.find("card file"), std::string::npos) << path;
  }
  const Reply own = Curl({"-u", kUser + ":" + kPassword}, Url("/MyStorage/secret.txt"));
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "secret text");
}

// The answer follows the folder table as it changes while the server
// runs: a storage card that comes to lie inside public_html is refused
// from the next public request on, and one that leaves it is served as
// any other public folder again (a file, and the 403 of a public folder).
TEST_F(PrivateInPublic, ThePublicAnswerFollowsAChangeOfTheFolders) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  const std::string inside = "\\My Documents\\public_html\\Card\\", outside = "\\My Documents\\Card\\";
  std::filesystem::create_directories(root_ + "/My Documents/Card");
  std::filesystem::create_directories(Public("Card"));
  qxtest::writeFile(Public("Card/card.txt"), "card file");
  // The public website's statuses for the file and the folder.
  auto statuses = [this] {
    return std::make_pair(Curl({}, Url80("/Card/card.txt")).status, Curl({}, Url80("/Card/")).status);
  };
  const std::pair<int, int> served{200, 403}, refused{404, 404};
  const struct {
    const char* what;
    std::string before, after;
    std::pair<int, int> statusBefore, statusAfter;
  } cases[] = {
      {"the card comes to lie inside public_html", outside, inside, served, refused},
      {"the card leaves public_html", inside, outside, refused, served},
  };
  for (const auto& c : cases) {
    account_.cardFolder = c.before;
    StartServer();
    EXPECT_EQ(statuses(), c.statusBefore) << c.what << ", before";
    dovemark::server::SetStorageCard(service_->State(), c.after);
    EXPECT_EQ(statuses(), c.statusAfter) << c.what << ", after";
    EXPECT_TRUE(service_->Stop(15000));
    service_.reset();
  }
}

// The node server's configuration: such a pair ends the start with
// status 2 and a line that names both keys.
TEST(NodeServerConfig, MyStorageInsideThePublicFolderIsRefused) {
  qxtest::TempDir dir("driverrule");
  const std::string conf = dir.file("node.conf");
  const struct {
    const char* lines;
    const char* inside;
  } cases[] = {
      {"folder.MyStorage = \\My Documents\\public_html\\MyStorage\\\n", "folder.MyStorage"},
      {"folder.MyStorage = \\My Documents\\MyStorage\\\nfolder.StorageCard = \\My Documents\\public_html\\\n",
       "folder.StorageCard"},
  };
  for (const auto& c : cases) {
    qxtest::writePrivateFile(conf, "deviceRoot = " + dir.path() + "/device\nuser = " + kUser + "\npassword = " + kPassword +
                                "\nfolder.public_html = \\My Documents\\public_html\\\n" + c.lines +
                                "bind = 127.0.0.1\nport = 0\nport80 = -1\n");
    auto run = qxtest::runCommand({std::string(QX_BINARY_DIR) + "/tools/nodeserver/nodeserver", conf}, 10s);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(std::string(c.inside) + " ("), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("lies inside folder.public_html"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("without a log-in"), std::string::npos) << run.output;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/device")) << "folders made before the refusal";
  }
}

}  // namespace
}  // namespace servertest
