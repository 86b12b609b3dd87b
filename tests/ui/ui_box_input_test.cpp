// Message boxes answered as a person answers them, through the X server
// (pointer and keys of the XTEST extension): a click on each button,
// Enter for the default button and Escape for the refusing answer, each
// kind of box, whatever lies beneath it: the main page of the sheet, a
// wizard dialog, or a dialog over the sheet. Every box is a top-level
// window of its own, never a child of the phone window.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/res/ui_resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/fltk/renderer.h"
#include "platform/ui/responders.h"
#include "support/test_support.h"
#include "tests/ui/x_input.h"

using namespace platform::ui;
namespace res = dovemark::res;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

// Raises boxes on request; kept by the window beneath.
class Owner : public Dialog {
 public:
  using Dialog::Dialog;
  bool OnInitDialog() override {
    Wnd()->SetMenuBar(res::IDR_EDIT_MENU);
    return true;
  }
};

class Page : public PropertyPage {
 public:
  using PropertyPage::PropertyPage;
  bool OnInitDialog() override {
    if (DialogId() == res::IDD_MAIN_SMALL) Wnd()->SetMenuBar(res::IDR_MAIN_MENU);
    return true;
  }
  int Box(BoxButtons buttons) { return MessageBox("Are you sure?", "Confirm?", buttons, BoxIcon::kInformation); }
};

enum class Beneath { kMainPage, kWizard, kDialogOverSheet };
enum class How { kClick, kEnter, kEscape };

struct Answering {
  BoxButtons buttons;
  How how;
  int button;    // the button clicked (kClick)
  int expected;  // the answer the logic gets
};

// Every button of every kind, then Enter and Escape on every kind.
const Answering kAnswers[] = {
    {BoxButtons::kOk, How::kClick, kIdOk, kIdOk},
    {BoxButtons::kOkCancel, How::kClick, kIdOk, kIdOk},
    {BoxButtons::kOkCancel, How::kClick, kIdCancel, kIdCancel},
    {BoxButtons::kYesNo, How::kClick, kIdYes, kIdYes},
    {BoxButtons::kYesNo, How::kClick, kIdNo, kIdNo},
    {BoxButtons::kRetryCancel, How::kClick, kIdRetry, kIdRetry},
    {BoxButtons::kRetryCancel, How::kClick, kIdCancel, kIdCancel},
    {BoxButtons::kOk, How::kEnter, 0, kIdOk},
    {BoxButtons::kOkCancel, How::kEnter, 0, kIdOk},
    {BoxButtons::kYesNo, How::kEnter, 0, kIdYes},
    {BoxButtons::kRetryCancel, How::kEnter, 0, kIdRetry},
    {BoxButtons::kOk, How::kEscape, 0, kIdOk},
    {BoxButtons::kOkCancel, How::kEscape, 0, kIdCancel},
    {BoxButtons::kYesNo, How::kEscape, 0, kIdNo},
    {BoxButtons::kRetryCancel, How::kEscape, 0, kIdCancel},
};

std::string Describe(Beneath beneath, const Answering& a) {
  static const char* const kBeneath[] = {"main page", "wizard", "dialog over the sheet"};
  static const char* const kHow[] = {"click", "Enter", "Escape"};
  return std::string(kBeneath[static_cast<int>(beneath)]) + ", " + kHow[static_cast<int>(a.how)] +
         (a.how == How::kClick ? std::string(" ") + AnswerName(a.button) : "") + " on a box of " +
         std::to_string(static_cast<int>(a.buttons));
}

class Boxes : public ::testing::TestWithParam<Beneath> {
 protected:
  void SetUp() override {
    if (!platform::ui::fltk::DisplayNamed()) GTEST_SKIP() << "no X display: run under with_xvfb.sh";
    std::string why;
    if (!x.Open(why)) GTEST_SKIP() << why;
    dispatcher.BindToCurrentThread();
    model.SetResponder(&person);
    renderer = std::make_unique<fltk::Renderer>(model, fltk::RendererOptions{});
    ASSERT_TRUE(renderer->Start(why)) << why;
  }

  template <typename F>
  auto OnUi(F fn) {
    decltype(fn()) result{};
    EXPECT_TRUE(dispatcher.Invoke([&] { result = fn(); }, kBound));
    return result;
  }

  // The phone window once it is on the screen (0 if it never comes):
  // until it is mapped, a click lands on the root window and the keys
  // after it too.
  unsigned long MappedWindow() {
    unsigned long window = 0;
    if (!qxtest::waitUntil([&] { return (window = OnUi([&] { return renderer->WindowXid(); })) != 0; }, kBound))
      return 0;
    return x.WaitViewable(window, kBound) ? window : 0;
  }

