// The program's window used as a person uses it: the real FLTK window
// under a virtual X server, the pointer and the keys given through the X
// server (XTEST), the account web API played by the stand-in.
//
// While an account request waits for a server that never answers, the
// window goes on drawing (a screenshot follows a timer's change), shows
// the wait cursor and takes no input but its own ok, and quitting then
// ends the program at once, cancelling the request.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"
#include "app/screens/file_picker_dlg.h"
#include "app/server/console_events.h"
#include "platform/ui/fltk/widgets.h"
#include "platform/unique_fd.h"
#include "tests/screens/render_fixture.h"
#include "tests/screens/screens_support.h"
#include "tests/ui/x_input.h"

namespace {

using namespace screensx;
using platform::ui::fltk::Renderer;

bool Within(const Rect& inner, const Rect& outer) {
  return inner.y >= outer.y && inner.y + inner.h <= outer.y + outer.h && inner.x >= outer.x &&
         inner.x < outer.x + outer.w;
}

// Stands between a window and its logic: records every event and passes
// on only what moves the window (scrolling, resizing, leaving the page),
// so that operating a control does not start what it stands for.
class Recorder : public IWindowHandler {
 public:
  explicit Recorder(IWindowHandler* logic) : logic_(logic) {}
  bool HandleEvent(Window& w, const UiEvent& e) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(e);
    }
    switch (e.kind) {
      case EventKind::kVScroll:
      case EventKind::kResize:
      case EventKind::kPageKill:
      case EventKind::kTimer: return logic_ && logic_->HandleEvent(w, e);
      default: return true;
    }
  }
  int Count(EventKind kind, int control) const {
    std::lock_guard lock(mutex_);
    return static_cast<int>(std::count_if(events_.begin(), events_.end(), [&](const UiEvent& e) {
      return e.kind == kind && e.control == control;
    }));
  }
  IWindowHandler* Logic() const { return logic_; }

 private:
  IWindowHandler* logic_;
  mutable std::mutex mutex_;
  std::vector<UiEvent> events_;
};

// Stands between a window and its logic and passes every event on, and
// counts the menu commands its logic has handled: a command chosen in a
// menu goes through the program's queue after the menu has closed, so
// what it does is awaited by this count, not by the menu's going.
class CommandCounter : public IWindowHandler {
 public:
  explicit CommandCounter(IWindowHandler* logic) : logic_(logic) {}
  bool HandleEvent(Window& w, const UiEvent& e) override {
    const bool taken = logic_ && logic_->HandleEvent(w, e);
    if (e.kind == EventKind::kMenu) ++commands_;
    return taken;
  }
  int Commands() const { return commands_.load(); }
  IWindowHandler* Logic() const { return logic_; }

 private:
  IWindowHandler* logic_;
  std::atomic<int> commands_{0};
};

