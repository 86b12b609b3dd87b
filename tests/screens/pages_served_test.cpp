// The pages the program writes from the templates it ships, at a log-in
// and a GPS fix, served by the node server to a real client; and a
// profile that keeps MyStorage inside public_html: the box says so and
// the public website serves nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>

#include "tests/platform/nmea_line.h"
#include "tests/screens/screens_support.h"

namespace {

using namespace phoneui;
using namespace screenstest;
using dovemark::phone::ProfileRecord;
namespace phone = dovemark::phone;

// Status and body of a GET at port (with user:password when given).
std::pair<int, std::string> Get(int port, const std::string& path, const std::string& auth = "") {
  std::vector<std::string> argv = {"curl", "-s", "-m", "30", "-w", "\n%{http_code}"};
  if (!auth.empty()) argv.insert(argv.end(), {"-u", auth});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  const auto r = qxtest::runCommand(argv, std::chrono::seconds(60));
  const size_t cut = r.output.rfind('\n');
  if (cut == std::string::npos) return {0, r.output};
  return {std::atoi(r.output.c_str() + cut + 1), r.output.substr(0, cut)};
}

bool Unfilled(const std::string& page) { return std::regex_search(page, std::regex("%[A-Za-z0-9%]")); }

// An install with nothing of its own in the program folder but what
// ships: the log-in writes the start page and the login page (with the
// card's row), the first fix the location page; each is whole and each
// is served, the start page also as the public website's "/".
TEST(ShippedPages, WrittenAtTheLogInAndAFixAndServed) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  PhoneUiRun run;
  std::filesystem::remove(run.root.file(std::string("Program Files/Dovemark/") + kIndexTemplate));
  run.InstallProgramFiles();
  run.environment.server.port80 = -1;
  run.config.cardRoot = "\\Cards\\";
  std::filesystem::create_directories(run.root.file("Cards/SD"));
  qxtest::writeFile(run.root.file("track.nmea"),
                    screenstest::Nmea("GPRMC,120000,A,5130.000,N,00007.500,W,0,0,010524,,") + "\r\n");
  run.devices.gpsSource = run.root.file("track.nmea");
  run.StoreProfile([](ProfileRecord& p) {
    p[phone::kGpse] = "Y";
    p[phone::kGpss] = "30";
  });
  const std::string pub = run.root.file("My Documents/public_html/");
  const std::string auth = std::string(kMail) + ":" + kPassword;
  std::map<std::string, std::pair<int, std::string>> served;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\npage 1\nwait 109\n", "page 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        EXPECT_TRUE(qxtest::waitForFileText(pub + "location.html", "51.500000", 1, kBound));
        EXPECT_TRUE(qxtest::waitForFileText(pub + "index.html", "mynode", 1, kBound));
        auto service = run.app->Service();
        EXPECT_TRUE(service);
        if (!service) return next;
        const int local = service->LocalPort(), public80 = service->LocalPort80();
        served["index"] = Get(local, "/public_html/index.html", auth);
        served["/"] = Get(public80, "/");
        served["login"] = Get(local, "/MyStorage/login.html", auth);
        served["location"] = Get(public80, "/location.html");
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_FALSE(Shows(r, "Can't open file")) << r.transcript;

  const std::string index = qxtest::readFile(pub + "index.html");
  const std::string login = qxtest::readFile(run.root.file("My Documents/MyStorage/login.html"));
  const std::string location = qxtest::readFile(pub + "location.html");
  const struct {
    const char* name;
    const std::string& page;
    std::vector<std::string> holds;
  } pages[] = {
      {"index", index, {"mynode", "Owner", "Build 2004", run.config.nodeDomain}},
      {"login", login, {"/mynode/MyStorage/", "/mynode/public_html/", "/mynode/StorageCard/\">StorageCard</a>"}},
      {"location", location, {"51.500000", "-0.125000", "mynode"}},
  };
  for (const auto& p : pages) {
    EXPECT_FALSE(Unfilled(p.page)) << p.name << ":\n" << p.page;
    for (const std::string& h : p.holds) EXPECT_NE(p.page.find(h), std::string::npos) << p.name << " lacks " << h;
  }
  EXPECT_EQ(served["index"], std::make_pair(200, index));
  EXPECT_EQ(served["/"], std::make_pair(200, index));
  EXPECT_EQ(served["login"], std::make_pair(200, login));
  EXPECT_EQ(served["location"], std::make_pair(200, location));
}

