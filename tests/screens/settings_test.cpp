// The settings page against the stand-in's account API: what a save asks
// for, in which order and with which password, what it stores in the
// profile file, and the refusals on every save path.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/screens/setting_dlg.h"
#include "tests/screens/screens_support.h"
#include "tools/standin/slirp_far_end.h"

namespace {

using namespace phoneui;
using namespace screenstest;
using dovemark::phone::ProfileRecord;
namespace phone = dovemark::phone;

// The page after the account came (the node name is the service's).
const std::string kToSettings = "wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\nexpect text 1017 mynode\n";

// Stored without automatic log-in: the service stays idle (the account
// request still fills the node name).
void Store(PhoneUiRun& run) {
  run.StoreProfile([](ProfileRecord& p) { p[phone::kAlin] = "N"; });
}
const std::string kQuit = "page 0\nwait 102\nmenu 57665\nbox 109 ok\n";

TEST(Settings, ARefusedNodeNameStoresNothingAndAsksNoPassword) {
  PhoneUiRun run;
  Store(run);
  const ProgramResult r = run.Run(kToSettings +
                                  "set 1017 Bad Name!\nset 1016 newpassword1\nset 1018 Someone Else\n"
                                  "press 1022\nbox 130 ok\n"
                                  "expect text 1017 mynode\n"
                                  "page 0\nbox 125 no\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 130 [Info] Change node name failed. err-name")) << r.transcript;
  EXPECT_EQ(Requests(run, "chnode"), 1);
  EXPECT_EQ(Requests(run, "chpass"), 0);
  const ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kPass], kPassword);
  EXPECT_EQ(stored[phone::kName], "Owner");
  EXPECT_EQ(run.standIn->config().api.users.at(kMail).vqhost, "mynode");
}

TEST(Settings, NodeNameAndPasswordChangeInTurn) {
  PhoneUiRun run;
  Store(run);
  const ProgramResult r = run.Run(kToSettings +
                                  "set 1017 newnode\nset 1016 newpass123\n"
                                  "press 1022\nbox 129 ok\nbox 131 ok\nbox 104 ok\n"
                                  "expect enabled 1022 no\n" + kQuit);
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  // The node request went with the stored password, the password request
  // with it as the current one: the stand-in refuses any other.
  const auto users = run.standIn->config().api.users;
  EXPECT_EQ(users.at(kMail).vqhost, "newnode");
  EXPECT_EQ(users.at(kMail).password, "newpass123");
  const ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kPass], "newpass123");
  EXPECT_EQ(run.app->Profile().Get(phone::kVqhost), "newnode");
  EXPECT_TRUE(Shows(r, "[Info] Changes saved.  Please restart Dovemark. ")) << r.transcript;
}

TEST(Settings, OptionsAloneSaveWithoutARequest) {
  PhoneUiRun run;
  Store(run);
  // Auto Login works from the next start on; the standby option alone
  // works at once.
  ProfileRecord first;
  const ProgramResult r = run.Run(
      {kToSettings + "expect checked 1035 no\ncheck 1035 on\ncheck 1039 off\npress 1022\nbox 104 ok\n",
       "check 1039 on\npress 1022\nbox 326 ok\n" + kQuit},
      [&](size_t, const std::string& next) {
        first = StoredProfile(run);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  for (const char* page : {"chnode", "chpass", "chloc"}) EXPECT_EQ(Requests(run, page), 0) << page;
  EXPECT_EQ(first[phone::kAlin], "Y");
  EXPECT_EQ(first[phone::kDstn], "N");
  EXPECT_EQ(first[phone::kLoca], "US");
  EXPECT_EQ(StoredProfile(run)[phone::kDstn], "Y");
}

TEST(Settings, ARefusedRegionIsPutBack) {
  PhoneUiRun run;
  Store(run);
  const ProgramResult r = run.Run(
      {kToSettings, "choose 1038 Japan\ncheck 1035 on\npress 1022\nbox 134 ok\nbox 104 ok\n"
                    "expect text 1038 US\n" + kQuit},
      [&](size_t, const std::string& next) {
        // From now on every reply to this user is a refusal.
        run.standIn->update([](qxstandin::Config& c) {
          qxstandin::ApiFaults refuse;
          refuse.body = "err-location\r\nnot now";
          c.api.user(kMail).faults = refuse;
        });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "Change Connection failed.: err-location")) << r.transcript;
  EXPECT_EQ(Requests(run, "chloc"), 1);
  EXPECT_EQ(run.app->Profile().Get(phone::kLoca), "US");
  const ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kLoca], "US");
  EXPECT_EQ(stored[phone::kRedi], "Y");
  EXPECT_EQ(stored[phone::kAlin], "Y");
}

