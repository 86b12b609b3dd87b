// dovemark-screens: draws each screen of the phone application in the real
// window and writes one PNG per screen (the pictures in docs/screens/).
// The program runs as the screens' tests run it: the stand-in for the node
// service in this process, a device folder of its own, the FLTK window on
// the display, and a script that plays the person. Needs an X display:
//
//   tests/ui/with_xvfb.sh build/tools/screens/dovemark-screens --out docs/screens
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/fltk/renderer.h"
#include "tests/screens/phone_ui_fixture.h"

// x_screen.cpp
bool XWindowViewable(unsigned long xid);
bool XScreenPng(unsigned long xid, const std::string& path, std::string& error);

namespace {

using phoneui::PhoneUiRun;
using phoneui::ProgramResult;

constexpr const char* kUsage =
    "usage: dovemark-screens [--out DIR]\n"
    "Draws each screen of the phone application in its real window and writes\n"
    "one PNG per screen to DIR (default docs/screens): the sign-up wizard's\n"
    "pages, the main page, the Gadgets and Setting tabs (the latter also\n"
    "scrolled to its end), About, the file manager, the File dialog and its\n"
    "\"Delete?\" question with a long name, the folder selector and a message\n"
    "box. Needs an X display (run it under tests/ui/with_xvfb.sh).\n"
    "Exit status: 0 written, 1 a screen could not be drawn or cuts a text short,\n"
    "2 a bad argument.\n";

// The window on the display, started on the user-interface thread before
// the program's start-up, taking the scripts' screenshots.
struct Shooter {
  explicit Shooter(PhoneUiRun& program) : run(program) {
    run.InstallProgramFiles();
    run.beforeStart = [this] {
      renderer = std::make_unique<platform::ui::fltk::Renderer>(this->run.model, platform::ui::fltk::RendererOptions{});
      std::string error;
      if (!renderer->Start(error)) std::cerr << "dovemark-screens: " << error << "\n";
    };
    // On the user-interface thread. A picture with a text cut short (its
    // last line under the control below) is refused, saying which.
    run.screenshot = [this](const std::string& path, std::string& error) {
      if (!renderer || !renderer->Screenshot(path, error)) return false;
      const std::vector<std::string> cut = renderer->LabelsCut();
      for (const std::string& label : cut) error += (error.empty() ? "" : "; ") + label;
      return cut.empty();
    };
  }
  ~Shooter() {
    run.app.reset();
    renderer.reset();
  }
  PhoneUiRun& run;
  std::unique_ptr<platform::ui::fltk::Renderer> renderer;
};

using phoneui::OnUi;

// Waits until the message box is on the screen, then writes the window
// with the box over it (refused, as the screenshots are, when a text of
// the window or the box is cut short).
bool ShootBox(Shooter& s, const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    const unsigned long xid = OnUi(s.run, [&] { return s.renderer->BoxXid(); });
    if (XWindowViewable(xid)) {
      // The window drawn anew under the box, then the screen as shown.
      std::string error;
      const unsigned long window = OnUi(s.run, [&] { return s.renderer->WindowXid(); });
      const std::vector<std::string> cut = OnUi(s.run, [&] { return s.renderer->LabelsCut(); });
      for (const std::string& label : cut) error += (error.empty() ? "" : "; ") + label;
      if (cut.empty() && OnUi(s.run, [&] { return s.renderer->Screenshot(path, error); }) &&
          XScreenPng(window, path, error))
        return true;
      std::cerr << "dovemark-screens: " << error << "\n";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cerr << "dovemark-screens: the box never showed\n";
  return false;
}

bool Report(const char* what, const ProgramResult& r) {
  if (r.scriptPassed) return true;
  std::cerr << "dovemark-screens: " << what << ": " << r.failure << "\n" << r.transcript;
  return false;
}

// A first start through "Sign up", then every screen of the program.
bool SignUpAndScreens(const std::string& out) {
  PhoneUiRun run;
  Shooter s(run);
  const std::string storage = run.root.file("My Documents/MyStorage/");
  std::filesystem::create_directories(storage + "Album");
  // A name longer than the list has room for, selected in the picture:
  // drawn shortened in its row, and whole under the rows; then whole in
  // the File dialog and the "Delete?" question.
  const std::string longName = "holiday-at-the-seaside-summer-2024-the-whole-family-on-the-beach-at-sunset.jpg";
  for (const char* name : {"notes.txt", longName.c_str(), "song.mp3"}) {
    std::FILE* f = std::fopen((storage + name).c_str(), "w");
    if (f) std::fclose(f);
  }
  const std::string mail = "new@example.com";
  const auto at = [&](const char* name) { return out + "/" + name + ".png"; };
  bool box = false, deleteBox = false;
  const ProgramResult r = run.Run(
      {"wait 106\nscreenshot " + at("wizard-start") + "\nset 1025 " + mail + "\npress 1024\nbox 147 ok\nwait 107\n",
       "set 1029 {KEY}\nset 1027 new-pass\nset 1030 New User\nscreenshot " + at("wizard-sign-up") +
           "\npress 1026\nbox 127 ok\nwait 102\nexpect text 1001 Log-out\nscreenshot " + at("main-page") +
           "\npage 1\nwait 109\nscreenshot " + at("gadgets") + "\npage 2\nwait 105\nscreenshot " + at("settings") +
           "\nscroll 4 100000\nscreenshot " + at("settings-scrolled") + "\nscroll 4 0\npage 0\nwait 102\n"
           "press 1000\nwait 100\nscreenshot " + at("about") + "\nok\ngone 100\nwait 102\n"
           "press 1002\nwait 154\nchoose 1047 " + longName + "\nscreenshot " + at("file-manager") + "\npress 1047\n"
           "wait 159\nscreenshot " + at("file-dialog") + "\npress 1049\n",
       "box 115 cancel\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n"
           "screenshot " + at("folder-selector") + "\ncancel\nwait 154\nok\nwait 102\nmenu 57665\n",
       "box 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 1) deleteBox = ShootBox(s, at("file-delete"));
        if (part == 2) box = ShootBox(s, at("message-box"));
        std::string text = next;
        const size_t key = text.find("{KEY}");
        if (key != std::string::npos) text.replace(key, 5, run.SignupKey(mail));
        return text;
      });
  return Report("sign-up and screens", r) && box && deleteBox;
}

// A first start through "Set-up": the wizard's account page as it opens
// (empty: a first start's profile holds no account yet).
bool SetUpPage(const std::string& out) {
  PhoneUiRun run;
  Shooter s(run);
  const ProgramResult r = run.Run("wait 106\npress 1023\nwait 108\nscreenshot " + out +
                                  "/wizard-set-up.png\nset 1025 " + std::string(phoneui::kMail) + "\nset 1027 " +
                                  phoneui::kPassword + "\npress 1030\nwait 102\nmenu 57665\nbox 109 ok\n");
  return Report("set-up", r);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out = "docs/screens";
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (a == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else {
      std::cerr << "dovemark-screens: unknown argument \"" << a << "\"\n" << kUsage;
      return 2;
    }
  }
  if (!platform::ui::fltk::DisplayNamed()) {
    std::cerr << "dovemark-screens: no X display (run it under tests/ui/with_xvfb.sh)\n";
    return 1;
  }
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  if (ec) {
    std::cerr << "dovemark-screens: " << out << ": " << ec.message() << "\n";
    return 1;
  }
  out = std::filesystem::absolute(out).string();
  const bool ok = SignUpAndScreens(out) && SetUpPage(out);
  if (ok) std::cout << "dovemark-screens: screens written to " << out << "\n";
  return ok ? 0 : 1;
}
