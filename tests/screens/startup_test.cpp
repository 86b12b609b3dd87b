// The phone application's start-up headless against the stand-in: sockets
// that fail, no network then Cancel, a stored profile, the sign-up wizard
// in both ways with its failures and the user's language, a first start
// from the settings with nobody at the screens, and the version prompt;
// each run ends the program through the orderly stop.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/screens/phone_ui_fixture.h"

namespace {

using namespace phoneui;

TEST(PhoneStart, AStoredProfileGoesStraightToTheSheetAndTheServiceLogsIn) {
  PhoneUiRun run;
  run.StoreProfile();
  const ProgramResult r = run.Run(
      "wait 102\n"
      "expect bitmap 1007 152\n"
      "expect text 1001 Log-out\n"
      "expect enabled 1001 yes\n"
      "gone 110\n"
      "menu 57665\n"
      "box 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(Shows(r, "dialog 106")) << r.transcript;
  EXPECT_TRUE(Shows(r, "window 110 \"Loading..\"")) << r.transcript;
}

TEST(PhoneStart, NoNetworkAndCancelEndsTheProgramWithoutAWindow) {
  PhoneUiRun run;
  run.StoreProfile();
  run.network.SetAddress("");
  const ProgramResult r = run.Run("box 113 cancel\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Shows(r, "box 113 [Error] Cannot connect to the internet  Retry?")) << r.transcript;
  for (const char* kind : {"dialog ", "sheet ", "window "}) EXPECT_FALSE(Shows(r, kind)) << r.transcript;
  EXPECT_GE(run.network.Connects(), 1);
}

TEST(PhoneStart, SocketsThatCannotStartEndTheProgramBeforeAnythingElse) {
  PhoneUiRun run;
  run.StoreProfile();
  run.config.socketsFail = true;
  const ProgramResult r = run.Run("box 103 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(Shows(r, "box 103 [Error] Windows socket init failed.")) << r.transcript;
  for (const char* kind : {"dialog ", "sheet ", "window "}) EXPECT_FALSE(Shows(r, kind)) << r.transcript;
  EXPECT_EQ(run.network.Lookups(), 0);
  EXPECT_TRUE(run.standIn->apiExchanges().empty());
}

// Replaces {KEY} in a script part with the key the stand-in mailed.
std::function<std::string(size_t, const std::string&)> WithKey(PhoneUiRun& run, const std::string& mail) {
  return [&run, mail](size_t, const std::string& next) {
    std::string text = next;
    const size_t at = text.find("{KEY}");
    if (at != std::string::npos) text.replace(at, 5, run.SignupKey(mail));
    return text;
  };
}

dovemark::phone::ProfileRecord SavedProfile(PhoneUiRun& run) {
  dovemark::phone::ProfileRecord r;
  std::string why;
  EXPECT_TRUE(run.app->LoadProfileFile(r, &why)) << why;
  return r;
}

TEST(PhoneStart, SignUpWithTheKeyFromTheStandInsMailThenTheSheet) {
  PhoneUiRun run;
  const std::string mail = "new@example.com";
  const ProgramResult r = run.Run(
      {"wait 106\n"
       "expect text 1025 <Enter your email address>\n"
       "expect enabled 1024 no\n"
       "set 1025 x\n"
       "expect enabled 1024 yes\n"
       "expect enabled 1023 no\n"
       "set 1025\n"  // typed and deleted again
       "expect enabled 1024 no\n"
       "expect enabled 1023 yes\n"
       "set 1025 " + mail + "\n"
       "press 1024\n"
       "box 147 ok\n"
       "wait 107\n"
       "expect text 1025 " + mail + "\n",
       "set 1029 {KEY}\n"
       "set 1027 12345\n"
       "expect enabled 1026 no\n"  // five characters are not a password
       "set 1027 new-pass\n"
       "expect enabled 1026 yes\n"
       "set 1030 New User\n"
       "press 1026\n"
       "box 127 ok\n"
       "wait 102\n"
       "expect text 1001 Log-out\n"
       "menu 57665\n"
       "box 109 ok\n"},
      WithKey(run, mail));
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.transcript.find("new-pass"), std::string::npos) << "a password in the transcript";
  const auto saved = SavedProfile(run);
  EXPECT_EQ(saved[dovemark::phone::kMail], mail);
  EXPECT_EQ(saved[dovemark::phone::kPass], "new-pass");
  EXPECT_EQ(saved[dovemark::phone::kName], "New User");
  EXPECT_EQ(saved[dovemark::phone::kLoca], "US");
  // The mail check said English (US) and the account now exists.
  EXPECT_EQ(run.standIn->config().api.users.count(mail), 1u);
}

// The wizard's pages that ask for text open with the focus on their
// first field that takes input (on the key page the mail address is
// greyed: the password comes first).
//
// This guards the pages' half: their logic chooses that field. That the
// window hands the chosen focus over once the box before the page has
// gone (the keys reach the field) it does not guard: no window is drawn
// here. Window_.TheKeyPageTakesKeysAtOnceAfterTheKeySentBox
// (window_input_test.cpp, under X) guards that half.
TEST(PhoneStart, TheWizardsInputPagesFocusTheirFirstFieldThatTakesInput) {
  const struct {
    const char* page;
    const char* to;
    const char* leave;
    int focus;
  } cases[] = {
      {"key page", "wait 106\nset 1025 focus@example.com\npress 1024\nbox 147 ok\nwait 107\n", "ok\nbox 150 ok\n",
       1027},
      {"set-up page", "wait 106\npress 1023\nwait 108\n", "ok\nbox 109 ok\n", 1031},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    PhoneUiRun run;
    int focus = -1;
    const ProgramResult r = run.Run({c.to, c.leave}, [&](size_t, const std::string& next) {
      focus = OnUi(run, [&] { return run.model.ActiveWindow()->Focus(); });
      return next;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(focus, c.focus);
  }
}

// The sign-up's mail check carries the language and region of the
// user's language; the region goes into the profile.
TEST(PhoneStart, TheSignUpSpeaksTheUsersLanguage) {
  const struct {
    uint16_t language;
    const char* fields;  // as the mail check sends them
    const char* region;
  } cases[] = {
      {1041, "&location=JP&lang=JP&", "JP"},  // Japanese
      {1033, "&location=US&lang=EN&", "US"},  // English (United States)
      {2052, "&location=CN&lang=CN&", "CN"},  // Chinese (PRC)
      {1031, "&location=US&lang=US&", "US"},  // any other (German)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    PhoneUiRun run;
    run.config.language = c.language;
    const ProgramResult r = run.Run(
        "wait 106\nset 1025 lang@example.com\npress 1024\nbox 147 ok\nwait 107\nok\nbox 150 ok\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    std::string requests;
    for (const auto& t : run.standIn->apiExchanges()) requests += t->dump();
    EXPECT_NE(requests.find("mail_addr=lang@example.com&suffix=wm" + std::string(c.fields)), std::string::npos)
        << requests;
    EXPECT_EQ(run.app->Profile()[dovemark::phone::kLoca], c.region);
  }
}

TEST(PhoneStart, AConfirmationAddressEndingInALineBreakStillConfirms) {
  PhoneUiRun run([](qxstandin::Config& c) { c.api.faults.replyEnd = "\r\n"; });
  const std::string mail = "crlf@example.com";
  const ProgramResult r = run.Run({"wait 106\nset 1025 " + mail + "\npress 1024\nbox 147 ok\nwait 107\n",
                                   "set 1029 {KEY}\nset 1027 new-pass\npress 1026\nbox 127 ok\nwait 102\n"
                                   "menu 57665\nbox 109 ok\n"},
                                  WithKey(run, mail));
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.standIn->config().api.users.count(mail), 1u);
}

TEST(PhoneStart, AFailedSignUpSaysWhyAfterItsMessage) {
  // Requests that get no reply: the reason is why they failed.
  // The fault comes with the mail check's reply, or after it.
  const struct {
    const char* what;
    std::function<void(qxstandin::Config&)> mailCheck, confirmation;
    const char* reason;
  } cases[] = {
      {"an address off the account service", [](qxstandin::Config& c) { c.api.faults.body = "http://127.0.0.1:1/x"; },
       {}, "the confirmation address is not https on the account service's host"},
      {"no answer in time", {}, [](qxstandin::Config& c) { c.api.faults.action = "silence"; }, "timed out"},
  };
  for (const auto& c : cases) {
    PhoneUiRun run(c.mailCheck);
    run.config.phone.endpoints.totalTimeoutMs = 1500;
    run.account = std::make_unique<dovemark::phone::AccountClient>(run.config.phone.endpoints, &run.cursor);
    const std::string mail = "why@example.com";
    const ProgramResult r = run.Run(
        {"wait 106\nset 1025 " + mail + "\npress 1024\nbox 147 ok\nwait 107\n",
         "set 1029 {KEY}\nset 1027 new-pass\npress 1026\nbox 128 ok\nwait 107\nok\nbox 150 ok\n"},
        [&](size_t part, const std::string& next) {
          std::string text = WithKey(run, mail)(part, next);
          if (c.confirmation) run.standIn->update(c.confirmation);
          return text;
        });
    EXPECT_TRUE(r.scriptPassed) << c.what << ": " << r.failure << "\n" << r.transcript;
    const std::string shown =
        "box 128 [Info] Failed. Wrong input value or the sign-up key has expired. Please try again.  : ";
    const size_t at = r.transcript.find(shown);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << r.transcript;
    const std::string reason = r.transcript.substr(at + shown.size(), r.transcript.find('\n', at) - at - shown.size());
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": the reason shown is \"" << reason << "\"";
  }
}

TEST(PhoneStart, SetUpWithAnExistingAccountAfterAWrongPasswordAndBack) {
  PhoneUiRun run;
  const ProgramResult r = run.Run(
      "wait 106\n"
      "press 1023\n"
      "wait 108\n"
      "expect enabled 1030 no\n"
      "set 1031 Owner\n"
      "set 1025 owner@example.com\n"
      "set 1027 wrong-pass\n"
      "press 1030\n"
      "box 123 ok\n"
      "wait 108\n"
      "menu 32798\n"
      "wait 106\n"
      "expect text 1025 <Enter your email address>\n"  // a fresh first step
      "press 1023\n"
      "wait 108\n"
      "expect text 1025 owner@example.com\n"  // what step 3 stored stays
      "expect text 1031 Owner\n"
      "expect enabled 1030 yes\n"
      "set 1027 right-password\n"
      "press 1030\n"
      "wait 102\n"
      "expect text 1001 Log-out\n"
      "ok\n"
      "box 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.transcript.find("right-password"), std::string::npos);
  EXPECT_EQ(r.transcript.find("wrong-pass"), std::string::npos);
  EXPECT_EQ(SavedProfile(run)[dovemark::phone::kPass], "right-password");
}

TEST(PhoneStart, AMailCheckThatFailsOrComesBackBlankShows124AndTheDialogStays) {
  const struct {
    const char* mail;
    void (*fault)(qxstandin::ApiFaults&);
  } cases[] = {
      {"down@example.com", [](qxstandin::ApiFaults& f) { f.status = 500; f.body = "err-internal\r\n"; }},
      {"blank@example.com", [](qxstandin::ApiFaults& f) { f.body = "\r\n"; }},
      {"gone@example.com", [](qxstandin::ApiFaults& f) { f.action = "close"; }},
  };
  for (const auto& c : cases) {
    PhoneUiRun run([&](qxstandin::Config& config) {
      qxstandin::ApiFaults f;
      c.fault(f);
      config.api.user(c.mail).faults = f;
    });
    const ProgramResult r = run.Run(std::string("wait 106\nset 1025 ") + c.mail +
                                    "\npress 1024\nbox 124 ok\nwait 106\nok\nbox 109 ok\n");
    EXPECT_TRUE(r.scriptPassed) << c.mail << ": " << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(Shows(r, "dialog 107")) << r.transcript;
  }
  // The set-up's account request failing is the same message.
  PhoneUiRun down([](qxstandin::Config& config) {
    qxstandin::ApiFaults f;
    f.status = 503;
    f.body = "busy";
    config.api.user(kMail).faults = f;
  });
  const ProgramResult d = down.Run(
      "wait 106\npress 1023\nwait 108\nset 1025 owner@example.com\nset 1027 right-password\npress 1030\n"
      "box 124 ok\nwait 108\nok\nbox 109 ok\n");
  EXPECT_TRUE(d.scriptPassed) << d.failure << "\n" << d.transcript;
  EXPECT_FALSE(Shows(d, "sheet ")) << d.transcript;
  // A refusal shows its first seven characters.
  PhoneUiRun taken;
  const ProgramResult r = taken.Run(
      "wait 106\nset 1025 owner@example.com\npress 1024\nbox 126 ok\nwait 106\nok\nbox 109 cancel\nok\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 126 [Error] Cannot register this mail address : err-exi\n")) << r.transcript;
}

TEST(PhoneStart, ANewerVersionPromptsAndYesOpensTheDecidedPageAndEnds) {
  auto newer = [](qxstandin::Config& c) {
    c.api.versionText = "version=2.2\xCE\xB2\nbuild=2005\nurl=http://127.0.0.1/winmobile/get.html\n";
  };
  {
    PhoneUiRun run(newer);
    run.StoreProfile();
    const ProgramResult r = run.Run("box 149 yes\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(run.opener.Opened(), std::vector<std::string>{"http://127.0.0.1/winmobile/get.html"});
    EXPECT_FALSE(Shows(r, "sheet ")) << r.transcript;
  }
  {
    PhoneUiRun run(newer);
    run.StoreProfile();
    const ProgramResult r = run.Run("box 149 no\nwait 102\nmenu 57665\nbox 109 ok\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(run.opener.Opened().empty());
  }
  {
    // Yes, but no page opens: the person is told where it is, and the
    // program goes on.
    PhoneUiRun run(newer);
    run.StoreProfile();
    run.opener.refuse = true;
    const ProgramResult r = run.Run("box 149 yes\nbox 321 ok\nwait 102\nmenu 57665\nbox 109 ok\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, "http://127.0.0.1/winmobile/get.html (no program opens it)")) << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
  }
}

TEST(PhoneStart, QuitWhileTheAccountRequestHangsCancelsIt) {
  PhoneUiRun run([](qxstandin::Config& c) {
    qxstandin::ApiFaults silence;
    silence.action = "silence";
    c.api.user(kMail).faults = silence;
  });
  run.StoreProfile();
  // Far longer than the wait for the log-in thread: only the cancel ends it in time.
  run.config.phone.endpoints.totalTimeoutMs = 600000;
  run.account = std::make_unique<dovemark::phone::AccountClient>(run.config.phone.endpoints, &run.cursor);
  const ProgramResult r = run.Run(
      {"wait 102\n", "expect enabled 1001 no\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        // The request has started: its exchange is on the stand-in.
        EXPECT_TRUE(run.standIn->waitForApi(0, std::chrono::seconds(30)));
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(run.app->LoginThreadEnded());
}

// Finds an address at first, none afterwards: the start-up passes, the
// log-in thread meets its Retry/Cancel prompt.
class LosingNetwork : public platform::netinfo::FakeNetworkHelper {
 public:
  int lookupLocalAddress() override {
    if (++calls_ > 1) SetAddress("");
    return FakeNetworkHelper::lookupLocalAddress();
  }

 private:
  std::atomic<int> calls_{0};
};

TEST(PhoneStart, TheEndAtTheLogInThreadsRetryPromptBreaksItsWait) {
  PhoneUiRun run;
  run.StoreProfile();
  LosingNetwork losing;
  run.onApp = [&](dovemark::screens::PhoneApp& app) { app.Parts().network = &losing; };
  const ProgramResult r = run.Run({"wait 102\nexpect bitmap 1007 139\n", ""}, [&](size_t, const std::string& next) {
    // Once the prompt is up and the log-in thread waits for it, a signal
    // ends everything.
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
      EXPECT_TRUE(run.dispatcher.Invoke([&] { up = !run.model.PendingBoxes().empty(); }, std::chrono::seconds(30)));
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(up);
    run.app->RequestEnd(0);
    return next;
  });
  EXPECT_TRUE(Shows(r, "box 113 [Error]")) << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(run.app->LoginThreadEnded());
}

// The link comes up only when asked to give up: a connect that hangs.
class HangingConnect : public LosingNetwork {
 protected:
  bool BringUp() override {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!Cancelled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return false;
  }
};

TEST(PhoneStart, QuitWhileTheLogInThreadBringsTheLinkUpGivesUpTheConnect) {
  PhoneUiRun run;
  run.StoreProfile();
  HangingConnect hanging;
  run.onApp = [&](dovemark::screens::PhoneApp& app) { app.Parts().network = &hanging; };
  const ProgramResult r = run.Run("wait 102\nexpect bitmap 1007 139\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(run.app->LoginThreadEnded());
}

// No address at the start: the start-up's own connect hangs, until it is
// given up or its time runs out.
class HangingFromTheStart : public platform::netinfo::FakeNetworkHelper {
 public:
  HangingFromTheStart() : FakeNetworkHelper("") {}
  bool WaitStarted(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [this] { return started_; });
  }
  bool GivenUp() const { return givenUp_.load(); }

 protected:
  bool BringUp() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      started_ = true;
    }
    changed_.notify_all();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Cancelled() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    givenUp_.store(Cancelled());
    return false;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool started_ = false;  // guarded by lock_
  std::atomic<bool> givenUp_{false};
};

TEST(PhoneStart, AStopSignalDuringTheStartUpsConnectGivesItUp) {
  PhoneUiRun run;
  run.StoreProfile();
  HangingFromTheStart hanging;
  run.onApp = [&](dovemark::screens::PhoneApp& app) { app.Parts().network = &hanging; };
  // The start-up runs on the user-interface thread, so the stop comes from
  // another, as the signal thread sends it.
  std::thread signal([&] {
    EXPECT_TRUE(hanging.WaitStarted(std::chrono::seconds(60)));
    run.app->RequestEnd(0);
  });
  const ProgramResult r = run.Run("");
  signal.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(hanging.GivenUp()) << "the connect ran until its own limit";
  for (const char* kind : {"dialog ", "sheet ", "box "}) EXPECT_FALSE(Shows(r, kind)) << r.transcript;
}

// No address; notes the start-up's first look at it (made once the
// start-up has taken it as its network helper), and whether it had been
// told to give up by then.
class NotingNetwork : public platform::netinfo::FakeNetworkHelper {
 public:
  NotingNetwork() : FakeNetworkHelper("") {}
  int lookupLocalAddress() override {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!lookedUp_) toldBeforeUse_ = Cancelled();
      lookedUp_ = true;
    }
    changed_.notify_all();
    return FakeNetworkHelper::lookupLocalAddress();
  }
  bool WaitLookedUp(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [this] { return lookedUp_; });
  }
  bool ToldToGiveUpBeforeUse() {
    std::lock_guard<std::mutex> g(lock_);
    return toldBeforeUse_;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool lookedUp_ = false;       // guarded by lock_
  bool toldBeforeUse_ = false;  // guarded by lock_
};

// A stop signal in the first moments: the signal thread has taken what it
// cancels when the start-up replaces its parts (the network helper and the
// screens' account client), and cancels only after that. It must neither
// cancel a client that is gone nor leave the new parts running.
TEST(PhoneStart, AStopSignalAsTheStartUpTakesItsPartsReachesTheNewOnes) {
  PhoneUiRun run;
  run.StoreProfile();
  NotingNetwork taken;
  std::thread signal;
  // Relaxed on purpose: the start-up must not wait for the signal thread
  // through anything ThreadSanitizer counts as an order between them.
  std::atomic<bool> inWindow{false};
  run.onApp = [&](dovemark::screens::PhoneApp& app) {
    app.Parts().network = &taken;
    app.Parts().whileEndCancels = [&] {
      inWindow.store(true, std::memory_order_relaxed);
      EXPECT_TRUE(taken.WaitLookedUp(std::chrono::seconds(60)));
    };
    signal = std::thread([&app] { app.RequestEnd(0); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!inWindow.load(std::memory_order_relaxed) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(inWindow.load(std::memory_order_relaxed));
  };
  const ProgramResult r = run.Run("");
  signal.join();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(taken.ToldToGiveUpBeforeUse())
      << "the stop did not reach the network helper the start-up went on with";
  for (const char* kind : {"dialog ", "sheet ", "box "}) EXPECT_FALSE(Shows(r, kind)) << r.transcript;
}

// The end comes while the log-in thread makes the service: the orderly
// stop finds no service to ask to quit, so the thread must see the stop
// itself rather than run the service on until the stop's bound passes.
TEST(PhoneStart, AnEndWhileTheServiceIsMadeEndsItsRunAtOnce) {
  PhoneUiRun run;
  run.StoreProfile();
  std::shared_ptr<dovemark::server::CVanqMain> made;
  std::atomic<int> loginEndedAtExit{-1};
  run.onApp = [&](dovemark::screens::PhoneApp& app) {
    auto make = app.Parts().makeService;
    app.Parts().makeService = [&app, &made, make](dovemark::server::IServiceUi& ui) {
      app.RequestEnd(0);
      // The orderly stop has begun, and has looked for the service: it
      // runs the dispatcher only after that.
      EXPECT_TRUE(app.Stopping().WaitFor(std::chrono::seconds(60)));
      EXPECT_TRUE(app.Ui().GetDispatcher().Invoke([] {}, std::chrono::seconds(60)));
      made = make(ui);
      return made;
    };
    auto exit = app.Parts().exit;
    app.Parts().exit = [&app, &loginEndedAtExit, exit](int code) {
      loginEndedAtExit = app.LoginThreadEnded() ? 1 : 0;
      exit(code);
    };
  };
  const ProgramResult r = run.Run("");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(loginEndedAtExit.load(), 1) << "the orderly stop gave up waiting for the log-in thread";
  if (made) made->RequestQuit();  // lets the fixture end even when the thread ran on
}

// With nobody at the screens, a first start takes the account the
// settings name, as the wizard's set-up would: checked, then saved; a
// refusal or a failure ends the program and saves nothing.
TEST(PhoneStart, AFirstStartFromTheSettingsSavesOnlyAnAccountTheServiceAccepts) {
  const struct {
    const char* what;
    void (*change)(PhoneUiRun& run);
    int exitCode;
    const char* script;
    const char* reported;  // on the console
  } cases[] = {
      {"accepted", [](PhoneUiRun&) {}, 0, "wait 102\nexpect text 1001 Log-out\nmenu 57665\nbox 109 ok\n",
       "first start: account accepted and profile saved; tunnel account alice"},
      {"wrong password", [](PhoneUiRun& run) { run.config.phone.password = "wrong-pass"; }, 1, "box 123 ok\n",
       "Unauthorized account."},
      {"service unreachable",
       [](PhoneUiRun& run) {
         run.config.phone.endpoints.accountApiBase = "https://127.0.0.1:" + std::to_string(run.standIn->ports().dead);
         run.account = std::make_unique<dovemark::phone::AccountClient>(run.config.phone.endpoints, &run.cursor);
       },
       1, "box 124 ok\n", "Cannot connect to authorization server"},
      {"no account in the settings", [](PhoneUiRun& run) { run.config.phone.mail.clear(); }, 1, "",
       "no profile yet, and nobody to sign up"},
      {"a line break in the name", [](PhoneUiRun& run) { run.config.phone.name = "a\rpass=x"; }, 1, "",
       "holds a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    run.config.interactive = false;
    run.config.phone.mail = kMail;
    run.config.phone.password = kPassword;
    run.config.phone.name = "Owner";
    c.change(run);
    const ProgramResult r = run.Run(c.script);
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, c.exitCode) << r.transcript;
    EXPECT_NE(run.Reports().find(c.reported), std::string::npos) << run.Reports();
    EXPECT_EQ(std::filesystem::exists(dovemark::phone::ProfilePath(run.config.phone)), c.exitCode == 0);
    if (c.exitCode == 0) {
      EXPECT_EQ(SavedProfile(run)[dovemark::phone::kName], "Owner");
    }
  }
}

// A private mode the settings give is only where a new profile starts:
// once the person has unticked "Public mode" and saved, the public website
// stays unpublished whatever the settings say.
TEST(PhoneStart, ThePrivateModeSettingOnlyStartsANewProfile) {
  const struct {
    const char* what;
    const char* savedWebp;  // nullptr: no profile yet (a first start)
    int setting;            // -1: none
    const char* webp;       // the profile's after the start
    int servicePrivate;     // what the service was handed
  } cases[] = {
      {"public unticked and saved", "N", 0, "N", 1},
      {"public ticked and saved", "Y", 1, "Y", 0},
      {"a first start with the setting 0", nullptr, 0, "Y", 0},
      {"a first start with the setting 1", nullptr, 1, "N", 1},
      {"a first start without it", nullptr, -1, "N", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    if (c.savedWebp) {
      run.StoreProfile([&](auto& p) { p[dovemark::phone::kWebp] = c.savedWebp; });
    } else {
      run.config.interactive = false;
      run.config.phone.mail = kMail;
      run.config.phone.password = kPassword;
      run.config.phone.name = "Owner";
    }
    run.config.newProfilePrivateMode = c.setting;
    int handed = -1;
    const ProgramResult r =
        run.Run({"wait 102\nexpect text 1001 Log-out\n", "menu 57665\nbox 109 ok\n"}, [&](size_t, const std::string& next) {
          // Once the service has taken its inputs (its folders are there).
          for (int i = 0; i < 6000 && handed < 0; ++i) {
            handed = OnUi(run, [&] {
              const auto service = run.app->Service();
              return service && service->State().folders.PathOf("MyStorage") ? service->State().PrivateMode() : -1;
            });
            if (handed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
          return next;
        });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(SavedProfile(run)[dovemark::phone::kWebp], c.webp);
    EXPECT_EQ(handed, c.servicePrivate);
  }
}

TEST(PhoneStart, AProfileThatCannotBeSavedIsSaidAndTheStartGoesOn) {
  PhoneUiRun run;
  // A folder where the file should be: the rename over it fails.
  std::filesystem::create_directories(run.root.file("Program Files/Dovemark/Dovemark.dat/x"));
  const ProgramResult r = run.Run(
      "wait 106\npress 1023\nwait 108\nset 1025 owner@example.com\nset 1027 right-password\npress 1030\n"
      "box 0 ok\n"     // the save's failure, with its reason
      "box 123 ok\n"   // the log-in thread cannot load it either
      "wait 102\nexpect text 1001 Log-out\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_TRUE(Shows(r, "box 0 [Error] The profile could not be saved: ")) << r.transcript;
}

}  // namespace
