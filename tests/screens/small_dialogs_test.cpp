// The main page's small dialogs and the picture viewer, driven by
// scripts against the stand-in: what each shows, how each closes, and
// the viewer's and loading window's placement, with pictures refused
// before decoding when a side is 0 or they are over the pixel budget.
#include <gtest/gtest.h>
#include <png.h>

#include <filesystem>

#include "app/screens/image_dialogs.h"
#include "tests/screens/phone_ui_fixture.h"

namespace {

using namespace phoneui;
using namespace platform::ui;
using dovemark::screens::FileManagerFolder;
using dovemark::screens::PhoneApp;
using dovemark::screens::PictViewer;


// Writes a real, decodable w x h RGB PNG through libpng's simplified API; the picture viewer test
// uses it as the one picture that is shown.
void WritePng(const std::string& path, int w, int h) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(w);
  image.height = static_cast<png_uint_32>(h);
  image.format = PNG_FORMAT_RGB;
  // The size_t cast comes before the multiply, so w * h * 3 is computed without int overflow.
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 3);
  // Every first byte of each RGB triple is 200 and the others follow i / 7, so the pixels are not
  // all one colour.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 3 == 0 ? 200 : (i / 7) % 256);
  // ASSERT_TRUE in a void helper returns only from the helper; the calling test goes on, and its
  // viewer checks then fail.
  ASSERT_TRUE(png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr)) << path;
}

// A PNG whose header claims the given size (nothing behind it).
void WritePngHeader(const std::string& path, uint32_t w, uint32_t h) {
  // The PNG signature, then the IHDR chunk's 4-byte length (13) and its type; no CRC and no image
  // data are written, so only the claimed size can be read.
  std::string b = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  for (uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) b += static_cast<char>(v >> shift);
  b += std::string("\x08\x02\x00\x00\x00", 5);
  qxtest::writeFile(path, b);
}

TEST(SmallDialogs, InformationHowToAccessAndThePublicFolder) {
  PhoneUiRun run;
  // With kWebp set to "Y", the public folder box later says the current settings are published.
  run.StoreProfile([](auto& p) { p[dovemark::phone::kWebp] = "Y"; });
  std::vector<FileManagerFolder> opened;
  // The file manager is replaced by a recorder, so the final check sees which folders the buttons
  // asked for, and in what order.
  run.onApp = [&](PhoneApp& app) { app.fileManager = [&](FileManagerFolder f) { opened.push_back(f); }; };
  std::string tunnel;
  const std::string site = run.config.phone.endpoints.productSiteUrl;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\n",
       "press 1000\nwait 100\n"
       "expect text 1006 2.2\xCE\xB2 Build:2004\n"
       "expect text 1004 192.0.2.10\n"
       "expect text 1003 {TUNNEL}\n"
       "expect text 1069 " + site + "/support_en.jsp\n"
       "press 1003\n"  // does nothing
       "press 1008\ngone 100\n"
       "menu 57664\nwait 100\nok\ngone 100\n"
       "press 1006\nwait 157\n"
       "expect caption 127.0.0.1\n"
       "expect text 1021 " + site + "\n"
       "expect text 1050 owner@example.com\n"
       "focus 1050\nmenu 57634\n"  // copy
       "press 1066\ngone 157\n"
       "press 1003\nwait 158\n"
       "expect text 1057 Current settings are published.\n"
       "expect text 1056 http://quexway.example.net/mynode/\n"
       "press 1067\ngone 158\n"
       "press 1002\nexpect enabled 1005 no\n"
       "menu 32773\nbox 108 ok\n"
       "menu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        // Read again at each part change; with no service the tunnel address stays empty and the
        // check below fails.
        auto service = run.app->Service();
        tunnel = service ? service->TunnelAddress() : "";
        std::string text = next;
        // Each script part handed to this callback must hold the marker, because find would
        // otherwise return npos and replace would throw; 8 is the length of "{TUNNEL}".
        text.replace(text.find("{TUNNEL}"), 8, tunnel);
        return text;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_FALSE(tunnel.empty());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(run.model.Clipboard(), "owner@example.com");
  EXPECT_TRUE(Shows(r, "box 108 [info] Please notice")) << r.transcript;
  EXPECT_TRUE(Shows(r, "iconified")) << r.transcript;
  // public_html after its information; MyStorage; no card, so not the card.
  EXPECT_EQ(opened, (std::vector<FileManagerFolder>{FileManagerFolder::kPublicHtml, FileManagerFolder::kMyStorage}));
}

