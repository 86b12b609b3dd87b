// The program's window used as a person uses it: the real FLTK window
// under a virtual X server, the pointer and the keys given through the X
// server (XTEST), the account web API played by the stand-in.
//
// While an account request waits for a server that never answers, the
// window goes on drawing (a screenshot follows a timer's change), shows
// the wait cursor and takes no input but its own ok, and quitting then
// ends the program at once, cancelling the request.
#include <gtest/gtest.h>

#include <chrono>

#include "app/res/string_table.h"
#include "tests/ui/screens_render_fixture.h"
#include "tests/ui/x_input.h"

namespace {

using namespace screensx;
using platform::ui::fltk::Renderer;

class Window_ : public Screens {
 protected:
  void SetUp() override {
    Screens::SetUp();
    if (IsSkipped()) return;
    std::string why;
    if (!x.Open(why)) GTEST_SKIP() << why;
  }

  // The screen rectangle of a control of the shown window, or of a part
  // of the window (person's thread).
  Rect Control(int id) {
    Rect r;
    EXPECT_TRUE(OnUi(run, [&] { return renderer->ControlOnScreen(id, r); })) << "control " << id << " is not shown";
    return r;
  }
  Rect Part(Renderer::Part part) {
    Rect r;
    EXPECT_TRUE(OnUi(run, [&] { return renderer->PartOnScreen(part, r); }));
    return r;
  }
  // Waits for the box on top to be string textId's and on the screen;
  // then clicks its button.
  void ClickBox(int textId, int answer) {
    unsigned long xid = 0;
    ASSERT_TRUE(qxtest::waitUntil(
        [&] {
          return OnUi(run, [&] {
            const auto& boxes = run.model.PendingBoxes();
            xid = !boxes.empty() && boxes.back()->textId == textId ? renderer->BoxXid() : 0;
            return xid != 0;
          });
        },
        kBound))
        << "no box " << textId;
    ASSERT_TRUE(x.WaitViewable(xid, kBound));
    Rect button;
    ASSERT_TRUE(OnUi(run, [&] { return renderer->BoxButtonOnScreen(answer, button); }));
    x.Click(button);
  }
  uitest::PngImage Png(const std::string& name) {
    uitest::PngImage image;
    EXPECT_TRUE(OnUi(run, [&] {
      std::string error;
      return renderer->Screenshot(ShotPath(name), error) && uitest::ReadPng(ShotPath(name), image);
    }));
    return image;
  }

  uitest::XInput x;
};

// The exchange of the stand-in that is being kept waiting.
std::shared_ptr<const qxstandin::Transcript> Silenced(qxstandin::StandIn& standIn) {
  std::shared_ptr<const qxstandin::Transcript> found;
  qxtest::waitUntil(
      [&] {
        for (const auto& t : standIn.apiExchanges())
          if (t->contains(qxstandin::Kind::Event, "silence instead of the reply")) found = t;
        return found != nullptr;
      },
      kBound);
  return found;
}

bool Differ(const uitest::PngImage& a, const uitest::PngImage& b) { return a.rgb != b.rgb; }

TEST_F(Window_, DrawsAndQuitsAtOnceWhileTheWizardsRequestHangs) {
  run.standIn->update([](qxstandin::Config& c) {
    qxstandin::ApiFaults silence;
    silence.action = "silence";
    c.api.user(kMail).faults = silence;
  });
  // Only a cancel ends this request in time.
  run.config.phone.endpoints.totalTimeoutMs = 600000;
  run.account = std::make_unique<dovemark::phone::AccountClient>(run.config.phone.endpoints, &run.cursor);
  std::chrono::steady_clock::time_point quit;
  std::shared_ptr<const qxstandin::Transcript> request;
  const ProgramResult r = run.Run(
      {"wait 106\npress 1023\nwait 108\nset 1031 Owner\nset 1025 owner@example.com\nset 1027 right-password\n"
       "press 1030\n",
       "gone 108\n"},
      [&](size_t, const std::string& next) {
        request = Silenced(*run.standIn);
        EXPECT_TRUE(request) << "the set-up's request did not reach the account server";
        // The wait cursor, and the dialog takes no input: a click and
        // keys in its name field change nothing.
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->WaitCursorShown(); }); }, kBound));
        x.Click(Control(1031));
        x.Type("zz");
        // The window draws what changes, here a timer's text. (The
        // screenshot also lets the window take every event sent before.)
        const uitest::PngImage before = Png("busy-before");
        EXPECT_EQ(OnUi(run, [&] { return run.model.ActiveWindow()->Text(1031); }), "Owner")
            << "typing reached the dialog under the wait cursor";
        OnUi(run, [&] {
          return run.dispatcher.AddTimer(50, [&] {
            if (Window* w = run.model.ActiveWindow()) w->SetText(1031, "tick");
          });
        });
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] {
                                               Window* w = run.model.ActiveWindow();
                                               return w && w->Text(1031) == "tick";
                                             }); },
                                      kBound));
        const uitest::PngImage after = Png("busy-after");
        EXPECT_TRUE(Differ(before, after)) << "the window did not draw the change";
        EXPECT_TRUE(OnUi(run, [&] { return renderer->WaitCursorShown(); }));
        // Quit: the caption's ok asks, OK ends the program.
        x.Click(Part(Renderer::Part::kCaptionOk));
        ClickBox(dovemark::res::IDS_CONFIRM_QUIT, kIdOk);
        quit = std::chrono::steady_clock::now();
        return next;
      });
  const auto ended = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  // At once: far within the request's ten minutes, and the request was
  // given up (its connection closed by the program).
  EXPECT_LT(ended - quit, std::chrono::seconds(20));
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->waitEnded(kBound));
}

}  // namespace
