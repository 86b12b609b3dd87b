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
#include "tests/screens/phone_ui_fixture.h"
#include "tests/ui/png_image.h"
#include "tests/screens/render_fixture.h"

namespace {

using namespace phoneui;
using namespace platform::ui;
using dovemark::screens::FileManagerFolder;
using dovemark::screens::PhoneApp;
using dovemark::screens::PictViewer;
using namespace screensx;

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
