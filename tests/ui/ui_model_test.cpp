// The headless user-interface model: dispatcher and clock, windows and
// their controls under input, modal loops, message boxes with both
// responders, the wait cursor and timers; texts fitted to their room.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/ui/dialog.h"
#include "platform/ui/fit_text.h"
#include "platform/ui/model.h"
#include "platform/ui/responders.h"

using namespace platform::ui;

namespace {

// Upper bound on every cross-thread Invoke and wait in this file, so a user-interface thread that
// stops running tasks fails the call instead of hanging the test.
constexpr auto kBound = std::chrono::seconds(30);

// Only ids 1 to 3 have texts; any other id yields no text.
std::string TestString(int id) {
  switch (id) {
    case 1: return "First box";
    case 2: return "Second box";
    case 3: return "Caption";
    default: return {};
  }
}

// Resources for the fixture: one form (10) with a control of each kind and style the input tests
// need, four small templates for property-sheet tests, and menu bar 50.
ResourceTables TestResources() {
  ResourceTables r;
  r.strings = &TestString;
  DialogTemplate form{10, "Form", 0, {}};
  // Each control lists id, kind, text, a string-table id, the rectangle as x, y, width and height,
  // the style bits, and a length limit. Control 111 takes its text from string 3 ("Caption"), and
  // control 100 takes at most five characters. Radios 106 and 107 form one group because 108
  // starts a new one.
  form.controls = {
      {100, ControlKind::kEdit, "", 0, {0, 0, 100, 20}, 0, 5},
      {101, ControlKind::kEdit, "", 0, {0, 20, 100, 40}, kStyleMultiLine, 0},
      {102, ControlKind::kButton, "Go", 0, {0, 60, 50, 20}, 0, 0},
      {103, ControlKind::kButton, "Off", 0, {50, 60, 50, 20}, kStyleDisabled, 0},
      {104, ControlKind::kButton, "Gone", 0, {0, 80, 50, 20}, kStyleHidden, 0},
      {105, ControlKind::kCheckBox, "Tick", 0, {0, 100, 80, 20}, 0, 0},
      {106, ControlKind::kRadioButton, "A", 0, {0, 120, 40, 20}, kStyleGroupStart, 0},
      {107, ControlKind::kRadioButton, "B", 0, {40, 120, 40, 20}, 0, 0},
      {108, ControlKind::kRadioButton, "C", 0, {80, 120, 40, 20}, kStyleGroupStart, 0},
      {109, ControlKind::kDropDown, "", 0, {0, 140, 100, 20}, 0, 0},
      {110, ControlKind::kEdit, "", 0, {0, 160, 100, 20}, kStyleReadOnly, 0},
      {111, ControlKind::kStatic, "", 3, {0, 180, 100, 20}, 0, 0},
  };
  r.dialogs.push_back(form);
  // Page templates 11 and 12 each hold one button, 200 or 201, so a test can see which page is
  // active by which button takes a click.
  r.dialogs.push_back(DialogTemplate{11, "Page one", 0, {{200, ControlKind::kButton, "P1", 0, {0, 0, 40, 20}}}});
  r.dialogs.push_back(DialogTemplate{12, "Page two", 0, {{201, ControlKind::kButton, "P2", 0, {0, 0, 40, 20}}}});
  r.dialogs.push_back(DialogTemplate{13, "Sheet", 0, {}});
  r.dialogs.push_back(DialogTemplate{14, "Page with an edit", 0, {{300, ControlKind::kEdit, "", 0, {0, 0, 100, 20}}}});
  // Item 900 is a command on its own. The second entry, with id 0, is a sub-menu holding 901, a
  // separator (id 0, no text) and 902.
  r.menuBars.push_back(MenuBarTemplate{50, {{900, "Left", {}}, {0, "Menu", {{901, "One", {}}, {0, "", {}}, {902, "Two", {}}}}}});
  return r;
}

// A model with its dispatcher bound to the test's thread.
struct Fixture : ::testing::Test {
  // The model's timers and sleeps follow this clock alone, so time moves only when a test calls
  // Advance.
  ManualClock clock;
  Dispatcher dispatcher{clock};
  ResourceTables resources = TestResources();
  UiModel model{resources, dispatcher};
  QueueResponder boxes;

