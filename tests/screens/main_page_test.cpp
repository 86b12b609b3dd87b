// The main page against the stand-in: ServiceUiCommands from many worker
// threads, the start page written (or its missing template said) at each
// log-in, the automatic log-out timer (only its own timer, minutes in 64
// bits), storage cards and their notifications (the login page follows
// them, and the service serves the folder), the stay-awake thread, and
// every way the program ends during a download and status traffic: exit 0
// within the bound and no thread left behind.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "app/phone/own_page.h"
#include "app/screens/main_page.h"
#include "platform/unique_fd.h"
#include "tests/screens/phone_ui_fixture.h"

namespace {

using namespace phoneui;
using dovemark::screens::MainPage;
namespace server = dovemark::server;

constexpr auto kBound = std::chrono::seconds(60);

TEST(MainPage, ServiceCommandsFromManyThreadsAreAppliedOnTheUiThreadInOrder) {
  PhoneUiRun run;
  run.StoreProfile([](auto& p) { p[dovemark::phone::kAlin] = "N"; });  // the service stays idle
  constexpr int kEach = 300;
  long before = 0;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\nexpect text 1001 Log in\n",
       "expect text 1001 Log-out\nexpect visible 1008 yes\nexpect visible 1010 no\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        before = OnUi(run, [&] { return run.app->Page()->CommandsHandled(); });
        auto& sink = run.app->ServiceSink();
        // Each control is driven by one thread, whose last command decides
        // it. (A stopped status hides the busy and upload bars: the status
        // thread keeps the service up.)
        std::vector<std::thread> workers;
        workers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) sink.OnServiceCommand(server::CMD_STATUS, i + 1 == kEach ? 2 : 1 + i % 2);
        });
        workers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) sink.OnServiceCommand(server::CMD_CONNECTION_BUSY, i + 1 == kEach ? 1 : i % 2);
        });
        workers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) sink.OnServiceCommand(server::CMD_UPLOAD_PROGRESS, i + 1 == kEach ? 0 : 50);
        });
        workers.emplace_back([&] {
          for (int i = 0; i < kEach; ++i) sink.OnUploadDone("\\My Documents\\MyStorage\\f" + std::to_string(i));
        });
        for (auto& w : workers) w.join();
        OnUi(run, [] { return 0; });  // every post before this one has run
        EXPECT_EQ(OnUi(run, [&] { return run.app->Page()->CommandsHandled(); }) - before, 4 * kEach);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
}

// Logged out in the middle of a connection and an upload (the service
// never says they ended): the red and amber bars go, and the green
// "Connection" bar gives way to the grey one; the next log-in brings the
// green bar back, and the next connection the red one.
TEST(MainPage, TheStatusPicturesFollowTheServiceAfterLogOut) {
  PhoneUiRun run;
  run.StoreProfile();
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\nexpect bitmap 1007 152\n",
       "expect visible 1008 yes\nexpect visible 1010 yes\npress 1001\nexpect text 1001 Log in\n"
       "expect visible 1008 no\nexpect visible 1010 no\nexpect visible 1007 yes\nexpect bitmap 1007 139\n"
       "press 1001\nexpect text 1001 Log-out\nexpect bitmap 1007 152\n",
       "expect visible 1008 yes\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        auto& sink = run.app->ServiceSink();
        if (part == 0) {
          sink.OnServiceCommand(server::CMD_CONNECTION_BUSY, 1);
          sink.OnServiceCommand(server::CMD_UPLOAD_PROGRESS, 40);
        } else {
          sink.OnServiceCommand(server::CMD_CONNECTION_BUSY, 1);
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
}

// Each "running" report writes a missing start page from its template;
// without the template the page says "Can't open file" (caption
// "index"), which file, and how to put it back (the installer installed
// with the program, by its path), and writes nothing.
TEST(MainPage, AMissingStartPageTemplateIsSaidAtEachLogIn) {
  PhoneUiRun run;
  run.StoreProfile();
  run.config.installer = "/opt/dovemark/bin/installhook-run";
  const std::string tmpl = run.root.file(std::string("Program Files/Dovemark/") + kIndexTemplate);
  const std::string index = run.root.file("My Documents/public_html/index.html");
  std::filesystem::remove(tmpl);
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\nbox 0 ok\n", "box 0 ok\n",
       "expect text 1001 Log-out\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        EXPECT_FALSE(std::filesystem::exists(index));
        if (part == 1) qxtest::writeFile(tmpl, "<p>%%NODE</p>");
        run.app->ServiceSink().OnServiceCommand(server::CMD_STATUS, 2);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Shows(r, "box 0 [index] Can't open file \\Program Files\\Dovemark\\index.html.base (" + tmpl +
                          ") The start page's template is missing from the program folder, so public_html has no "
                          "start page (index.html). Install Dovemark's files again to put it back: "
                          "/opt/dovemark/bin/installhook-run --device-root " + run.root.path() + " --files-only\n"))
      << r.transcript;
  EXPECT_EQ(qxtest::readFile(index), dovemark::phone::MarkedPage("<p>mynode</p>"));
}

