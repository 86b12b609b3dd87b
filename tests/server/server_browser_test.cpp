// Headless Chromium (driven by chromedriver through python3-selenium)
// uploads a file through the file-manager page and sees it listed. The
// screenshot stays in the build tree as an artefact.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

class BrowserTest : public ServerTest {};

TEST_F(BrowserTest, ChromiumUploadsThroughTheFileManagerPage) {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromedriver", "/usr/bin/python3"})
    if (!qxtest::haveProgram(p)) GTEST_SKIP() << p << " is not installed";
  if (qxtest::runCommand({"/usr/bin/python3", "-c", "import selenium"}, 30s).exitCode != 0)
    GTEST_SKIP() << "python3-selenium is not installed";

  MakeFile(Storage("photos/existing.jpg"), "jpg");
  StartServer();
  const std::string file = dir_->file("upload me & more.txt");
  MakeFile(file, std::string(300000, 'u') + "end");
  const std::string shot = std::string(QX_BINARY_DIR) + "/tests/server/browser_upload.png";
  std::filesystem::remove(shot);
  // The user name's "@" and the password's ">" and "?" are percent-encoded
  // in the address; the browser then answers the 401 with Basic.
  const std::string url = "http://owner%40example.com:pa%3E%3Ew%3Fd@127.0.0.1:" + std::to_string(service_->Port()) +
                          "/MyStorage/photos/";
  auto r = qxtest::runCommand({"/usr/bin/python3", std::string(QX_SOURCE_DIR) + "/tests/server/browser_upload.py",
                               url, file, shot, dir_->file("profile")},
                              120s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("listed upload me & more.txt"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("head rgb(45, 79, 115)"), std::string::npos) << r.output;  // the local style sheet
  EXPECT_EQ(qxtest::readFile(Storage("photos/upload me & more.txt")), qxtest::readFile(file));
  EXPECT_TRUE(std::filesystem::exists(shot));
}

}  // namespace
}  // namespace servertest