  // Answers the box in X window box as a person does: a click on the
  // button that gives answer, or Enter or Escape with the pointer over
  // the box. False when the box has no such button.
  bool Press(unsigned long box, How how, int answer) {
    const Rect frame = x.Geometry(box);
    switch (how) {
      case How::kClick: {
        Rect button;
        if (!OnUi([&] { return renderer->BoxButtonOnScreen(answer, button); })) return false;
        x.Click(button);
        return true;
      }
      case How::kEnter:
      case How::kEscape:
        x.MoveTo(frame.x + frame.w / 2, frame.y + 4);
        x.Key(how == How::kEnter ? uitest::kXkReturn : uitest::kXkEscape);
        return true;
    }
    return false;
  }

  // On the person's thread: raises each box from raise (on the
  // user-interface thread) and answers it through the X server.
  void AnswerEach(Beneath beneath, const std::function<int(BoxButtons)>& raise) {
    for (const Answering& a : kAnswers) {
      const std::string what = Describe(beneath, a);
      std::atomic<int> answer{0};
      dispatcher.Post([&] { answer = raise(a.buttons); });
      unsigned long box = 0;
      ASSERT_TRUE(qxtest::waitUntil([&] { return (box = OnUi([&] { return renderer->BoxXid(); })) != 0; }, kBound))
          << what;
      ASSERT_TRUE(x.WaitViewable(box, kBound)) << what;
      EXPECT_EQ(x.Parent(box), x.Root()) << what << ": the box is not a top-level window";
      ASSERT_TRUE(Press(box, a.how, a.button)) << what;
      if (!qxtest::waitUntil([&] { return answer.load() != 0; }, kBound)) {
        ADD_FAILURE() << what << ": not answered";
        // Answered from here instead, so that the windows can end.
        OnUi([&] { return model.AnswerPendingBox(RefusingAnswer(a.buttons)); });
        return;
      }
      EXPECT_EQ(answer.load(), a.expected) << what;
      // The box has gone from the screen before the next one comes.
      EXPECT_TRUE(qxtest::waitUntil([&] { return !x.Viewable(box); }, kBound)) << what;
    }
  }

  ManualClock clock;
  Dispatcher dispatcher{clock};
  UiModel model{res::ProgramResources(), dispatcher};
  InteractiveResponder person;
  std::unique_ptr<fltk::Renderer> renderer;
  uitest::XInput x;
};

TEST_P(Boxes, AnswerTheirButtonsEnterAndEscape) {
  const Beneath beneath = GetParam();
  if (beneath == Beneath::kWizard) {
    Owner wizard(model, res::IDD_SIGNUP);
    std::thread user([&] {
      AnswerEach(beneath, [&](BoxButtons b) { return wizard.MessageBox("Are you sure?", "Confirm?", b, BoxIcon::kInformation); });
      dispatcher.Post([&] { wizard.EndDialog(kIdOk); });
    });
    EXPECT_EQ(wizard.DoModal(), kIdOk);
    user.join();
    return;
  }
  Page main(model, res::IDD_MAIN_SMALL), gadgets(model, res::IDD_GADGET), settings(model, res::IDD_SETTING);
  PropertySheet sheet(model, res::IDD_MAIN_SHEET);
  for (Page* p : {&main, &gadgets, &settings}) sheet.AddPage(p);
  Owner about(model, res::IDD_ABOUT);
  std::thread user([&] {
    if (beneath == Beneath::kMainPage) {
      AnswerEach(beneath, [&](BoxButtons b) { return main.Box(b); });
    } else {
      dispatcher.Post([&] { about.DoModal(); });
      ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == about.Wnd(); }); }, kBound));
      AnswerEach(beneath, [&](BoxButtons b) { return about.MessageBox("Are you sure?", "Confirm?", b, BoxIcon::kInformation); });
      dispatcher.Post([&] { about.EndDialog(kIdOk); });
    }
    dispatcher.Post([&] { sheet.EndDialog(kIdOk); });
  });
  EXPECT_EQ(sheet.DoModal(), kIdOk);
  user.join();
}

