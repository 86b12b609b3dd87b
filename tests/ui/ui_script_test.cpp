// Scripts: every bad line is named before anything runs; a script drives
// a dialog by control id, answers the boxes it expects, fails on one it
// does not (answering it with Cancel or No) and on a wait that runs out,
// gives an input again that a wait cursor refused as it ran, and its
// transcript never shows a password.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/ui/dialog.h"
#include "platform/ui/responders.h"
#include "platform/ui/script.h"

using namespace platform::ui;

namespace {

std::string Strings(int id) {
  switch (id) {
    case 5: return "Saved.";
    case 6: return "Really?";
    case 7: return "Info";
    default: return {};
  }
}

ResourceTables Resources() {
  ResourceTables r;
  r.strings = &Strings;
  DialogTemplate d{20, "Login", 0, {}};
  d.controls = {
      {1025, ControlKind::kEdit, "", 0, {0, 0, 100, 20}, 0, 30},
      {1027, ControlKind::kEdit, "", 0, {0, 20, 100, 20}, kStylePassword, 30},
      {1030, ControlKind::kButton, "Save", 0, {0, 40, 50, 20}, kStyleDisabled, 0},
      {1038, ControlKind::kDropDown, "", 0, {0, 60, 100, 20}, 0, 0},
      {1040, ControlKind::kButton, "Ask", 0, {50, 40, 50, 20}, 0, 0},
      {1041, ControlKind::kStatic, "", 0, {0, 80, 100, 20}, 0, 0},
  };
  r.dialogs.push_back(d);
  return r;
}

// Save is enabled once both fields hold text; it shows box 5. Ask asks
// box 6 and writes the answer into 1041.
class LoginDialog : public Dialog {
 public:
  explicit LoginDialog(UiModel& model) : Dialog(model, 20) {
    OnEvent(EventKind::kTextChange, 1025, [this](const UiEvent&) { Update(); });
    OnEvent(EventKind::kTextChange, 1027, [this](const UiEvent&) { Update(); });
    OnCommand(1030, [this] {
      MessageBoxId(5, 7, BoxButtons::kOk, BoxIcon::kInformation);
      EndDialog(kIdOk);
    });
    OnCommand(1040, [this] {
      SetText(1041, AnswerName(MessageBoxId(6, 7, BoxButtons::kYesNo, BoxIcon::kQuestion)));
    });
  }
  bool OnInitDialog() override {
    Wnd()->AddItem(1038, "Japan");
    Wnd()->AddItem(1038, "US");
    return true;
  }
  void Update() { Enable(1030, !GetText(1025).empty() && !GetText(1027).empty()); }
};

struct Memory {
  char* data = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&data, &size);
  ~Memory() {
    if (file) std::fclose(file);
    std::free(data);
  }
  std::string Text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

struct ScriptRun {
  ManualClock clock;
  Dispatcher dispatcher{clock};
  ResourceTables resources = Resources();
  UiModel model{resources, dispatcher};
  InteractiveResponder responder;
  Memory out;
  Transcript transcript{out.file};
  bool passed = false;
  std::string failure;
  int result = 0;

