// The generated pages: templates with every field, escaping, the photo
// feed checked by xmllint, the start page written again while it is the
// program's and never once the owner's, its template's optional parts,
// pages refused when the profile lacks their folder, and numbers that do
// not follow the locale.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "app/phone/own_page.h"
#include "app/phone/pages.h"
#include "tests/support/test_support.h"

namespace {

using namespace dovemark::phone;

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    SetProfileDefaults(profile_, "https://broker.example.net/fcgi-bin/broker.fcgi");
    profile_[kVqhost] = "my<node>";
    profile_[kName] = "Tom & \"Jerry\"";
    for (const char* f : {"Program Files/Dovemark", "My Documents/MyStorage", "My Documents/public_html/photos"})
      ASSERT_EQ(qxtest::runCommand({"/bin/mkdir", "-p", root_.file(f)}).exitCode, 0);
    ctx_.fs = &fs_;
    ctx_.appFolder = "\\Program Files\\Dovemark\\";
    ctx_.profile = &profile_;
    ctx_.nodeDomain = "quexway.example.net";
    ctx_.productSiteUrl = "http://www.dovemark.example.com";
    ctx_.tunnelAddress = "2001:db8::2";
    ctx_.localAddress = "192.168.1.20";
    ctx_.showMessage = [this](const std::string& text, const std::string& caption) {
      messages_.push_back(caption + ": " + text);
    };
  }
  std::string Path(const std::string& relative) const { return root_.file(relative); }
  std::string App(const std::string& name) const { return Path("Program Files/Dovemark/" + name); }
  std::string Pub(const std::string& name) const { return Path("My Documents/public_html/" + name); }

  static std::string Xmllint(const std::string& path) {
    auto r = qxtest::runCommand({"xmllint", "--noout", path});
    return r.exitCode == 0 ? std::string() : "xmllint: " + r.output;
  }

  qxtest::TempDir root_{"qxpages"};
  platform::fs::PhoneFs fs_{root_.path()};
  ProfileRecord profile_;
  PageContext ctx_;
  std::vector<std::string> messages_;
};