struct Shape {
  int id;
  ControlKind kind;
  bool visible, enabled;
};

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
  // The file list (1047) as the window draws it, the row it selects, and
  // the name in a row ("" past its ends), read on the UI thread.
  Renderer::DrawnList ListDrawn() {
    Renderer::DrawnList list;
    EXPECT_TRUE(OnUi(run, [&] { return renderer->ListDrawn(1047, list); }));
    return list;
  }
  int Selected() { return OnUi(run, [&] { return run.model.ActiveWindow()->Find(1047)->selection; }); }
  std::string RowName(int row) {
    return OnUi(run, [&] {
      const auto* rows = run.model.ActiveWindow()->Rows(1047);
      return rows && row >= 0 && row < static_cast<int>(rows->size()) ? (*rows)[row].cells[0] : std::string();
    });
  }
  // The X window of the box on top once it is string textId's, drawn
  // with its own text and on the screen (0: it never came).
  unsigned long ShownBox(int textId) {
    unsigned long xid = 0;
    std::string drawn;
    const bool shown = qxtest::waitUntil(
        [&] {
          return OnUi(run, [&] {
            const auto& boxes = run.model.PendingBoxes();
            drawn = renderer->BoxText();
            xid = !boxes.empty() && boxes.back()->textId == textId &&
                          drawn == platform::ui::fltk::DisplayText(boxes.back()->text)
                      ? renderer->BoxXid()
                      : 0;
            return xid != 0;
          });
        },
        kBound);
    if (!shown) {
      ADD_FAILURE() << "no box " << textId << " on the screen (it shows \"" << drawn << "\")";
      return 0;
    }
    return x.WaitViewable(xid, kBound) ? xid : 0;
  }
  // Waits until no box of string textId is up any more.
  void Answered(int textId) {
    EXPECT_TRUE(qxtest::waitUntil(
        [&] {
          return OnUi(run, [&] {
            for (const BoxRequest* box : run.model.PendingBoxes())
              if (box->textId == textId) return false;
            return true;
          });
        },
        kBound))
        << "box " << textId << " was not answered";
  }
  // Waits for the box of string textId; then clicks its button.
  void ClickBox(int textId, int answer) {
    ASSERT_NE(ShownBox(textId), 0u);
    Rect button;
    ASSERT_TRUE(OnUi(run, [&] { return renderer->BoxButtonOnScreen(answer, button); }));
    x.Click(button);
    // Answered before anything else goes on.
    Answered(textId);
  }
  // Waits for the box of string textId; then presses Enter over it.
  void EnterBox(int textId) {
    const unsigned long xid = ShownBox(textId);
    ASSERT_NE(xid, 0u);
    const Rect frame = x.Geometry(xid);
    x.MoveTo(frame.x + frame.w / 2, frame.y + 4);
    x.Key(uitest::kXkReturn);
    Answered(textId);
  }
  // Clicks into the empty edit id of the shown window and types text;
  // true once the logic holds it. The keys wait until the click's focus
  // has reached the logic (a placeholder it clears is gone).
  bool TypeInto(int id, const std::string& text) {
    // The phone window on the screen and nothing over it (a box just
    // answered may still be mapped where the edit lies).
    if (!x.WaitViewable(OnUi(run, [&] { return renderer->WindowXid(); }), kBound)) {
      ADD_FAILURE() << "the phone window is not on the screen";
      return false;
    }
    Alone();
    x.Click(Control(id));
    auto window = [&] { return run.model.ActiveWindow(); };
    auto focused = [&] {
      return OnUi(run, [&] {
        return renderer->FocusedControl() == id && window()->Focus() == id && window()->Text(id).empty();
      });
    };
    if (!qxtest::waitUntil(focused, kBound)) {
      ADD_FAILURE() << "edit " << id << " took no focus (the window's focus is on control "
                    << OnUi(run, [&] { return renderer->FocusedControl(); }) << ", the logic's on "
                    << OnUi(run, [&] { return window()->Focus(); }) << ")";
      return false;
    }
    x.Type(text);
    if (qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->Text(id) == text; }); }, kBound)) return true;
    ADD_FAILURE() << "edit " << id << " holds \"" << OnUi(run, [&] { return window()->Text(id); }) << "\", not \""
                  << text << "\"";
    return false;
  }
  // Waits until the edit id of the shown window has the keyboard focus
  // (nothing clicked), types text and waits until the edit reads holds.
  void TypeWithTheFocusOn(int id, const std::string& text, const std::string& holds) {
    EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == id; }, kBound))
        << "the focus is on control " << OnUi(run, [&] { return renderer->FocusedControl(); });
    x.Type(text);
    auto read = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->Text(id); }); };
    EXPECT_TRUE(qxtest::waitUntil([&] { return read() == holds; }, kBound))
        << "edit " << id << " holds \"" << read() << "\", not \"" << holds << "\"";
  }
  // The wizard's first page with the keys: the address typed, Enter for
  // "Sign up", Enter for the box that says the key was sent.
  bool SignUpWithTheKeys(const std::string& mail) {
    if (!TypeInto(1025, mail)) return false;
    EnterFor(1024);
    EnterBox(dovemark::res::IDS_KEY_SENT);
    return true;
  }
  // Presses Enter over the phone window once button id is enabled in it.
  void EnterFor(int button) {
    EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return run.model.ActiveWindow()->IsEnabled(button); }); },
                                  kBound))
        << "button " << button << " stays disabled";
    const Rect window = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
    x.MoveTo(window.x + window.w / 2, window.y + window.h / 2);
    x.Key(uitest::kXkReturn);
  }
  // Waits until the phone window is the only one on the screen (a box
  // or a list just closed has gone from the X server too), so that the
  // next click lands on the window.
  void Alone() {
    const unsigned long main = OnUi(run, [&] { return renderer->WindowXid(); });
    EXPECT_TRUE(qxtest::waitUntil([&] { return x.OtherViewable({main}).empty(); }, kBound));
  }
  // Opens the file manager with a click on the main page's button and
  // waits until its list has the keyboard focus.
  void OpenFileManager() {
    Alone();
    x.Click(Control(1002));
    ASSERT_TRUE(qxtest::waitUntil(
        [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->DialogId() == 154; }); }, kBound));
    ASSERT_TRUE(
        qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == 1047; }, kBound))
        << "the focus is on control " << OnUi(run, [&] { return renderer->FocusedControl(); });
  }
  // Where the row of a name lies in list control id of the shown window
  // (a point inside it, left of its text), by the rows the window draws.
  Rect Row(int list, const std::string& name) {
    const int n = OnUi(run, [&] {
      const auto* rows = run.model.ActiveWindow()->Rows(list);
      for (size_t i = 0; rows && i < rows->size(); ++i)
        if ((*rows)[i].cells[0] == name) return static_cast<int>(i);
      return -1;
    });
    EXPECT_GE(n, 0) << name;
    const Rect at = Control(list);
    const int height = OnUi(run, [&] { return renderer->ListRowHeight(list); });
    return Rect{at.x + 4, at.y + 2 + n * height + height / 2, 1, 1};
  }
  // A click of its own at r, never the second half of a double click on
  // the same spot (the pointer moves away first, as a person's hand does
  // between two taps).
  void Tap(const Rect& r) {
    x.MoveTo(r.x + r.w / 2 + 40, r.y + r.h / 2 + 10);
    x.Click(r);
  }
  // A rectangle on the screen as it lies in a shot of the phone window.
  Rect InShot(Rect r) {
    const Rect window = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
    r.x -= window.x;
    r.y -= window.y;
    return r;
  }
  uitest::PngImage Png(const std::string& name) {
    uitest::PngImage image;
    std::string error = "the shot could not be read";
    EXPECT_TRUE(OnUi(run, [&] {
      return renderer->Screenshot(ShotPath(name), error) && uitest::ReadPng(ShotPath(name), image);
    })) << name << ": " << error;
    return image;
  }

  // Brings the index-th control of the shown window into the content
  // view with the wheel (over the view's left edge, where no control
  // takes the wheel); false when it cannot.
  bool BringIntoView(size_t index, Rect& where) {
    Rect view = Part(Renderer::Part::kContentView);
    for (int turn = 0; turn < 100; ++turn) {
      const auto placed = OnUi(run, [&] { return renderer->ControlsOnScreen(); });
      if (index >= placed.size()) return false;
      where = placed[index].where;
      if (Within(where, view)) return true;
      x.Wheel(view.x + 1, view.y + view.h / 2, where.y < view.y ? -1 : 1);
      // The model moves the controls once it has taken the notch.
      if (!qxtest::waitUntil([&] { return !(OnUi(run, [&] { return renderer->ControlsOnScreen(); })[index].where == where); },
                             std::chrono::seconds(5)))
        return false;
    }
    return false;
  }

  // Operates an enabled control with a click, as a person does, and waits
  // until it took it.
  void Operate(const Shape& c, const Rect& where, const Recorder& recorder) {
    const std::string what = "control " + std::to_string(c.id);
    switch (c.kind) {
      case ControlKind::kButton:
      case ControlKind::kCheckBox:
      case ControlKind::kRadioButton: {
        const int before = recorder.Count(EventKind::kClick, c.id);
        x.Click(where);
        EXPECT_TRUE(qxtest::waitUntil([&] { return recorder.Count(EventKind::kClick, c.id) > before; }, kBound))
            << what << " took no click";
        if (c.kind == ControlKind::kCheckBox) {
          x.Click(where);  // and back
          EXPECT_TRUE(qxtest::waitUntil([&] { return recorder.Count(EventKind::kClick, c.id) > before + 1; }, kBound));
        }
        break;
      }
      case ControlKind::kEdit:
        x.Click(where);
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == c.id; },
                                      kBound))
            << what << " took no focus";
        break;
      case ControlKind::kDropDown: {
        // Its list opens as a window of its own; Escape closes it. (The
        // list runs a loop of its own: nothing asks the window meanwhile.)
        const auto before = x.OtherViewable({});
        x.Click(where);
        std::vector<uitest::XWindow> opened;
        EXPECT_TRUE(qxtest::waitUntil([&] { return !(opened = x.OtherViewable(before)).empty(); }, kBound))
            << what << " opened no list";
        x.Key(uitest::kXkEscape);
        EXPECT_TRUE(qxtest::waitUntil([&] { return x.OtherViewable(before).empty(); }, kBound));
        break;
      }
      default: break;  // texts, frames and pictures are only seen
    }
  }

  // Each page in turn, chosen by its tab: every control comes into view
  // and every enabled one takes a click (its logic is kept out meanwhile).
  void VisitPages() {
    for (int page = 0; page < 3; ++page) {
      Rect tab;
      ASSERT_TRUE(OnUi(run, [&] { return renderer->TabOnScreen(page, tab); }));
      x.Click(tab);
      ASSERT_TRUE(qxtest::waitUntil(
          [&] { return OnUi(run, [&] { return run.model.TopModal()->ActivePage() == page; }); }, kBound));
      std::unique_ptr<Recorder> recorder;
      const std::vector<Shape> shapes = OnUi(run, [&] {
        Window* w = run.model.ActiveWindow();
        recorder = std::make_unique<Recorder>(w->Handler());
        w->SetHandler(recorder.get());
        std::vector<Shape> out;
        for (const ControlState& c : w->Controls()) out.push_back(Shape{c.id, c.kind, c.visible, c.enabled});
        return out;
      });
      for (size_t i = 0; i < shapes.size(); ++i) {
        if (!shapes[i].visible) continue;
        Rect where;
        EXPECT_TRUE(BringIntoView(i, where))
            << "page " << page << ": control " << shapes[i].id << " (#" << i << ") cannot be brought into view";
        if (shapes[i].enabled) Operate(shapes[i], where, *recorder);
      }
      OnUi(run, [&] {
        run.model.ActiveWindow()->SetHandler(recorder->Logic());
        return true;
      });
    }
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

namespace {

TEST_F(Window_, EveryControlOfEveryPageComesIntoViewAndTakesInput) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        VisitPages();
        Rect tab;
        EXPECT_TRUE(OnUi(run, [&] { return renderer->TabOnScreen(0, tab); }));
        x.Click(tab);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

TEST_F(Window_, TheSettingsPageScrollsWithItsBarPageKeysAndTheFocus) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\n", "page 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        auto position = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->VScroll().position; }); };
        auto settles = [&](const std::function<bool(int)>& wanted) {
          return qxtest::waitUntil([&] { return wanted(position()); }, kBound);
        };
        auto inView = [&](int id) {
          const Rect view = Part(Renderer::Part::kContentView);
          return Within(Control(id), view);
        };
        // The page colour around the texts, and the bar at the right (the
        // picture's pixels are the window's own).
        const uitest::PngImage top = Png("settings-top");
        const Rect view = Part(Renderer::Part::kContentView), bar = Part(Renderer::Part::kScrollBar);
        const Rect window = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
        const std::string where = " (the view at " + std::to_string(view.x) + "," + std::to_string(view.y) +
                                  ", the window at " + std::to_string(window.x) + "," + std::to_string(window.y) + ")";
        EXPECT_EQ(top.At(view.x - window.x, view.y - window.y + 40), 0xDCDC80u) << "the page's own colour" << where;
        EXPECT_EQ(top.At(view.x - window.x + 5, view.y - window.y + 60), 0xDCDC80u) << "inside a frame" << where;
        EXPECT_NE(top.At(bar.x - window.x + bar.w / 2, bar.y - window.y + bar.h / 2), 0xDCDC80u) << "no bar drawn";
        EXPECT_FALSE(inView(1034));
        // PgDn and PgUp, in an edit that has the focus.
        x.Click(Control(1018));
        x.Key(uitest::kXkPageDown);
        EXPECT_TRUE(settles([](int p) { return p > 0; })) << "PgDn did not scroll";
        x.Key(uitest::kXkPageUp);
        EXPECT_TRUE(settles([](int p) { return p == 0; })) << "PgUp did not scroll back";
        // Tab moves the focus control by control; each comes into view,
        // down to the last one.
        x.Click(Control(1018));
        int focused = 0;
        for (int i = 0; i < 12 && focused != 1034; ++i) {
          x.Key(uitest::kXkTab);
          EXPECT_TRUE(qxtest::waitUntil(
              [&] {
                const int now = OnUi(run, [&] { return renderer->FocusedControl(); });
                if (now == focused || now == 0) return false;
                focused = now;
                return true;
              },
              kBound));
          EXPECT_TRUE(qxtest::waitUntil([&] { return inView(focused); }, kBound)) << "control " << focused;
        }
        EXPECT_EQ(focused, 1034);
        Png("settings-bottom");
        const int bottom = position();
        // Shift+Tab back up to the account: the page follows.
        for (int i = 0; i < 12 && focused != 1015; ++i) {
          const int from = focused;
          x.Key(uitest::kXkTab, {uitest::kXkShift});
          EXPECT_TRUE(qxtest::waitUntil(
              [&] { return (focused = OnUi(run, [&] { return renderer->FocusedControl(); })) != from; }, kBound));
          EXPECT_TRUE(qxtest::waitUntil([&] { return inView(focused); }, kBound)) << "control " << focused;
        }
        EXPECT_EQ(focused, 1015);
        EXPECT_LT(position(), bottom);
        x.Key(uitest::kXkPageUp);
        EXPECT_TRUE(settles([](int p) { return p == 0; }));
        // A click low in the bar's trough moves the page down.
        x.Click(bar.x + bar.w / 2, bar.y + bar.h - 3 * bar.w);
        EXPECT_TRUE(settles([](int p) { return p > 0; })) << "the bar did not scroll the page";
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// A password too short for Save says so on the page as it is typed, and
// the words go once it is long enough.
TEST_F(Window_, ATooShortPasswordSaysWhySaveIsGreyed) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  constexpr int kPassword = 1016, kSave = 1022, kRule = 1070;
  const std::string rule = dovemark::res::loadResourceString(dovemark::res::IDS_PASSWORD_RULE);
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\n", "page 0\nbox 125 no\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        auto window = [&] { return run.model.ActiveWindow(); };
        // The words as the window draws them ("" when it draws none).
        auto drawn = [&] {
          return OnUi(run, [&] {
            for (const auto& [id, text] : renderer->ShownTexts())
              if (id == kRule) return text;
            return std::string();
          });
        };
        EXPECT_EQ(drawn(), "");
        x.Click(Control(kPassword));
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == kPassword; },
                                      kBound));
        x.Key(uitest::kXkHome);
        x.Key(uitest::kXkEnd, {uitest::kXkShift});
        x.Type("abcde");
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->Text(kPassword); }) == "abcde"; },
                                      kBound));
        EXPECT_TRUE(qxtest::waitUntil([&] { return drawn() == rule; }, kBound)) << "drawn: \"" << drawn() << "\"";
        EXPECT_FALSE(OnUi(run, [&] { return window()->IsEnabled(kSave); }));
        // On the screen, in black, where the control lies.
        const Rect at = Control(kRule);
        const Rect frame = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
        const uitest::PngImage shot = Png("settings-short-password");
        EXPECT_TRUE(shot.HasInk(at.x - frame.x, at.y - frame.y, at.w, at.h)) << "the words are not drawn";
        // All of them: none is drawn past the control, under the frame below.
        EXPECT_EQ(OnUi(run, [&] { return renderer->LabelsCut(); }), std::vector<std::string>{});
        x.Key(uitest::kXkEnd);
        x.Type("f");
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->IsEnabled(kSave); }); }, kBound));
        EXPECT_TRUE(qxtest::waitUntil([&] { return drawn().empty(); }, kBound)) << "drawn: \"" << drawn() << "\"";
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// Save is greyed while nothing differs from what is saved: a letter typed
// into the name enables it, Backspace over it greys it again; so does a
// check box clicked on and off.
TEST_F(Window_, SaveIsGreyedUntilTheKeysChangeSomething) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  constexpr int kName = 1018, kSave = 1022, kAutoLogin = 1035;
  constexpr uitest::KeySym kXkBackSpace = 0xff08;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\n", "page 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        auto window = [&] { return run.model.ActiveWindow(); };
        auto save = [&](bool enabled) {
          return qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->IsEnabled(kSave); }) == enabled; },
                                   kBound);
        };
        auto name = [&] { return OnUi(run, [&] { return window()->Text(kName); }); };
        EXPECT_TRUE(save(false)) << "Save is enabled with nothing changed";
        x.Click(Control(kName));
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == kName; },
                                      kBound));
        x.Key(uitest::kXkEnd);
        x.Type("s");
        EXPECT_TRUE(qxtest::waitUntil([&] { return name() == "Owners"; }, kBound)) << name();
        EXPECT_TRUE(save(true)) << "a new name leaves Save greyed";
        x.Key(kXkBackSpace);
        EXPECT_TRUE(qxtest::waitUntil([&] { return name() == "Owner"; }, kBound)) << name();
        EXPECT_TRUE(save(false)) << "the name as it was leaves Save enabled";
        const Rect box = Control(kAutoLogin);
        x.Click(box);
        EXPECT_TRUE(save(true)) << "a box ticked leaves Save greyed";
        x.Click(box);
        EXPECT_TRUE(save(false)) << "the box as it was leaves Save enabled";
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