TEST(Settings, TheWindowGoesOnWhileTheServiceIsSilent) {
  PhoneUiRun run;
  Store(run);
  int waitCursor = -1;
  const ProgramResult r = run.Run(
      {kToSettings, "set 1017 newnode\npress 1022\n", "box 130 ok\nexpect text 1017 mynode\n" + kQuit},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          // The account's requests from now on get no answer.
          run.standIn->update([](qxstandin::Config& c) {
            qxstandin::ApiFaults silent;
            silent.action = "silence";
            c.api.user(kMail).faults = silent;
          });
          return next;
        }
        // The node request is out and unanswered; the user-interface
        // thread still takes work, under the wait cursor.
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (Requests(run, "chnode") == 0 && std::chrono::steady_clock::now() < end)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waitCursor = OnUi(run, [&] { return run.model.WaitCursorCount(); });
        run.app->ScreensAccount()->Cancel();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(Requests(run, "chnode"), 1);
  EXPECT_GT(waitCursor, 0);
  EXPECT_EQ(run.app->Profile().Get(phone::kVqhost), "mynode");
}

TEST(Settings, APasswordTheFileCouldNotKeepStaysInMemoryAndIsSavedOnRetry) {
  PhoneUiRun run;
  Store(run);
  const std::string file = phone::ProfilePath(run.config.phone);
  std::string firstBox;
  const ProgramResult r = run.Run(
      {kToSettings, "set 1016 newpass123\npress 1022\nbox 131 ok\nbox 320 retry\n",
       "box 320 retry\nbox 326 ok\n" + kQuit},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          // The file cannot be replaced while a folder stands in its place.
          std::filesystem::remove(file);
          std::filesystem::create_directory(file);
          return next;
        }
        // Still refused once; the new password is the one in memory.
        EXPECT_EQ(run.app->Profile().Get(phone::kPass), "newpass123");
        std::filesystem::remove(file);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.standIn->config().api.users.at(kMail).password, "newpass123");
  EXPECT_TRUE(Shows(r, "box 320 [Error] The account's password has changed, but the settings file could not be "
                       "written:"))
      << r.transcript;
  EXPECT_EQ(qxtest::countOccurrences(r.transcript, "box 320 [Error]"), 2) << r.transcript;
  EXPECT_EQ(StoredProfile(run)[phone::kPass], "newpass123");
}

TEST(Settings, EverySavePathRefusesAShortPasswordAndLineBreaks) {
  PhoneUiRun run;
  Store(run);
  const ProgramResult r = run.Run(
      {kToSettings + "expect visible 1070 no\nset 1016 abcde\nexpect enabled 1022 no\nexpect visible 1070 yes\n"
                     "expect text 1070 Password: 6 or more characters to Save.\n"
                     "set 1016 abcdef\nexpect enabled 1022 yes\nexpect visible 1070 no\n"
                     "set 1016 abcde\nset 1018 New Name\n"
                     // Leaving asks; Yes would save a 5-character password.
                     "page 0\nbox 125 yes\nbox 300 ok\nwait 105\nexpect text 1018 New Name\n"
                     "set 1016 right-password\n",
       // A name with a line break (a paste the model did not fit).
       "press 1022\nbox 301 ok\nset 1018 Owner\npage 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        OnUi(run, [&] {
          for (platform::ui::Window* w : run.model.Windows())
            if (w->DialogId() == 105) w->SetText(1018, "Two\r\nLines");
          return 0;
        });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  for (const char* page : {"chnode", "chpass", "chloc"}) EXPECT_EQ(Requests(run, page), 0) << page;
  const ProfileRecord stored = StoredProfile(run);
  EXPECT_EQ(stored[phone::kPass], kPassword);
  EXPECT_EQ(stored[phone::kName], "Owner");
}

// Save is enabled only while something on the page differs from what is
// saved: not at first, with each kind of change, not once the change is
// undone, not after the save, and not after a save whose only change the
// service refused (the page shows what is saved again).
TEST(Settings, SaveIsEnabledOnlyWhileThePageDiffersFromWhatIsSaved) {
  PhoneUiRun run;
  Store(run);
  const struct {
    const char* change;
    const char* undo;
  } changes[] = {
      {"check 1035 on\n", "check 1035 off\n"},
      {"check 1039 off\n", "check 1039 on\n"},
      {"set 1018 Someone Else\n", "set 1018 Owner\n"},
      {"set 1017 othernode\n", "set 1017 mynode\n"},
      {"set 1016 newpassword1\n", "set 1016 right-password\n"},
      {"choose 1038 China\n", "choose 1038 US\n"},
  };
  std::string script = kToSettings + "expect text 1038 US\nexpect enabled 1022 no\n";
  for (const auto& c : changes)
    script += std::string(c.change) + "expect enabled 1022 yes\n" + c.undo + "expect enabled 1022 no\n";
  // A change, and a password too short: greyed, for the password.
  script += "set 1018 Someone Else\nset 1016 abcde\nexpect enabled 1022 no\nset 1016 right-password\n"
            "expect enabled 1022 yes\nset 1018 Owner\nexpect enabled 1022 no\n";
  // Saved: nothing differs any more; the next change enables it again.
  script += "check 1035 on\npress 1022\nbox 104 ok\nexpect enabled 1022 no\ncheck 1035 off\nexpect enabled 1022 yes\n"
            "check 1035 on\nexpect enabled 1022 no\n";
  script += "set 1017 Bad Name!\nexpect enabled 1022 yes\npress 1022\nbox 130 ok\nexpect text 1017 mynode\n"
            "expect enabled 1022 no\n";
  const ProgramResult r = run.Run(script + kQuit);
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(StoredProfile(run)[phone::kAlin], "Y");
}