TEST(MainPage, TheLogOutTimerIsArmedForItsMinutesAndActsOnlyOnItself) {
  PhoneUiRun run({}, /*manualClock=*/true);
  run.StoreProfile();
  run.onApp = [](dovemark::screens::PhoneApp& app) { app.SetAutoLogoutMinutes("1"); };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\n",
       // Another timer of the page changes nothing.
       "advance 1000\nexpect text 1001 Log-out\n"
       "advance 58999\nexpect text 1001 Log-out\n"
       "advance 1\nbox 139 ok\nexpect text 1001 Log in\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        OnUi(run, [&] {
          dovemark::screens::MainPage* page = run.app->Page();
          EXPECT_TRUE(run.model.HasTimer(*page->Wnd(), MainPage::kLogoutTimer));
          run.model.SetTimer(*page->Wnd(), 7, 1000);
          return 0;
        });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
}

TEST(MainPage, LongLogOutTimesAndConstantConnections) {
  const struct {
    const char* minutes;
    const char* alou;
    bool armed;
  } cases[] = {{"100000", "N", true}, {"", "N", false}, {"5", "Y", false}, {"0", "N", false}, {"-4", "N", true}};
  for (const auto& c : cases) {
    PhoneUiRun run({}, true);
    run.StoreProfile([&](auto& p) { p[dovemark::phone::kAlou] = c.alou; });
    run.onApp = [&](dovemark::screens::PhoneApp& app) { app.SetAutoLogoutMinutes(c.minutes); };
    std::string extra;
    if (std::string(c.minutes) == "100000")  // 6,000,000,000 ms: past 32 bits
      extra = "advance 5999999999\nexpect text 1001 Log-out\nadvance 1\nbox 139 ok\n";
    if (std::string(c.minutes) == "-4") extra = "advance 1799999\nexpect text 1001 Log-out\nadvance 1\nbox 139 ok\n";
    bool armed = false;
    const ProgramResult r =
        run.Run({"wait 102\nexpect text 1001 Log-out\n", extra + "menu 57665\nbox 109 ok\n"},
                [&](size_t, const std::string& next) {
                  armed = OnUi(run, [&] {
                    return run.model.HasTimer(*run.app->Page()->Wnd(), MainPage::kLogoutTimer);
                  });
                  return next;
                });
    EXPECT_TRUE(r.scriptPassed) << c.minutes << ": " << r.failure << "\n" << r.transcript;
    EXPECT_EQ(armed, c.armed) << c.minutes << " alou " << c.alou;
  }
}

TEST(MainPage, StorageCardsAreDetectedAndFollowed) {
  PhoneUiRun run;
  run.StoreProfile([](auto& p) { p[dovemark::phone::kAlin] = "N"; });
  run.config.cardRoot = "\\Cards\\";
  const std::string cards = run.root.file("Cards");
  for (const char* name : {"BLUETOOTH", "MY NETWORK"}) std::filesystem::create_directories(cards + "/" + name);
  // The login page's card row follows the card.
  qxtest::writeFile(run.root.file("Program Files/Dovemark/login.html.base"), "[%s]");
  const std::string login = run.root.file("My Documents/MyStorage/login.html");
  std::string rootSeen;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\nexpect enabled 1005 no\n",
       "expect enabled 1005 yes\nmenu 32776\nwait 154\nexpect text 1065 StorageCard\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        // Greyed while there is no card.
        std::string why;
        EXPECT_FALSE(OnUi(run, [&] { return run.model.InputMenu(32776, &why); }));
        EXPECT_NE(why.find("greyed"), std::string::npos) << why;
        EXPECT_EQ(qxtest::readFile(login), "[]");
        std::filesystem::create_directories(cards + "/Network");  // case matters: a card
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.app->CardState().first, "/Cards/Network");
  EXPECT_TRUE(run.app->CardState().second);
  EXPECT_NE(qxtest::readFile(login).find(">StorageCard</a>"), std::string::npos) << qxtest::readFile(login);
}