  // Binding comes first, so the constructor's thread is the one the dispatcher treats as the
  // user-interface thread.
  Fixture() {
    dispatcher.BindToCurrentThread();
    model.SetResponder(&boxes);
    // Any box that no expectation covers fails the running test.
    boxes.OnUnexpected([](const std::string& what) { ADD_FAILURE() << what; });
  }
  // Every answer queued with Expect must have been used by the end of each test.
  ~Fixture() override { EXPECT_EQ(boxes.Remaining(), 0u); }
};

// A dialog whose handlers count what reached them.
class FormDialog : public Dialog {
 public:
  // Every handler only counts or records, so the test body can check afterwards which inputs
  // reached the logic and in what order.
  explicit FormDialog(UiModel& model) : Dialog(model, 10) {
    OnCommand(102, [this] { ++goes; });
    OnEvent(EventKind::kTextChange, 100, [this](const UiEvent&) { changes.push_back(GetText(100)); });
    OnEvent(EventKind::kSetFocus, 100, [this](const UiEvent&) { ++focuses; });
    OnEvent(EventKind::kSelChange, 109, [this](const UiEvent& e) { selected = e.value; });
  }
  // The drop-down gets its two items while the window is being created, so index 1 is the last
  // valid choice.
  bool OnInitDialog() override {
    Wnd()->AddItem(109, "Japan");
    Wnd()->AddItem(109, "US");
    return true;
  }
  int goes = 0, focuses = 0, selected = -1;
  std::vector<std::string> changes;
};

TEST(Dispatcher, PostsFromManyThreadsRunOnTheUiThreadInEachSendersOrder) {
  ManualClock clock;
  Dispatcher dispatcher(clock);
  dispatcher.BindToCurrentThread();
  // Six senders each post 200 tasks. Only each sender's own order is checked, not how senders
  // interleave.
  constexpr int kThreads = 6, kEach = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> ran{0};
  std::atomic<bool> offThread{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        dispatcher.Post([&, t, i] {
          // Every task records whether it ran off the bound thread, which makes unguarded writes
          // to seen safe to check afterwards.
          if (!dispatcher.IsUiThread()) offThread = true;
          seen[t].push_back(i);
          ++ran;
        });
    });
  // The loop must run while senders are still posting. Joining first would still pass, but it
  // would not test posting during the loop.
  dispatcher.RunUntil([&] { return ran.load() == kThreads * kEach; });
  for (auto& s : senders) s.join();
  EXPECT_FALSE(offThread);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<size_t>(kEach));
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(Dispatcher, InvokeWaitsForTheUiThreadAndAnAbandonedTaskNeverRuns) {
  ManualClock clock;
  Dispatcher dispatcher(clock);
  dispatcher.BindToCurrentThread();
  int value = 0;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    // Invoke blocks the worker until the UI thread has run the task. The Post afterwards is what
    // lets RunUntil stop.
    EXPECT_TRUE(dispatcher.Invoke([&] { value = 42; }, kBound));
    dispatcher.Post([&] { done = true; });
  });
  dispatcher.RunUntil([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(value, 42);

  // Nobody runs the loop: the invoke gives up and its task is dropped.
  bool late = false;
  // The main thread is inside join here, so no loop runs, and the 50 ms wait expires with false.
  std::thread giveUp([&] { EXPECT_FALSE(dispatcher.Invoke([&] { late = true; }, std::chrono::milliseconds(50))); });
  giveUp.join();
  // Running the queue afterwards shows that the timed-out task was removed, not merely delayed.
  dispatcher.RunPending();
  EXPECT_FALSE(late);
}

TEST(Dispatcher, TimersFollowTheManualClockInDueOrder) {
  ManualClock clock;
  Dispatcher dispatcher(clock);
  dispatcher.BindToCurrentThread();
  std::vector<int> fired;
  dispatcher.AddTimer(300, [&] { fired.push_back(3); });
  dispatcher.AddTimer(100, [&] { fired.push_back(1); });
  // Cancelled before it is due, so it never fires.
  const int cancelled = dispatcher.AddTimer(200, [&] { fired.push_back(2); });
  dispatcher.CancelTimer(cancelled);
  dispatcher.RunPending();
  EXPECT_TRUE(fired.empty());
  // At 99 ms the earliest timer (100) is not yet due.
  clock.Advance(99);
  dispatcher.RunPending();
  EXPECT_TRUE(fired.empty());
  // The clock now stands at 349, past both 100 and 300. They fire in due order even though 300 was
  // added first.
  clock.Advance(250);
  dispatcher.RunPending();
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
}

TEST(ManualClock, SleepEndsWhenAdvancedOrStopped) {
  ManualClock clock;
  StopSignal stop;
  std::atomic<int> result{-1};
  std::thread sleeper([&] { result = clock.SleepFor(1000, stop); });
  // Waiting until the sleeper is registered keeps Advance from running before the sleep starts,
  // which would leave the sleep waiting forever.
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  // 999 of 1000 ms is not enough. The next 1 ms reaches exactly 1000, and the result 1 marks a
  // sleep that ran its time.
  clock.Advance(999);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1);
  sleeper.join();
  EXPECT_EQ(result, 1);

  std::thread stopped([&] { result = clock.SleepFor(1000, stop); });
  ASSERT_TRUE(clock.WaitForSleepers(1, kBound));
  // A stopped sleep returns 0, which tells it apart from one that elapsed.
  stop.Set();
  stopped.join();
  EXPECT_EQ(result, 0);
}

