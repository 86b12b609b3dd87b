// The installer hook through installhook-run, which loads it with dlopen
// as the cabinet installer does: the start page backup and its names,
// a symbolic link never copied, the profile question and its answers in
// the three languages, and the library's exports.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <sstream>

#include "tests/support/test_support.h"

namespace {

using qxtest::readFile;
using qxtest::writeFile;

constexpr const char* kEnglish =
    "We found older profile of Dovemark. You can keep using it or delete it to make new one. Do you want to delete "
    "older profile?";
constexpr const char* kJapanese =
    "既存のアカウント情報が見つかりました。サインアップをやり直す場合は削除してください。既存のアカウント情報を削除しますか？";
constexpr const char* kChinese = "发现已有用户信息。如要重新注册请删除。确定要删除已有用户信息吗？";

class InstallHook : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", program_, pub_}).exitCode, 0);
  }

  // Runs the installer; lang sets LANG (LC_ALL and LC_MESSAGES cleared).
  qxtest::CommandResult Install(const std::vector<std::string>& extra = {}, const std::string& lang = "C",
                                const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LANG=" + lang,
                                     INSTALLHOOK_RUN, "--device-root", root_.path(), "--library", INSTALLHOOK_LIBRARY};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return qxtest::runCommand(argv, std::chrono::seconds(30), input);
  }
  std::string Listing(const std::string& folder) {
    return qxtest::runCommand({"/bin/ls", "-A", folder}).output;
  }

  qxtest::TempDir root_{"qxinstall"};
  std::string program_ = root_.file("Program Files/Dovemark");
  std::string pub_ = root_.file("My Documents/public_html");
};

TEST_F(InstallHook, FirstInstallationAsksNothing) {
  writeFile(program_ + "/Dovemark.exe.0409.mui", "resources");
  auto r = Install();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.output, "Install_Init: 0\nInstall_Exit: 0\n");
  EXPECT_EQ(Listing(program_), "");
  EXPECT_EQ(Listing(pub_), "");
}

