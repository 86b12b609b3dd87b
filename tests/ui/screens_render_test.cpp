// The program's screens drawn by the renderer under a virtual X server:
// the wizard, the loading window, the main page and the picture viewer,
// each shot to a PNG (kept under the build tree) and checked for its
// size, for not being one colour, for the pictures where the model puts
// them, and for the texts the model says the screen shows.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

#include "app/screens/image_dialogs.h"
#include "platform/ui/fltk/renderer.h"
#include "tests/ui/phone_ui_fixture.h"
#include "tests/ui/png_image.h"

namespace {

using namespace phoneui;
using namespace platform::ui;
using dovemark::screens::FileManagerFolder;
using dovemark::screens::PhoneApp;
using dovemark::screens::PictViewer;

constexpr auto kBound = std::chrono::seconds(60);

std::string ShotPath(const std::string& name) {
  const std::string folder = std::string(QX_BINARY_DIR) + "/tests/ui/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name + ".png";
}

struct Shown {
  uitest::PngImage image;
  std::vector<std::pair<int, std::string>> drawn, model;
  Rect picture;  // the image control's picture, in the window
  std::vector<std::pair<int, Rect>> inked;  // texts in black, where they are drawn
};

class Screens : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!platform::ui::fltk::DisplayNamed()) GTEST_SKIP() << "no X display: run under xvfb-run";
    run.InstallProgramFiles();
    run.beforeStart = [this] {
      renderer = std::make_unique<platform::ui::fltk::Renderer>(run.model, platform::ui::fltk::RendererOptions{});
      std::string error;
      ASSERT_TRUE(renderer->Start(error)) << error;
    };
    run.screenshot = [this](const std::string& path, std::string& error) {
      return renderer->Screenshot(path, error);
    };
  }
  void TearDown() override {
    if (run.app) run.app.reset();
    renderer.reset();
  }

  // On the user-interface thread: the screenshot, what the widgets show
  // and what the model says they show.
  Shown Take(const std::string& name, bool overlay, int imageControl = 0) {
    Shown s;
    EXPECT_TRUE(run.dispatcher.Invoke(
        [&] {
          std::string error;
          EXPECT_TRUE(renderer->Screenshot(ShotPath(name), error)) << error;
          EXPECT_TRUE(uitest::ReadPng(ShotPath(name), s.image));
          s.drawn = renderer->ShownTexts(overlay);
          Window* w = nullptr;
          if (overlay) {
            for (Window* each : run.model.Windows())
              if (each->Kind() == WindowKind::kModeless) w = each;
          } else {
            w = run.model.ActiveWindow();
          }
          if (!w) return;
          for (const ControlState& c : w->Controls()) {
            if (!c.visible) continue;
            const bool drawnOnly = c.kind == ControlKind::kPicture || c.kind == ControlKind::kImage ||
                                   c.kind == ControlKind::kListView || c.kind == ControlKind::kTree;
            s.model.emplace_back(c.id, drawnOnly ? std::string() : platform::ui::fltk::DisplayText(c.text));
            const bool blackText = c.kind == ControlKind::kStatic || c.kind == ControlKind::kGroupBox ||
                                   c.kind == ControlKind::kButton || c.kind == ControlKind::kEdit;
            if (blackText && c.enabled && !c.password && !c.text.empty()) {
              const int top = overlay ? 0 : w->Kind() == WindowKind::kPage
                                                ? run.model.CaptionHeight() + run.model.TabHeight()
                                                : run.model.CaptionHeight();
              s.inked.emplace_back(c.id, Rect{c.rect.x, top + c.rect.y, c.rect.w, c.rect.h});
            }
            if (c.id == imageControl && imageControl) {
              const int top = overlay ? 0 : run.model.CaptionHeight();
              s.picture = Rect{c.rect.x + c.imageRect.x, top + c.rect.y + c.imageRect.y, c.imageRect.w, c.imageRect.h};
            }
          }
        },
        kBound));
    return s;
  }

  void CheckShown(const Shown& s, const std::string& name) {
    EXPECT_EQ(s.image.width, run.model.Screen().width) << name;
    EXPECT_EQ(s.image.height, run.model.Screen().height) << name;
    EXPECT_GT(s.image.Colours(), 2u) << name << " is one colour";
    EXPECT_EQ(s.drawn, s.model) << name;
    // The texts are on the screen, not only in the widgets.
    for (const auto& [id, r] : s.inked) EXPECT_TRUE(s.image.HasInk(r.x, r.y, r.w, r.h)) << name << ": control " << id;
  }

  PhoneUiRun run;
  std::unique_ptr<platform::ui::fltk::Renderer> renderer;
};