TEST(PageText, TemplatesFillInOnePassAndTextIsEscaped) {
  struct Case {
    std::string text;
    std::string out;
  } cases[] = {
      {"%n and %n", "v1 and v1"},
      {"%li%l%lp", "LI%lLP"},
      {"%%w", "%W"},
      {"no fields", "no fields"},
      {"%n%", "v1%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FillTemplate(c.text, {{"%w", "W"}, {"%n", "v1"}, {"%li", "LI"}, {"%lp", "LP"}}), c.out) << c.text;
  // A value holding a field name is not filled in again.
  EXPECT_EQ(FillTemplate("%a %b", {{"%a", "%b"}, {"%b", "B"}}), "%b B");

  EXPECT_EQ(PageText("<a href='x'>&\"</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&quot;&lt;/a&gt;");
  EXPECT_EQ(PageText("with space.jpg"), "with space.jpg");
  EXPECT_EQ(PageText("bad\x01\xFFz"), "bad\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST_F(Pages, StartPageFromItsTemplateAndTheOwnersNeverReplaced) {
  qxtest::writeFile(App("index.html.base"),
                    "<h1>%%NODE %%NODE</h1><p>%%NAME|%%NAME</p><p>%%VERS %%VERS</p>%%DOMA %%DOMA %%IPV6 %%IPV6");
  ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  std::string page = qxtest::readFile(Pub("index.html"));
  EXPECT_EQ(page, MarkedPage("<h1>my&lt;node&gt; my&lt;node&gt;</h1><p>Tom &amp; &quot;Jerry&quot;|Tom &amp; "
                             "&quot;Jerry&quot;</p><p>2.2\xCE\xB2 Build 2004 2.2\xCE\xB2 Build 2004</p>"
                             "quexway.example.net quexway.example.net 2001:db8::2 2001:db8::2"));
  EXPECT_TRUE(IsProgramsPage(page));
  // Nothing it names changed: the page stays as it is, not written again.
  struct stat first {};
  ASSERT_EQ(::stat(Pub("index.html").c_str(), &first), 0);
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
  struct stat same {};
  ASSERT_EQ(::stat(Pub("index.html").c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, first.st_ino);

  // An existing start page (the user's own) stays byte for byte.
  const std::string own = "<html>the user's own page \xE6\x97\xA5</html>\n";
  qxtest::writeFile(Pub("index.html"), own);
  struct stat before {};
  ASSERT_EQ(::stat(Pub("index.html").c_str(), &before), 0);
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), own);
  struct stat after {};
  ASSERT_EQ(::stat(Pub("index.html").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  // A link in its place counts as a page too, even a dangling one.
  ASSERT_EQ(::unlink(Pub("index.html").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.html", Pub("index.html").c_str()), 0);
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
  ASSERT_EQ(::unlink(Pub("index.html").c_str()), 0);
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), page);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "index.html\nphotos\n");
}

// The start page's template unusable: the box names the file (as the
// phone names it and where it lies here), why, and what to do; nothing is
// written. A start page that is there already serves on without a box.
TEST_F(Pages, MissingOrOversizeTemplates) {
  ctx_.installer = "/opt/dovemark/bin/installhook-run";
  const std::string reinstall = ctx_.installer + " --device-root " + root_.path() + " --files-only";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string says;
  } cases[] = {
      {"missing", [] {}, "is missing from the program folder"},
      {"a folder", [&] { ASSERT_EQ(::mkdir(App("index.html.base").c_str(), 0755), 0); }, "cannot be used (not a file)"},
      {"too large",
       [&] {
         ::rmdir(App("index.html.base").c_str());
         qxtest::writeFile(App("index.html.base"), std::string(kMaxTemplateSize + 1, 'x'));
       },
       "cannot be used (larger than 256 KB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    messages_.clear();
    c.make();
    EXPECT_EQ(BuildIndexPage(ctx_), PageResult::NoTemplate);
    ASSERT_EQ(messages_.size(), 1u);
    const std::string& box = messages_[0];
    EXPECT_EQ(box.rfind("index: Can't open file\n\\Program Files\\Dovemark\\index.html.base\n(" +
                            App("index.html.base") + ")\n",
                        0),
              0u)
        << box;
    EXPECT_NE(box.find(c.says), std::string::npos) << box;
    EXPECT_NE(box.find("public_html has no start page (index.html)"), std::string::npos) << box;
    EXPECT_NE(box.find(reinstall), std::string::npos) << box;
  }
  // A page there already: it serves on, and nothing is said.
  messages_.clear();
  qxtest::writeFile(Pub("index.html"), MarkedPage("<p>written before</p>"));
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::NoTemplate);
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), MarkedPage("<p>written before</p>"));
  ASSERT_EQ(::unlink(Pub("index.html").c_str()), 0);
  EXPECT_EQ(BuildLoginPage(ctx_), PageResult::NoTemplate);
  EXPECT_EQ(WriteLocationPages(ctx_, 1, 2), PageResult::NoTemplate);  // gps.xml is still written
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "gps.xml\nphotos\n");
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Path("My Documents/MyStorage")}).output, "");
}