TEST_F(InstallHook, StartPageBackupTakesTheNextFreeName) {
  struct Case {
    std::vector<std::string> backups;  // present before
    std::string newName;
  } cases[] = {
      {{}, "index_dmbackup.html"},
      {{"index_dmbackup.html"}, "index_dmbackup-2.html"},
      {{"index_dmbackup.html", "index_dmbackup-2.html"}, "index_dmbackup-3.html"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(qxtest::runCommand({"/bin/sh", "-c", "rm -f '" + pub_ + "'/*"}).exitCode, 0);
    for (const auto& b : c.backups) writeFile(pub_ + "/" + b, "older backup " + b);
    const std::string page = "<html>start page \xE6\x97\xA5</html>\n";
    writeFile(pub_ + "/index.html", page);
    auto r = Install();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(readFile(pub_ + "/" + c.newName), page) << c.newName;
    struct stat st {};
    EXPECT_NE(::lstat((pub_ + "/index.html").c_str(), &st), 0) << "index.html was not removed";
    for (const auto& b : c.backups) EXPECT_EQ(readFile(pub_ + "/" + b), "older backup " + b);
  }
}

TEST_F(InstallHook, ALinkedStartPageIsNeitherCopiedNorRemoved) {
  writeFile(root_.file("secret.txt"), "not for the web");
  ASSERT_EQ(::symlink(root_.file("secret.txt").c_str(), (pub_ + "/index.html").c_str()), 0);
  auto r = Install();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(Listing(pub_), "index.html\n");
  struct stat st {};
  ASSERT_EQ(::lstat((pub_ + "/index.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A folder by that name is no page either.
  ASSERT_EQ(::unlink((pub_ + "/index.html").c_str()), 0);
  ASSERT_EQ(::mkdir((pub_ + "/index.html").c_str(), 0755), 0);
  Install();
  EXPECT_EQ(Listing(pub_), "index.html\n");
}

// The hook may run as root: a public folder that is a link (or lies below
// one) must not make it copy and delete a page somewhere else.
TEST_F(InstallHook, AStartPageBehindALinkedFolderIsLeftAlone) {
  const struct {
    std::string link, target;  // the link, and the folder it names
    std::string pages;         // where the page lies through the link
  } cases[] = {
      {pub_, root_.file("elsewhere"), root_.file("elsewhere")},
      {root_.file("My Documents"), root_.file("other"), root_.file("other/public_html")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    ASSERT_EQ(qxtest::runCommand({"/bin/rm", "-rf", root_.file("My Documents")}).exitCode, 0);
    const std::string parent = c.link.substr(0, c.link.rfind('/'));
    ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", parent, c.pages}).exitCode, 0);
    ASSERT_EQ(::symlink(c.target.c_str(), c.link.c_str()), 0);
    writeFile(c.pages + "/index.html", "someone else's page");
    auto r = Install();
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(Listing(c.pages), "index.html\n");
    EXPECT_EQ(readFile(c.pages + "/index.html"), "someone else's page");
  }
  // The device root itself is the installer's to choose: through a link
  // the page is still backed up.
  ASSERT_EQ(qxtest::runCommand({"/bin/rm", "-rf", root_.file("My Documents")}).exitCode, 0);
  ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", pub_}).exitCode, 0);
  writeFile(pub_ + "/index.html", "our page");
  qxtest::TempDir other{"qxinstall-link"};
  const std::string linkedRoot = other.file("root");
  ASSERT_EQ(::symlink(root_.path().c_str(), linkedRoot.c_str()), 0);
  EXPECT_EQ(Install({"--device-root", linkedRoot}).exitCode, 0);
  EXPECT_EQ(Listing(pub_), "index_dmbackup.html\n");
}

TEST_F(InstallHook, ProfileQuestionInTheUsersLanguage) {
  struct Case {
    std::string lang;
    std::vector<std::string> args;
    std::string input;
    const char* prompt;
    bool deleted;
  } cases[] = {
      {"en_US.UTF-8", {"--answer", "yes"}, "", kEnglish, true},
      {"en_US.UTF-8", {"--answer", "no"}, "", kEnglish, false},
      {"ja_JP.UTF-8", {"--answer", "no"}, "", kJapanese, false},
      {"zh_CN.UTF-8", {"--answer", "yes"}, "", kChinese, true},
      {"zh_TW.UTF-8", {"--answer", "no"}, "", kEnglish, false},
      {"C", {}, "y\n", kEnglish, true},
      {"C", {}, "\n", kEnglish, false},
      {"C", {}, "", kEnglish, false},  // end of input answers No
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lang + " " + (c.args.empty() ? "stdin " + c.input : c.args[1]));
    writeFile(program_ + "/Dovemark.dat", "profile");
    auto r = Install(c.args, c.lang, c.input);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_NE(r.output.find(std::string("question (Info): ") + c.prompt + "\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(c.deleted ? "answer: yes" : "answer: no"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Install_Exit: 0"), std::string::npos) << r.output;
    struct stat st {};
    EXPECT_EQ(::lstat((program_ + "/Dovemark.dat").c_str(), &st) != 0, c.deleted);
  }
}

TEST_F(InstallHook, UninstallDoesNothing) {
  writeFile(program_ + "/Dovemark.dat", "profile");
  writeFile(pub_ + "/index.html", "page");
  auto r = Install({"--uninstall"});
  EXPECT_EQ(r.output, "Uninstall_Init: 0\nUninstall_Exit: 0\n");
  EXPECT_EQ(Listing(program_), "Dovemark.dat\n");
  EXPECT_EQ(Listing(pub_), "index.html\n");
  auto bad = qxtest::runCommand({INSTALLHOOK_RUN, "--device-root"});
  EXPECT_EQ(bad.exitCode, 2);
  auto help = qxtest::runCommand({INSTALLHOOK_RUN, "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.output.find("usage: installhook-run"), std::string::npos);
}

TEST(InstallHookLibrary, ExportsTheFourEntryPointsOnly) {
  if (!qxtest::haveProgram("nm")) GTEST_SKIP() << "nm is not installed (binutils)";
  auto r = qxtest::runCommand({"nm", "-D", "--defined-only", INSTALLHOOK_LIBRARY});
  ASSERT_EQ(r.exitCode, 0) << r.output;
  std::set<std::string> names;
  std::istringstream in(r.output);
  std::string address, type, name;
  while (in >> address >> type >> name) names.insert(name);
  // The sanitizer runtime's interceptors may show up in an instrumented
  // build; none of them is ours.
  for (auto it = names.begin(); it != names.end();) it = it->rfind("__", 0) == 0 ? names.erase(it) : std::next(it);
  EXPECT_EQ(names, (std::set<std::string>{"Install_Exit", "Install_Init", "Uninstall_Exit", "Uninstall_Init"}));
}

}  // namespace