// The pages name the address the node answers at. A new node name (the
// Setting page's Save) takes effect at the next start: until then the
// node still answers under the old one and the new one gets 404, so a
// log-out and log-in, and a card that comes, write the old one still;
// after the restart the pages name the new one. So does the public
// folder's information on the main page. The start page the
// program wrote follows the name; once the owner has edited it, it stays
// as the owner left it, whatever the node is called.
TEST(ShippedPages, ThePagesNameTheNodeNameThatAnswers) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  PhoneUiRun run;
  run.InstallProgramFiles();
  run.environment.server.port80 = -1;
  run.config.cardRoot = "\\Cards\\";
  std::filesystem::create_directories(run.root.file("Cards"));
  run.StoreProfile();
  const std::string index = run.root.file("My Documents/public_html/index.html");
  const std::string login = run.root.file("My Documents/MyStorage/login.html");
  const std::string auth = std::string(kMail) + ":" + kPassword;
  auto rename = [](const std::string& node) {
    return "page 2\nwait 105\nset 1017 " + node +
           "\npress 1022\nbox 129 ok\nbox 104 ok\npage 0\nwait 102\n"
           // Log-out, and the next log-in.
           "press 1001\nexpect text 1001 Log in\npress 1001\nexpect text 1001 Log-out\n";
  };
  // Which node prefix the local listener answers under.
  auto status = [&](const std::string& node) {
    auto service = run.app->Service();
    return service ? Get(service->LocalPort(), "/" + node + "/public_html/index.html", auth).first : 0;
  };
  const std::string address = "http://" + run.config.nodeDomain + "/";
  std::string renamedIndex, renamedLogin;
  int oldAnswers = 0, newAnswers = 0;
  ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\n", rename("newnode"),
       // The public folder's information names the address that answers.
       "press 1003\nwait 158\nexpect text 1056 " + address + "mynode/\npress 1067\nwait 154\nok\nwait 102\n"
       "menu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          EXPECT_TRUE(qxtest::waitForFileText(index, address + "mynode/", 1, kBound));
        } else if (part == 1) {
          // The start page is written again before the button reads
          // "Log-out"; a card that comes writes the login page again.
          renamedIndex = qxtest::readFile(index);
          std::filesystem::create_directories(run.root.file("Cards/SD"));
          EXPECT_TRUE(qxtest::waitForFileText(login, ">StorageCard</a>", 1, kBound));
          renamedLogin = qxtest::readFile(login);
          oldAnswers = status("mynode");
          newAnswers = status("newnode");
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.standIn->config().api.users.at(kMail).vqhost, "newnode");
  EXPECT_EQ(oldAnswers, 200);
  EXPECT_EQ(newAnswers, 404);
  EXPECT_NE(renamedIndex.find(address + "mynode/"), std::string::npos) << renamedIndex;
  EXPECT_EQ(renamedIndex.find("newnode"), std::string::npos) << renamedIndex;
  EXPECT_NE(renamedLogin.find("/mynode/MyStorage/"), std::string::npos) << renamedLogin;
  EXPECT_EQ(renamedLogin.find("newnode"), std::string::npos) << renamedLogin;

  // The restart: the device as the first run left it, and the account
  // service that now knows the new name. The new name answers, and the
  // pages name it.
  auto restart = [&](PhoneUiRun& from, const std::string& node) {
    auto next = std::make_unique<PhoneUiRun>([&](qxstandin::Config& c) { c.api.users.at(kMail).vqhost = node; });
    next->environment.server.port80 = -1;
    next->config.cardRoot = from.config.cardRoot;
    std::filesystem::copy(from.root.path(), next->root.path(),
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    return next;
  };
  std::unique_ptr<PhoneUiRun> again = restart(run, "newnode");
  const std::string againIndex = again->root.file("My Documents/public_html/index.html");
  const std::string againLogin = again->root.file("My Documents/MyStorage/login.html");
  std::string restartedIndex, restartedLogin, edited;
  std::pair<int, std::string> served;
  r = again->Run({"wait 102\nexpect text 1001 Log-out\n", rename("third"), "menu 57665\nbox 109 ok\n"},
                 [&](size_t part, const std::string& next) {
                   if (part == 0) {
                     EXPECT_TRUE(qxtest::waitForFileText(againIndex, address + "newnode/", 1, kBound));
                     restartedIndex = qxtest::readFile(againIndex);
                     restartedLogin = qxtest::readFile(againLogin);
                     if (auto service = again->app->Service()) {
                       served = Get(service->LocalPort80(), "/");
                       newAnswers = Get(service->LocalPort(), "/newnode/public_html/index.html", auth).first;
                     }
                     edited = restartedIndex + "<p>The owner's own words.</p>\n";
                     qxtest::writeFile(againIndex, edited);
                   }
                   return next;
                 });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(newAnswers, 200);
  EXPECT_EQ(restartedIndex.find("mynode"), std::string::npos) << restartedIndex;
  EXPECT_NE(restartedLogin.find("/newnode/MyStorage/"), std::string::npos) << restartedLogin;
  EXPECT_EQ(restartedLogin.find("mynode"), std::string::npos) << restartedLogin;
  EXPECT_FALSE(Unfilled(restartedIndex)) << restartedIndex;
  EXPECT_EQ(served, std::make_pair(200, restartedIndex));

  // The owner's page stays, also once the next name has taken effect.
  std::unique_ptr<PhoneUiRun> third = restart(*again, "third");
  r = third->Run("wait 102\nexpect text 1001 Log-out\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_NE(qxtest::readFile(third->root.file("My Documents/MyStorage/login.html")).find("/third/MyStorage/"),
            std::string::npos);
  EXPECT_EQ(qxtest::readFile(third->root.file("My Documents/public_html/index.html")), edited);
  EXPECT_FALSE(Shows(r, "Can't open file")) << r.transcript;
}

