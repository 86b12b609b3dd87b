// Input through the X server as a person gives it: the XTEST extension
// moves the pointer, presses buttons and keys on a connection of the
// test's own, and the server delivers the events to whichever window is
// under the pointer (or has the focus), exactly as for a real mouse and
// keyboard. Every call returns once the server has taken the events.
// One thread uses an XInput at a time (another program: another XInput).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

struct _XDisplay;  // Xlib's Display

namespace uitest {

// X key symbols the tests press (the values of X11/keysymdef.h, so that
// tests need not include Xlib, whose Window clashes with the model's).
using KeySym = unsigned long;
using XWindow = unsigned long;
inline constexpr KeySym kXkReturn = 0xff0d, kXkEscape = 0xff1b, kXkTab = 0xff09, kXkPageUp = 0xff55,
                        kXkPageDown = 0xff56, kXkLeft = 0xff51, kXkRight = 0xff53, kXkUp = 0xff52, kXkDown = 0xff54,
                        kXkHome = 0xff50, kXkEnd = 0xff57, kXkShift = 0xffe1, kXkControl = 0xffe3;

class XInput {
 public:
  XInput() = default;
  ~XInput();
  XInput(const XInput&) = delete;
  XInput& operator=(const XInput&) = delete;

  // False with the reason: no display, or a server without XTEST.
  bool Open(std::string& why);

  void MoveTo(int x, int y);
  void Click(int x, int y, unsigned button = 1);
  void Click(const platform::ui::Rect& r) { Click(r.x + r.w / 2, r.y + r.h / 2); }
  void DoubleClick(int x, int y);
  // Button 1 pressed at (x, y), the pointer moved to (toX, toY) in steps
  // with the button held (a drag, under way until Release).
  void Press(int x, int y, int toX, int toY);
  void Release();
  // Wheel notches at (x, y): positive turns towards the person (down).
  void Wheel(int x, int y, int notches);
  // A key (an X keysym such as XK_Return), with modifier keysyms held.
  void Key(KeySym key, const std::vector<KeySym>& modifiers = {});
  // Printable ASCII, each character as its key (with Shift where needed).
  void Type(const std::string& text);

  // Whether the X window is mapped and viewable now; waits for it.
  bool Viewable(XWindow xid);
  bool WaitViewable(XWindow xid, std::chrono::milliseconds bound);
  // The window's parent: the root for a top-level window.
  XWindow Parent(XWindow xid);
  XWindow Root() const;
  // The screen rectangle of a window (root coordinates).
  platform::ui::Rect Geometry(XWindow xid);
  // The X clipboard (CLIPBOARD, as UTF-8 text) as another program sees
  // it: false when its owner gave nothing within bound.
  bool ReadClipboard(std::string& text, std::chrono::milliseconds bound);
  // Puts text on the X clipboard as another program would (owned() is
  // told once the server knows), and answers the requests for it until
  // done() holds (true) or bound passes.
  bool ServeClipboard(const std::string& text, const std::function<void()>& owned, const std::function<bool()>& done,
                      std::chrono::milliseconds bound);
  // A property of 32-bit items (CARDINAL, as _NET_WM_ICON), empty when
  // the window has none.
  std::vector<unsigned long> Cardinals(XWindow xid, const char* property);
  // Top-level windows that are viewable, besides the ones given.
  std::vector<XWindow> OtherViewable(const std::vector<XWindow>& known);

 private:
  void KeyCode(unsigned code, bool press);
  XWindow OwnWindow();

  ::_XDisplay* display_ = nullptr;
  XWindow own_ = 0;  // for the clipboard's requests and answers
};

}  // namespace uitest
