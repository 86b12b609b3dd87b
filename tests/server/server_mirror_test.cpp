// wget mirrors a folder tree through the listing links; diff -r then finds
// no difference, also for names with blanks, "&", "#", "%", "+", "?", ";"
// and non-ASCII letters.
#include <gtest/gtest.h>

#include <filesystem>

#include "server_fixture.h"

namespace servertest {
namespace {

using namespace std::chrono_literals;

class MirrorTest : public ServerTest {};

TEST_F(MirrorTest, WgetMirrorsTheTreeUnchanged) {
  if (!qxtest::haveProgram("wget")) GTEST_SKIP() << "wget is not installed";
  const std::string tree = Storage("tree");
  const char* names[] = {"plain.txt",  "my photo.jpg",   "Tom&Jerry.avi", "#hash.txt",  "100%.txt",
                         "a+b.txt",    "what?.txt",      "semi;colon.txt", "caf\xC3\xA9.txt", "x=1&y=2.bin",
                         "quote'.txt", "<angle>.html",   "sp  two.txt"};
  int i = 0;
  for (const char* n : names) MakeFile(tree + "/" + n, std::string("content of ") + n + std::string(i++ * 37, '*'));
  MakeFile(tree + "/sub dir/deep & deeper/f #1.txt", "deep");
  MakeFile(tree + "/\xE6\x97\xA5\xE6\x9C\xAC/\xE6\x96\x87.txt", "nihon");
  MakeFile(tree + "/sub dir/empty/.keep-hidden", "");  // hidden: not listed, not mirrored
  std::filesystem::remove(tree + "/sub dir/empty/.keep-hidden");
  // The head bar links the node's other addresses: not this host, so
  // that wget stays on the server under test.
  account_.localUrl = "http://192.0.2.1:8080/";
  StartServer();

  const std::string out = dir_->file("mirror");
  auto r = qxtest::runCommand({"wget", "-nv", "-r", "-np", "-nH", "-R", "index.html*",
                               "--restrict-file-names=nocontrol", "--user", kUser, "--password", kPassword, "-P", out,
                               "-e", "robots=off", Url("/MyStorage/tree/")},
                              120s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  auto diff = qxtest::runCommand({"diff", "-r", tree, out + "/MyStorage/tree"}, 30s);
  EXPECT_EQ(diff.exitCode, 0) << diff.output;
  EXPECT_EQ(diff.output, "");
}

}  // namespace
}  // namespace servertest