// A profile saved before MyStorage inside public_html was refused: the
// start says so in a box, the owner still reaches the folder with the
// log-in, and the public website serves nothing of it.
TEST(PrivateFolderInPublic, ALoadedProfileIsToldAndNothingPrivateIsPublic) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  PhoneUiRun run;
  run.InstallProgramFiles();  // the login page lies in MyStorage too
  run.environment.server.port80 = -1;
  run.StoreProfile([](ProfileRecord& p) { p[phone::kMySt] = "\\My Documents\\public_html\\MyStorage\\"; });
  const std::string storage = run.root.file("My Documents/public_html/MyStorage/");
  std::filesystem::create_directories(storage);
  qxtest::writeFile(run.root.file("My Documents/public_html/hello.txt"), "hello public");
  std::map<std::string, std::pair<int, std::string>> served;
  const ProgramResult r = run.Run(
      {"box 340 ok\nwait 102\nexpect text 1001 Log-out\n", "menu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        auto service = run.app->Service();
        EXPECT_TRUE(service);
        if (!service) return next;
        const int local = service->LocalPort(), public80 = service->LocalPort80();
        // A visitor's line starts the access log, in the folder that
        // public_html holds.
        served["80 /hello.txt"] = Get(public80, "/hello.txt");
        EXPECT_TRUE(qxtest::waitForFileText(storage + "accesslog.txt", "GET /hello.txt", 1, kBound));
        for (const char* path : {"/MyStorage/accesslog.txt", "/public_html/MyStorage/accesslog.txt",
                                 "/MyStorage/login.html", "/MyStorage/"})
          served[std::string("80 ") + path] = Get(public80, path);
        served["log-in"] = Get(local, "/MyStorage/accesslog.txt", std::string(kMail) + ":" + kPassword);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 340 [Error] MyStorage cannot be inside public_html")) << r.transcript;
  for (const auto& [what, reply] : served) {
    if (what == "80 /hello.txt") {
      EXPECT_EQ(reply, std::make_pair(200, std::string("hello public")));
    } else if (what == "log-in") {
      EXPECT_EQ(reply.first, 200);
    } else {
      EXPECT_EQ(reply.first, 404) << what << ": " << reply.second;
    }
  }
  EXPECT_EQ(served.size(), 6u);
  EXPECT_TRUE(std::filesystem::exists(storage + "login.html"));
}

}  // namespace

namespace {

// A profile that names no card folder serves the storage card found under
// the card root: where that card lies inside public_html the start says
// so, as for a card folder the profile names, and the public website
// serves nothing of it.
TEST(PrivateFolderInPublic, ACardFromTheCardRootIsJudgedAsServed) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  const struct {
    const char* cardRoot;
    bool inPublic;
  } cases[] = {
      {"\\My Documents\\public_html\\Cards\\", true},
      {"\\Cards\\", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cardRoot);
    PhoneUiRun run;
    run.environment.server.port80 = -1;
    run.config.cardRoot = c.cardRoot;
    std::string card = run.root.file(std::string(c.cardRoot).substr(1)) + "SD";
    std::replace(card.begin(), card.end(), '\\', '/');
    std::filesystem::create_directories(card);
    qxtest::writeFile(card + "/private.txt", "on the card");
    run.StoreProfile([](ProfileRecord& p) { p[phone::kCard] = ""; });
    std::pair<int, std::string> public80;
    const ProgramResult r = run.Run(
        {std::string(c.inPublic ? "box 340 ok\n" : "") + "wait 102\nexpect text 1001 Log-out\n",
         "menu 57665\nbox 109 ok\n"},
        [&](size_t, const std::string& next) {
          auto service = run.app->Service();
          EXPECT_TRUE(service);
          if (service) public80 = Get(service->LocalPort80(), "/Cards/SD/private.txt");
          return next;
        });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(Shows(r, "box 340 [Error] StorageCard cannot be inside public_html"), c.inPublic) << r.transcript;
    EXPECT_EQ(public80.first, 404) << public80.second;
  }
}

}  // namespace