TEST_F(Window_, TheWindowShowsTheProgramIcon) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  std::vector<unsigned long> icon;
  const ProgramResult r = run.Run({"wait 102\n", "menu 57665\nbox 109 ok\n"}, [&](size_t, const std::string& next) {
    // What the window manager reads: width, height and ARGB pixels of
    // each size, one after the other.
    const unsigned long xid = OnUi(run, [&] { return renderer->WindowXid(); });
    EXPECT_TRUE(qxtest::waitUntil([&] { return !(icon = x.Cardinals(xid, "_NET_WM_ICON")).empty(); }, kBound));
    return next;
  });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  std::vector<unsigned long> sizes;
  for (size_t at = 0; at + 2 <= icon.size(); at += 2 + icon[at] * icon[at + 1]) {
    const unsigned long w = icon[at], h = icon[at + 1];
    ASSERT_LE(at + 2 + w * h, icon.size());
    sizes.push_back(w);
    const unsigned long centre = icon[at + 2 + (h / 2) * w + w / 2] & 0xFFFFFFFFu, corner = icon[at + 2] & 0xFFFFFFFFu;
    EXPECT_EQ(centre >> 24, 0xFFu) << w << " pixels: the disc is opaque";
    EXPECT_LT(corner >> 24, 0x80u) << w << " pixels: around the disc is clear";
  }
  EXPECT_EQ(sizes, (std::vector<unsigned long>{32, 16}));
  // The disc is blue where the dove is not.
  ASSERT_GT(icon.size(), 2 + 32u * 32);
  const unsigned long disc = icon[2 + 6 * 32 + 16] & 0xFFFFFFu;
  EXPECT_GT(disc & 0xFF, (disc >> 16) & 0xFF) << std::hex << disc;
}

}  // namespace

namespace {

struct TreeView {
  int selection = 0;
  std::vector<TreeItem> items;
  int Handle(const std::string& text) const {
    for (const TreeItem& t : items)
      if (t.text == text) return t.handle;
    return 0;
  }
  bool Expanded(int handle) const {
    for (const TreeItem& t : items)
      if (t.handle == handle) return t.expanded;
    return false;
  }
};

TEST_F(Window_, TheFolderTreesKeysAndToggleReachItsLogic) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  std::filesystem::create_directories(run.root.file("My Documents/MyStorage/Album/Deep"));
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n",
       "cancel\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
        auto view = [&] {
          return OnUi(run, [&] {
            const ControlState* c = run.model.ActiveWindow()->Find(1034);
            return TreeView{c->selection, c->tree};
          });
        };
        auto until = [&](const std::function<bool(const TreeView&)>& wanted) {
          return qxtest::waitUntil([&] { return wanted(view()); }, kBound);
        };
        Alone();  // the question before the selector has gone
        const TreeView first = view();
        const int storage = first.Handle("MyStorage");
        ASSERT_NE(storage, 0);
        EXPECT_EQ(first.selection, storage) << "the selector opens on the folder served now";
        Rect row, label;
        ASSERT_TRUE(OnUi(run, [&] { return renderer->TreeItemOnScreen(1034, storage, row, label); }));
        x.Click(label);  // the tree takes the keys
        x.Key(uitest::kXkRight);
        EXPECT_TRUE(until([&](const TreeView& t) { return t.Expanded(storage); })) << "Right did not open";
        x.Key(uitest::kXkRight);
        EXPECT_TRUE(until([&](const TreeView& t) { return t.selection == t.Handle("Album"); }))
            << "Right did not go to the first child";
        x.Key(uitest::kXkLeft);
        EXPECT_TRUE(until([&](const TreeView& t) { return t.selection == storage; })) << "Left did not go up";
        x.Key(uitest::kXkLeft);
        EXPECT_TRUE(until([&](const TreeView& t) { return !t.Expanded(storage); })) << "Left did not close";
        // The mouse on the item's toggle: opening and closing both reach
        // the model.
        ASSERT_TRUE(OnUi(run, [&] { return renderer->TreeItemOnScreen(1034, storage, row, label); }));
        // The toggle (FLTK's 11 pixel box) sits right before the item's
        // icon, where its label area begins.
        const int toggleX = label.x - 7;
        x.Click(toggleX, row.y + row.h / 2);
        EXPECT_TRUE(until([&](const TreeView& t) { return t.Expanded(storage); })) << "the toggle did not open";
        ASSERT_TRUE(OnUi(run, [&] { return renderer->TreeItemOnScreen(1034, storage, row, label); }));
        x.MoveTo(0, 0);  // no double click
        x.Click(toggleX, row.y + row.h / 2);
        EXPECT_TRUE(until([&](const TreeView& t) { return !t.Expanded(storage); })) << "the toggle did not close";
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

TEST_F(Window_, EditCommandsWorkOnTheSelectionWithTheXClipboard) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 2\nwait 105\n", "page 0\nbox 125 no\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        std::unique_ptr<CommandCounter> counter;
        Window* const owner = OnUi(run, [&] {
          Window* w = run.model.MenuOwner();
          counter = std::make_unique<CommandCounter>(w->Handler());
          w->SetHandler(counter.get());
          return w;
        });
        [&] {
          auto text = [&](int id) { return OnUi(run, [&] { return run.model.ActiveWindow()->Text(id); }); };
          auto becomes = [&](int id, const std::string& wanted) {
            return qxtest::waitUntil([&] { return text(id) == wanted; }, kBound);
          };
          // "Menu", "Edit", then the n-th of Copy, Cut, Paste, by keys.
          // (While the menu is up it runs a loop of its own: nothing asks
          // the window meanwhile.)
          auto edit = [&](int item) {
            Alone();
            const int before = counter->Commands();
            const unsigned long main = OnUi(run, [&] { return renderer->WindowXid(); });
            x.Click(Part(Renderer::Part::kMenuKey));
            std::vector<uitest::XWindow> menus;
            ASSERT_TRUE(qxtest::waitUntil([&] { return !(menus = x.OtherViewable({main})).empty(); }, kBound));
            // "Edit" chosen, its items pop up beside it; only then does
            // Right lead into them.
            x.Key(uitest::kXkDown);
            ASSERT_TRUE(qxtest::waitUntil([&] { return x.OtherViewable({main}).size() >= 2; }, kBound));
            x.Key(uitest::kXkRight);
            for (int i = 0; i < item; ++i) x.Key(uitest::kXkDown);
            x.Key(uitest::kXkReturn);
            Alone();
            ASSERT_TRUE(qxtest::waitUntil([&] { return counter->Commands() > before; }, kBound))
                << "the command chosen never reached the page";
          };
          auto selectAll = [&](int id) {
            x.Click(Control(id));
            x.Key(uitest::kXkEnd);
            x.Key(uitest::kXkHome, {uitest::kXkShift});
          };
          std::string clip;
          // Copy the node name's selection: the clipboard holds it for
          // every program.
          selectAll(1017);
          edit(0);
          EXPECT_TRUE(x.ReadClipboard(clip, kBound));
          EXPECT_EQ(clip, "mynode");
          // A password is never copied.
          selectAll(1016);
          edit(0);
          EXPECT_TRUE(x.ReadClipboard(clip, kBound));
          EXPECT_EQ(clip, "mynode");
          // Paste at the end of the name; then cut the name's selection.
          x.Click(Control(1018));
          x.Key(uitest::kXkEnd);
          edit(2);
          EXPECT_TRUE(becomes(1018, "Ownermynode")) << text(1018);
          x.Click(Control(1018));
          x.Key(uitest::kXkEnd);
          for (int i = 0; i < 6; ++i) x.Key(uitest::kXkLeft, {uitest::kXkShift});
          edit(1);
          EXPECT_TRUE(becomes(1018, "Owner")) << text(1018);
          EXPECT_TRUE(x.ReadClipboard(clip, kBound));
          EXPECT_EQ(clip, "mynode");
          // What another program put on the clipboard is pasted.
          x.Click(Control(1018));
          x.Key(uitest::kXkEnd);
          uitest::XInput other;  // that program, with a connection of its own
          std::string why;
          ASSERT_TRUE(other.Open(why)) << why;
          std::atomic<bool> owned{false};
          std::thread program([&] {
            EXPECT_TRUE(other.ServeClipboard(" and more", [&] { owned = true; },
                                             [&] { return text(1018) == "Owner and more"; }, kBound))
                << text(1018);
          });
          ASSERT_TRUE(qxtest::waitUntil([&] { return owned.load(); }, kBound));
          Png("clipboard-taken");  // the window takes the news that it lost the clipboard
          edit(2);
          program.join();
        }();
        OnUi(run, [&] {
          owner->SetHandler(counter->Logic());
          return true;
        });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

bool Inside(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

TEST_F(Window_, MenusStayInsideTheWindow) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  // The soft key's menu, and with cascade the menu its first item opens.
  auto check = [&](const std::string& where, bool cascade) {
    Alone();
    const unsigned long main = OnUi(run, [&] { return renderer->WindowXid(); });
    const Rect window = x.Geometry(main);
    x.Click(Part(Renderer::Part::kMenuKey));
    std::vector<uitest::XWindow> menus;
    const size_t wanted = cascade ? 2 : 1;
    if (!qxtest::waitUntil([&] { return (menus = x.OtherViewable({main})).size() >= 1; }, kBound)) {
      ADD_FAILURE() << where << ": no menu";
      return;
    }
    if (cascade) {
      x.Key(uitest::kXkDown);
      EXPECT_TRUE(qxtest::waitUntil([&] { return (menus = x.OtherViewable({main})).size() >= wanted; }, kBound))
          << where << ": no second menu";
    }
    for (uitest::XWindow menu : menus) {
      const Rect r = x.Geometry(menu);
      EXPECT_TRUE(Inside(r, window)) << where << ": a menu at " << r.x << "," << r.y << " " << r.w << "x" << r.h
                                     << " runs out of the window at " << window.x << "," << window.y << " "
                                     << window.w << "x" << window.h;
    }
    x.Key(uitest::kXkEscape);  // closes every menu at once
    EXPECT_TRUE(qxtest::waitUntil([&] { return x.OtherViewable({main}).empty(); }, kBound));
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "page 2\nwait 105\n", "page 0\nwait 102\npress 1002\nwait 154\n",
       "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        static const char* const kWhere[] = {"main page", "settings page", "file manager"};
        check(kWhere[part], part == 1);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

TEST_F(Window_, ADoubleClickInTheFileListOpensOneRowOnce) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  // Each folder opened puts new rows under the pointer: a folder C or a
  // file the second press would open.
  std::filesystem::create_directories(storage + "A/B/C");
  qxtest::writeFile(storage + "A/B/deep.txt", "deep");
  qxtest::writeFile(storage + "A/B/C/deeper.txt", "deeper");
  qxtest::writeFile(storage + "A/notes.txt", "notes");
  auto settle = [&] {
    Png("double-click");  // the window takes every event sent so far
    OnUi(run, [] { return true; });
    OnUi(run, [] { return true; });
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 A\npress 1047\nexpect text 1065 A\n",
       "expect text 1065 B\n", "wait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        Alone();
        const Rect at = Row(1047, part == 0 ? "B" : "deep.txt");
        x.DoubleClick(at.x, at.y);
        settle();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  // One folder opened (B, not C below it), one file's dialog, nothing done in it.
  size_t dialogs = 0;
  for (size_t at = r.transcript.find("dialog 159"); at != std::string::npos; at = r.transcript.find("dialog 159", at + 1))
    ++dialogs;
  EXPECT_EQ(dialogs, 1u) << r.transcript;
  EXPECT_TRUE(run.opener.Opened().empty());
  EXPECT_FALSE(Shows(r, "box 115")) << "the second click deleted";
}

// The focus comes back to the soft key that opened a box or its menu,
// however that closes (Escape, a click, Enter), and Tab goes on from
// there; on a page where nothing has the focus yet, Tab gives it.
TEST_F(Window_, TheFocusComesBackToTheSoftKeyAfterItsBoxOrMenu) {
  using P = Renderer::Part;
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  constexpr int kNothing = 0, kLeft = -1, kMenu = -2, kElse = -3;
  auto focus = [&] {
    return OnUi(run, [&] {
      if (const int id = renderer->FocusedControl()) return id;
      if (renderer->PartFocused(P::kLeftKey)) return kLeft;
      if (renderer->PartFocused(P::kMenuKey)) return kMenu;
      return renderer->FocusedWidget() ? kElse : kNothing;
    });
  };
  // Tab until the focus is on part (each press moves it).
  auto tabTo = [&](int part) {
    for (int i = 0; i < 40 && focus() != part; ++i) {
      const void* before = OnUi(run, [&] { return renderer->FocusedWidget(); });
      x.Key(uitest::kXkTab);
      if (!qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedWidget(); }) != before; }, kBound))
        return false;
    }
    return focus() == part;
  };
  const auto box = dovemark::res::IDS_BACKGROUND_NOTICE;
  unsigned long mainXid = 0;
  const struct {
    const char* how;
    int key;  // the soft key pressed with Space
    std::function<void()> close;
    int next;  // where Tab goes from the key (0: not tried)
  } cases[] = {
      {"Escape on the box", kLeft,
       [&] {
         ASSERT_NE(ShownBox(box), 0u);
         x.Key(uitest::kXkEscape);
         Answered(box);
       },
       kMenu},
      {"a click on Cancel", kLeft, [&] { ClickBox(box, kIdCancel); }, kMenu},
      {"Escape on the menu", kMenu,
       [&] {
         // The menu runs a loop of its own: only the X server is asked meanwhile.
         ASSERT_TRUE(qxtest::waitUntil([&] { return !x.OtherViewable({mainXid}).empty(); }, kBound))
             << "no menu opened";
         x.Key(uitest::kXkEscape);
       },
       0},
      // OK sends the program to the background: the focus is kept for its return.
      {"Enter on the box", kLeft, [&] { EnterBox(box); }, 0},
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          mainXid = OnUi(run, [&] { return renderer->WindowXid(); });
          const Rect window = x.Geometry(mainXid);
          x.MoveTo(window.x + window.w / 2, window.y + window.h / 2);
          for (const auto& c : cases) {
            ASSERT_TRUE(tabTo(c.key)) << c.how << ": Tab never reached the soft key (the focus is on " << focus()
                                      << ")";
            x.Key(' ');
            c.close();
            Alone();
            EXPECT_TRUE(qxtest::waitUntil([&] { return focus() == c.key; }, kBound))
                << c.how << ": the focus is on " << focus() << ", not on the soft key";
            if (!c.next) continue;
            x.Key(uitest::kXkTab);
            EXPECT_TRUE(qxtest::waitUntil([&] { return focus() == c.next; }, kBound))
                << c.how << ": Tab moved the focus to " << focus();
          }
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// A page's tab with the focus switches with Enter and keeps the focus;
// on a page whose left soft key is blank, Tab goes round every control
// and never stops on that key.
TEST_F(Window_, EnterSwitchesAFocusedTabAndTheFocusPassesABlankSoftKey) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  auto focused = [&] { return OnUi(run, [&] { return renderer->FocusedWidget(); }); };
  auto tab = [&] {
    const void* before = focused();
    x.Key(uitest::kXkTab);
    return qxtest::waitUntil([&] { return focused() != before; }, kBound);
  };
  bool blankSeen = false;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          const Rect window = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
          x.MoveTo(window.x + window.w / 2, window.y + window.h / 2);
          for (int page : {1, 2, 0}) {
            for (int i = 0; i < 80 && OnUi(run, [&] { return renderer->FocusedTab(); }) != page; ++i)
              ASSERT_TRUE(tab()) << "Tab did not move the focus";
            ASSERT_EQ(OnUi(run, [&] { return renderer->FocusedTab(); }), page) << "Tab never reached tab " << page;
            x.Key(uitest::kXkReturn);
            ASSERT_TRUE(qxtest::waitUntil(
                [&] { return OnUi(run, [&] { return run.model.TopModal()->ActivePage() == page; }); }, kBound))
                << "Enter on tab " << page << " did not switch";
            EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedTab(); }) == page; },
                                          kBound))
                << "the switch took the focus from tab " << page;
            if (OnUi(run, [&] { return run.model.MenuOwner()->MenuBar(); }) != dovemark::res::IDR_EDIT_MENU) continue;
            blankSeen = true;
            const void* start = focused();
            int presses = 0;
            do {
              ASSERT_TRUE(tab()) << "Tab did not move the focus";
              EXPECT_FALSE(OnUi(run, [&] { return renderer->PartFocused(Renderer::Part::kLeftKey); }))
                  << "the focus is on the blank soft key of page " << page;
            } while (focused() != start && ++presses < 80);
            ASSERT_EQ(focused(), start) << "Tab did not come round on page " << page;
          }
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(blankSeen) << "no page with a blank soft key was shown";
}