// The person at the phone, on a thread of its own: input and reads go
// through the dispatcher, as the renderer's and the script's do.
class Person {
 public:
  // Holds only a reference; the model must outlive the person.
  explicit Person(UiModel& model) : model_(model) {}
  template <typename F>
  auto Ui(F fn) {
    // The result starts value-initialised, so a timed-out Invoke returns that value rather than
    // garbage.
    decltype(fn()) result{};
    EXPECT_TRUE(model_.GetDispatcher().Invoke([&] { result = fn(); }, kBound));
    return result;
  }
  // Gives an input and waits until the logic has handled it.
  bool Give(const std::function<bool(std::string*)>& input, std::string* why = nullptr) {
    std::string reason;
    // The input function runs on the UI thread and writes any refusal reason into the local
    // reason.
    const bool ok = Ui([&] { return input(&reason); });
    if (why) *why = reason;
    // The second round trip returns only after tasks the input queued ahead of it have run, so
    // handlers' effects are visible on return.
    Settle();
    return ok;
  }
  // An empty task, used purely to wait for the dispatcher to come round.
  void Settle() { EXPECT_TRUE(model_.GetDispatcher().Invoke([] {}, kBound)); }
  Window* Active() { return Ui([&] { return model_.ActiveWindow(); }); }

 private:
  UiModel& model_;
};

// Runs the person on a second thread while this thread runs modal().
template <typename Modal>
void WithPerson(UiModel& model, Modal modal, const std::function<void(Person&)>& body) {
  // Modal runs on the calling thread, which must be the bound UI thread. The body runs on a new
  // thread and reaches the model only through the person.
  Person person(model);
  bool done = false;
  std::thread thread([&] {
    body(person);
    // done is written only on the UI thread, through Post, so a plain bool suffices.
    model.GetDispatcher().Post([&] { done = true; });
  });
  modal();
  // The person may still settle its last input.
  model.GetDispatcher().RunUntil([&] { return done; });
  thread.join();
}

TEST_F(Fixture, InputReachesTheLogicCutToItsFieldAndRefusedWhereTheControlCannotTakeIt) {
  FormDialog form(model);
  int result = 0;
  WithPerson(model, [&] { result = form.DoModal(); }, [&](Person& p) {
    std::string why;
    // Five characters at most; a one-line field drops CR and LF.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputText(100, "ab\r\ncdefgh", r); }));
    EXPECT_EQ(p.Ui([&] { return model.ActiveWindow()->Text(100); }), "abcde");
    // Control 101 is multi-line with a limit of 0, so the text keeps its CR LF whole.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputText(101, "one\r\ntwo", r); }));
    EXPECT_EQ(p.Ui([&] { return model.ActiveWindow()->Text(101); }), "one\r\ntwo");
    // Never half a character: the cut counts characters, not bytes.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputText(100, "2.2\xCE\xB2\xCE\xB2\xCE\xB2", r); }));
    // The five kept characters are 2.2 and the first two of the three after it.
    EXPECT_EQ(p.Ui([&] { return model.ActiveWindow()->Text(100); }), "2.2\xCE\xB2\xCE\xB2");
    EXPECT_EQ(p.Ui([&] { return form.focuses; }), 2);  // on the first text and on coming back

    const struct {
      int id;
      const char* reason;
    } refused[] = {{103, "disabled"}, {104, "hidden"}, {999, "no control"}};
    // Each refusal is matched by a substring of the reason, so the wording around it may change.
    for (auto& c : refused) {
      EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputClick(c.id, r); }, &why)) << c.id;
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputText(110, "x", r); }, &why));
    EXPECT_NE(why.find("read-only"), std::string::npos) << why;
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputText(102, "x", r); }, &why));
    EXPECT_NE(why.find("not an edit"), std::string::npos) << why;

    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputClick(102, r); }));
    // Index 1 is the second item added in OnInitDialog. Index 2 is past the end, so it is refused
    // and the selection stays.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputSelect(109, 1, r); }));
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputSelect(109, 2, r); }));
    EXPECT_EQ(p.Ui([&] { return model.ActiveWindow()->Text(109); }), "US");

    // A check box toggles; radio buttons clear the others of their group only.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputCheck(105, true, r); }));
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputClick(108, r); }));
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputClick(106, r); }));
    // Clicking 106 and then 107 leaves only 107 checked in their group, while 108, in its own
    // group, stays checked.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputClick(107, r); }));
    auto checks = p.Ui([&] {
      Window* w = model.ActiveWindow();
      return std::vector<bool>{w->IsChecked(105), w->IsChecked(106), w->IsChecked(107), w->IsChecked(108)};
    });
    EXPECT_EQ(checks, (std::vector<bool>{true, false, true, true}));
    // A radio button cannot be unchecked directly.
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputCheck(107, false, r); }));
    // OK ends the modal loop, which is why DoModal returns kIdOk.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputOk(r); }));
  });
  EXPECT_EQ(result, kIdOk);
  EXPECT_EQ(form.goes, 1);
  EXPECT_EQ(form.selected, 1);
  // Only text changes that reached control 100 are recorded; refused inputs and the input to 101
  // add none.
  EXPECT_EQ(form.changes, (std::vector<std::string>{"abcde", "2.2\xCE\xB2\xCE\xB2"}));
  // The window is gone once DoModal returns.
  EXPECT_EQ(form.Wnd(), nullptr);
}