// The public folder's box names the access log as the server writes it:
// after a download, the file it names in MyStorage holds its line.
TEST(SmallDialogs, ThePublicFolderBoxNamesTheAccessLogThatIsWritten) {
  // The download below goes through curl, so without it the test is skipped, not failed.
  if (!qxtest::haveProgram("curl")) GTEST_SKIP() << "needs curl";
  PhoneUiRun run;
  run.StoreProfile();
  run.onApp = [&](PhoneApp& app) { app.fileManager = [](FileManagerFolder) {}; };
  std::string named;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\npress 1003\nwait 158\n", "press 1067\ngone 158\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        auto service = run.app->Service();
        EXPECT_TRUE(service);
        // A download: the access log's line.
        qxtest::writeFile(run.root.file("My Documents/public_html/hello.txt"), "hello");
        if (service) {
          EXPECT_EQ(qxtest::runCommand({"curl", "-s", "-m", "30", "-u", std::string(kMail) + ":" + kPassword,
                                        "http://127.0.0.1:" + std::to_string(service->LocalPort()) +
                                            "/public_html/hello.txt"},
                                       std::chrono::seconds(60))
                        .output,
                    "hello");
        }
        // The box's controls are read on the user-interface thread while the box from "press 1003"
        // is still open.
        const std::string text = OnUi(run, [&] {
          for (const ControlState& c : run.model.ActiveWindow()->Controls())
            if (c.text.find("log file [") != std::string::npos) return c.text;
          return std::string();
        });
        const size_t open = text.find("log file [");
        // 10 is the length of "log file [", so "log file [x.log]" yields "x.log"; named stays
        // empty when the box shows no such text.
        if (open != std::string::npos) named = text.substr(open + 10, text.find(']', open) - open - 10);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_FALSE(named.empty()) << "the box names no log file";
  EXPECT_TRUE(qxtest::waitForFileText(run.root.file("My Documents/MyStorage/" + named), "GET /public_html/hello.txt", 1,
                                      std::chrono::seconds(60)))
      << named << " is not the access log";
}