// The keys walk the file list and only Enter opens: the arrows and the
// paging keys (Home, End, PgUp, PgDn: to the ends, or a page on) move or
// keep the selection, and the folder shown stays the same until Enter
// opens the selected row.
TEST_F(Window_, TheArrowsWalkTheFileListAndEnterOpens) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  for (const char* folder : {"A/P", "A/Q", "A/R/S"}) std::filesystem::create_directories(storage + folder);
  auto settle = [&] {
    Png("list-keys");  // the window takes every event sent so far
    OnUi(run, [] { return true; });
  };
  auto caption = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->Text(1065); }); };
  std::string opened;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n",
       "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          Alone();
          Tap(Row(1047, "A"));  // a click opens the folder, and the list takes the keys
          ASSERT_TRUE(qxtest::waitUntil([&] { return caption() == "A"; }, kBound)) << "the click opened nothing";
          ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == 1047; },
                                        kBound));
          // The rows P, Q and R; nothing selected at first.
          const struct {
            uitest::KeySym key;
            const char* name;
            int row;  // the row selected after it
          } keys[] = {{uitest::kXkDown, "Down", 0}, {uitest::kXkUp, "Up", 0},     {uitest::kXkDown, "Down", 1},
                      {uitest::kXkHome, "Home", 0}, {uitest::kXkEnd, "End", 2},   {uitest::kXkPageUp, "PgUp", 0},
                      {uitest::kXkPageDown, "PgDn", 2}};
          int row = -1;
          for (const auto& k : keys) {
            x.Key(k.key);
            EXPECT_TRUE(qxtest::waitUntil([&] { return Selected() == k.row; }, kBound))
                << k.name << " left the selection on row " << Selected() << ", not " << k.row;
            settle();
            EXPECT_EQ(caption(), "A") << k.name << " opened a row";
            row = Selected();
          }
          ASSERT_GE(row, 0);
          opened = OnUi(run, [&] {
            return (*run.model.ActiveWindow()->Rows(1047))[static_cast<size_t>(row)].cells[0];
          });
          x.Key(uitest::kXkReturn);
          EXPECT_TRUE(qxtest::waitUntil([&] { return caption() == opened; }, kBound))
              << "Enter did not open " << opened << " (the window shows " << caption() << ")";
          // In a folder with nothing selected Down goes to the first row,
          // and a click on the selected row opens it.
          x.Key(uitest::kXkDown);
          EXPECT_TRUE(qxtest::waitUntil([&] { return Selected() == 0; }, kBound)) << "Down selected no row";
          settle();
          EXPECT_EQ(caption(), opened);
          Tap(Row(1047, "S"));
          EXPECT_TRUE(qxtest::waitUntil([&] { return caption() == "S"; }, kBound)) << "the click on the selected row";
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(opened, "R");
}

}  // namespace