// A card that comes while the program runs is served at once, from the
// folder the log-in would have chosen (the profile's, else the card
// found); one that goes is no longer offered.
TEST(MainPage, ACardThatComesOrGoesReachesTheService) {
  const struct {
    const char* name;
    std::string profileCard;
    std::string servedWhileIn;
  } cases[] = {
      {"the profile names no card folder", "", "/Cards/SD/"},
      {"the profile names one", "\\Cards\\SD\\Photos\\", "\\Cards\\SD\\Photos\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PhoneUiRun run;
    run.StoreProfile([&](auto& p) {
      p[dovemark::phone::kAlin] = "N";
      p[dovemark::phone::kCard] = c.profileCard;
    });
    run.config.cardRoot = "\\Cards\\";
    const std::string cards = run.root.file("Cards");
    std::filesystem::create_directories(cards);
    using Served = std::pair<std::optional<std::string>, bool>;  // "StorageCard" and whether it is offered
    // Once the page has seen the card come or go (its handler tells the
    // service on the same thread), what the service serves.
    auto servedWhenCard = [&](bool present) {
      for (int i = 0; i < 6000 && OnUi(run, [&] { return run.app->CardState().second; }) != present; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return OnUi(run, [&] {
        const auto service = run.app->Service();
        return service ? Served{service->State().folders.PathOf("StorageCard"), service->State().CardPresent()}
                       : Served{};
      });
    };
    Served atLogIn, in, out;
    const ProgramResult r = run.Run({"wait 102\n", "wait 102\n", "menu 57665\nbox 109 ok\n"},
                                    [&](size_t part, const std::string& next) {
                                      if (part == 0) {
                                        // The service has filled its folders: at log-in, no card.
                                        for (int i = 0; i < 6000 && !servedWhenCard(false).first; ++i)
                                          std::this_thread::sleep_for(std::chrono::milliseconds(10));
                                        atLogIn = servedWhenCard(false);
                                        std::filesystem::create_directories(cards + "/SD");
                                        in = servedWhenCard(true);
                                      } else {
                                        std::filesystem::remove(cards + "/SD");
                                        out = servedWhenCard(false);
                                      }
                                      return next;
                                    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(atLogIn.first, c.profileCard);
    EXPECT_EQ(in.first, c.servedWhileIn);
    EXPECT_TRUE(in.second);
    EXPECT_EQ(out.first, "");
    EXPECT_FALSE(out.second);
  }
}

// A local listener on a port of its own choosing: the login page names
// that port as soon as the listener has it, before any tunnel is up (here
// none comes: the tunnel server never says its first word).
TEST(MainPage, TheLoginPageNamesAChosenLocalPortBeforeAnyTunnel) {
  PhoneUiRun run([](qxstandin::Config& c) { c.faults.at(qxstandin::Step::Banner).action = qxstandin::Action::Silence; });
  run.StoreProfile();  // Auto Login: the service connects at once
  run.config.localPort = 0;
  qxtest::writeFile(run.root.file("Program Files/Dovemark/login.html.base"), "lp=%lp");
  const std::string login = run.root.file("My Documents/MyStorage/login.html");
  int port = -1, status = -1;
  std::string page;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Connecting..\n", "menu 57665\nbox 109 ok\n"}, [&](size_t, const std::string& next) {
        auto service = run.app->Service();
        EXPECT_TRUE(service);
        if (!service) return next;
        EXPECT_TRUE(qxtest::waitUntil([&] { return (port = service->LocalPort()) > 0; }, kBound));
        qxtest::waitUntil([&] { return (page = qxtest::readFile(login)) == "lp=" + std::to_string(port); }, kBound);
        status = OnUi(run, [&] { return run.app->Page()->Status(); });
        EXPECT_FALSE(service->TunnelListenerRunning());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(page, "lp=" + std::to_string(port));
  EXPECT_NE(status, 2) << "a tunnel came up";
}

// The stay-awake thread: each second of the clock it keeps the host awake
// while "Disable standby mode" is on, reading the setting afresh each time.
TEST(MainPage, TheStayAwakeThreadFollowsTheStandbySetting) {
  PhoneUiRun run({}, /*manualClock=*/true);
  run.StoreProfile([](auto& p) {
    p[dovemark::phone::kAlin] = "N";
    p[dovemark::phone::kDstn] = "Y";
  });
  const std::string resets = run.root.file("resets");
  run.config.idleCommand = {"/bin/sh", "-c", "echo reset >> \"$0\"", resets};
  auto count = [&] {
    const std::string text = qxtest::readFile(resets);
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  };
  // One second of the clock, once the thread sleeps on it.
  auto second = [&] {
    EXPECT_TRUE(run.manual->WaitForSleepers(1, kBound));
    run.manual->Advance(1000);
  };
  auto waitCount = [&](int n) {
    for (int i = 0; i < 6000 && count() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return count();
  };
  const ProgramResult r = run.Run({"wait 102\n", "menu 57665\nbox 109 ok\n"}, [&](size_t, const std::string& next) {
    for (int n = 1; n <= 3; ++n) {
      second();
      EXPECT_EQ(waitCount(n), n);
    }
    // Turned off: the seconds that follow (each after the change) keep
    // nothing awake; the program's end stops the thread.
    run.app->Profile().Update([](auto& p) { p[dovemark::phone::kDstn] = "N"; });
    for (int n = 0; n < 3; ++n) second();
    return next;
  });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(count(), 3) << "a second with the setting off kept the host awake";
}

// A reader that asks for a large file and then stops reading: the
// download stays in progress until the server gives up on it.
class StalledDownload {
 public:
  StalledDownload(int port, const std::string& path) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int small = 4096;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (connected_) connected_ = send(fd_.get(), request.data(), request.size(), MSG_NOSIGNAL) > 0;
    char first[512];
    if (connected_) connected_ = recv(fd_.get(), first, sizeof first, 0) > 0;
  }
  bool Started() const { return connected_; }

 private:
  platform::unique_fd fd_;
  bool connected_ = false;
};

TEST(MainPage, EveryWayTheProgramEndsDuringADownloadGivesExitZeroAndNoThreadLeft) {
  const struct {
    const char* name;
    const char* close;  // the script's closing lines; "" for a signal
  } paths[] = {
      {"quit", "menu 57665\nbox 109 ok\n"},
      {"sheet ok", "ok\nbox 109 ok\n"},
      {"close box", "cancel\n"},
      {"service ends", "box 113 ok\n"},
      {"signal", ""},
  };
  for (const auto& path : paths) {
    SCOPED_TRACE(path.name);
    PhoneUiRun run;
    run.StoreProfile();
    const std::string big = run.root.file("My Documents/public_html/big.bin");
    {
      std::ofstream out(big, std::ios::binary);
      std::string block(1 << 20, 'x');
      for (int i = 0; i < 32; ++i) out << block;
    }
    const int baseline = qxtest::threadCount();
    std::unique_ptr<StalledDownload> download;
    std::atomic<bool> trafficEnds{false};
    std::thread traffic;
    const ProgramResult r = run.Run(
        {"wait 102\nexpect text 1001 Log-out\n", std::string(path.close)},
        [&](size_t, const std::string& next) {
          auto service = run.app->Service();
          EXPECT_TRUE(service);
          if (!service) return next;
          download = std::make_unique<StalledDownload>(service->LocalPort(), "/public_html/big.bin");
          EXPECT_TRUE(download->Started());
          traffic = std::thread([&] {
            auto& sink = run.app->ServiceSink();
            for (int i = 0; !trafficEnds; ++i) {
              sink.OnServiceCommand(server::CMD_UPLOAD_PROGRESS, i % 100);
              std::this_thread::yield();
            }
          });
          if (std::string(path.name) == "service ends") {
            run.StoreProfile();  // unchanged; the address goes and nothing dials again
            run.network.SetAddress("");
          }
          if (std::string(path.name) == "signal") run.app->RequestEnd(0);
          return next;
        });
    trafficEnds = true;
    if (traffic.joinable()) traffic.join();
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
    download.reset();
    run.app.reset();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (qxtest::threadCount() > baseline && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_LE(qxtest::threadCount(), baseline);
  }
}

}  // namespace