  // Runs the script on a second thread while the dialog runs here.
  void Go(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    dispatcher.BindToCurrentThread();
    model.SetResponder(&responder);
    model.AddObserver(&transcript);
    Script script;
    std::string error;
    ASSERT_TRUE(ParseScript(text, "test", script, error)) << error;
    bool done = false;
    std::thread driver([&] {
      {
        ScriptOptions options;
        options.timeout = timeout;
        options.clock = &clock;
        ScriptDriver d(model, transcript, options);
        passed = d.Run(script);
        failure = d.Failure();
      }
      // A failed script leaves the dialog open: end it as the person would.
      if (!passed) dispatcher.Post([&] { model.BeginClosing(); });
      dispatcher.Post([&] { done = true; });
    });
    LoginDialog dialog(model);
    result = dialog.DoModal();
    dispatcher.RunUntil([&] { return done; });
    driver.join();
  }
};

TEST(Script, EveryBadLineIsNamedWithItsReason) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"press", "test:1: \"press\" needs a control id"},
      {"# fine\n\npress x1", "test:3: \"press\" needs a control id, not \"x1\""},
      {"prss 1024", "test:1: unknown command \"prss\""},
      {"box 109", "test:1: \"box\" needs an answer"},
      {"box 109 maybe", "test:1: \"box\" needs an answer"},
      {"check 1035 sometimes", "test:1: \"check\" needs on or off"},
      {"expect colour 1 red", "test:1: unknown expectation \"colour\""},
      {"expect enabled 1001", "test:1: \"expect enabled\" needs yes or no"},
      {"screen 240", "test:1: \"screen\" needs WIDTHxHEIGHT"},
      {"set 1025 a\\qb", "test:1: unknown escape \\q"},
      {"ok now", "test:1: \"ok\" takes nothing after its arguments"},
      {"timeout 0", "test:1: \"timeout\" needs a positive number of seconds"},
      {"choose 1038", "test:1: \"choose\" needs an entry text or #N"},
  };
  for (auto& c : cases) {
    Script script;
    std::string error;
    EXPECT_FALSE(ParseScript(c.text, "test", script, error)) << c.text;
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
  }
  Script script;
  std::string error;
  ASSERT_TRUE(ParseScript("set 1 \" two  \"\r\nset 2 a\\r\\nb\nbox any yes\n", "test", script, error)) << error;
  ASSERT_EQ(script.lines.size(), 3u);
  EXPECT_EQ(script.lines[0].text, " two  ");
  EXPECT_EQ(script.lines[1].text, "a\r\nb");
  EXPECT_TRUE(script.lines[2].anyBox);
  EXPECT_EQ(script.lines[2].value, kIdYes);
  EXPECT_FALSE(LoadScript("/nonexistent/script", script, error));
  EXPECT_NE(error.find("cannot be read"), std::string::npos);
}

TEST(Script, DrivesADialogAnswersItsBoxesAndKeepsPasswordsOutOfTheTranscript) {
  ScriptRun run;
  run.Go(
      "wait 20\n"
      "expect enabled 1030 no\n"
      "set 1025 owner@example.com\n"
      "set 1027 s3cret-pass\n"
      "expect text 1027 s3cret-pass\n"
      "choose 1038 US\n"
      "expect text 1038 US\n"
      "choose 1038 #0\n"
      "expect text 1038 Japan\n"
      "press 1040\n"
      "box 6 no\n"
      "expect text 1041 no\n"
      "print 1027\n"
      "press 1030\n"
      "box 5 ok\n"
      "gone 20\n");
  EXPECT_TRUE(run.passed) << run.failure;
  EXPECT_EQ(run.result, kIdOk);
  const std::string t = run.out.Text();
  EXPECT_EQ(t.find("s3cret"), std::string::npos) << t;
  EXPECT_NE(t.find("> set 1027 ***"), std::string::npos) << t;
  EXPECT_NE(t.find("1027: ***"), std::string::npos) << t;
  EXPECT_NE(t.find("box 6 [Info] Really?\n> box 6 no\nanswer 6 no"), std::string::npos) << t;
  EXPECT_NE(t.find("script passed"), std::string::npos) << t;
}