TEST_F(Fixture, TemplatesGiveTextsFromTheStringTableAndScaleWithTheScreen) {
  // The shorter side, 480, gives scale 4. Template rectangles are doubled at this scale, as
  // control 100's 100 by 20 becoming 200 by 40 shows.
  model.SetScreen(ScreenSize{480, 640});
  EXPECT_EQ(model.ScreenScale(), 4);
  Window& w = model.Create(10, WindowKind::kDialog, nullptr, nullptr);
  EXPECT_EQ(w.Caption(), "Form");
  EXPECT_EQ(w.Text(111), "Caption");
  EXPECT_EQ(w.Find(100)->rect, (Rect{0, 0, 200, 40}));
  EXPECT_EQ(w.ClientWidth(), 480);
  EXPECT_EQ(w.ClientHeight(), 640 - model.CaptionHeight());
  // Changing the screen lays out windows that already exist; at scale 2 the template rectangle is
  // used as written.
  model.SetScreen(ScreenSize{320, 240});
  EXPECT_EQ(model.ScreenScale(), 2);  // the shorter side decides
  EXPECT_EQ(w.Find(100)->rect, (Rect{0, 0, 100, 20}));
  // A template id missing from the tables still gives a window, captioned with its id.
  Window& unknown = model.Create(77, WindowKind::kDialog, nullptr, nullptr);
  EXPECT_EQ(unknown.Caption(), "#77");
  model.Destroy(unknown);
  model.Destroy(w);
  EXPECT_TRUE(model.Windows().empty());
}

TEST_F(Fixture, ExpectedBoxesAreAnsweredAndAnUnexpectedOneGetsTheRefusingAnswer) {
  QueueResponder strict;
  std::vector<std::string> reported;
  // Unexpected boxes are collected here instead of failing the test, so each one can be counted.
  strict.OnUnexpected([&](const std::string& what) { reported.push_back(what); });
  model.SetResponder(&strict);
  // Queues answer Yes for the next box showing string 1.
  strict.Expect(1, kIdYes);
  Dialog owner(model, 10);
  EXPECT_EQ(owner.MessageBoxId(1, 3, BoxButtons::kYesNo, BoxIcon::kQuestion), kIdYes);
  const struct {
    BoxButtons buttons;
    int refusing;
  } cases[] = {{BoxButtons::kOk, kIdOk},
               {BoxButtons::kOkCancel, kIdCancel},
               {BoxButtons::kYesNo, kIdNo},
               {BoxButtons::kRetryCancel, kIdCancel}};
  // Each box here is unexpected and gets its refusing answer: OK when that is the only button,
  // otherwise Cancel or No.
  for (auto& c : cases) EXPECT_EQ(owner.MessageBoxId(2, 3, c.buttons, BoxIcon::kStop), c.refusing);
  ASSERT_EQ(reported.size(), 4u);
  // The report names the box's id, its caption and its text, all read from the string table.
  EXPECT_NE(reported[0].find("unexpected box 2 [Caption] Second box"), std::string::npos) << reported[0];
  // An expected answer that is not one of the box's buttons is refused too.
  strict.Expect(1, kIdRetry);
  EXPECT_EQ(owner.MessageBoxId(1, 3, BoxButtons::kOkCancel, BoxIcon::kNone), kIdCancel);
  EXPECT_EQ(reported.size(), 5u);
  // Left queued on purpose, so the closing model can be shown not to consume it.
  strict.Expect(1, kIdOk);
  // Six boxes so far: one answered, four unexpected and one with the wrong answer.
  ASSERT_EQ(strict.Seen().size(), 6u);
  // A closing model shows nothing and refuses.
  model.BeginClosing();
  EXPECT_EQ(owner.MessageBoxId(1, 3, BoxButtons::kOkCancel, BoxIcon::kNone), kIdCancel);
  // Seen stays at six and the queued answer is still there, so no box was shown.
  EXPECT_EQ(strict.Seen().size(), 6u);
  EXPECT_EQ(strict.Remaining(), 1u);
  // Points the model back at the fixture's responder before strict goes out of scope; the
  // destructor checks that responder's queue.
  model.SetResponder(&boxes);
}