// The box's command puts the files back where this program looks for
// them: the installer by the path it was installed at (it need not be on
// PATH), and the program folder when it is not the installer's default.
// Words a shell would split or read are quoted.
TEST_F(Pages, TheBoxsCommandNamesTheInstallerAndTheProgramFolder) {
  ctx_.installer = "/opt/dove mark/bin/installhook-run";
  const std::string installer = "'/opt/dove mark/bin/installhook-run'";
  const std::string root = root_.path();
  const struct {
    std::string appFolder;
    std::string command;
  } cases[] = {
      {"\\Program Files\\Dovemark\\", installer + " --device-root " + root + " --files-only"},
      {"\\Program Files\\Dovemark", installer + " --device-root " + root + " --files-only"},
      {"\\Apps\\Dovemark\\", installer + " --device-root " + root + " --install-folder '\\Apps\\Dovemark' --files-only"},
      {"\\Program Files\\Dove'mark\\",
       installer + " --device-root " + root + " --install-folder '\\Program Files\\Dove'\\''mark' --files-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appFolder);
    messages_.clear();
    ctx_.appFolder = c.appFolder;
    EXPECT_EQ(BuildIndexPage(ctx_), PageResult::NoTemplate);
    ASSERT_EQ(messages_.size(), 1u);
    const std::string& box = messages_[0];
    EXPECT_EQ(box.substr(box.rfind('\n') + 1), c.command) << box;
  }
  // Without a known place the installer goes by its name.
  messages_.clear();
  ctx_.installer.clear();
  ctx_.appFolder = "\\Program Files\\Dovemark\\";
  BuildIndexPage(ctx_);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_EQ(messages_[0].substr(messages_[0].rfind('\n') + 1), "installhook-run --device-root " + root + " --files-only");
}

// The page the program wrote follows what it names: a new node name
// writes it again. A page its owner edited anywhere, or wrote, stays
// byte for byte, whatever changes.
TEST_F(Pages, TheProgramsStartPageFollowsTheNodeAndTheOwnersIsKept) {
  qxtest::writeFile(App("index.html.base"), "<p>http://%%DOMA/%%NODE/</p>\n");
  profile_[kVqhost] = "oldnode";
  ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  const std::string old = qxtest::readFile(Pub("index.html"));
  profile_[kVqhost] = "newnode";
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), MarkedPage("<p>http://quexway.example.net/newnode/</p>\n"));
  // So does a new template (the owner's edit of the program's input).
  qxtest::writeFile(App("index.html.base"), "<p>Welcome to %%NODE</p>\n");
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), MarkedPage("<p>Welcome to newnode</p>\n"));
  qxtest::writeFile(App("index.html.base"), "<p>http://%%DOMA/%%NODE/</p>\n");

  const std::string mark = old.substr(old.find("<!--"));
  const struct {
    const char* what;
    std::string page;
  } owners[] = {
      {"a line added", old + "<p>my own line</p>\n"},
      {"a word changed", "<p>https" + old.substr(old.find("://"))},
      {"the mark's last byte gone", old.substr(0, old.size() - 1)},
      {"the mark gone", old.substr(0, old.find("<!--"))},
      {"the mark's digest changed", old.substr(0, old.size() - 6) + (old[old.size() - 6] == '0' ? "1" : "0") +
                                        old.substr(old.size() - 5)},
      {"the mark copied onto another page", "<p>my page</p>\n" + mark},
      {"the owner's own page", "<html>the owner's own page</html>\n"},
  };
  for (const auto& c : owners) {
    SCOPED_TRACE(c.what);
    profile_[kVqhost] = "oldnode";
    qxtest::writeFile(Pub("index.html"), c.page);
    profile_[kVqhost] = "newnode";
    EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
    EXPECT_EQ(qxtest::readFile(Pub("index.html")), c.page);
  }
  EXPECT_TRUE(messages_.empty());
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "index.html\nphotos\n");
}

// An owner's page that takes the name while the program replaces its own
// (written aside, not yet swapped in) is kept, and so is an edit made to
// the page itself in that moment; nothing is left aside.
TEST_F(Pages, AnOwnersPageThatComesDuringTheReplacementIsKept) {
  qxtest::writeFile(App("index.html.base"), "<p>%%NODE</p>\n");
  profile_[kVqhost] = "oldnode";
  ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  profile_[kVqhost] = "newnode";
  const std::string own = "<p>the owner's page, uploaded just now</p>\n";
  int swaps = 0;
  ctx_.beforeReplacing = [&] {
    ++swaps;
    // As an upload publishes a file: written beside, renamed over.
    qxtest::writeFile(Pub(".upload"), own);
    ASSERT_EQ(::rename(Pub(".upload").c_str(), Pub("index.html").c_str()), 0);
  };
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), own);
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "index.html\nphotos\n");
  // The page edited in place meanwhile (same file, new bytes), as an
  // editor that writes through the file does: the edit stays.
  qxtest::writeFile(Pub("index.html"), MarkedPage("<p>oldnode</p>\n"));
  const std::string edited = MarkedPage("<p>oldnode</p>\n") + "<p>a line the owner added</p>\n";
  ctx_.beforeReplacing = [&] {
    FILE* page = std::fopen(Pub("index.html").c_str(), "r+");
    ASSERT_NE(page, nullptr);
    ASSERT_GE(std::fputs(edited.c_str(), page), 0);
    ASSERT_EQ(std::fclose(page), 0);
  };
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Kept);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), edited);
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "index.html\nphotos\n");
  // The page gone meanwhile: the new one takes the free name.
  ctx_.beforeReplacing = [&] { ASSERT_EQ(::unlink(Pub("index.html").c_str()), 0); };
  qxtest::writeFile(Pub("index.html"), MarkedPage("<p>oldnode</p>\n"));
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  EXPECT_EQ(qxtest::readFile(Pub("index.html")), MarkedPage("<p>newnode</p>\n"));
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "index.html\nphotos\n");
}