// A line that fails is named in the failure and the transcript as the
// transcript showed it: a typed or expected password stays masked.
TEST(Script, AFailedPasswordLineIsNamedWithThePasswordMasked) {
  const struct {
    const char* script;
    const char* named;
  } cases[] = {
      {"wait 20\npress 1040\nset 1027 s3cret-pass\n", "line 3 (set 1027 ***): unexpected box 6"},
      {"wait 20\nset 1027 other\nexpect text 1027 s3cret-pass\n", "line 3 (expect text 1027 ***): timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptRun run;
    run.Go(c.script, std::chrono::seconds(1));
    EXPECT_FALSE(run.passed);
    EXPECT_NE(run.failure.find(c.named), std::string::npos) << run.failure;
    EXPECT_EQ(run.failure.find("s3cret"), std::string::npos) << run.failure;
    EXPECT_EQ(run.out.Text().find("s3cret"), std::string::npos) << run.out.Text();
  }
}

TEST(Script, AnUnexpectedBoxFailsTheScriptAndIsRefused) {
  ScriptRun run;
  run.Go("press 1040\nexpect text 1041 yes\n");
  EXPECT_FALSE(run.passed);
  EXPECT_NE(run.failure.find("line 2 (expect text 1041 yes): unexpected box 6 [Info] Really?"), std::string::npos)
      << run.failure;
  EXPECT_NE(run.out.Text().find("answer 6 no"), std::string::npos) << run.out.Text();

  ScriptRun other;
  other.Go("press 1040\nbox 5 ok\n");
  EXPECT_FALSE(other.passed);
  EXPECT_NE(other.failure.find("got box 6"), std::string::npos) << other.failure;
}

TEST(Script, WaitsAndRefusedInputRunOutWithTheReason) {
  const struct {
    const char* text;
    const char* failure;
  } cases[] = {
      {"expect text 1041 never", "timed out after 0 s waiting for control 1041 to read the expected text"},
      {"press 1030", "control 1030 is disabled"},
      {"press 4242", "dialog 20 has no control 4242"},
      {"choose 1038 Mars", "control 1038 has no entry \"Mars\""},
      {"advance 10\nscreenshot x.png", "screenshots need the renderer"},
      {"wait 99", "waiting for dialog 99 to take input"},
  };
  for (auto& c : cases) {
    ScriptRun run;
    run.Go(c.text, std::chrono::milliseconds(300));
    EXPECT_FALSE(run.passed) << c.text;
    EXPECT_NE(run.failure.find(c.failure), std::string::npos) << c.text << " -> " << run.failure;
  }
}


// The loop's pump, counting the wakes that posts give it: a test can hold
// the user-interface thread until another thread has queued its next task.
class CountingPump : public IEventPump {
 public:
  void Wait(std::optional<std::chrono::milliseconds> limit) override {
    std::unique_lock lock(mutex_);
    auto woken = [this] { return wakes_ != seen_; };
    if (limit)
      cv_.wait_for(lock, *limit, woken);
    else
      cv_.wait(lock, woken);
    seen_ = wakes_;
  }
  void Wake() override {
    {
      std::lock_guard lock(mutex_);
      ++wakes_;
    }
    cv_.notify_all();
  }
  uint64_t Wakes() {
    std::lock_guard lock(mutex_);
    return wakes_;
  }
  // Blocks until a wake after `after` has come (false when none did).
  bool AwaitWakeAfter(uint64_t after) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return wakes_ > after; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t wakes_ = 0, seen_ = 0;
};

// Input is checked at once and applied from the queue. Here the wait
// cursor comes up (from another thread, as the service's session start
// raises it) after the check has let a choice through and before the
// choice runs: it is refused there, changing nothing, and the script
// gives it again once the window takes input.
TEST(Script, AnInputAWaitCursorRefusedAsItRanIsGivenAgain) {
  ManualClock clock;
  Dispatcher dispatcher{clock};
  CountingPump pump;
  dispatcher.SetPump(&pump);
  dispatcher.BindToCurrentThread();
  ResourceTables resources = Resources();
  UiModel model{resources, dispatcher};
  InteractiveResponder responder;
  model.SetResponder(&responder);
  Memory out;
  Transcript transcript{out.file};
  Script script;
  std::string error;
  ASSERT_TRUE(ParseScript("choose 1038 US\nexpect text 1038 US\n", "test", script, error)) << error;

  LoginDialog dialog(model);
  std::unique_ptr<ScriptDriver> driver;
  std::thread person;
  std::atomic<bool> passed{false};
  std::string failure;
  dispatcher.Post([&] {  // runs once the dialog is shown
    model.SetWaitCursorTarget(dialog.Wnd());
    model.AddObserver(&transcript);
    ScriptOptions options;
    options.timeout = std::chrono::seconds(30);
    options.clock = &clock;
    driver = std::make_unique<ScriptDriver>(model, transcript, options);  // on this thread: posts nothing
    const uint64_t before = pump.Wakes();
    person = std::thread([&] {
      passed = driver->Run(script);
      failure = driver->Failure();
      dispatcher.Post([&] { dialog.EndDialog(kIdOk); });
    });
    // The script's first post looks for a stray box; its next one, the
    // choice's check, can only come once that has run.
    ASSERT_TRUE(pump.AwaitWakeAfter(before));
    dispatcher.Post([&, held = pump.Wakes() + 1] {
      ASSERT_TRUE(pump.AwaitWakeAfter(held));
      // The check is queued ahead of these: it lets the choice through,
      // which then runs after the cursor came up and before it went.
      model.BeginWaitCursor();
      dispatcher.Post([&] { model.EndWaitCursor(); });
    });
  });
  EXPECT_EQ(dialog.DoModal(), kIdOk);
  person.join();
  driver.reset();
  EXPECT_TRUE(passed) << failure;
}

}  // namespace
