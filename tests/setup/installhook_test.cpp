// The installer hook through installhook-run, which loads it with dlopen
// as the cabinet installer does: the start page the program wrote moved
// aside under a free name, the owner's own kept, each said, a symbolic
// link never copied, the profile question and its answers in
// the three languages, and the library's exports. Before the hook runs,
// installhook-run unpacks the program's files into the program folder:
// never over anything there, each failure named, and never through a
// link on the way to the program folder.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <sstream>

#include "app/phone/own_page.h"
#include "setup/installhook.h"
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
  // The program's files come from files_ (empty unless a test fills it).
  qxtest::CommandResult Install(const std::vector<std::string>& extra = {}, const std::string& lang = "C",
                                const std::string& input = "") {
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "LC_ALL", "-u", "LC_MESSAGES", "LANG=" + lang,
                                     INSTALLHOOK_RUN, "--device-root", root_.path(), "--library", INSTALLHOOK_LIBRARY,
                                     "--program-files", files_.path()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return qxtest::runCommand(argv, std::chrono::seconds(30), input);
  }
  std::string Listing(const std::string& folder) {
    return qxtest::runCommand({"/bin/ls", "-A", folder}).output;
  }

  qxtest::TempDir root_{"qxinstall"};
  qxtest::TempDir files_{"qxinstall-files"};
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
    const std::string page = dovemark::phone::MarkedPage("<html>start page \xE6\x97\xA5</html>\n");
    writeFile(pub_ + "/index.html", page);
    auto r = Install();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(readFile(pub_ + "/" + c.newName), page) << c.newName;
    EXPECT_NE(r.output.find("message (Info): Dovemark's own start page \\My Documents\\public_html\\index.html was "
                            "moved to " + c.newName + ": "),
              std::string::npos)
        << r.output;
    struct stat st {};
    EXPECT_NE(::lstat((pub_ + "/index.html").c_str(), &st), 0) << "index.html was not removed";
    for (const auto& b : c.backups) EXPECT_EQ(readFile(pub_ + "/" + b), "older backup " + b);
  }
}