TEST_F(Fixture, ABoxFromAWorkerThreadWaitsForItsAnswerUntilStopped) {
  InteractiveResponder interactive;
  model.SetResponder(&interactive);
  StopSignal stop;
  // A Retry/Cancel box. An answer of any other kind, such as Yes below, is refused.
  BoxRequest box{"Retry?", "Error", 2, BoxButtons::kRetryCancel, BoxIcon::kStop, 0};
  Person person(model);
  auto waitForBox = [&] {
    // Polls through the UI thread every 5 ms until the worker's box is waiting.
    while (person.Ui([&] { return model.PendingBoxes().empty(); }))
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };

  // The worker's box is answered by the person on the user-interface thread.
  std::atomic<int> answer{0};
  bool workerDone = false;
  std::thread worker([&] {
    answer = model.MessageBoxFromThread(box, stop);
    dispatcher.Post([&] { workerDone = true; });
  });
  std::thread answering([&] {
    waitForBox();
    EXPECT_FALSE(person.Ui([&] { return model.AnswerPendingBox(kIdYes); }));  // not one of its buttons
    EXPECT_TRUE(person.Ui([&] { return model.AnswerPendingBox(kIdRetry); }));
  });
  // The loop must run here, because every person.Ui call and the worker's Post need the UI thread.
  dispatcher.RunUntil([&] { return workerDone; });
  worker.join();
  answering.join();
  EXPECT_EQ(answer, kIdRetry);

  // Quitting breaks the wait: the worker gets Cancel while the box is
  // still up, and closing the model takes the box down.
  workerDone = false;
  std::thread waiting([&] {
    answer = model.MessageBoxFromThread(box, stop);
    dispatcher.Post([&] { workerDone = true; });
  });
  std::thread quitting([&] {
    waitForBox();
    // Stopping ends the worker's wait with Cancel; the box itself stays pending.
    stop.Set();
    // The worker has its answer before anyone answers the box.
    while (!person.Ui([&] { return workerDone; })) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(person.Ui([&] { return model.PendingBoxes().empty(); }));
    // Closing is what takes the still-pending box down, as the condition of the loop below
    // requires.
    model.BeginClosing();
  });
  dispatcher.RunUntil([&] { return workerDone && model.Closing() && model.PendingBoxes().empty(); });
  waiting.join();
  quitting.join();
  EXPECT_EQ(answer, kIdCancel);
  model.SetResponder(&boxes);
}

class SheetPage : public PropertyPage {
 public:
  // Both pages share one flag, so a test can allow or forbid leaving either page at once.
  SheetPage(UiModel& model, int id, bool* mayLeave) : PropertyPage(model, id), mayLeave_(mayLeave) {}
  bool OnInitDialog() override { return ++inits, true; }
  bool OnSetActive() override { return ++activations, true; }
  // Counts every attempt to leave, including refused ones, and lets the page go only while the
  // flag is set.
  bool OnKillActive() override { return ++kills, *mayLeave_; }
  int inits = 0, activations = 0, kills = 0;

 private:
  bool* mayLeave_;
};

