// The FLTK renderer under a virtual X server: the phone window at the
// model's screen size, controls where the model puts them with the texts
// the model holds, input through the widgets reaching the logic, boxes as
// pop-up windows answered through their buttons, and PNG screenshots.
// Runs under xvfb-run; without a display it skips.
#include <gtest/gtest.h>

#include <FL/Fl.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Group.H>

#include <filesystem>
#include <thread>

#include "app/res/ui_resources.h"
#include "platform/ui/dialog.h"
#include "platform/ui/fltk/label_text.h"
#include "platform/ui/fltk/renderer.h"
#include "platform/ui/fltk/widgets.h"
#include "platform/ui/responders.h"
#include "png_image.h"
#include "support/test_support.h"

using namespace platform::ui;
namespace res = dovemark::res;

namespace {

constexpr auto kBound = std::chrono::seconds(30);

struct Screen : ::testing::Test {
  ManualClock clock;
  Dispatcher dispatcher{clock};
  UiModel model{res::ProgramResources(), dispatcher};
  InteractiveResponder responder;
  std::unique_ptr<fltk::Renderer> renderer;
  qxtest::TempDir dir{"ui-render"};

  void SetUp() override {
    if (!fltk::DisplayNamed()) GTEST_SKIP() << "no X display: run under xvfb-run";
    dispatcher.BindToCurrentThread();
    model.SetResponder(&responder);
    renderer = std::make_unique<fltk::Renderer>(model, fltk::RendererOptions{});
    std::string error;
    ASSERT_TRUE(renderer->Start(error)) << error;
  }

  // A screenshot kept as a test artefact (under the build tree).
  uitest::PngImage Shot(const std::string& name) {
    const std::string folder = std::string(QX_BINARY_DIR) + "/tests/ui/screenshots";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name + ".png";
    std::string error;
    EXPECT_TRUE(renderer->Screenshot(path, error)) << error;
    uitest::PngImage image;
    EXPECT_TRUE(uitest::ReadPng(path, image)) << path;
    return image;
  }