namespace {

// Every setting the Setting tab shows, reached in the window (the wheel
// scrolls the page), changed with the mouse and the keys, and saved with
// its button; every box the save shows is answered with Enter.
TEST_F(Window_, EverySettingIsReachedChangedAndSaved) {
  namespace phone = dovemark::phone;
  run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
  constexpr int kFlags[] = {1035, 1036, 1039, 1034};
  const std::pair<int, std::string> kEdits[] = {{1016, "newpass123"}, {1017, "newnode"}, {1018, "New Owner"}};
  phone::ProfileRecord before;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "page 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        Rect tab;
        EXPECT_TRUE(OnUi(run, [&] { return renderer->TabOnScreen(2, tab); }));
        x.Click(tab);
        auto window = [&] { return run.model.ActiveWindow(); };
        EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->Text(1017) == "mynode"; }); },
                                      kBound));
        before = OnUi(run, [&] { return run.app->Profile().Copy(); });
        // Wheels the page until the control lies in the view.
        auto reach = [&](int id) {
          const Rect view = Part(Renderer::Part::kContentView);
          for (int turn = 0; turn < 60; ++turn) {
            const Rect where = Control(id);
            if (Within(where, view)) return where;
            x.Wheel(view.x + 1, view.y + view.h / 2, where.y < view.y ? -1 : 1);
            qxtest::waitUntil([&] { return !(Control(id) == where); }, std::chrono::seconds(5));
          }
          ADD_FAILURE() << "control " << id << " cannot be brought into view";
          return Control(id);
        };
        for (const auto& [id, text] : kEdits) {
          x.Click(reach(id));
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == id; },
                                        kBound));
          x.Key(uitest::kXkHome);
          x.Key(uitest::kXkEnd, {uitest::kXkShift});
          x.Type(text);
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->Text(id); }) == text; }, kBound))
              << "control " << id;
        }
        for (int id : kFlags) {
          const bool was = OnUi(run, [&] { return window()->Find(id)->checked; });
          x.Click(reach(id));
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return window()->Find(id)->checked; }) != was; },
                                        kBound))
              << "check box " << id;
        }
        // The region's list opens as a window of its own; the next region
        // is chosen with the keys.
        const int region = OnUi(run, [&] { return window()->Find(1038)->selection; });
        const auto others = x.OtherViewable({});
        x.Click(reach(1038));
        EXPECT_TRUE(qxtest::waitUntil([&] { return !x.OtherViewable(others).empty(); }, kBound)) << "no region list";
        x.Key(uitest::kXkDown);
        x.Key(uitest::kXkReturn);
        EXPECT_TRUE(qxtest::waitUntil(
            [&] { return OnUi(run, [&] { return window()->Find(1038)->selection; }) == (region + 1) % 3; }, kBound));
        Alone();
        // Save, and Enter to each box until the last one says it is saved;
        // each box is on the screen with its own text before it is answered.
        EXPECT_TRUE(OnUi(run, [&] { return window()->Find(1022)->enabled; }));
        x.Click(reach(1022));
        std::vector<int> answered;
        while (answered.empty() || answered.back() != dovemark::res::IDS_CHANGES_SAVED) {
          int textId = 0;
          unsigned long xid = 0;
          std::string wanted, drawn;
          if (!qxtest::waitUntil(
                  [&] {
                    return OnUi(run, [&] {
                      const auto& boxes = run.model.PendingBoxes();
                      textId = boxes.empty() ? 0 : boxes.back()->textId;
                      wanted = boxes.empty() ? "" : platform::ui::fltk::DisplayText(boxes.back()->text);
                      drawn = renderer->BoxText();
                      xid = textId && drawn == wanted ? renderer->BoxXid() : 0;
                      return xid != 0;
                    });
                  },
                  kBound)) {
            ADD_FAILURE() << "box " << textId << " (\"" << wanted << "\") is drawn as \"" << drawn << "\"";
            break;
          }
          EXPECT_TRUE(x.WaitViewable(xid, kBound));
          const Rect frame = x.Geometry(xid);
          x.MoveTo(frame.x + frame.w / 2, frame.y + 4);
          x.Key(uitest::kXkReturn);
          EXPECT_TRUE(qxtest::waitUntil(
              [&] {
                return OnUi(run, [&] {
                  const auto& boxes = run.model.PendingBoxes();
                  return boxes.empty() || boxes.back()->textId != textId;
                });
              },
              kBound))
              << "box " << textId << " did not take Enter";
          answered.push_back(textId);
        }
        EXPECT_EQ(answered.empty() ? 0 : answered.back(), dovemark::res::IDS_CHANGES_SAVED);
        Alone();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  const phone::ProfileRecord stored = screenstest::StoredProfile(run);
  EXPECT_EQ(stored[phone::kPass], "newpass123");
  EXPECT_EQ(run.app->Profile().Get(phone::kVqhost), "newnode");  // the server's, not the file's
  EXPECT_EQ(stored[phone::kName], "New Owner");
  for (phone::ProfileField f : {phone::kAlin, phone::kWebp, phone::kDstn, phone::kAdia})
    EXPECT_NE(stored[f] == "Y", before[f] == "Y") << "flag " << f << " was not saved";
  EXPECT_NE(stored[phone::kLoca], before[phone::kLoca]);
  const auto users = run.standIn->config().api.users;
  EXPECT_EQ(users.at(kMail).vqhost, "newnode");
  EXPECT_EQ(users.at(kMail).password, "newpass123");
  EXPECT_EQ(screenstest::Requests(run, "chloc"), 1);
}

}  // namespace

namespace {

// The wizard filled in with the keys as a person does: Enter on each page
// goes forward with its forward button, from the edit the person typed
// in last (a password among them), and answers each box.
TEST_F(Window_, EnterSignsUpOnTheFirstPageAndTheKeyPage) {
  const std::string mail = "keys@example.com";
  const ProgramResult r = run.Run(
      {"wait 106\n", "wait 107\nexpect text 1025 " + mail + "\n", "wait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          if (part == 0) {
            // An address typed: "Sign up" goes forward, "Set-up" is off.
            ASSERT_TRUE(SignUpWithTheKeys(mail));
            return;
          }
          const std::string key = run.SignupKey(mail);
          ASSERT_FALSE(key.empty()) << "the stand-in mailed no key";
          ASSERT_TRUE(TypeInto(1029, key));
          ASSERT_TRUE(TypeInto(1027, "new-pass"));
          EnterFor(1026);
          EnterBox(dovemark::res::IDS_SIGNUP_DONE);
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.standIn->config().api.users.count(mail), 1u) << "no account made";
}

// After the box that says the key was sent, the key page takes the keys
// at once: its first field that takes input (the password: the mail
// address above it is greyed) has the focus, and what the person types
// lands there without a click or a Tab.
//
// This guards the window's half: a dialog shown while a box was up gets
// its focus once the box goes (without it the keys go nowhere). The
// page's half, its logic choosing the password, it does not guard: on
// this page the password is also the first control that takes the focus,
// where the window puts the focus of a dialog whose logic chose none.
// PhoneStart.TheWizardsInputPagesFocusTheirFirstFieldThatTakesInput
// (startup_test.cpp, headless) guards that half.
TEST_F(Window_, TheKeyPageTakesKeysAtOnceAfterTheKeySentBox) {
  const std::string mail = "focus@example.com";
  const ProgramResult r = run.Run(
      {"wait 106\n", "wait 107\n", "expect text 1027 typed-at-once\nok\nbox 150 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          if (part == 0) {
            ASSERT_TRUE(SignUpWithTheKeys(mail));
            return;
          }
          Alone();
          TypeWithTheFocusOn(1027, "typed-at-once", "typed-at-once");
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

TEST_F(Window_, EnterSetsUpFromTheSetUpPage) {
  const ProgramResult r = run.Run(
      {"wait 106\n", "wait 108\n", "wait 102\nexpect enabled 1001 yes\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          if (part == 0) {
            // Nothing typed: "Set-up" is the way forward.
            const unsigned long main = OnUi(run, [&] { return renderer->WindowXid(); });
            ASSERT_TRUE(x.WaitViewable(main, kBound));
            EnterFor(1023);
            return;
          }
          ASSERT_TRUE(TypeInto(1025, kMail));
          ASSERT_TRUE(TypeInto(1027, kPassword));
          EnterFor(1030);
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(screenstest::StoredProfile(run)[dovemark::phone::kMail], kMail);
}

}  // namespace

namespace {

// "Pictures" in the file manager, as a person uses it: the picker is a
// screen of the phone window (no window of its own, nothing outside the
// phone's), opens on the folder shown, names folders as the phone does,
// never goes above the device's root nor lists the program's data, and
// hands over the file tapped; "Cancel" ends it.
TEST_F(Window_, PicturesPicksAFileInsideThePhoneWindow) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  std::filesystem::create_directories(storage + "Album");
  qxtest::writeFile(storage + "Album/inner.png", "not decoded");
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  constexpr int kPath = 1065, kList = 1047;
  auto shown = [&] {
    return OnUi(run, [&] {
      Window* w = run.model.ActiveWindow();
      return w && w->DialogId() == dovemark::res::IDD_FILE_PICKER;
    });
  };
  auto path = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->Text(kPath); }); };
  auto pathBecomes = [&](const std::string& wanted) {
    return qxtest::waitUntil([&] { return path() == wanted; }, kBound);
  };
  auto rows = [&] {
    return OnUi(run, [&] {
      std::vector<std::string> names;
      for (const ListRow& row : *run.model.ActiveWindow()->Rows(kList)) names.push_back(row.cells[0]);
      std::sort(names.begin(), names.end());
      return names;
    });
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n", "wait 156\nok\n",
       "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          Alone();
          const unsigned long main = OnUi(run, [&] { return renderer->WindowXid(); });
          const Rect window = x.Geometry(main);
          if (part == 0) {
            // Menu, then its third item, "Pictures".
            x.Click(Part(Renderer::Part::kMenuKey));
            ASSERT_TRUE(qxtest::waitUntil([&] { return !x.OtherViewable({main}).empty(); }, kBound)) << "no menu";
            for (int i = 0; i < 3; ++i) x.Key(uitest::kXkDown);
            x.Key(uitest::kXkReturn);
            // Whatever comes up: the picker, or a window of its own.
            ASSERT_TRUE(qxtest::waitUntil([&] { return shown() || !x.OtherViewable({main}).empty(); }, kBound))
                << "Pictures showed nothing";
            Png("picker");
            for (uitest::XWindow other : x.OtherViewable({main})) {
              const Rect at = x.Geometry(other);
              ADD_FAILURE() << "a window of its own at " << at.x << "," << at.y << " " << at.w << "x" << at.h
                            << " beside the phone window at " << window.x << "," << window.y << " " << window.w << "x"
                            << window.h;
            }
            ASSERT_TRUE(shown()) << "the picker is no screen of the phone window";
            EXPECT_EQ(path(), "\\My Documents\\MyStorage\\");
            for (const auto& [id, text] : OnUi(run, [&] { return renderer->ShownTexts(); }))
              EXPECT_EQ(text.find(run.root.path()), std::string::npos) << "a path of this machine: " << text;
            for (const Renderer::Placed& c : OnUi(run, [&] { return renderer->ControlsOnScreen(); }))
              EXPECT_TRUE(!c.visible || Inside(c.where, window)) << "control " << c.id << " lies outside the window";
            // Up to the device's root and no further; the program's data
            // (the installation's identity, "data") is not there.
            x.Click(Part(Renderer::Part::kLeftKey));
            EXPECT_TRUE(pathBecomes("\\My Documents\\"));
            x.Click(Part(Renderer::Part::kLeftKey));
            EXPECT_TRUE(pathBecomes("\\"));
            x.Click(Part(Renderer::Part::kLeftKey));
            Png("picker-root");  // the window has taken the last click
            OnUi(run, [] { return true; });
            EXPECT_EQ(path(), "\\");
            const std::vector<std::string> top = rows();
            EXPECT_NE(std::find(top.begin(), top.end(), "My Documents"), top.end());
            EXPECT_EQ(std::find(top.begin(), top.end(), "data"), top.end()) << "the program's data is listed";
            // Down again with taps, and the file tapped is opened.
            for (const char* folder : {"My Documents", "MyStorage", "Album"}) {
              const std::string before = path();
              Tap(Row(kList, folder));
              EXPECT_TRUE(pathBecomes(before + folder + "\\")) << path();
            }
            Tap(Row(kList, "inner.png"));
            return;
          }
          // Back from the picture, the picker comes up again; its soft key
          // "Cancel" ends it.
          ASSERT_TRUE(qxtest::waitUntil(shown, kBound));
          x.Click(Part(Renderer::Part::kRightKey));
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "dialog 156")) << "no picture viewer";
}

}  // namespace