TEST_F(Fixture, ASheetShowsOnePageAtATimeAndAPageMayRefuseToBeLeft) {
  bool mayLeave = false;
  SheetPage one(model, 11, &mayLeave), two(model, 12, &mayLeave);
  PropertySheet sheet(model, 13);
  sheet.AddPage(&one);
  sheet.AddPage(&two);
  int result = 0;
  WithPerson(model, [&] { result = sheet.DoModal(); }, [&](Person& p) {
    // The first page added is shown first.
    EXPECT_EQ(p.Active()->DialogId(), 11);
    EXPECT_EQ(p.Ui([&] { return model.MenuOwner(); }), p.Ui([&] { return model.TopModal(); }));
    // Refused because the flag is still false. This attempt counts as one.kills 1.
    p.Give([&](std::string* r) { return model.InputPage(1, r); });
    EXPECT_EQ(p.Active()->DialogId(), 11);  // refused
    mayLeave = true;
    // Allowed now, giving one.kills 2. Going back below counts against page two, not page one.
    p.Give([&](std::string* r) { return model.InputPage(1, r); });
    EXPECT_EQ(p.Active()->DialogId(), 12);
    p.Give([&](std::string* r) { return model.InputPage(0, r); });
    // Only pages 0 and 1 exist.
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputPage(2, r); }));
    // Busy: the sheet and its pages take no input while the wait cursor shows.
    model.BeginWaitCursor();
    p.Settle();
    std::string why;
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputClick(200, r); }, &why));
    EXPECT_NE(why.find("busy"), std::string::npos) << why;
    // The count nests: two begins and one end leave it at 1, so input is still refused.
    model.BeginWaitCursor();
    model.EndWaitCursor();
    p.Settle();
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputClick(200, r); }));
    model.EndWaitCursor();
    model.EndWaitCursor();  // one too many changes nothing
    p.Settle();
    EXPECT_EQ(model.WaitCursorCount(), 0);
    // Page one is active again after the move to page 0, so button 200 takes the click.
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputClick(200, r); }));
    p.Give([&](std::string* r) { return model.InputOk(r); });
  });
  EXPECT_EQ(result, kIdOk);
  EXPECT_EQ(one.inits, 1);
  // Activated on the first show and on coming back, but created only once.
  EXPECT_EQ(one.activations, 2);
  EXPECT_EQ(two.inits, 1);
  EXPECT_EQ(one.kills, 2);
  EXPECT_TRUE(model.Windows().empty());
}

TEST_F(Fixture, TheWaitCursorDisablesOnlyItsTargetAndBusyStartsFromAnyThread) {
  Window& sheet = model.Create(13, WindowKind::kSheet, nullptr, nullptr);
  model.SetWaitCursorTarget(&sheet);
  // Begin and End called off the UI thread take effect only when the dispatcher runs, hence
  // RunPending after each.
  std::thread worker([&] { model.BeginWaitCursor(); });
  worker.join();
  dispatcher.RunPending();
  EXPECT_FALSE(sheet.IsWindowEnabled());
  std::thread ender([&] { model.EndWaitCursor(); });
  ender.join();
  dispatcher.RunPending();
  EXPECT_TRUE(sheet.IsWindowEnabled());
  model.Destroy(sheet);
}

class TimerDialog : public Dialog {
 public:
  explicit TimerDialog(UiModel& model) : Dialog(model, 10) {}
  // Records every firing, so timers 100 and 7 are told apart with std::count.
  void OnTimer(int id) override { fired.push_back(id); }
  std::vector<int> fired;
};

TEST_F(Fixture, WindowTimersRepeatUntilKilledAndDieWithTheirWindow) {
  TimerDialog d(model);
  d.CreateModeless(WindowKind::kDialog);
  model.SetTimer(*d.Wnd(), 100, 60000);
  model.SetTimer(*d.Wnd(), 7, 1000);
  // One millisecond short of the first 60000 ms period.
  clock.Advance(59999);
  dispatcher.RunPending();
  EXPECT_EQ(std::count(d.fired.begin(), d.fired.end(), 100), 0);
  clock.Advance(1);
  dispatcher.RunPending();
  // A second full period fires it again, so window timers repeat.
  clock.Advance(60000);
  dispatcher.RunPending();
  EXPECT_EQ(std::count(d.fired.begin(), d.fired.end(), 100), 2);
  model.KillTimer(*d.Wnd(), 100);
  EXPECT_FALSE(model.HasTimer(*d.Wnd(), 100));
  clock.Advance(60000);
  dispatcher.RunPending();
  EXPECT_EQ(std::count(d.fired.begin(), d.fired.end(), 100), 2);
  // Destroying the window must stop timer 7 too. Its 1000 ms period would otherwise fire during
  // the next 5000 ms.
  d.DestroyWindow();
  const size_t before = d.fired.size();
  clock.Advance(5000);
  dispatcher.RunPending();
  EXPECT_EQ(d.fired.size(), before);
}

class MenuDialog : public Dialog {
 public:
  explicit MenuDialog(UiModel& model) : Dialog(model, 10) { OnCommand(902, [this] { ++two; }); }
  bool OnInitDialog() override {
    // The menu bar is attached while the window is created, and item 901 is greyed before any
    // input arrives.
    Wnd()->SetMenuBar(50);
    Wnd()->EnableMenuItem(901, false);
    return true;
  }
  int two = 0;
};