// A part of the template about a value the profile lacks is left out,
// not written with a gap ("The public website of , served ...").
TEST_F(Pages, AClauseAboutAnEmptyNameIsLeftOut) {
  const struct {
    const char* text;
    std::vector<std::pair<std::string, std::string>> fields;
    const char* out;
  } parts[] = {
      {"site<!--if %N--> of %N<!--end if-->, served", {{"%N", "Tom"}}, "site of %N, served"},
      {"site<!--if %N--> of %N<!--end if-->, served", {{"%N", ""}}, "site, served"},
      {"site<!--if %N--> of %N<!--end if-->, served", {{"%N", " \t"}}, "site, served"},
      {"<!--if %A-->a<!--end if-->|<!--if %B-->b<!--end if-->", {{"%A", ""}, {"%B", "x"}}, "|b"},
      {"<!--if %X-->kept<!--end if-->", {{"%N", ""}}, "kept"},
      {"<!--if %N-->no end", {{"%N", ""}}, "<!--if %N-->no end"},
      {"<!-- a comment -->", {{"%N", ""}}, "<!-- a comment -->"},
  };
  for (const auto& p : parts) EXPECT_EQ(KeepFilledParts(p.text, p.fields), p.out) << p.text;

  const std::string shipped = qxtest::readFile(std::string(QX_SOURCE_DIR) + "/app/res/program/index.html.base");
  ASSERT_FALSE(shipped.empty());
  qxtest::writeFile(App("index.html.base"), shipped);
  for (const std::string& name : {std::string(), std::string("  ")}) {
    profile_[kName] = name;
    ::unlink(Pub("index.html").c_str());
    ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
    const std::string page = qxtest::readFile(Pub("index.html"));
    EXPECT_NE(page.find("The public website, served from a phone by Dovemark."), std::string::npos) << page;
    EXPECT_EQ(page.find("<!--if"), std::string::npos) << page;
  }
  profile_[kName] = "Tom";
  EXPECT_EQ(BuildIndexPage(ctx_), PageResult::Written);  // the name came: written again
  EXPECT_NE(qxtest::readFile(Pub("index.html")).find("The public website of Tom, served"), std::string::npos);
}

// Where a setting gives the node's address through the tunnel whole (a
// forward, whose domain already carries a port), the login page's links
// name that address, and the local port is the listener's own.
TEST_F(Pages, LoginPageNamesTheAddressASettingGives) {
  qxtest::writeFile(App("login.html.base"), "d=%d gp=%gp m=%m lp=%lp s=%s");
  ctx_.hasCard = true;
  ctx_.localPort = 18000;
  struct Case {
    const char* globalUrl;
    const char* page;
  } cases[] = {
      {"http://127.0.0.1:18080/",
       "d=127.0.0.1:18080 gp=18080 m=http://127.0.0.1:18080/MyStorage/ lp=18000 s=StorageCard "
       "http://127.0.0.1:18080/StorageCard/"},
      {"http://node.example.org/mynode",
       "d=node.example.org gp=80 m=http://node.example.org/mynode/MyStorage/ lp=18000 s=StorageCard "
       "http://node.example.org/mynode/StorageCard/"},
      {"http://[2001:db8::5]:81/",
       "d=[2001:db8::5]:81 gp=81 m=http://[2001:db8::5]:81/MyStorage/ lp=18000 s=StorageCard "
       "http://[2001:db8::5]:81/StorageCard/"},
      // A port that is no port (the settings refuse it) goes in escaped
      // like every other field.
      {"http://127.0.0.1:1\"onclick=\"x<b>/",
       "d=127.0.0.1:1&quot;onclick=&quot;x&lt;b&gt; gp=1&quot;onclick=&quot;x&lt;b&gt; "
       "m=http://127.0.0.1:1&quot;onclick=&quot;x&lt;b&gt;/MyStorage/ lp=18000 s=StorageCard "
       "http://127.0.0.1:1&quot;onclick=&quot;x&lt;b&gt;/StorageCard/"},
      // Not an address of the node: the node service's log-in address.
      {"", "d=quexway.example.net:8081 gp=8081 m=http://quexway.example.net:8081/node/MyStorage/ lp=18000 "
           "s=StorageCard http://quexway.example.net:8081/node/StorageCard/"},
      {"ftp://x/", "d=quexway.example.net:8081 gp=8081 m=http://quexway.example.net:8081/node/MyStorage/ lp=18000 "
                   "s=StorageCard http://quexway.example.net:8081/node/StorageCard/"},
  };
  profile_[kVqhost] = "node";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.globalUrl);
    ctx_.globalUrl = c.globalUrl;
    ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
    std::string page = qxtest::readFile(Path("My Documents/MyStorage/login.html"));
    // The card row as its link alone.
    const size_t row = page.find("s=<tr>");
    ASSERT_NE(row, std::string::npos) << page;
    const size_t href = page.find("href=\"", row) + 6;
    page = page.substr(0, row) + "s=StorageCard " + page.substr(href, page.find('"', href) - href);
    EXPECT_EQ(page, c.page);
  }
}