namespace {

// Tab until control id of the shown window has the keyboard focus (each
// press moves it); false when it never comes.
bool TabToControl(PhoneUiRun& run, Renderer& renderer, uitest::XInput& x, int id) {
  auto focused = [&] { return OnUi(run, [&] { return renderer.FocusedWidget(); }); };
  for (int i = 0; i < 60; ++i) {
    if (OnUi(run, [&] { return renderer.FocusedControl(); }) == id) return true;
    const void* before = focused();
    x.Key(uitest::kXkTab);
    if (!qxtest::waitUntil([&] { return focused() != before; }, kBound)) return false;
  }
  return false;
}

// The focus comes back to the control that started what took it: the
// camera's "Launch" after its busy capture and the box that follows,
// "Information" after the About dialog. Space there then does the same
// again (and never switches the page).
TEST_F(Window_, TheFocusComesBackToTheControlAfterItsBusyWorkOrDialog) {
  constexpr int kLaunch = 1045, kInformation = 1000;
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) {
    p[dovemark::phone::kAlin] = "N";
    p[dovemark::phone::kCfno] = "0";
  });
  const std::string shots = run.root.file("camera");
  std::filesystem::create_directories(shots);
  // A new picture for every capture.
  run.devices.cameraCommand = {"sh", "-c", "f=\"$0/IMG_$$.jpg\"; printf shot > \"$f\"; echo \"$f\"", shots};
  auto focus = [&] { return OnUi(run, [&] { return renderer->FocusedControl(); }); };
  auto page = [&] { return OnUi(run, [&] { return run.model.TopModal()->ActivePage(); }); };
  auto dialog = [&] {
    return OnUi(run, [&] {
      Window* w = run.model.ActiveWindow();
      return w ? w->DialogId() : 0;
    });
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "page 0\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          Rect tab;
          ASSERT_TRUE(OnUi(run, [&] { return renderer->TabOnScreen(1, tab); }));
          x.Click(tab);
          ASSERT_TRUE(qxtest::waitUntil([&] { return page() == 1; }, kBound));
          const Rect window = x.Geometry(OnUi(run, [&] { return renderer->WindowXid(); }));
          x.MoveTo(window.x + window.w / 2, window.y + window.h / 2);
          ASSERT_TRUE(TabToControl(run, *renderer, x, kLaunch)) << "Tab never reached Launch";
          for (int shot = 0; shot < 2; ++shot) {
            x.Key(' ');
            EnterBox(dovemark::res::IDS_FILE_COPIED);
            Alone();
            EXPECT_TRUE(qxtest::waitUntil([&] { return focus() == kLaunch; }, kBound))
                << "capture " << shot << ": the focus is on control " << focus() << " (tab "
                << OnUi(run, [&] { return renderer->FocusedTab(); }) << ", caption's ok "
                << OnUi(run, [&] { return renderer->PartFocused(Renderer::Part::kCaptionOk); }) << ")";
            EXPECT_EQ(page(), 1) << "capture " << shot;
          }
          EXPECT_EQ(run.opener.Opened().size(), 2u) << "the second Space launched nothing";
          // The About dialog, opened and closed with the keys.
          ASSERT_TRUE(OnUi(run, [&] { return renderer->TabOnScreen(0, tab); }));
          x.Click(tab);
          ASSERT_TRUE(qxtest::waitUntil([&] { return page() == 0; }, kBound));
          x.MoveTo(window.x + window.w / 2, window.y + window.h / 2);
          ASSERT_TRUE(TabToControl(run, *renderer, x, kInformation)) << "Tab never reached Information";
          for (int round = 0; round < 2; ++round) {
            x.Key(' ');
            ASSERT_TRUE(qxtest::waitUntil([&] { return dialog() == dovemark::res::IDD_ABOUT; }, kBound))
                << "round " << round << ": Space opened no About";
            x.Key(uitest::kXkEscape);
            ASSERT_TRUE(qxtest::waitUntil([&] { return dialog() == dovemark::res::IDD_MAIN_SMALL; }, kBound));
            EXPECT_TRUE(qxtest::waitUntil([&] { return focus() == kInformation; }, kBound))
                << "round " << round << ": the focus is on control " << focus() << " (caption's ok "
                << OnUi(run, [&] { return renderer->PartFocused(Renderer::Part::kCaptionOk); }) << ")";
          }
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// A refused set-up: after "Unauthorized account." the focus is back in
// the password edit that Enter was pressed in, and typing goes on there.
TEST_F(Window_, TypingGoesOnInTheFieldAfterARefusedSetUp) {
  const ProgramResult r = run.Run(
      {"wait 106\n", "wait 108\n", "wait 108\nok\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          if (part == 0) {
            ASSERT_TRUE(x.WaitViewable(OnUi(run, [&] { return renderer->WindowXid(); }), kBound));
            EnterFor(1023);
            return;
          }
          ASSERT_TRUE(TypeInto(1025, kMail));
          ASSERT_TRUE(TypeInto(1027, "wrong-pass"));
          EnterFor(1030);
          EnterBox(dovemark::res::IDS_UNAUTHORIZED);
          Alone();
          TypeWithTheFocusOn(1027, "word", "wrong-password");
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// The file manager opens with its list focused: the first Down selects
// the first row.
TEST_F(Window_, TheFileManagerOpensWithItsListFocused) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  for (const char* folder : {"A", "B"})
    std::filesystem::create_directories(run.root.file(std::string("My Documents/MyStorage/") + folder));
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          OpenFileManager();
          if (HasFatalFailure()) return;
          x.Key(uitest::kXkDown);
          EXPECT_TRUE(qxtest::waitUntil(
              [&] { return Selected() == 0; }, kBound))
              << "Down selected row " << Selected();
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// Pixels of exactly one colour within a rectangle of a screenshot.
int Count(const uitest::PngImage& image, const Rect& r, uint32_t rgb) {
  int n = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) n += image.At(x, y) == rgb;
  return n;
}

// Whether a name's lines break where it offers a place: every line but
// the last ends after a blank, "/", "\", "-", "_" or ".".
bool BrokenAtItsPlaces(const std::vector<std::string>& lines) {
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].empty() || std::string(" /\\-_.").find(lines[i].back()) == std::string::npos) return false;
  return true;
}