TEST_F(Fixture, MenuCommandsComeFromTheSoftKeysShownAndNotWhenGreyed) {
  MenuDialog d(model);
  WithPerson(model, [&] { d.DoModal(); }, [&](Person& p) {
    std::string why;
    EXPECT_TRUE(p.Give([&](std::string* r) { return model.InputMenu(902, r); }));
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputMenu(901, r); }, &why));
    EXPECT_NE(why.find("greyed"), std::string::npos);
    // An id that no item of menu bar 50 holds.
    EXPECT_FALSE(p.Give([&](std::string* r) { return model.InputMenu(57665, r); }, &why));
    EXPECT_NE(why.find("no command"), std::string::npos);
    // Cancel ends the modal loop, so WithPerson can return.
    p.Give([&](std::string* r) { return model.InputCancel(r); });
  });
  EXPECT_EQ(d.two, 1);
}

TEST_F(Fixture, ModalLoopsNestAndClosingEndsThemWithCancel) {
  Dialog outer(model, 10), inner(model, 10);
  int innerResult = 0, outerResult = 0;
  // The outer DoModal runs this task. The inner Post is queued before the inner loop starts, so
  // that inner loop runs it at depth 2.
  dispatcher.Post([&] {
    dispatcher.Post([&] {
      EXPECT_EQ(dispatcher.Depth(), 2);
      // Closing ends both loops, the inner one first, each with Cancel, and destroys both windows.
      model.BeginClosing();
    });
    innerResult = inner.DoModal();
  });
  outerResult = outer.DoModal();
  EXPECT_EQ(innerResult, kIdCancel);
  EXPECT_EQ(outerResult, kIdCancel);
  EXPECT_TRUE(model.Windows().empty());
}

// A handler that closes its window and opens another in its place: the
// input meant for the closed window reaches no other, even one the model
// made where the closed one lay.
class ClosingPage : public PropertyPage {
 public:
  // Template 14 holds edit 300, so a focus event on it runs the handler.
  ClosingPage(UiModel& model, std::function<void()> onFocus) : PropertyPage(model, 14) {
    OnEvent(EventKind::kSetFocus, 300, [onFocus](const UiEvent&) { onFocus(); });
  }
};

class ChangeCounter : public IWindowHandler {
 public:
  bool HandleEvent(Window&, const UiEvent& e) override {
    // Counts only text changes, while accepting every event.
    changes += e.kind == EventKind::kTextChange;
    return true;
  }
  int changes = 0;
};

TEST_F(Fixture, InputForAWindowItsHandlerClosedReachesNoOther) {
  PropertySheet sheet(model, 13);
  ChangeCounter counter;
  Window* opened = nullptr;
  // On focus the handler destroys the sheet, then creates a window from the same template, so
  // control 300 exists again.
  ClosingPage page(model, [&] {
    sheet.DestroyWindow();
    opened = &model.Create(14, WindowKind::kModeless, nullptr, &counter);
  });
  sheet.AddPage(&page);
  std::vector<std::string> refused;
  model.SetInputFailureHook([&](const std::string& why) { refused.push_back(why); });
  WithPerson(model, [&] { sheet.DoModal(); }, [&](Person& p) {
    // The text input first gives focus to 300. The rest of the input finds its window gone and
    // must not reach the new one.
    p.Give([&](std::string* r) { return model.InputText(300, "typed", r); });
  });
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->Text(300), "");
  EXPECT_EQ(counter.changes, 0);
  // The hook receives the single refusal, with its reason.
  EXPECT_EQ(refused, std::vector<std::string>{"the window went away"});
  model.Destroy(*opened);
}

}  // namespace

namespace {

// Ten pixels a character, twenty for one beyond ASCII (the ellipsis too).
int Width(const std::string& text) {
  // Only lead bytes count, since continuation bytes (10xxxxxx) are skipped. An ASCII character
  // adds 10 and any other character adds 20 once, whatever its byte length.
  int width = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) width += c < 0x80 ? 10 : 20;
  return width;
}

// A name too long for its room keeps its start and its end around the
// ellipsis, as many characters as fit, never half a character.
TEST(FitText, ShortenedInTheMiddleBetweenCharacters) {
  // The ellipsis costs 20. "holid" (50), the ellipsis (20) and ".zip" (40) make 110, which also
  // holds at 119. At 120 one more end character, "r", fits.
  const struct {
    std::string text;
    int room;
    std::string shown;
  } cases[] = {
      {"notes.txt", 90, "notes.txt"},
      {"holiday-pictures-2024-summer.zip", 110, "holid\xE2\x80\xA6.zip"},
      {"holiday-pictures-2024-summer.zip", 119, "holid\xE2\x80\xA6.zip"},
      {"holiday-pictures-2024-summer.zip", 120, "holid\xE2\x80\xA6r.zip"},
      // 日本語のファイル.txt: twenty pixels a letter
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt", 100,
       "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE2\x80\xA6xt"},
      {"abc", 15, "\xE2\x80\xA6"},  // not one letter fits beside it
      {"", 0, ""},
  };
  for (const auto& c : cases) {
    const std::string shown = ShortenToWidth(c.text, c.room, Width);
    EXPECT_EQ(shown, c.shown) << c.text << " in " << c.room;
    // Only the ellipsis alone may be wider than the room. With "abc" in 15 it costs 20.
    EXPECT_TRUE(Width(shown) <= c.room || shown == kEllipsis) << shown;
  }
}

