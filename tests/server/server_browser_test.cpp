// Headless Chromium (driven by chromedriver through python3-selenium)
// uploads a file through the file-manager page and sees it listed, by the
// page's path for current browsers and by its polling path. The
// screenshot stays in the build tree as an artefact.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <vector>

#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

class BrowserTest : public ServerTest {
 protected:
  void SetUp() override {
    for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
      if (!qxtest::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
    if (qxtest::runCommand({"/usr/bin/python3", "-c", "import selenium"}, 30s).exitCode != 0)
      GTEST_SKIP() << "python3-selenium is not installed";
    ServerTest::SetUp();
  }
  // The folder's page with the credentials in the address: the user
  // name's "@" and the password's ">" and "?" percent-encoded; the
  // browser then answers the 401 with Basic.
  std::string PageUrl(const std::string& folder) const {
    return "http://owner%40example.com:pa%3E%3Ew%3Fd@127.0.0.1:" + std::to_string(service_->Port()) + folder;
  }
  qxtest::CommandResult Upload(const std::string& folder, const std::string& file, const std::string& shotName,
                               const std::string& throttle = "", bool poll = false) {
    const std::string shot = std::string(QX_BINARY_DIR) + "/tests/server/" + shotName;
    std::filesystem::remove(shot);
    std::vector<std::string> argv = {"/usr/bin/python3", std::string(QX_SOURCE_DIR) + "/tests/server/browser_upload.py"};
    if (poll) argv.push_back("--poll");
    if (!throttle.empty()) argv.insert(argv.end(), {"--throttle", throttle});
    argv.insert(argv.end(), {PageUrl(folder), file, shot, dir_->file("profile-" + shotName)});
    auto r = qxtest::runCommand(argv, 180s);
    EXPECT_TRUE(std::filesystem::exists(shot)) << r.output;
    return r;
  }
  // Every percentage the bar showed.
  static std::vector<int> Bars(const std::string& output) {
    std::vector<int> out;
    const size_t at = output.find("bars ");
    if (at == std::string::npos) return out;
    std::istringstream in(output.substr(at + 5, output.find('\n', at) - at - 5));
    for (std::string word; in >> word;)
      if (!word.empty() && word.back() == '%') out.push_back(std::stoi(word));
    return out;
  }
};

TEST_F(BrowserTest, ChromiumUploadsThroughTheFileManagerPage) {
  MakeFile(Storage("photos/existing.jpg"), "jpg");
  StartServer();
  const std::string file = dir_->file("upload me & more.txt");
  MakeFile(file, std::string(300000, 'u') + "end");
  auto r = Upload("/MyStorage/photos/", file, "browser_upload.png");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("listed upload me & more.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("head rgb(45, 79, 115)"), std::string::npos) << r.output;  // the local style sheet
  EXPECT_EQ(qxtest::readFile(Storage("photos/upload me & more.txt")), qxtest::readFile(file));
}

// A large upload, held by the browser to 1 MB/s: the bar shows the bytes
// going out (values between 0 and 100, rising), not only a wait icon.
TEST_F(BrowserTest, TheProgressBarMovesDuringALargeUpload) {
  StartServer();
  const std::string file = dir_->file("large.bin");
  MakeFile(file, std::string(6 * 1000 * 1000, 'L'));
  auto r = Upload("/MyStorage/", file, "browser_progress.png", "1000000");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("listed large.bin"), std::string::npos) << r.output;
  const std::vector<int> bars = Bars(r.output);
  EXPECT_TRUE(std::any_of(bars.begin(), bars.end(), [](int v) { return v > 0 && v < 100; })) << r.output;
  EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end())) << r.output;
  EXPECT_EQ(std::filesystem::file_size(Storage("large.bin")), 6u * 1000 * 1000);
}

// A browser without upload events: the form posts itself, and the page
// asks the node every 2 s how far the upload is (the file's name, encoded,
// followed by ".progb"); the bar shows the node's answers.
TEST_F(BrowserTest, AnOlderBrowsersBarShowsTheNodesProgressAnswers) {
  StartServer();
  const std::string file = dir_->file("old way & more.bin");
  MakeFile(file, std::string(8 * 1000 * 1000, 'O'));
  auto r = Upload("/MyStorage/", file, "browser_polled_progress.png", "1000000", true);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("listed old way & more.bin"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("polls old%20way%20%26%20more.bin.progb?t="), std::string::npos) << r.output;
  const std::vector<int> bars = Bars(r.output);
  EXPECT_TRUE(std::any_of(bars.begin(), bars.end(), [](int v) { return v > 0 && v < 100; })) << r.output;
  EXPECT_TRUE(std::is_sorted(bars.begin(), bars.end())) << r.output;
  EXPECT_EQ(std::filesystem::file_size(Storage("old way & more.bin")), 8u * 1000 * 1000);
}

// A refused upload says why on the page: a name the node refuses (the
// listing that answers the form names it), and a file larger than the
// node's free space allows (refused on its length before its body is
// stored: the listing comes with the 507 and says why).
TEST_F(BrowserTest, ARefusedUploadSaysWhy) {
  StartServer();
  const std::string dotted = dir_->file("notes..txt");
  MakeFile(dotted, "two dots");
  auto r = Upload("/MyStorage/", dotted, "browser_refused_name.png");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("notice \"notes..txt\" was not stored: a name with \"..\""), std::string::npos) << r.output;
  EXPECT_FALSE(std::filesystem::exists(Storage("notes..txt")));

  // A small volume for the folder (a tmpfs of 6 MiB, needs root).
  if (::geteuid() != 0) GTEST_SKIP() << "the free-space refusal needs root (a tmpfs for the folder)";
  const std::string small = Storage("small");
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=6m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{small};
  const std::string big = dir_->file("big.bin");
  MakeFile(big, std::string(3 * 1000 * 1000, 'B'));
  r = Upload("/MyStorage/small/", big, "browser_refused_size.png");
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("notice The upload was not stored: not enough free space for an upload of "),
            std::string::npos)
      << r.output;
  EXPECT_FALSE(std::filesystem::exists(small + "/big.bin"));
}

}  // namespace
}  // namespace servertest