  // The texts the model shows for the shown window's visible controls.
  std::vector<std::pair<int, std::string>> ModelTexts(const Window& w) {
    std::vector<std::pair<int, std::string>> out;
    for (const ControlState& c : w.Controls()) {
      if (!c.visible) continue;
      const bool drawn = c.kind == ControlKind::kPicture || c.kind == ControlKind::kImage ||
                         c.kind == ControlKind::kListView || c.kind == ControlKind::kTree;
      out.emplace_back(c.id, drawn ? std::string() : platform::ui::fltk::DisplayText(c.text));
    }
    return out;
  }
};

TEST_F(Screen, AScreenshotRightAfterTheWindowIsShownHoldsItsFirstFrame) {
  // No event has been taken since the window was shown: the X server's
  // exposure is still on its way, and FLTK draws nothing before it.
  const uint64_t before = renderer->FramesDrawn();
  const auto image = Shot("first-frame");
  EXPECT_GT(renderer->FramesDrawn(), before);
  ASSERT_EQ(image.width, 240);
  ASSERT_EQ(image.height, 320);
  EXPECT_EQ(image.At(2, 2), 0x1F4E8Cu) << "the caption bar";
  EXPECT_EQ(image.At(120, 160), 0xFFFFFFu) << "the window's white";
  // A second shot asks for a frame of its own.
  const uint64_t first = renderer->FramesDrawn();
  Shot("second-frame");
  EXPECT_GT(renderer->FramesDrawn(), first);
}

class Recorder : public Dialog {
 public:
  Recorder(UiModel& model, int id) : Dialog(model, id) {
    OnEvent(EventKind::kTextChange, 1025, [this](const UiEvent&) {
      typed = GetText(1025);
      Enable(1024, !typed.empty());
    });
    OnCommand(1024, [this] {
      answer = MessageBox("Sign up now?", "Confirm?", BoxButtons::kYesNo, BoxIcon::kQuestion, 109);
      EndDialog(kIdOk);
    });
  }
  bool OnInitDialog() override {
    Wnd()->SetMenuBar(res::IDR_EDIT_MENU);
    return true;
  }
  std::string typed;
  int answer = 0;
};

TEST_F(Screen, ADialogIsDrawnWithTheModelsTextsAndTakesInputThroughItsWidgets) {
  Recorder wizard(model, res::IDD_SIGNUP);
  // The user-interface thread runs the dialog; this second thread acts
  // on the widgets (through the dispatcher) as a person would.
  std::thread user([&] {
    auto ui = [&](auto fn) { EXPECT_TRUE(dispatcher.Invoke(fn, kBound)); };
    ui([&] {
      const auto image = Shot("wizard-empty");
      EXPECT_EQ(image.width, 240);
      EXPECT_EQ(image.height, 320);
      EXPECT_GT(image.Colours(), 2u);
      EXPECT_EQ(renderer->ShownTexts(), ModelTexts(*model.ActiveWindow()));
      EXPECT_FALSE(renderer->Click(1024));  // disabled
      EXPECT_TRUE(renderer->TypeInto(1025, "owner@example.com"));
    });
    ui([] {});  // the typing reaches the logic
    ui([&] {
      EXPECT_EQ(wizard.typed, "owner@example.com");
      EXPECT_EQ(renderer->ShownTexts(), ModelTexts(*model.ActiveWindow()));
      EXPECT_TRUE(renderer->Click(1024));
    });
    bool shown = false;
    for (int i = 0; i < 3000 && !shown; ++i) {
      ui([&] { shown = renderer->BoxShown(); });
      if (!shown) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(shown);
    ui([&] {
      EXPECT_FALSE(renderer->ClickBoxButton(kIdOk));  // a Yes/No box
      EXPECT_TRUE(renderer->ClickBoxButton(kIdYes));
    });
  });
  EXPECT_EQ(wizard.DoModal(), kIdOk);
  user.join();
  EXPECT_EQ(wizard.answer, kIdYes);
}

class Page : public PropertyPage {
 public:
  using PropertyPage::PropertyPage;
  bool OnInitDialog() override {
    if (DialogId() == res::IDD_MAIN_SMALL || DialogId() == res::IDD_MAIN_LARGE) Wnd()->SetMenuBar(res::IDR_MAIN_MENU);
    return true;
  }
};

TEST_F(Screen, PicturesAreDrawnAtTheRectanglesTheModelGivesOnEitherScreen) {
  for (ScreenSize size : {ScreenSize{240, 320}, ScreenSize{480, 640}}) {
    model.SetScreen(size);
    const int s = model.ScreenScale();
    Page main(model, s == 2 ? res::IDD_MAIN_SMALL : res::IDD_MAIN_LARGE), gadgets(model, res::IDD_GADGET),
        settings(model, res::IDD_SETTING);
    PropertySheet sheet(model, res::IDD_MAIN_SHEET);
    for (Page* p : {&main, &gadgets, &settings}) sheet.AddPage(p);
    std::thread user([&] {
      auto ui = [&](auto fn) { EXPECT_TRUE(dispatcher.Invoke(fn, kBound)); };
      ui([&] {
        Window& page = *model.ActiveWindow();
        const int bottom = page.ClientHeight() - model.MenuBarHeight();
        const Rect status{0, bottom - 10 * s, 120 * s, 10 * s};
        page.SetRect(1007, status);
        auto image = Shot("sheet-" + std::to_string(size.width));
        EXPECT_EQ(image.width, size.width);
        EXPECT_EQ(image.height, size.height);
        EXPECT_GT(image.Colours(), 2u);
        const int top = model.CaptionHeight() + model.TabHeight();
        EXPECT_EQ(image.At(status.x + 3, top + status.y + 2), 0x9A9A9Au) << "the no-network bar";
        page.SetBitmap(1007, s == 2 ? res::IDB_NETWORK_SMALL : res::IDB_NETWORK_LARGE);
        page.Show(1008, true);
        page.SetRect(1008, Rect{0, 0, 20 * s, 5 * s});
        image = Shot("sheet-connected-" + std::to_string(size.width));
        EXPECT_EQ(image.At(status.x + 3, top + status.y + 2), 0x2E9E3Eu) << "the network bar";
        EXPECT_EQ(image.At(2, top + 2), 0xC8322Du) << "the busy bar moved to the corner";
        EXPECT_EQ(renderer->ShownTexts(), ModelTexts(page));
        model.InputOk(nullptr);
      });
    });
    EXPECT_EQ(sheet.DoModal(), kIdOk);
    user.join();
  }
}

// Every text a template gives a label, frame, button, check box or radio
// button fits the room its widget draws it in, with the window's font, on
// either screen: a text that needs more lines than its rectangle holds
// runs into the control below it, one wider than its button is cut.
TEST_F(Screen, EveryTemplatesLabelsFitTheirRectanglesOnEitherScreen) {
  const auto* tables = dynamic_cast<const ResourceTables*>(&res::ProgramResources());
  ASSERT_NE(tables, nullptr);
  Fl_Group group(0, 0, 480, 640);
  group.end();
  fltk::NoCurrentGroup();
  fltk::Panel panel(model, &group, kDefaultPixelBudget);
  for (ScreenSize size : {ScreenSize{240, 320}, ScreenSize{480, 640}}) {
    model.SetScreen(size);
    for (const DialogTemplate& t : tables->dialogs) {
      Window& window = model.Create(t.id, WindowKind::kDialog, nullptr, nullptr);
      panel.Show(&window);
      ASSERT_EQ(panel.Widgets().size(), window.Controls().size());
      EXPECT_EQ(panel.CutLabels(), std::vector<std::string>{})
          << "dialog " << t.id << " at " << size.width << "x" << size.height;
      panel.Show(nullptr);
      model.Destroy(window);
    }
  }
}

// A drop-down's items are texts, each one item shown as it stands: none
// is split at "|", cut at a tab (read as a shortcut), or read as a menu
// path at "/" or "\\", and "&" and "@" are drawn as they are.
TEST_F(Screen, ADropDownShowsEachItemWholeAsOneItem) {
  Fl_Group group(0, 0, 480, 640);
  group.end();
  fltk::NoCurrentGroup();
  fltk::Panel panel(model, &group, kDefaultPixelBudget);
  Window& window = model.Create(res::IDD_GADGET, WindowKind::kDialog, nullptr, nullptr);
  const std::vector<std::string> items = {"a|b", "x\ty", "one/two", "back\\slash", "_under", "R&D", "me@home", "|", ""};
  window.ResetItems(1041);
  for (const std::string& item : items) window.AddItem(1041, item);
  panel.Show(&window);
  auto* choice = dynamic_cast<Fl_Choice*>(panel.WidgetOf(1041));
  ASSERT_NE(choice, nullptr);
  ASSERT_EQ(choice->size(), static_cast<int>(items.size()) + 1) << "items split or lost";
  for (size_t i = 0; i < items.size(); ++i) {
    window.Select(1041, static_cast<int>(i));
    panel.Update(window);
    const Fl_Menu_Item* item = choice->mvalue();
    ASSERT_NE(item, nullptr) << items[i];
    EXPECT_EQ(item->shortcut(), 0) << items[i];
    EXPECT_EQ(item->submenu(), 0) << items[i];
    EXPECT_EQ(fltk::LabelShows(item->label() ? item->label() : "", true), fltk::LabelShows(fltk::LabelFor(items[i], false), false))
        << "item " << i;
  }
  panel.Show(nullptr);
  model.Destroy(window);
}

}  // namespace