// A name breaks where it offers a place (after a blank, "/", "\\", "-",
// "_" or "."), the last one that leaves the line within its room; only a
// run with no such place wider than the room is cut between two of its
// characters. The lines of a paragraph joined give it back.
TEST(FitText, WrappedAtTheNamesOwnBreaks) {
  using Lines = std::vector<std::string>;
  // Traced: "holiday-" is 80 and "pictures." is 90 in a room of 100. "one_" and "two_" are 40 each
  // and "three" is 50 in a room of 50. The ASCII letters ab make 20, so the 20-wide letter after
  // them would overflow 30 and starts the next line.
  const struct {
    std::string text;
    int room;
    Lines lines;
  } cases[] = {
      {"holiday-pictures.zip", 100, {"holiday-", "pictures.", "zip"}},
      {"holiday pictures", 100, {"holiday ", "pictures"}},
      {"one_two_three", 50, {"one_", "two_", "three"}},
      {"\\My Documents\\MyStorage\\", 120, {"\\My ", "Documents\\", "MyStorage\\"}},
      {"a/b/c/d", 200, {"a/b/c/d"}},
      // After the hyphen, the rest has no place: cut where the room ends.
      {"a-bcdefghijk", 50, {"a-", "bcdef", "ghijk"}},
      {"abcdefghij", 30, {"abc", "def", "ghi", "j"}},
      {"ab\xC3\xA4" "cd", 30, {"ab", "\xC3\xA4" "c", "d"}},  // never inside a letter
      {"abc", 5, {"a", "b", "c"}},                          // a letter a line at least
      {"Delete \"x\"?\nSure", 200, {"Delete \"x\"?", "Sure"}},  // its own line feeds kept
      {"", 30, {}},
  };
  for (const auto& c : cases) {
    const Lines lines = WrapToWidth(c.text, c.room, Width);
    EXPECT_EQ(lines, c.lines) << c.text << " in " << c.room;
    std::string joined;
    for (const std::string& line : lines) {
      // A one-byte line may exceed the room, as each letter of "abc" (10) does in a room of 5.
      EXPECT_TRUE(Width(line) <= c.room || line.size() == 1) << line;
      // Lines are rejoined with a line feed only when the text holds one, so breaks elsewhere must
      // lose or add no characters.
      joined += (joined.empty() || c.text.find('\n') == std::string::npos ? "" : "\n") + line;
    }
    EXPECT_EQ(joined, c.text);
  }
}

// A text that needs more lines than it has keeps as much of its start and
// end as the lines hold, around the ellipsis.
TEST(FitText, FittedToLinesShortenedInTheMiddle) {
  // Traced: "abcd" (40) and "…rst" (50) each fit 50. With zero lines the single line is "ab…t",
  // exactly 50. With "abc" in 10, even the ellipsis alone, at 20, is too wide, and it is still
  // drawn.
  const struct {
    std::string text;
    int room, lines;
    std::string shown;
    std::vector<std::string> drawn;
  } cases[] = {
      {"holiday-pictures.zip", 100, 3, "holiday-pictures.zip", {"holiday-", "pictures.", "zip"}},
      {"abcdefghijklmnopqrst", 50, 2, "abcd\xE2\x80\xA6rst", {"abcd", "\xE2\x80\xA6rst"}},
      {"abcdefghijklmnopqrst", 50, 0, "ab\xE2\x80\xA6t", {"ab\xE2\x80\xA6t"}},  // no room counts as one line
      {"abc", 10, 1, "\xE2\x80\xA6", {"\xE2\x80\xA6"}},
  };
  for (const auto& c : cases) {
    const FittedText fitted = FitToLines(c.text, c.room, c.lines, Width);
    EXPECT_EQ(fitted.text, c.shown) << c.text;
    EXPECT_EQ(fitted.lines, c.drawn) << c.text;
    // whole is true exactly when nothing was cut.
    EXPECT_EQ(fitted.whole, c.shown == c.text) << c.text;
  }
}

}  // namespace