// A start page its owner wrote, or edited after the program wrote it, is
// the owner's: a reinstall leaves it in place (the program then never
// writes over it) and says so; only the program's own page moves aside.
TEST_F(InstallHook, TheOwnersStartPageStaysInPlace) {
  const std::string programs = dovemark::phone::MarkedPage("<p>mynode</p>\n");
  const struct {
    const char* what;
    std::string page;
  } owners[] = {
      {"a page of the owner's", "<html>the owner's own page \xE6\x97\xA5</html>\n"},
      {"the program's page, edited", "<p>my node</p>" + programs.substr(programs.find("<!--"))},
      {"the program's page, a line added", programs + "<p>my line</p>\n"},
      {"an empty page", ""},
  };
  for (const auto& c : owners) {
    SCOPED_TRACE(c.what);
    writeFile(pub_ + "/index.html", c.page);
    auto r = Install();
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(Listing(pub_), "index.html\n");
    EXPECT_EQ(readFile(pub_ + "/index.html"), c.page);
    EXPECT_EQ(r.output, "Install_Init: 0\nmessage (Info): \\My Documents\\public_html\\index.html is kept: "
                        "Dovemark did not write it as it is now, so it is yours and stays as it is.\n"
                        "Install_Exit: 0\n");
  }
  writeFile(pub_ + "/index.html", programs);
  auto r = Install();
  EXPECT_EQ(Listing(pub_), "index_dmbackup.html\n");
  EXPECT_EQ(readFile(pub_ + "/index_dmbackup.html"), programs);
  EXPECT_EQ(r.output, "Install_Init: 0\nmessage (Info): Dovemark's own start page \\My Documents\\public_html\\"
                      "index.html was moved to index_dmbackup.html: Dovemark as the phone application (its "
                      "settings name accountApiBase) writes a new one from the new version's template when its "
                      "tunnel comes up; the node server alone writes none, so put your own start page there if "
                      "you run it so.\nInstall_Exit: 0\n");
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
  writeFile(pub_ + "/index.html", dovemark::phone::MarkedPage("our page"));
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

// A reinstall over an owner's edits: whatever holds a file's name in the
// program folder stays as it is (an edited template, a link, even one to
// nowhere); only the missing files are copied, whole.
TEST_F(InstallHook, ProgramFilesNeverReplaceWhatIsThere) {
  const std::string logo("\x89PNG\r\n\x1a\n\0\0", 10);
  writeFile(files_.file("index.html.base"), "<p>%%NODE</p>");
  writeFile(files_.file("login.html.base"), "shipped login");
  writeFile(files_.file("logo.png"), logo);
  writeFile(root_.file("outside.txt"), "not the installer's");
  const std::string outside = root_.file("outside.txt"), nowhere = root_.file("nowhere.txt");
  struct Case {
    std::string name;
    std::function<void(const std::string& program)> before;  // what the owner left; none: no folder
    std::vector<std::string> args;
    std::string output;
    std::map<std::string, std::string> contents;  // read through links; a link to nowhere is left out
  } cases[] = {
      {"a first installation", {}, {},
       "copied index.html.base\ncopied login.html.base\ncopied logo.png\nInstall_Init: 0\nInstall_Exit: 0\n",
       {{"index.html.base", "<p>%%NODE</p>"}, {"login.html.base", "shipped login"}, {"logo.png", logo}}},
      {"an edited template", [](const std::string& p) { writeFile(p + "/login.html.base", "the owner's login"); },
       {},
       "copied index.html.base\ncopied logo.png\nkept login.html.base (there already)\nInstall_Init: 0\n"
       "Install_Exit: 0\n",
       {{"index.html.base", "<p>%%NODE</p>"}, {"login.html.base", "the owner's login"}, {"logo.png", logo}}},
      {"links, one to nowhere",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(outside.c_str(), (p + "/logo.png").c_str()), 0);
         ASSERT_EQ(::symlink(nowhere.c_str(), (p + "/index.html.base").c_str()), 0);
       },
       {"--files-only"}, "copied login.html.base\nkept index.html.base (there already)\nkept logo.png (there already)\n",
       {{"login.html.base", "shipped login"}, {"logo.png", "not the installer's"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(qxtest::runCommand({"/bin/rm", "-rf", root_.file("Program Files")}).exitCode, 0);
    if (c.before) {
      ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", program_}).exitCode, 0);
      c.before(program_);
    }
    for (int round = 0; round < 2; ++round) {  // the second finds everything there
      auto r = Install(round == 0 ? c.args : std::vector<std::string>{"--files-only"});
      EXPECT_EQ(r.exitCode, 0) << r.output;
      if (round == 0) EXPECT_EQ(r.output, c.output);
      else EXPECT_EQ(r.output.find("copied"), std::string::npos) << r.output;
      EXPECT_EQ(Listing(program_), "index.html.base\nlogin.html.base\nlogo.png\n");
      for (const auto& [name, text] : c.contents) EXPECT_EQ(readFile(program_ + "/" + name), text) << name;
    }
  }
  EXPECT_EQ(readFile(outside), "not the installer's");
  struct stat st {};
  EXPECT_NE(::lstat(nowhere.c_str(), &st), 0) << "the link to nowhere was written through";
}

// A program folder behind a link out of the device: installhook-run
// names the link, copies nothing through it and runs no entry point; the
// hook itself, called by an installer that made no such check, neither
// removes the resource file found through the link nor asks about (or
// removes) the profile there.
TEST_F(InstallHook, AProgramFolderBehindALinkIsLeftAlone) {
  writeFile(files_.file("index.html.base"), "<p>%%NODE</p>");
  qxtest::TempDir outside{"qxinstall-out"};
  const std::string there = outside.file("Dovemark");
  ASSERT_EQ(::mkdir(there.c_str(), 0755), 0);
  writeFile(there + "/Dovemark.dat", "someone's profile");
  writeFile(there + "/Dovemark.exe.0409.mui", "someone's resources");
  ASSERT_EQ(qxtest::runCommand({"/bin/rm", "-rf", root_.file("Program Files")}).exitCode, 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), root_.file("Program Files").c_str()), 0);
  auto r = Install({"--answer", "yes"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.output.find("installhook-run: the folder \\Program Files\\Dovemark goes through the link " +
                          root_.file("Program Files")),
            std::string::npos)
      << r.output;
  EXPECT_EQ(r.output.find("Install_Init"), std::string::npos) << r.output;
  // The way out names the option that gives the folder: installhook-run
  // has no settings.
  EXPECT_NE(r.output.find("and set --install-folder to it"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("setting"), std::string::npos) << r.output;
  const std::string untouched = "Dovemark.dat\nDovemark.exe.0409.mui\n";
  EXPECT_EQ(Listing(there), untouched);

  void* hook = ::dlopen(INSTALLHOOK_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(hook, nullptr) << ::dlerror();
  auto installExit = reinterpret_cast<InstallExitFn>(::dlsym(hook, "Install_Exit"));
  ASSERT_NE(installExit, nullptr);
  int asked = 0;
  platform::installer::InstallerWindow window;
  const std::string root = root_.path();
  window.deviceRoot = root.c_str();
  window.askYesNo = [](void* context, const char*, const char*) {
    ++*static_cast<int*>(context);
    return 1;
  };
  window.context = &asked;
  EXPECT_EQ(installExit(&window, u"\\Program Files\\Dovemark", 0, 0, 0, 0, 0), 0);
  ::dlclose(hook);
  EXPECT_EQ(asked, 0) << "asked about a profile through the link";
  EXPECT_EQ(Listing(there), untouched);

  // A link to nowhere: removed, or the option set to a real folder.
  ASSERT_EQ(::unlink(root_.file("Program Files").c_str()), 0);
  ASSERT_EQ(::symlink(outside.file("nowhere").c_str(), root_.file("Program Files").c_str()), 0);
  auto nowhere = Install({"--answer", "yes"});
  EXPECT_EQ(nowhere.exitCode, 1);
  EXPECT_NE(nowhere.output.find("the link leads to no folder: remove it, or set --install-folder to a real folder "
                                "inside the device root"),
            std::string::npos)
      << nowhere.output;
}

// Files-only leaves the hook out: a device installed before keeps its
// start page and is asked nothing about its profile.
TEST_F(InstallHook, FilesOnlyRunsNoEntryPoint) {
  writeFile(files_.file("index.html.base"), "<p>%%NODE</p>");
  writeFile(program_ + "/Dovemark.dat", "profile");
  writeFile(pub_ + "/index.html", "the owner's page");
  auto r = Install({"--files-only"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(r.output, "copied index.html.base\n");
  EXPECT_EQ(Listing(program_), "Dovemark.dat\nindex.html.base\n");
  EXPECT_EQ(Listing(pub_), "index.html\n");
  EXPECT_EQ(Install({"--files-only", "--uninstall"}).exitCode, 2);
}

// A file that cannot be copied is named and fails the run, after the
// others are in and the hook has run; without the program's files, or
// without a place for them, nothing runs at all.
TEST_F(InstallHook, WhatCannotBeInstalledIsNamed) {
  writeFile(files_.file("index.html.base"), "<p>%%NODE</p>");
  ASSERT_EQ(::mkdir(files_.file("pictures").c_str(), 0755), 0);
  for (bool filesOnly : {false, true}) {
    SCOPED_TRACE(filesOnly ? "files only" : "installation");
    auto r = Install(filesOnly ? std::vector<std::string>{"--files-only"} : std::vector<std::string>{});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.output.find("not copied: pictures: " + files_.file("pictures") + " is not a regular file\n"),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("1 of the program's files could not be copied into " + program_), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("Install_Exit: 0\n") != std::string::npos, !filesOnly) << r.output;
    EXPECT_EQ(Listing(program_), "index.html.base\n");
  }

  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string says;
  } refused[] = {
      {"no program files", {"--program-files", root_.file("missing")},
       "no program files to install: cannot read " + root_.file("missing")},
      {"a device root under a missing folder", {"--device-root", root_.file("missing/device")},
       "the device root " + root_.file("missing/device") + " cannot be used"},
      {"a program folder that is a file", {"--install-folder", "\\My Documents\\public_html\\page.txt"},
       "cannot make " + pub_ + "/page.txt"},
  };
  writeFile(pub_ + "/page.txt", "a file");
  writeFile(program_ + "/Dovemark.dat", "profile");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto no = Install(c.args);
    EXPECT_EQ(no.exitCode, 1);
    EXPECT_NE(no.output.find("installhook-run: " + c.says), std::string::npos) << no.output;
    EXPECT_EQ(no.output.find("Install_Init"), std::string::npos) << no.output;
  }
  EXPECT_EQ(Listing(program_), "Dovemark.dat\nindex.html.base\n");
  struct stat st {};
  EXPECT_NE(::stat(root_.file("missing").c_str(), &st), 0) << "a folder above the device root was made";
}

// Run from the build tree, the program's files are the sources' own.
TEST_F(InstallHook, TheBuildTreeInstallsTheSourcesFiles) {
  auto r = qxtest::runCommand({INSTALLHOOK_RUN, "--device-root", root_.path(), "--files-only"});
  EXPECT_EQ(r.exitCode, 0) << r.output;
  const std::string sources = std::string(QX_SOURCE_DIR) + "/app/res/program";
  EXPECT_EQ(Listing(program_), Listing(sources));
  for (const char* name : {"index.html.base", "login.html.base", "location.html.base", "logo.png"})
    EXPECT_EQ(readFile(program_ + "/" + name), readFile(sources + "/" + name)) << name;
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
