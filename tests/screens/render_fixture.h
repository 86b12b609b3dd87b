// The screens drawn by the renderer under a virtual X server, as the
// display tests take and check them: a PNG of the phone window (kept
// under the build tree), what the widgets show beside what the model
// says they show, ink where each text lies, and no text cut.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/fit_text.h"
#include "platform/ui/fltk/renderer.h"
#include "tests/screens/phone_ui_fixture.h"
#include "tests/ui/png_image.h"

namespace screensx {

using namespace phoneui;
using namespace platform::ui;

inline constexpr auto kBound = std::chrono::seconds(60);

inline std::string ShotPath(const std::string& name) {
  const std::string folder = std::string(QX_BINARY_DIR) + "/tests/ui/screenshots";
  std::filesystem::create_directories(folder);
  return folder + "/" + name + ".png";
}

struct Shown {
  uitest::PngImage image;
  std::vector<std::pair<int, std::string>> drawn, model;
  std::vector<int> names;  // the texts that show a name (kStyleNameText)
  Rect picture;  // the image control's picture, in the window
  std::vector<std::pair<int, Rect>> inked;  // texts in black, where they are drawn
  std::vector<std::string> cut;             // labels their control is too small for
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
          s.cut = renderer->LabelsCut(overlay);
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
            if (c.nameText) s.names.push_back(c.id);
            const bool blackText = c.kind == ControlKind::kStatic || c.kind == ControlKind::kGroupBox ||
                                   c.kind == ControlKind::kButton || c.kind == ControlKind::kEdit;
            const int top = overlay ? 0 : w->Kind() == WindowKind::kPage
                                              ? run.model.CaptionHeight() + run.model.TabHeight()
                                              : run.model.CaptionHeight();
            // Only what lies between the caption and the soft keys shows
            // (a page taller than the screen scrolls).
            const bool inView = overlay || (c.rect.y >= 0 && top + c.rect.y + c.rect.h <=
                                                                 run.model.Screen().height - run.model.MenuBarHeight());
            if (blackText && c.enabled && !c.password && !c.text.empty() && inView)
              s.inked.emplace_back(c.id, Rect{c.rect.x, top + c.rect.y, c.rect.w, c.rect.h});
            if (c.id == imageControl && imageControl) {
              const int pictureTop = overlay ? 0 : run.model.CaptionHeight();
              s.picture = Rect{c.rect.x + c.imageRect.x, pictureTop + c.rect.y + c.imageRect.y, c.imageRect.w,
                               c.imageRect.h};
            }
          }
        },
        kBound));
    return s;
  }

  // Whether drawn is text shortened in the middle: some of its start and
  // some of its end around the ellipsis.
  static bool ShortenedFrom(const std::string& drawn, const std::string& text) {
    const size_t dots = drawn.find(kEllipsis);
    if (dots == std::string::npos || dots == 0 || dots + 3 >= drawn.size()) return false;
    const std::string head = drawn.substr(0, dots), tail = drawn.substr(dots + 3);
    return head.size() + tail.size() < text.size() && text.rfind(head, 0) == 0 &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  }

  void CheckShown(const Shown& s, const std::string& name) {
    EXPECT_EQ(s.image.width, run.model.Screen().width) << name;
    EXPECT_EQ(s.image.height, run.model.Screen().height) << name;
    EXPECT_GT(s.image.Colours(), 2u) << name << " is one colour";
    // What the model says, but that a name with more lines than its
    // control has is shortened in the middle, visibly.
    std::vector<std::pair<int, std::string>> expected = s.model;
    for (size_t i = 0; i < expected.size() && i < s.drawn.size(); ++i)
      if (std::find(s.names.begin(), s.names.end(), expected[i].first) != s.names.end() &&
          s.drawn[i].first == expected[i].first && ShortenedFrom(s.drawn[i].second, expected[i].second))
        expected[i].second = s.drawn[i].second;
    EXPECT_EQ(s.drawn, expected) << name;
    // The texts are on the screen, not only in the widgets.
    for (const auto& [id, r] : s.inked) EXPECT_TRUE(s.image.HasInk(r.x, r.y, r.w, r.h)) << name << ": control " << id;
    // Whole: ink alone does not tell a text whose last line is drawn
    // under the next control.
    EXPECT_EQ(s.cut, std::vector<std::string>{}) << name;
  }

  PhoneUiRun run;
  std::unique_ptr<platform::ui::fltk::Renderer> renderer;
};

}  // namespace screensx