TEST_F(Pages, LoginPageFields) {
  qxtest::writeFile(App("login.html.base"),
                    "w=%w,%w d=%d,%d li=%li,%li lp=%lp,%lp gp=%gp,%gp n=%n,%n m=%m,%m p=%p,%p t=%t,%t s=[%s][%s] "
                    "v=%v,%v fl=%fl,%fl");
  profile_[kVqhost] = "node%t";  // a value that looks like a field stays as it is
  ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  std::string base = "http://quexway.example.net:8081/node%t/";
  EXPECT_EQ(qxtest::readFile(Path("My Documents/MyStorage/login.html")),
            "w=true,true d=quexway.example.net:8081,quexway.example.net:8081 li=192.168.1.20,192.168.1.20 "
            "lp=8080,8080 gp=8081,8081 n=node%t,node%t m=" + base + "MyStorage/," + base + "MyStorage/ p=" + base +
                "public_html/," + base + "public_html/ t=http://quexway.example.net/node%t/index.html,"
                "http://quexway.example.net/node%t/index.html s=[][] v=2.2\xCE\xB2,2.2\xCE\xB2 fl=Files,Files");

  ctx_.dialUp = true;
  ctx_.hasCard = true;
  profile_[kVqhost] = "a\"b";
  qxtest::writeFile(App("login.html.base"), "%w|%s");
  ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  EXPECT_EQ(qxtest::readFile(Path("My Documents/MyStorage/login.html")),
            "false|<tr><td class=\"n\">&nbsp;</td><td class=\"n\"><img "
            "src=\"http://www.dovemark.example.com/winmobile/images/spacer.gif\" class=\"dir\"><a "
            "href=\"http://quexway.example.net:8081/a&quot;b/StorageCard/\">StorageCard</a>/</td><td "
            "class=\"m\"></td><td class=\"s\">- &nbsp;</td><td class=\"t\">Directory</td></tr>");
}

// The login page lies in the private folder MyStorage: it is its owner's
// alone whatever the umask (022 here, which leaves new files readable to
// all), also where an older one was open to all. The public website's
// pages stay readable to anyone.
TEST_F(Pages, TheLoginPageIsItsOwnersAloneThePublicPagesAreNot) {
  struct Umask {
    mode_t old = ::umask(022);
    ~Umask() { ::umask(old); }
  } umask;
  for (const char* name : {"login.html.base", "index.html.base", "location.html.base"})
    qxtest::writeFile(App(name), "%n");
  const std::string login = Path("My Documents/MyStorage/login.html");
  qxtest::writeFile(login, "an older one");
  ASSERT_EQ(::chmod(login.c_str(), 0644), 0);
  ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  ASSERT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Written);
  ASSERT_EQ(WriteLocationPages(ctx_, 35.5, 139.7), PageResult::Written);
  const struct {
    std::string path;
    mode_t mode;
  } cases[] = {
      {login, 0600},
      {Pub("index.html"), 0644},
      {Pub("photos/photos.html"), 0644},
      {Pub("photos/photos.xml"), 0644},
      {Pub("location.html"), 0644},
      {Pub("gps.xml"), 0644},
  };
  for (const auto& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0) << c.path;
    EXPECT_EQ(st.st_mode & 07777, c.mode) << c.path << std::oct << ": 0" << (st.st_mode & 07777);
  }
}