TEST_F(Screens, TheLoadingWindowLiesOverTheSheetUntilTheAccountComes) {
  run.StoreProfile();
  // The account request hangs: the loading window stays over the sheet.
  run.standIn->update([](qxstandin::Config& c) {
    qxstandin::ApiFaults silence;
    silence.action = "silence";
    c.api.user(kMail).faults = silence;
  });
  std::vector<Shown> shots;
  const ProgramResult r = run.Run({"wait 102\nexpect window 110\n", ""}, [&](size_t, const std::string& next) {
    shots.push_back(Take("screen-loading", true, 1110));
    run.app->RequestEnd(0);  // as a signal would: the request is cancelled
    return next;
  });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  ASSERT_EQ(shots.size(), 1u);
  CheckShown(shots[0], "loading window");
  // The logo sits where the model put it: its disc's upper half is blue.
  const Rect logo = shots[0].picture;
  ASSERT_GT(logo.w, 0);
  const uint32_t disc = shots[0].image.At(logo.x + logo.w / 2, logo.y + logo.h / 5);
  EXPECT_GT(disc & 0xFF, (disc >> 16) & 0xFF) << std::hex << disc;
  EXPECT_EQ(shots[0].image.At(1, 1), 0xFFFFFFu) << "the window's own white around the logo";
}

TEST_F(Screens, WizardMainPageAndViewer) {
  // A red picture for the viewer, wider than high.
  const std::string picture = run.root.file("My Documents/MyStorage/red.png");
  {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = 200;
    image.height = 100;
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(200 * 100 * 3);
    for (size_t i = 0; i < pixels.size(); i += 3) pixels[i] = 0xE0;
    ASSERT_TRUE(png_image_write_to_file(&image, picture.c_str(), 0, pixels.data(), 0, nullptr));
  }
  run.onApp = [&](PhoneApp& app) {
    app.fileManager = [&app, picture](FileManagerFolder) {
      PictViewer viewer(app, picture);
      viewer.DoModal();
    };
  };
  std::vector<Shown> shots;
  const ProgramResult r = run.Run(
      {"wait 106\nset 1025 owner@example.com\n",
       "set 1025\npress 1023\nwait 108\nset 1025 owner@example.com\nset 1027 right-password\npress 1030\n"
       "wait 102\nexpect text 1001 Log-out\nexpect bitmap 1007 152\ngone 110\n",
       "press 1002\nwait 156\n",
       "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        switch (part) {
          case 0: shots.push_back(Take("screen-wizard", false)); break;
          case 1: shots.push_back(Take("screen-main-page", false)); break;
          case 2: shots.push_back(Take("screen-viewer", false, 1156)); break;
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(shots.size(), 3u);
  const char* names[] = {"wizard", "main page", "viewer"};
  for (size_t i = 0; i < shots.size(); ++i) CheckShown(shots[i], names[i]);

  // The wizard shows the typed address.
  EXPECT_NE(std::find(shots[0].drawn.begin(), shots[0].drawn.end(), std::make_pair(1025, std::string("owner@example.com"))),
            shots[0].drawn.end());
  // The status bar reads "network present" (green) right above the soft keys.
  const uitest::PngImage& page = shots[1].image;
  const int bottom = run.model.Screen().height - run.model.MenuBarHeight() - 10 * run.model.ScreenScale();
  EXPECT_EQ(page.At(4, bottom + 2), 0x2E9E3Eu);
  // The viewer draws the red picture in its fitted rectangle only.
  const Rect fit = shots[2].picture;
  ASSERT_GT(fit.w, 0);
  const uint32_t inside = shots[2].image.At(fit.x + fit.w / 2, fit.y + fit.h / 2);
  EXPECT_EQ(inside >> 16, 0xE0u) << std::hex << inside;
  const uint32_t above = shots[2].image.At(fit.x + fit.w / 2, fit.y - 4);
  EXPECT_NE(above >> 16, 0xE0u) << std::hex << above;
}

}  // namespace