// Escape cancels a dialog over the sheet, but on the sheet itself it
// ends nothing: the sheet's cancel would stop the program and its server
// without a question, and a stray key is no request to quit.
using SheetKeys = Boxes;
TEST_F(SheetKeys, EscapeCancelsADialogButNeverEndsTheSheet) {
  Page main(model, res::IDD_MAIN_SMALL), gadgets(model, res::IDD_GADGET), settings(model, res::IDD_SETTING);
  PropertySheet sheet(model, res::IDD_MAIN_SHEET);
  for (Page* p : {&main, &gadgets, &settings}) sheet.AddPage(p);
  Owner about(model, res::IDD_ABOUT);
  std::atomic<int> aboutResult{-1};
  auto active = [&](PropertyPage& page) {
    return qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == page.Wnd(); }); }, kBound);
  };
  // The person's part; whatever it asserts, the sheet is ended after it.
  auto walk = [&] {
    ASSERT_TRUE(active(main));
    const unsigned long window = MappedWindow();
    ASSERT_NE(window, 0u);
    const Rect frame = x.Geometry(window);
    x.MoveTo(frame.x + frame.w / 2, frame.y + frame.h / 2);
    dispatcher.Post([&] { aboutResult = about.DoModal(); });
    ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == about.Wnd(); }); }, kBound));
    x.Key(uitest::kXkEscape);
    EXPECT_TRUE(qxtest::waitUntil([&] { return aboutResult.load() == kIdCancel; }, kBound)) << "Escape left the dialog";
    if (aboutResult.load() == -1) dispatcher.Post([&] { about.EndDialog(kIdCancel); });
    ASSERT_TRUE(active(main));
    x.Key(uitest::kXkEscape);
    // Input is taken in order: once the tab the click chose is shown, the
    // Escape before it has been taken too.
    Rect tab;
    ASSERT_TRUE(OnUi([&] { return renderer->TabOnScreen(2, tab); }));
    x.Click(tab);
    EXPECT_TRUE(active(settings));
    EXPECT_TRUE(OnUi([&] { return sheet.Wnd() && !sheet.Wnd()->ended; })) << "Escape ended the sheet";
  };
  std::thread user([&] {
    walk();
    dispatcher.Post([&] { sheet.EndDialog(kIdOk); });
  });
  EXPECT_EQ(sheet.DoModal(), kIdOk);
  user.join();
}

// A dialog's default button ("Send" here) answers Enter from any control
// that does not take Enter itself; in a multi-line edit Enter starts a
// new line and presses nothing.
class Sender : public Dialog {
 public:
  explicit Sender(UiModel& model) : Dialog(model, res::IDD_FILE_SEND) {
    OnCommand(1060, [this] { ++sends; });
  }
  std::atomic<int> sends{0};
};

using DefaultButton = Boxes;
TEST_F(DefaultButton, EnterPressesItExceptInAMultiLineEdit) {
  Page main(model, res::IDD_MAIN_SMALL), gadgets(model, res::IDD_GADGET), settings(model, res::IDD_SETTING);
  PropertySheet sheet(model, res::IDD_MAIN_SHEET);
  for (Page* p : {&main, &gadgets, &settings}) sheet.AddPage(p);
  Sender sender(model);
  std::atomic<bool> senderOpen{false};
  auto text = [&](int id) { return OnUi([&] { return sender.Wnd() ? sender.Wnd()->Text(id) : std::string(); }); };
  // Clicks into the edit and types there; the typing shown in the model
  // says the click and the keys before it have all been taken.
  auto typeInto = [&](int id, const std::string& typed, const std::string& expected) {
    Rect edit;
    if (!qxtest::waitUntil([&] { return OnUi([&] { return renderer->ControlOnScreen(id, edit); }); }, kBound))
      return false;
    x.Click(edit);
    x.Type(typed);
    if (qxtest::waitUntil([&] { return text(id) == expected; }, kBound)) return true;
    ADD_FAILURE() << "edit " << id << " shows \"" << text(id) << "\" after typing \"" << typed << "\"";
    return false;
  };
  auto walk = [&] {
    ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == main.Wnd(); }); }, kBound));
    ASSERT_NE(MappedWindow(), 0u);
    dispatcher.Post([&] {
      senderOpen = true;
      sender.DoModal();
      senderOpen = false;
    });
    ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == sender.Wnd(); }); }, kBound));
    ASSERT_TRUE(typeInto(1021, "a@b.c", "a@b.c")) << "the address edit did not take the typing";
    x.Key(uitest::kXkReturn);
    EXPECT_TRUE(qxtest::waitUntil([&] { return sender.sends.load() == 1; }, kBound)) << "Enter did not press Send";
    ASSERT_TRUE(typeInto(1050, "x", "x")) << "the message edit did not take the typing";
    x.Key(uitest::kXkReturn);
    x.Type("y");
    EXPECT_TRUE(qxtest::waitUntil([&] { return text(1050).find('y') != std::string::npos; }, kBound));
    const std::string message = text(1050);
    EXPECT_TRUE(message == "x\ny" || message == "x\r\ny") << "message: " << message;
    EXPECT_EQ(sender.sends.load(), 1) << "Enter in the multi-line edit pressed Send";
  };
  std::thread user([&] {
    walk();
    dispatcher.Post([&] {
      if (senderOpen) sender.EndDialog(kIdCancel);
    });
    dispatcher.Post([&] { sheet.EndDialog(kIdOk); });
  });
  EXPECT_EQ(sheet.DoModal(), kIdOk);
  user.join();
}