TEST_F(Pages, PhotoFeedAndGallery) {
  if (!qxtest::haveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  const std::string photos = Pub("photos/");
  for (const char* name : {"a.b.xml", "Photo.XML", "photos.html", "photos.xml", ".hidden.jpg", "x.HTMLish",
                           "<tag>.jpg", "a&b.jpg", "x]]>y.jpg", "with space.jpg", "noext", "bad\x01name.jpg"})
    qxtest::writeFile(photos + name, "data");
  ::mkdir((photos + "folder.jpg").c_str(), 0755);
  profile_[kVqhost] = "node&co";
  ASSERT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Written);
  std::string xml = qxtest::readFile(photos + "photos.xml"), html = qxtest::readFile(photos + "photos.html");
  EXPECT_EQ(Xmllint(photos + "photos.xml"), "");
  EXPECT_EQ(qxtest::runCommand({"xmllint", "--html", "--noout", photos + "photos.html"}).exitCode, 0);

  const std::string base = "http://quexway.example.net/node&amp;co/photos/";
  for (const std::string listed : {"a.b.xml", "&lt;tag&gt;.jpg", "a&amp;b.jpg", "x]]&gt;y.jpg", "with space.jpg",
                                   "noext", "bad\xEF\xBF\xBDname.jpg"}) {
    EXPECT_NE(html.find("<li><a href=\"" + base + listed + "\">" + listed + "</a></li>"), std::string::npos)
        << listed;
    EXPECT_NE(xml.find("<title>" + listed + "</title>"), std::string::npos) << listed;
    EXPECT_NE(xml.find("<media:thumnail url=\"" + base + listed + "\" width=\"75\" height=\"75\" />"),
              std::string::npos)
        << listed;
  }
  for (const char* skipped : {"Photo.XML", "photos.html\"", "photos.xml\"", "hidden", "HTMLish", "folder.jpg"}) {
    EXPECT_EQ(html.find(skipped), std::string::npos) << skipped;
    EXPECT_EQ(xml.find(skipped), std::string::npos) << skipped;
  }
  EXPECT_NE(xml.find("<pubDate>Tue, 14 Nov 2023 22:13:20 GMT</pubDate>"), std::string::npos) << xml;
  EXPECT_NE(xml.find("<author>node&amp;co</author>"), std::string::npos);
  EXPECT_NE(xml.find("xmlns:media=\"http://search.yahoo.com/mrss/\""), std::string::npos);
  EXPECT_NE(html.find("<h2>photos</h2>"), std::string::npos);
  EXPECT_NE(html.find("Dovemark/2.2\xCE\xB2"), std::string::npos);
  // Nothing left but the pictures and the two pages: no temporary files.
  EXPECT_EQ(qxtest::runCommand({"/bin/sh", "-c", "ls -A '" + photos + "' | grep -c '^\\..*tmp'"}).output, "0\n");
}

TEST_F(Pages, PhotoPagesOfAnEmptyFolder) {
  if (!qxtest::haveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  ASSERT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Written);
  ASSERT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Written);  // its own two files are not listed
  std::string xml = qxtest::readFile(Pub("photos/photos.xml"));
  EXPECT_EQ(Xmllint(Pub("photos/photos.xml")), "");
  EXPECT_EQ(xml.find("<item>"), std::string::npos);
  EXPECT_NE(xml.find("<channel>"), std::string::npos);
  EXPECT_NE(qxtest::readFile(Pub("photos/photos.html")).find("<ul>\n</ul>"), std::string::npos);
  ASSERT_EQ(qxtest::runCommand({"/bin/rm", "-r", Pub("photos")}).exitCode, 0);
  EXPECT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Failed);  // nowhere to write
}