// One long name takes no row's size and date out of view: it is drawn
// shortened in the middle, every row fits the list's width and no cell
// is cut off. While its row is selected, by the keys or by the tap that
// opened it, its whole name shows in a line under the rows, broken where
// the name offers places: it covers no row, stays off the rows when the
// File dialog is cancelled, and a click on the row under the long one
// opens that row.
TEST_F(Window_, ALongNameShowsWholeUnderTheRowsAndCoversNone) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  const std::string longName = "holiday-pictures-from-the-summer-of-2024-at-the-seaside-every-one-of-them.zip";
  std::filesystem::create_directories(storage + "Album");
  for (const std::string& name : {longName, std::string("notes.txt"), std::string("song.mp3")})
    qxtest::writeFile(storage + name, name);
  auto press = [&](uitest::KeySym key, int row) {
    x.Key(key);
    EXPECT_TRUE(qxtest::waitUntil([&] { return Selected() == row; }, kBound)) << "the selection is on " << Selected();
  };
  auto dialog = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->DialogId(); }); };
  // The whole name drawn under the rows, and nothing of it on them.
  auto wholeUnderTheRows = [&](const char* when) {
    ASSERT_TRUE(qxtest::waitUntil([&] { return !ListDrawn().wholeLines.empty(); }, kBound)) << when << ": no whole name";
    const Renderer::DrawnList list = ListDrawn();
    std::string joined;
    for (const std::string& line : list.wholeLines) joined += line;
    EXPECT_EQ(joined, longName) << when;
    EXPECT_GT(list.wholeLines.size(), 1u) << when << ": the name is wider than the list";
    EXPECT_TRUE(BrokenAtItsPlaces(list.wholeLines)) << when << ": broken inside a word: " << ::testing::PrintToString(list.wholeLines);
    EXPECT_GE(list.whole.y, list.rowsArea.y + list.rowsArea.h) << when << ": the whole name lies over the rows";
    EXPECT_TRUE(Within(list.whole, Part(Renderer::Part::kContentView))) << when;
    EXPECT_TRUE(Within(list.selectedRow, list.rowsArea)) << when << ": the selected row is out of view";
    const uitest::PngImage shot = Png("long-name-whole");
    const Rect whole = InShot(list.whole), rowsArea = InShot(list.rowsArea);
    EXPECT_TRUE(shot.HasInk(whole.x, whole.y, whole.w, whole.h)) << when << ": not drawn";
    EXPECT_GT(Count(shot, whole, platform::ui::fltk::kWholeNameFill), 0) << when;
    EXPECT_EQ(Count(shot, rowsArea, platform::ui::fltk::kWholeNameFill), 0) << when << ": drawn over the rows";
  };
  std::string under;  // the row under the long one
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 159\nexpect text 1054 " + longName + "\n",
       "wait 159\nexpect text 1054 {UNDER}\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        [&] {
          if (part == 1) {
            // Cancel, with the pointer: the list again, the long row still selected.
            Alone();
            x.Click(Control(1052));
            ASSERT_TRUE(qxtest::waitUntil([&] { return dialog() == 154; }, kBound));
            wholeUnderTheRows("after the File dialog");
            // A click on the row under the long one is for that row.
            Alone();
            Tap(Row(1047, under));
            return;
          }
          OpenFileManager();
          if (HasFatalFailure()) return;
          // Album, the long name, then the others (the program's login.html among them).
          const std::vector<ListRow> rows = OnUi(run, [&] { return *run.model.ActiveWindow()->Rows(1047); });
          ASSERT_GE(rows.size(), 4u);
          ASSERT_EQ(rows[1].cells[0], longName);
          under = rows[2].cells[0];
          Renderer::DrawnList list = ListDrawn();
          EXPECT_TRUE(list.fitsWidth) << "the rows reach past the list's right edge";
          EXPECT_EQ(OnUi(run, [&] { return renderer->ListCellsCut(1047); }), std::vector<std::string>{});
          // Sizes and dates whole; a name whole or shortened in the middle.
          ASSERT_EQ(list.rows.size(), rows.size());
          for (size_t i = 0; i < rows.size(); ++i) {
            ASSERT_EQ(list.rows[i].size(), rows[i].cells.size());
            for (size_t k = 1; k < rows[i].cells.size(); ++k) EXPECT_EQ(list.rows[i][k], rows[i].cells[k]);
            if (list.rows[i][0] == rows[i].cells[0]) continue;
            const std::string& name = rows[i].cells[0];
            const std::string shortName = list.rows[i][0];
            const size_t dots = shortName.find("\xE2\x80\xA6");
            ASSERT_NE(dots, std::string::npos) << shortName;
            EXPECT_EQ(name.rfind(shortName.substr(0, dots), 0), 0u) << shortName;
            const std::string tail = shortName.substr(dots + 3);
            EXPECT_EQ(name.substr(name.size() - tail.size()), tail) << shortName;
          }
          EXPECT_NE(list.rows[1][0], longName);
          EXPECT_EQ(list.rows[0][0], "Album");
          EXPECT_TRUE(list.wholeLines.empty()) << "a whole name with nothing selected";

          // A row whose name fits shows no whole name; the long one does.
          press(uitest::kXkDown, 0);
          press(uitest::kXkDown, 1);
          wholeUnderTheRows("selected with the keys");
          press(uitest::kXkUp, 0);
          EXPECT_TRUE(qxtest::waitUntil([&] { return ListDrawn().wholeLines.empty(); }, kBound));
          press(uitest::kXkDown, 1);
          wholeUnderTheRows("selected again");
          // Enter opens it; its dialog names it whole (the script checks).
          x.Key(uitest::kXkReturn);
        }();
        std::string text = next;
        if (const size_t at = text.find("{UNDER}"); at != std::string::npos) text.replace(at, 7, under);
        return text;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// A folder with more rows than the list shows: the rows fit the list's
// width beside the vertical scroll bar (the name column takes what the
// size and the date leave), so no sideways scroll bar comes; the last
// row, selected with Up, stays in view above its whole name.
TEST_F(Window_, AFullFolderHasNoSidewaysBarAndKeepsTheSelectedRowInView) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  for (int i = 0; i < 30; ++i) qxtest::writeFile(storage + "file-" + std::to_string(10 + i) + ".txt", "x");
  // Sorted last.
  const std::string longName = "zebra-crossings-of-the-old-town-counted-on-a-long-walk-in-the-rain.txt";
  qxtest::writeFile(storage + longName, "z");
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          OpenFileManager();
          if (HasFatalFailure()) return;
          Renderer::DrawnList list = ListDrawn();
          const int rowHeight = OnUi(run, [&] { return renderer->ListRowHeight(1047); });
          ASSERT_GT(static_cast<int>(list.rows.size()) * rowHeight, list.rowsArea.h) << "every row fits: no test";
          EXPECT_TRUE(list.fitsWidth) << "the rows reach past the list's right edge";
          EXPECT_FALSE(list.sidewaysBar) << "a sideways scroll bar for rows that fit";
          EXPECT_EQ(OnUi(run, [&] { return renderer->ListCellsCut(1047); }), std::vector<std::string>{});
          x.Key(uitest::kXkUp);  // nothing selected: Up goes to the last row
          const int last = static_cast<int>(list.rows.size()) - 1;
          ASSERT_TRUE(qxtest::waitUntil(
              [&] { return Selected() == last; },
              kBound));
          ASSERT_TRUE(qxtest::waitUntil([&] { return !ListDrawn().wholeLines.empty(); }, kBound)) << "no whole name";
          list = ListDrawn();
          EXPECT_TRUE(Within(list.selectedRow, list.rowsArea)) << "the selected row went under its whole name";
          EXPECT_GE(list.whole.y, list.rowsArea.y + list.rowsArea.h);
          EXPECT_FALSE(list.sidewaysBar) << "a sideways scroll bar once a row is selected";
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// A list read again after a delete keeps the person's place: the row that
// took the deleted one's place is selected, where the deleted one was
// seen, not the top of the list with nothing selected, nor the row pulled
// to the list's edge.
TEST_F(Window_, AListReadAgainAfterADeleteKeepsItsPlace) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  for (int i = 10; i < 90; ++i) qxtest::writeFile(storage + "file-" + std::to_string(i) + ".txt", "x");
  std::string deleted, next;
  int seenAt = -1;  // the deleted row's place below the rows' top
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 159\npress 1049\nbox 115 ok\nwait 154\n",
       "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& script) {
        [&] {
          if (part == 0) {
            OpenFileManager();
            if (HasFatalFailure()) return;
            // Into the middle of the list: a page down and two rows on.
            x.Key(uitest::kXkDown);
            ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == 0; }, kBound));
            x.Key(uitest::kXkPageDown);
            ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() > 0; }, kBound));
            for (int i = 0; i < 2; ++i) {
              const int before = Selected();
              x.Key(uitest::kXkDown);
              ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == before + 1; }, kBound));
            }
            const Renderer::DrawnList list = ListDrawn();
            ASSERT_TRUE(Within(list.selectedRow, list.rowsArea));
            ASSERT_GT(list.selectedRow.y, list.rowsArea.y) << "the row is at the top: no test";
            seenAt = list.selectedRow.y - list.rowsArea.y;
            deleted = RowName(Selected());
            next = RowName(Selected() + 1);
            x.Key(uitest::kXkReturn);  // the File dialog; the script deletes
            return;
          }
          ASSERT_TRUE(qxtest::waitUntil([&] { return RowName(Selected()) == next; }, kBound))
              << "after " << deleted << " went, row " << Selected() << " (" << RowName(Selected()) << ") is selected";
          const Renderer::DrawnList list = ListDrawn();
          EXPECT_EQ(list.selectedRow.y - list.rowsArea.y, seenAt) << "the list lost its place";
        }();
        return script;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_FALSE(std::filesystem::exists(storage + deleted));
}

// The send dialog's message is an edit of several lines that wraps its
// link at the edge: the keys type into it, Enter starts a new line there
// (it does not send), copy and paste work on it with the X clipboard,
// and Tab moves on to the next control.
TEST_F(Window_, TheSendDialogsMessageTakesTheKeysAndTheClipboard) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  qxtest::writeFile(run.root.file("My Documents/MyStorage/notes.txt"), "notes");
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\n"
       "press 1051\nwait 161\n",
       "cancel\nwait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          auto message = [&] { return OnUi(run, [&] { return run.model.ActiveWindow()->Text(1050); }); };
          const std::string before = message();
          ASSERT_NE(before.find("http://"), std::string::npos) << before;
          Alone();
          x.Click(Control(1050));
          ASSERT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) == 1050; },
                                        kBound));
          x.Key(uitest::kXkEnd, {uitest::kXkControl});
          x.Key(uitest::kXkReturn);
          x.Type("Thanks");
          const std::string typed = platform::ui::fltk::DisplayText(before) + "\nThanks";
          EXPECT_TRUE(qxtest::waitUntil([&] { return message() == typed; }, kBound)) << message();
          EXPECT_EQ(OnUi(run, [&] { return run.model.ActiveWindow()->DialogId(); }), 161) << "Enter sent the mail";
          // The word typed, selected and copied: the clipboard holds it;
          // pasted after it, the message holds it twice.
          for (int i = 0; i < 6; ++i) x.Key(uitest::kXkLeft, {uitest::kXkShift});
          x.Key('c', {uitest::kXkControl});
          std::string clip;
          // The window claims the clipboard once it has taken the keys.
          EXPECT_TRUE(qxtest::waitUntil(
              [&] { return x.ReadClipboard(clip, std::chrono::seconds(5)) && clip == "Thanks"; }, kBound))
              << "the clipboard holds \"" << clip << "\"";
          x.Key(uitest::kXkEnd, {uitest::kXkControl});
          x.Key('v', {uitest::kXkControl});
          EXPECT_TRUE(qxtest::waitUntil([&] { return message() == typed + "Thanks"; }, kBound)) << message();
          x.Key(uitest::kXkTab);
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return renderer->FocusedControl(); }) != 1050; },
                                        kBound))
              << "Tab stayed in the message";
          EXPECT_TRUE(run.standIn->relayedMails().empty());
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