TEST(Settings, ThePageScrollsAndLeavingWithoutSavingKeepsTheProfile) {
  PhoneUiRun run;
  Store(run);
  std::vector<int> tops;
  auto top = [&] {
    tops.push_back(OnUi(run, [&] {
      const platform::ui::ControlState* c = Control(run, 105, 1015);
      return c ? c->rect.y : -1000;
    }));
  };
  const ProgramResult r = run.Run(
      {kToSettings, "scroll 1\n", "scroll 3\nscroll 3\nscroll 3\nscroll 3\n", "scroll 0\n",
       "scroll 4 0\nset 1018 Changed\npage 1\nbox 125 no\nwait 109\npage 2\nwait 105\nexpect text 1018 Owner\n" + kQuit},
      [&](size_t, const std::string& next) {
        top();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(tops.size(), 4u);
  EXPECT_EQ(tops[1], tops[0] - 24);  // a line down
  EXPECT_LT(tops[2], tops[1]);       // pages down, to the end
  // The end: the last control's bottom is within the visible height.
  EXPECT_EQ(tops[3], tops[2] + 24);  // a line up
  EXPECT_EQ(StoredProfile(run)[phone::kName], "Owner");
}

TEST(Settings, AProfileLackingKeysAsksNothingWhenNothingChanged) {
  PhoneUiRun run;
  // Written without the keys the page shows as boxes and the region: they
  // load empty, and the page shows its defaults for them.
  run.StoreProfile([](ProfileRecord& p) {
    for (phone::ProfileField f : {phone::kLoca, phone::kRedi, phone::kAdia, phone::kAlin, phone::kAlou, phone::kWebp})
      p[f].clear();
  });
  const ProgramResult r = run.Run(kToSettings +
                                  "expect text 1038 Japan\nexpect checked 1035 no\n"
                                  // Leaving asks nothing (a box would fail the wait).
                                  "page 1\nwait 109\npage 2\nwait 105\n" + kQuit);
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_FALSE(Shows(r, "box 125")) << r.transcript;
  EXPECT_EQ(StoredProfile(run)[phone::kLoca], "");
}

TEST(Settings, ANodeNameThatArrivesWhileThePageIsOpenIsNeitherAskedForNorUndone) {
  PhoneUiRun run;
  Store(run);
  const ProgramResult r = run.Run(
      {kToSettings,
       // The user changes an option only: the save sends no rename.
       "check 1035 on\npress 1022\nbox 104 ok\n",
       // Leaving asks nothing (a box would fail the wait).
       "page 1\nwait 109\n" + kQuit},
      [&](size_t part, const std::string& next) {
        // The log-in thread brings the account's node name while the page
        // shows the one it read when it opened.
        run.app->Profile().Update([&](ProfileRecord& p) { p[phone::kVqhost] = part == 0 ? "renamed" : "renamed2"; });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_FALSE(Shows(r, "box 125")) << r.transcript;
  EXPECT_EQ(Requests(run, "chnode"), 0);
  EXPECT_EQ(run.app->Profile().Get(phone::kVqhost), "renamed2");
  EXPECT_EQ(StoredProfile(run)[phone::kAlin], "Y");
}

// The status a browser gets for the private folder at port with the
// log-in user:password (0 when no reply came).
int PrivateFolderStatus(int port, const std::string& password) {
  const auto r = qxtest::runCommand({"curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}", "-u",
                                     std::string(kMail) + ":" + password,
                                     "http://127.0.0.1:" + std::to_string(port) + "/MyStorage/"},
                                    std::chrono::seconds(60));
  return std::atoi(r.output.c_str());
}

// The owner changes the password to shut the old one out: from the save
// on, the running listeners (local, and the tunnel's, reached through the
// node service's far end) refuse the old password and take the new one,
// also after a log-out and a log-in.
TEST(Settings, ANewPasswordShutsTheOldOneOutAtOnce) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  std::string error;
  auto forward = qxstandin::HostForward::open(0, 8080, error);
  ASSERT_TRUE(forward) << error;
  qxstandin::SlirpFarEndOptions slirp;
  slirp.forwards = {forward};
  PhoneUiRun run([](qxstandin::Config& c) { c.account("alice").ipAddr = "10.0.2.15/24"; }, false,
                 [slirp](const qxstandin::SessionInfo&) { return qxstandin::makeSlirpFarEnd(slirp); });
  run.StoreProfile();
  const std::string fresh = "fresh-pass-1";
  std::vector<std::string> seen;
  // Old and new password on the local listener and through the tunnel.
  auto statuses = [&](const char* when) {
    auto service = run.app->Service();
    EXPECT_TRUE(service);
    const int local = service ? service->LocalPort() : 0;
    seen.push_back(std::string(when) + ": local " + std::to_string(PrivateFolderStatus(local, kPassword)) + "/" +
                   std::to_string(PrivateFolderStatus(local, fresh)) + ", tunnel " +
                   std::to_string(PrivateFolderStatus(forward->hostPort(), kPassword)) + "/" +
                   std::to_string(PrivateFolderStatus(forward->hostPort(), fresh)));
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\n",
       kToSettings + "set 1016 " + fresh + "\npress 1022\nbox 131 ok\nbox 326 ok\npage 0\nwait 102\n",
       // Log-out and log in again: a new session, the same state.
       "press 1001\nexpect text 1001 Log in\npress 1001\nexpect text 1001 Log-out\n",
       "menu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        statuses(part == 0 ? "before" : part == 1 ? "saved" : "logged in again");
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  // It works at once: no restart is asked for.
  EXPECT_TRUE(Shows(r, "box 326 [Info] Changes saved.\n")) << r.transcript;
  EXPECT_FALSE(Shows(r, "restart")) << r.transcript;
  EXPECT_EQ(seen, (std::vector<std::string>{"before: local 200/401, tunnel 200/401",
                                            "saved: local 401/200, tunnel 401/200",
                                            "logged in again: local 401/200, tunnel 401/200"}));
  EXPECT_EQ(run.standIn->config().api.users.at(kMail).password, fresh);
}

// The log-in thread reads the profile and hands the service its inputs
// while the person may already save a new password on the page: the
// service gets the new one whichever comes first. Here the save comes
// while the log-in thread is making the service.
TEST(Settings, APasswordSavedWhileTheServiceIsMadeReachesIt) {
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  PhoneUiRun run;
  run.StoreProfile();
  std::mutex lock;
  std::condition_variable changed;
  bool making = false, saved = false;  // guarded by lock
  run.onMakeService = [&] {
    std::unique_lock<std::mutex> g(lock);
    making = true;
    changed.notify_all();
    changed.wait_for(g, kBound, [&] { return saved; });
  };
  const std::string fresh = "fresh-pass-2";
  int oldStatus = 0, newStatus = 0;
  const ProgramResult r = run.Run(
      {"wait 102\n",
       "page 2\nwait 105\nexpect text 1017 mynode\nset 1016 " + fresh +
           "\npress 1022\nbox 131 ok\nbox 326 ok\npage 0\nwait 102\n",
       "expect text 1001 Log-out\n", "menu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        std::unique_lock<std::mutex> g(lock);
        if (part == 0) {
          EXPECT_TRUE(changed.wait_for(g, kBound, [&] { return making; }));
        }
        if (part == 1) {
          saved = true;
          changed.notify_all();
        }
        if (part == 2) {
          const int port = run.app->Service()->LocalPort();
          oldStatus = PrivateFolderStatus(port, kPassword);
          newStatus = PrivateFolderStatus(port, fresh);
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(oldStatus, 401);
  EXPECT_EQ(newStatus, 200);
}

TEST(Settings, RegionNamesAndCodes) {
  platform::ui::ManualClock clock;
  platform::ui::Dispatcher dispatcher(clock);
  platform::ui::UiModel ui(dovemark::res::ProgramResources(), dispatcher);
  using dovemark::screens::regionCodeFromName;
  using dovemark::screens::regionNameFromCode;
  const std::pair<const char*, const char*> pairs[] = {{"JP", "Japan"}, {"US", "US"}, {"CN", "China"}};
  for (const auto& [code, name] : pairs) {
    EXPECT_EQ(regionNameFromCode(ui, code), name);
    EXPECT_EQ(regionCodeFromName(ui, name), code);
  }
  EXPECT_EQ(regionNameFromCode(ui, "DE"), "Japan");
  EXPECT_EQ(regionCodeFromName(ui, "Germany"), "JP");
  EXPECT_EQ(regionNameFromCode(ui, ""), "Japan");
}

}  // namespace