// A link in a page's folder (whoever can change a served folder can put
// one there) leads no page elsewhere: the program may run as root, and
// would otherwise write the pages into, and list the names of, any folder
// on the machine. Nothing is written or listed where the link leads, and
// the log says which link stopped the page.
TEST_F(Pages, ALinkOnAPagesWayWritesNothingWhereItLeads) {
  for (const char* name : {"index.html.base", "login.html.base", "location.html.base"})
    qxtest::writeFile(App(name), "%n");
  qxtest::TempDir elsewhere{"qxoutside"};
  const std::string outside = elsewhere.file("outside");
  std::vector<std::string> said;
  ctx_.log = [&said](const std::string& line) { said.push_back(line); };
  struct Case {
    const char* link;  // below the device root, made a link to outside
    const char* pages;
    std::function<PageResult()> build;
  };
  const Case cases[] = {
      {"My Documents/public_html/photos", "the photo pages", [this] { return BuildPhotoPages(ctx_, 1700000000); }},
      {"My Documents/public_html", "the photo pages", [this] { return BuildPhotoPages(ctx_, 1700000000); }},
      {"My Documents/public_html", "the location pages", [this] { return WriteLocationPages(ctx_, 1, 2); }},
      {"My Documents/public_html", "the start page", [this] { return BuildIndexPage(ctx_); }},
      {"My Documents/MyStorage", "the login page", [this] { return BuildLoginPage(ctx_); }},
      {"My Documents", "the login page", [this] { return BuildLoginPage(ctx_); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pages) + " through " + c.link);
    const std::string link = Path(c.link), aside = link + ".real";
    std::filesystem::remove_all(outside);
    ASSERT_TRUE(std::filesystem::create_directory(outside));
    qxtest::writeFile(outside + "/a private name.jpg", "theirs");
    ASSERT_EQ(::rename(link.c_str(), aside.c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
    said.clear();
    EXPECT_EQ(c.build(), PageResult::Failed);
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside}).output, "a private name.jpg\n");
    EXPECT_EQ(said, std::vector<std::string>{std::string(c.pages) + " not written: " + link +
                                             " is a symbolic link, and pages are written only into real folders "
                                             "of the device: put a folder in its place"});
    ASSERT_EQ(::unlink(link.c_str()), 0);
    ASSERT_EQ(::rename(aside.c_str(), link.c_str()), 0);
  }
  // Real folders again: every page is written, and nothing is said.
  said.clear();
  EXPECT_EQ(BuildPhotoPages(ctx_, 1700000000), PageResult::Written);
  EXPECT_EQ(WriteLocationPages(ctx_, 1, 2), PageResult::Written);
  EXPECT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  EXPECT_EQ(said, std::vector<std::string>());
}

TEST_F(Pages, AnEmptyFolderRefusesThePageNeverUsingTheWorkingFolder) {
  const char* const templates[] = {"index.html.base", "login.html.base", "location.html.base"};
  qxtest::WorkingFolder cwd;
  ASSERT_TRUE(cwd.ok());
  for (const char* name : templates) {
    qxtest::writeFile(App(name), "%n");
    // Also in the working folder: an empty program folder must not find them.
    qxtest::writeFile(cwd.file(name), "from the working folder");
  }
  const std::string cwdBefore = cwd.listing();

  struct Case {
    const char* what;
    std::function<void(PageContext&, ProfileRecord&)> empty;
    PageResult index, login, photos, location;
  };
  const Case cases[] = {
      {"no public folder", [](PageContext&, ProfileRecord& p) { p[kPubi].clear(); }, PageResult::Failed,
       PageResult::Written, PageResult::Failed, PageResult::Failed},
      {"no private folder", [](PageContext&, ProfileRecord& p) { p[kMySt].clear(); }, PageResult::Written,
       PageResult::Failed, PageResult::Written, PageResult::Written},
      {"no program folder", [](PageContext& c, ProfileRecord&) { c.appFolder.clear(); }, PageResult::NoTemplate,
       PageResult::NoTemplate, PageResult::Written, PageResult::NoTemplate},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PageContext ctx = ctx_;
    ProfileRecord profile = profile_;
    ctx.profile = &profile;
    c.empty(ctx, profile);
    ::unlink(Pub("index.html").c_str());
    EXPECT_EQ(BuildIndexPage(ctx), c.index);
    EXPECT_EQ(BuildLoginPage(ctx), c.login);
    EXPECT_EQ(BuildPhotoPages(ctx, 1700000000), c.photos);
    EXPECT_EQ(WriteLocationPages(ctx, 1, 2), c.location);
    EXPECT_EQ(cwd.listing(), cwdBefore);
    // Nothing landed at the device root either.
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", root_.path()}).output, "My Documents\nProgram Files\n");
  }
}

// A locale with a decimal comma, made for the test (localedef into a
// folder of its own), so that "%f"-style output would show it.
class CommaLocale {
 public:
  CommaLocale() {
    if (!qxtest::haveProgram("localedef")) return;
    auto r = qxtest::runCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", dir_.file("de_DE.UTF-8")},
                                std::chrono::seconds(60));
    if (r.exitCode > 1) return;  // 1: warnings only
    ::setenv("LOCPATH", dir_.path().c_str(), 1);
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  qxtest::TempDir dir_{"qxlocale"};
  bool active_ = false;
};