TEST(PictureViewer, FitsThePictureAndRefusesBeforeDecoding) {
  PhoneUiRun run;
  // Automatic log-in is off, so only the pictures and the script drive this run.
  run.StoreProfile([](auto& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string folder = run.root.file("My Documents/MyStorage/");
  WritePng(folder + "wide.png", 100, 50);
  // The header alone claims 100000 x 100000, over the pixel budget; with no data behind it, a
  // refusal must come from the header alone.
  WritePngHeader(folder + "huge.png", 100000, 100000);
  WritePngHeader(folder + "flat.png", 640, 0);
  qxtest::writeFile(folder + "text.png", "not a picture");
  const struct {
    const char* name;
    bool shown;
  } pictures[] = {{"wide.png", true}, {"huge.png", false}, {"flat.png", false}, {"text.png", false}};
  std::vector<std::pair<std::string, Rect>> seen;
  run.onApp = [&](PhoneApp& app) {
    // The file manager stands aside: MyStorage shows each picture in turn.
    app.fileManager = [&](FileManagerFolder) {
      for (const auto& p : pictures) {
        PictViewer viewer(app, folder + p.name);
        // HasImage is checked right after construction, before the viewer is shown, so refusals
        // are decided without any window.
        EXPECT_EQ(viewer.HasImage(), p.shown) << p.name << ": " << viewer.Refusal();
        viewer.DoModal();
      }
    };
  };
  // Reads the picture control's path and placement, or an empty pair when there is no such
  // control.
  auto image = [&] {
    Window* w = run.model.ActiveWindow();
    const ControlState* c = w ? w->Find(1156) : nullptr;
    return c ? std::make_pair(c->imagePath, c->imageRect) : std::make_pair(std::string(), Rect{});
  };
  // The text in place of a picture that is not shown ("" while hidden).
  auto why = [&] {
    Window* w = run.model.ActiveWindow();
    const ControlState* c = w ? w->Find(1157) : nullptr;
    return c && c->visible ? c->text : std::string();
  };
  std::vector<std::string> said;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 156\n", "screen 320x240\n", "screen 240x320\nok\nwait 156\n",
       "ok\nwait 156\n", "ok\nwait 156\n", "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        // The callback runs once per part change (parts 0 to 4): placements are taken while
        // wide.png is shown, first at the starting screen and then after the turn to 320x240.
        if (part < 2) seen.push_back(OnUi(run, image));
        // Part 1 is skipped because wide.png is still open there; the four entries then line up
        // with pictures[0..3].
        if (part != 1) said.push_back(OnUi(run, why));
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(seen.size(), 2u);
  // 100 x 50 in 240 x 294: scaled by 2.4 to 240 x 120, centred.
  EXPECT_EQ(seen[0].first, folder + "wide.png");
  // The scale is 240 / 100 = 2.4, so the height is 50 x 2.4 = 120, and y = (294 - 120) / 2 = 87.
  EXPECT_EQ(seen[0].second, (Rect{0, 87, 240, 120}));
  // After turning to 320 x 240 (client 320 x 214): 3.2 -> 320 x 160.
  EXPECT_EQ(seen[1].second, (Rect{0, 27, 320, 160}));
  // A picture that is not shown says why, never an empty screen.
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[0], "");
  for (size_t i = 1; i < said.size(); ++i)
    EXPECT_EQ(said[i].rfind("The picture cannot be shown: ", 0), 0u) << pictures[i].name << ": \"" << said[i] << "\"";
  EXPECT_EQ(said[3], "The picture cannot be shown: not a PNG, JPEG, GIF or BMP image");
}

TEST(LoadingWindow, TheLogoIsCentredByTheClientSize) {
  const struct {
    ScreenSize screen;
    Rect logo;  // logo_half.png is 160 x 120, logo.png 320 x 240
  } cases[] = {{{240, 320}, {40, 100, 160, 120}}, {{480, 640}, {80, 200, 320, 240}}, {{320, 240}, {80, 60, 160, 120}}};
  for (const auto& c : cases) {
    PhoneUiRun run;
    run.InstallProgramFiles();
    run.StoreProfile();
    run.model.SetScreen(c.screen);
    Rect logo;
    std::string path;
    // The version prompt holds the start-up while the loading window is up.
    run.standIn->update([](qxstandin::Config& config) {
      // A version reply makes the program ask about an update (box 149), so the loading window
      // stays up until the script answers.
      config.api.versionText = "version=9\nbuild=1\nurl=http://127.0.0.1/\n";
    });
    const ProgramResult r = run.Run({"expect window 110\n", "box 149 yes\n"}, [&](size_t, const std::string& next) {
      OnUi(run, [&] {
        for (Window* w : run.model.Windows())
          if (w->DialogId() == 110) {
            logo = w->Find(1110)->imageRect;
            path = w->Find(1110)->imagePath;
          }
        return 0;
      });
      return next;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    // After a failed script the remaining screen sizes are not tried.
    if (!r.scriptPassed) break;
    EXPECT_EQ(logo, c.logo) << c.screen.width;
    // The full-size logo is expected only when both sides are at least 480, so 480 x 640 gets
    // logo.png and 320 x 240 gets the half one.
    EXPECT_NE(path.find(c.screen.width >= 480 && c.screen.height >= 480 ? "/logo.png" : "/logo_half.png"),
              std::string::npos)
        << path;
  }
}

}  // namespace