// Two boxes in a row from one handler, as the Setting page's save shows
// them: each comes up with its own text and takes its own answer, given
// by a click and by Enter.
using BoxesInARow = Boxes;
TEST_F(BoxesInARow, EachShowsItsOwnTextAndTakesItsAnswer) {
  Page main(model, res::IDD_MAIN_SMALL), gadgets(model, res::IDD_GADGET), settings(model, res::IDD_SETTING);
  PropertySheet sheet(model, res::IDD_MAIN_SHEET);
  for (Page* p : {&main, &gadgets, &settings}) sheet.AddPage(p);
  const std::string texts[] = {"Password changed", "Changes saved.  Please restart Dovemark. "};
  std::atomic<int> handlers{0}, handled{0}, answered{0};
  // The person's part; whatever it asserts, every box it left is answered
  // from here and the sheet ends.
  auto walk = [&] {
    ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi([&] { return model.ActiveWindow() == main.Wnd(); }); }, kBound));
    ASSERT_NE(MappedWindow(), 0u);
    for (How how : {How::kClick, How::kEnter}) {
      const int before = answered.load();
      ++handlers;
      dispatcher.Post([&] {
        for (const std::string& text : texts)
          if (main.MessageBox(text, "Info", BoxButtons::kOk, BoxIcon::kInformation) == kIdOk) ++answered;
        ++handled;
      });
      for (int i = 0; i < 2; ++i) {
        const std::string what = std::string(how == How::kClick ? "click" : "Enter") + ", box " + std::to_string(i + 1);
        // The box on the screen shows this box's text.
        unsigned long box = 0;
        std::string drawn;
        ASSERT_TRUE(qxtest::waitUntil(
            [&] {
              return OnUi([&] {
                drawn = renderer->BoxText();
                box = drawn == texts[i] ? renderer->BoxXid() : 0;
                return box != 0;
              });
            },
            kBound))
            << what << ": the box shows \"" << drawn << "\"";
        ASSERT_TRUE(x.WaitViewable(box, kBound)) << what;
        ASSERT_TRUE(Press(box, how, kIdOk)) << what;
        EXPECT_TRUE(qxtest::waitUntil([&] { return answered.load() == before + i + 1; }, kBound))
            << what << " was not answered";
      }
    }
  };
  std::thread user([&] {
    walk();
    // Boxes still up get their answer here, so that the handler ends.
    qxtest::waitUntil(
        [&] {
          OnUi([&] { return model.AnswerPendingBox(kIdOk); });
          return handled.load() == handlers.load();
        },
        kBound);
    dispatcher.Post([&] { sheet.EndDialog(kIdOk); });
  });
  EXPECT_EQ(sheet.DoModal(), kIdOk);
  user.join();
  EXPECT_EQ(answered.load(), 4);
}

// Where the renderer says the window's parts lie on the screen is where
// the X server has them from the moment the window is shown: the server
// may have put a new window beside the place asked for (room is kept on
// the screen for a border), and a click aimed by the old idea lands
// beside its control.
using WindowPlace = Boxes;

TEST_F(WindowPlace, ThePartsAreWhereTheServerHasThemFromTheStart) {
  // No event has been taken since the window was shown.
  const unsigned long xid = renderer->WindowXid();
  ASSERT_NE(xid, 0u);
  const Rect window = x.Geometry(xid);
  Rect view;
  ASSERT_TRUE(renderer->PartOnScreen(fltk::Renderer::Part::kContentView, view));
  EXPECT_EQ(view.x, window.x) << "the window is at " << window.x << "," << window.y;
  EXPECT_EQ(view.y, window.y + model.CaptionHeight()) << "the window is at " << window.x << "," << window.y;
}

std::string BeneathName(const ::testing::TestParamInfo<Beneath>& param) {
  static const char* const kNames[] = {"MainPage", "Wizard", "DialogOverSheet"};
  return kNames[static_cast<int>(param.param)];
}

INSTANTIATE_TEST_SUITE_P(Beneath, Boxes,
                         ::testing::Values(Beneath::kMainPage, Beneath::kWizard, Beneath::kDialogOverSheet),
                         BeneathName);

}  // namespace