TEST_F(Pages, LocationPagesIgnoreTheLocale) {
  if (!qxtest::haveProgram("xmllint")) GTEST_SKIP() << "xmllint is not installed (libxml2-utils)";
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma could be made (localedef from 'locales')";
  char probe[32];
  std::snprintf(probe, sizeof probe, "%f", 35.5);
  ASSERT_STREQ(probe, "35,500000");  // the locale is in force

  struct Tracker : IGpsTracker {
    bool has = false;
    bool LastPosition(double& lat, double& lng) override {
      lat = 35.5;
      lng = -139.7000004;
      return has;
    }
  } tracker;
  qxtest::writeFile(App("location.html.base"), "<p>%1,%2 %3 %1</p>");
  OnGpsPosition(ctx_, nullptr);
  OnGpsPosition(ctx_, &tracker);
  EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", Pub("")}).output, "photos\n");
  tracker.has = true;
  OnGpsPosition(ctx_, &tracker);
  EXPECT_EQ(qxtest::readFile(Pub("location.html")), "<p>35.500000,-139.700000 my&lt;node&gt; 35.500000</p>");
  EXPECT_EQ(qxtest::readFile(Pub("gps.xml")),
            "<?xml version=\"1.0\"?>\r\n<coordinate>\r\n<lat>35.500000</lat>\r\n<lng>-139.700000</lng>\r\n"
            "</coordinate>");
  EXPECT_EQ(Xmllint(Pub("gps.xml")), "");
  EXPECT_EQ(FormatCoordinate(139.25), "139.250000");
  EXPECT_EQ(FormatCoordinate(-0.0), "-0.000000");
}

// The templates the program ships: each holds every field its page
// fills in, and the pages made from them keep no field unfilled.
TEST_F(Pages, ShippedTemplatesUseEveryField) {
  const struct {
    const char* name;
    std::vector<std::string> fields;
  } templates[] = {
      {"index.html.base", {"%%NODE", "%%NAME", "%%VERS", "%%DOMA", "%%IPV6"}},
      {"login.html.base", {"%w", "%d", "%li", "%lp", "%gp", "%n", "%m", "%p", "%t", "%s", "%v", "%fl"}},
      {"location.html.base", {"%1", "%2", "%3"}},
  };
  for (const auto& t : templates) {
    const std::string text = qxtest::readFile(std::string(QX_SOURCE_DIR) + "/app/res/program/" + t.name);
    ASSERT_FALSE(text.empty()) << t.name << " does not ship";
    for (const std::string& f : t.fields) EXPECT_NE(text.find(f), std::string::npos) << t.name << " lacks " << f;
    // No script from another site: a page reads well on its own.
    EXPECT_EQ(text.find("<script"), std::string::npos) << t.name;
    qxtest::writeFile(App(t.name), text);
  }
  profile_[kVqhost] = "mynode";
  ctx_.hasCard = true;
  ctx_.dialUp = false;
  ASSERT_EQ(BuildIndexPage(ctx_), PageResult::Written);
  ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  ASSERT_EQ(WriteLocationPages(ctx_, 51.5, -0.125), PageResult::Written);
  ctx_.dialUp = true;
  const std::string wireless = qxtest::readFile(Path("My Documents/MyStorage/login.html"));
  ASSERT_EQ(BuildLoginPage(ctx_), PageResult::Written);
  const std::string dialUp = qxtest::readFile(Path("My Documents/MyStorage/login.html"));
  EXPECT_NE(wireless, dialUp) << "the wireless flag changes nothing";

  const std::regex marker("%[A-Za-z0-9%]");
  const struct {
    std::string page;
    std::vector<std::string> values;
  } pages[] = {
      {qxtest::readFile(Pub("index.html")),
       {"mynode", "Tom &amp; &quot;Jerry&quot;", "2.2\xCE\xB2 Build 2004", "quexway.example.net", "2001:db8::2"}},
      {wireless,
       {"http://quexway.example.net:8081/mynode/MyStorage/", "http://quexway.example.net:8081/mynode/public_html/",
        "http://quexway.example.net/mynode/index.html", "192.168.1.20", ">StorageCard</a>", "Files"}},
      {qxtest::readFile(Pub("location.html")), {"51.500000", "-0.125000", "mynode"}},
  };
  for (const auto& p : pages) {
    EXPECT_FALSE(std::regex_search(p.page, marker)) << "a field left unfilled:\n" << p.page;
    for (const std::string& v : p.values) EXPECT_NE(p.page.find(v), std::string::npos) << v << " missing:\n" << p.page;
  }
  EXPECT_TRUE(messages_.empty());
}

}  // namespace