// The strip under the rows names what a person sees selected. The keys
// that page (PgDn, PgUp, End, Home) move the selection with the page, so
// the selected row stays in view and the strip names it; they scroll by
// whole rows (none cut at the top) and the list ends at its last row.
// The wheel and the scroll bar (dragged with the mouse) only scroll, and
// while they take the selected row out of view the strip is gone; it is
// back whenever the row is seen, in the lower half of the list too. Never
// does the strip name a row out of view under other rows.
TEST_F(Window_, PagingKeepsTheStripOnTheRowThatIsSeen) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  // Sorted first and last, both too long for their column.
  const std::string first = "aardvarks-seen-on-the-long-walk-along-the-river-in-the-rain.txt";
  const std::string last = "zebra-crossings-of-the-old-town-counted-on-a-long-walk-in-the-rain.txt";
  // And one in the middle.
  const std::string middle = "file-30-and-a-long-tail-of-words-that-its-column-cannot-hold.txt";
  for (int i = 0; i < 40; ++i) qxtest::writeFile(storage + "file-" + std::to_string(10 + i) + ".txt", "x");
  qxtest::writeFile(storage + first, "a");
  qxtest::writeFile(storage + last, "z");
  qxtest::writeFile(storage + middle, "m");
  // The strip, when it shows, names the selected row, which is in view.
  auto stripOnWhatIsSeen = [&](const char* when) {
    const Renderer::DrawnList list = ListDrawn();
    if (list.wholeLines.empty()) return;
    std::string whole;
    for (const std::string& line : list.wholeLines) whole += line;
    EXPECT_EQ(whole, RowName(Selected())) << when;
    EXPECT_TRUE(Within(list.selectedRow, list.rowsArea)) << when << ": the strip names a row out of view";
  };
  auto stripShows = [&](const std::string& name) {
    return qxtest::waitUntil(
        [&] {
          const Renderer::DrawnList list = ListDrawn();
          std::string whole;
          for (const std::string& line : list.wholeLines) whole += line;
          return whole == name;
        },
        kBound);
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "wait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        [&] {
          OpenFileManager();
          if (HasFatalFailure()) return;
          const int rows = static_cast<int>(ListDrawn().rows.size());
          ASSERT_EQ(RowName(0), first);
          ASSERT_EQ(RowName(rows - 1), last);
          x.Key(uitest::kXkDown);
          ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == 0; }, kBound));
          ASSERT_TRUE(stripShows(first)) << "no strip for the first row";
          // Each paging key moves the selection; what it selects is seen.
          const struct {
            uitest::KeySym key;
            const char* name;
          } keys[] = {{uitest::kXkPageDown, "PgDn"}, {uitest::kXkPageDown, "PgDn again"}, {uitest::kXkPageUp, "PgUp"},
                      {uitest::kXkEnd, "End"},       {uitest::kXkHome, "Home"}};
          const int rowHeight = OnUi(run, [&] { return renderer->ListRowHeight(1047); });
          ASSERT_GT(rowHeight, 0);
          // Whole rows: the top one starts at the rows' top edge.
          auto wholeRows = [&](const char* when) {
            const Renderer::DrawnList list = ListDrawn();
            EXPECT_EQ((list.selectedRow.y - list.rowsArea.y) % rowHeight, 0) << when << ": a row cut at the top";
          };
          for (const auto& k : keys) {
            const int before = Selected();
            x.Key(k.key);
            ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() != before; }, kBound))
                << k.name << " left the selection on row " << before;
            EXPECT_TRUE(qxtest::waitUntil([&] { return Within(ListDrawn().selectedRow, ListDrawn().rowsArea); }, kBound))
                << k.name << ": the selected row is out of view";
            stripOnWhatIsSeen(k.name);
            wholeRows(k.name);
          }
          EXPECT_EQ(Selected(), 0) << "Home";
          x.Key(uitest::kXkEnd);
          ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == rows - 1; }, kBound));
          ASSERT_TRUE(stripShows(last)) << "no strip for the last row";
          {
            // The list ends at its last row: less than a row of blank under it.
            const Renderer::DrawnList list = ListDrawn();
            EXPECT_LT(list.rowsArea.y + list.rowsArea.h - (list.selectedRow.y + list.selectedRow.h), rowHeight)
                << "End scrolled past the last row";
            wholeRows("End");
          }
          // The scroll bar's thumb dragged to the top with the mouse: the
          // selected last row goes out of view, and the strip with it
          // while the button is still held (the drag goes to the scroll
          // bar alone: the list hears nothing of it); dragged back down,
          // both come back.
          {
            const Rect bar = ListDrawn().scrollBar;
            ASSERT_GT(bar.h, 4 * bar.w) << "no scroll bar to drag";
            x.Press(bar.x + bar.w / 2, bar.y + bar.h - bar.w - 6, bar.x + bar.w / 2, bar.y);
            const bool scrolled =
                qxtest::waitUntil([&] { return !Within(ListDrawn().selectedRow, ListDrawn().rowsArea); }, kBound);
            EXPECT_TRUE(scrolled) << "the drag did not scroll";
            if (scrolled) {
              EXPECT_TRUE(ListDrawn().wholeLines.empty()) << "the strip names the row the scroll bar took out of view";
              stripOnWhatIsSeen("the scroll bar dragged up");
            }
            x.Release();
            ASSERT_TRUE(scrolled);
            const Rect back = ListDrawn().scrollBar;
            x.Press(back.x + back.w / 2, back.y + back.w + 6, back.x + back.w / 2, back.y + back.h);
            EXPECT_TRUE(stripShows(last)) << "the strip did not come back with the row";
            stripOnWhatIsSeen("the scroll bar dragged down");
            x.Release();
          }
          // The wheel scrolls the selected row away: the strip goes with it.
          const Rect list = Control(1047);
          const int wheelX = list.x + list.w / 2, wheelY = list.y + 20;
          x.Wheel(wheelX, wheelY, -10);
          EXPECT_TRUE(qxtest::waitUntil([&] { return ListDrawn().wholeLines.empty(); }, kBound))
              << "the strip names the selected row scrolled out of view";
          stripOnWhatIsSeen("the wheel up");
          EXPECT_EQ(Selected(), rows - 1) << "the wheel moved the selection";
          x.Wheel(wheelX, wheelY, 40);
          EXPECT_TRUE(stripShows(last)) << "the strip did not come back with the row";
          stripOnWhatIsSeen("the wheel down");

          // A row in the middle, selected with the keys and scrolled away
          // below the rows with the wheel: a notch at a time back down,
          // the strip shows as soon as the row is seen, in the lower half
          // of the list too.
          x.Key(uitest::kXkHome);
          ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == 0; }, kBound));
          while (RowName(Selected()) != middle) {
            const int before = Selected();
            ASSERT_LT(before, rows - 1) << "no row " << middle;
            x.Key(uitest::kXkDown);
            ASSERT_TRUE(qxtest::waitUntil([&] { return Selected() == before + 1; }, kBound));
          }
          ASSERT_TRUE(stripShows(middle)) << "no strip for the row in the middle";
          x.Wheel(wheelX, wheelY, -40);
          ASSERT_TRUE(qxtest::waitUntil([&] { return !Within(ListDrawn().selectedRow, ListDrawn().rowsArea); }, kBound))
              << "the row in the middle stays in view: no test";
          ASSERT_GT(ListDrawn().selectedRow.y, ListDrawn().rowsArea.y) << "the row in the middle went out at the top: no test";
          bool seen = false;
          for (int notch = 0; notch < 60 && !seen; ++notch) {
            const Rect before = ListDrawn().selectedRow;
            x.Wheel(wheelX, wheelY, 1);
            ASSERT_TRUE(qxtest::waitUntil([&] { return !(ListDrawn().selectedRow == before); }, kBound))
                << "the wheel did not scroll";
            const Renderer::DrawnList now = ListDrawn();
            seen = Within(now.selectedRow, now.rowsArea);
            if (seen) {
              std::string whole;
              for (const std::string& line : now.wholeLines) whole += line;
              EXPECT_EQ(whole, middle) << "the selected row is seen, "
                                       << now.rowsArea.y + now.rowsArea.h - now.selectedRow.y
                                       << " pixels above the rows' bottom, and has no strip";
            }
          }
          EXPECT_TRUE(seen) << "the wheel never brought the row back";
          stripOnWhatIsSeen("the wheel down to the row in the middle");
        }();
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
}

}  // namespace

namespace {

// A connection to the local listener that has sent half a request and
// waits: the server keeps it open until it ends it.
class HeldConnection {
 public:
  explicit HeldConnection(int port) {
    fd_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string half = "GET /public_html/ HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    connected_ = connect(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 send(fd_.get(), half.data(), half.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(half.size());
  }
  bool Connected() const { return connected_; }
  void Close() { fd_.reset(); }

 private:
  platform::unique_fd fd_;
  bool connected_ = false;
};

// Quit through the window while connections are open: as long as the end
// waits for them the window says so, and for how many, and the console
// said it when the wait started; the program ends once they have gone.
TEST_F(Window_, QuitWithOpenConnectionsSaysWhatTheEndWaitsFor) {
  run.StoreProfile();  // logs in at the start: the local listener serves
  // Only the test ends the connections: the wait must not run out first.
  run.environment.drainLimit = std::chrono::seconds(120);
  run.environment.server.readTimeoutMs = 120000;
  std::mutex lock;
  std::vector<std::string> console;
  dovemark::server::ConsoleEvents events([&](const std::string& line) {
    std::lock_guard g(lock);
    console.push_back(line);
  });
  run.logBuffer.SetEcho(&events);
  auto said = [&](const std::string& text) {
    std::lock_guard g(lock);
    return std::any_of(console.begin(), console.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  auto shows = [&](const std::string& text) {
    return qxtest::waitUntil(
        [&] { return OnUi(run, [&] { return run.model.Notice() == text && renderer->NoticeText() == text; }); },
        kBound);
  };
  auto notice = [&] { return OnUi(run, [&] { return run.model.Notice() + " / drawn: " + renderer->NoticeText(); }); };
  const std::string two = "Stopping: waiting for 2 open connections\xE2\x80\xA6",
                    one = "Stopping: waiting for 1 open connection\xE2\x80\xA6";
  bool endedEarly = true;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect text 1001 Log-out\n", ""}, [&](size_t, const std::string& next) {
        [&] {
          std::unique_ptr<HeldConnection> first, second;
          {
            auto service = run.app->Service();
            ASSERT_TRUE(service);
            first = std::make_unique<HeldConnection>(service->LocalPort());
            second = std::make_unique<HeldConnection>(service->LocalPort());
            ASSERT_TRUE(first->Connected() && second->Connected());
            ASSERT_TRUE(
                qxtest::waitUntil([&] { return service->Context().liveConnections.load() == 2; }, kBound));
          }
          // Quit: the caption's ok asks, OK ends the program.
          x.Click(Part(Renderer::Part::kCaptionOk));
          ClickBox(dovemark::res::IDS_CONFIRM_QUIT, kIdOk);
          EXPECT_TRUE(shows(two)) << "the window shows \"" << notice() << "\"";
          EXPECT_TRUE(said("waiting up to 120 s for 2 open connection(s) to end"))
              << "the console did not say the wait started";
          const uitest::PngImage stopping = Png("stopping");
          EXPECT_GT(stopping.Colours(), 1u) << "the window is blank";
          first->Close();
          EXPECT_TRUE(shows(one)) << "the window shows \"" << notice() << "\"";
          endedEarly = run.app->LoginThreadEnded();
          second->Close();
        }();
        return next;
      });
  run.logBuffer.SetEcho(nullptr);
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(endedEarly) << "the end did not wait for the connections";
  EXPECT_FALSE(said("still open after")) << "the wait ran out";
}

}  // namespace
