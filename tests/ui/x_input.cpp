/*
 * Sends fake pointer and key input to the X server through XTEST, and reads window state and the
 * clipboard for tests. Open connects to the display named by the environment and must succeed
 * first, since every other method uses display_ unchecked. The input methods end with XSync, so
 * the server has the events before they return. The clipboard methods share one hidden window,
 * made on first use by OwnWindow and destroyed with the connection.
 */
#include <X11/Xlib.h>

#include "tests/ui/x_input.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <thread>

namespace uitest {

namespace {
// The handler in place before the first Open; it is set once per process, so a later Open never
// chains IgnoreGoneWindows onto itself.
XErrorHandler previousHandler = nullptr;

// A window asked about may have gone meanwhile (a box once answered):
// that reads as "not viewable", not as a fatal error.
int IgnoreGoneWindows(Display* display, XErrorEvent* error) {
  // Other errors go on to the handler that was there before, or are dropped when there was none.
  if (error->error_code == BadWindow || error->error_code == BadDrawable) return 0;
  return previousHandler ? previousHandler(display, error) : 0;
}
}  // namespace

XInput::~XInput() {
  // The clipboard window is destroyed before the connection closes, since destroying it needs the
  // display.
  if (display_ && own_) XDestroyWindow(display_, own_);
  if (display_) XCloseDisplay(display_);
}

bool XInput::Open(std::string& why) {
  display_ = XOpenDisplay(nullptr);
  if (!display_) {
    why = "no X display to send input to";
    return false;
  }
  if (!previousHandler) previousHandler = XSetErrorHandler(&IgnoreGoneWindows);
  int event = 0, error = 0, major = 0, minor = 0;
  // On failure the display stays open; the destructor closes it.
  if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
    why = "the X server has no XTEST extension";
    return false;
  }
  return true;
}

void XInput::MoveTo(int x, int y) {
  // Screen -1 means the pointer's current screen; the sync puts the pointer there before any
  // button event follows.
  XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
  XSync(display_, False);
}

void XInput::Click(int x, int y, unsigned button) {
  MoveTo(x, y);
  XTestFakeButtonEvent(display_, button, True, CurrentTime);
  XTestFakeButtonEvent(display_, button, False, CurrentTime);
  XSync(display_, False);
}

void XInput::DoubleClick(int x, int y) {
  MoveTo(x, y);
  // Two press and release pairs go out with no pause between them, so they fall within any
  // double-click interval.
  for (int i = 0; i < 2; ++i) {
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  }
  XSync(display_, False);
}

// Leaves button 1 held at the end; Release must follow. The drag goes in eight integer steps: from
// (0,0) to (100,40) the first step lands on (12,5) and the eighth on (100,40).
void XInput::Press(int x, int y, int toX, int toY) {
  MoveTo(x, y);
  XTestFakeButtonEvent(display_, 1, True, CurrentTime);
  XSync(display_, False);
  constexpr int kSteps = 8;
  for (int i = 1; i <= kSteps; ++i) MoveTo(x + (toX - x) * i / kSteps, y + (toY - y) * i / kSteps);
}

void XInput::Release() {
  XTestFakeButtonEvent(display_, 1, False, CurrentTime);
  XSync(display_, False);
}

void XInput::Wheel(int x, int y, int notches) {
  MoveTo(x, y);
  // Positive notches use button 5 and negative ones button 4; zero sends only the motion.
  const unsigned button = notches > 0 ? 5 : 4;
  for (int i = 0; i < std::abs(notches); ++i) {
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
  }
  XSync(display_, False);
}

void XInput::KeyCode(unsigned code, bool press) { XTestFakeKeyEvent(display_, code, press, CurrentTime); }

void XInput::Key(KeySym key, const std::vector<KeySym>& modifiers) {
  std::vector<unsigned> held;
  // Modifiers are pressed in the order given and released in reverse, around the key's own press
  // and release.
  for (KeySym m : modifiers) held.push_back(XKeysymToKeycode(display_, m));
  for (unsigned code : held) KeyCode(code, true);
  const unsigned code = XKeysymToKeycode(display_, key);
  KeyCode(code, true);
  KeyCode(code, false);
  for (auto it = held.rbegin(); it != held.rend(); ++it) KeyCode(*it, false);
  XSync(display_, False);
}

void XInput::Type(const std::string& text) {
  for (char ch : text) {
    // The character's byte is taken as its keysym; characters with no key on the keyboard are
    // skipped.
    const ::KeySym sym = static_cast<unsigned char>(ch);
    const ::KeyCode code = XKeysymToKeycode(display_, sym);
    if (!code) continue;
    // A character on the key's shifted level needs Shift held.
    const bool shifted = XkbKeycodeToKeysym(display_, code, 0, 0) != sym;
    if (shifted)
      Key(sym, {XK_Shift_L});
    else
      Key(sym);
  }
}

bool XInput::Viewable(XWindow xid) {
  XWindowAttributes a{};
  // A zero id is false without asking the server; a gone window raises BadWindow, which the
  // handler ignores, so the call fails and reads as false.
  return xid && XGetWindowAttributes(display_, xid, &a) && a.map_state == IsViewable;
}

bool XInput::WaitViewable(XWindow xid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  // Polls every 10 ms and gives up once the deadline has passed.
  while (!Viewable(xid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

XWindow XInput::Parent(XWindow xid) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  // Returns 0 when the window cannot be queried; the child list is freed because only the parent
  // is wanted.
  if (!XQueryTree(display_, xid, &root, &parent, &children, &count)) return 0;
  if (children) XFree(children);
  return parent;
}

XWindow XInput::Root() const { return DefaultRootWindow(display_); }

platform::ui::Rect XInput::Geometry(XWindow xid) {
  XWindowAttributes a{};
  if (!XGetWindowAttributes(display_, xid, &a)) return {};
  int x = 0, y = 0;
  Window child = 0;
  // The window's origin is translated into root coordinates, so a window inside a frame still gets
  // its place on the screen.
  XTranslateCoordinates(display_, xid, Root(), 0, 0, &x, &y, &child);
  return platform::ui::Rect{x, y, a.width, a.height};
}

XWindow XInput::OwnWindow() {
  if (!own_) {
    // A 1x1 window that is never mapped, used as requestor when reading and as owner when serving
    // the clipboard.
    own_ = XCreateSimpleWindow(display_, Root(), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(display_, own_, PropertyChangeMask);
  }
  return own_;
}

bool XInput::ReadClipboard(std::string& text, std::chrono::milliseconds bound) {
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False), utf8 = XInternAtom(display_, "UTF8_STRING", False),
             into = XInternAtom(display_, "QX_TEST_CLIPBOARD", False);
  // Asks the clipboard's owner to convert its text to UTF-8 into a property on the own window; the
  // answer comes as a SelectionNotify event.
  XConvertSelection(display_, clipboard, utf8, into, OwnWindow(), CurrentTime);
  XFlush(display_);
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      // Events other than the answer are read and dropped.
      if (e.type != SelectionNotify || e.xselection.selection != clipboard) continue;
      // A property of None is the owner's refusal.
      if (e.xselection.property == None) return false;
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      // Reading with delete set removes the property once it has been read.
      XGetWindowProperty(display_, own_, into, 0, 1 << 20, True, AnyPropertyType, &type, &format, &count, &after, &data);
      text.assign(data ? reinterpret_cast<const char*>(data) : "", data ? count : 0);
      if (data) XFree(data);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

bool XInput::ServeClipboard(const std::string& text, const std::function<void()>& owned,
                            const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const Atom clipboard = XInternAtom(display_, "CLIPBOARD", False), utf8 = XInternAtom(display_, "UTF8_STRING", False),
             targets = XInternAtom(display_, "TARGETS", False);
  // After taking ownership, owned lets the caller start the paste that will ask for the text.
  XSetSelectionOwner(display_, clipboard, OwnWindow(), CurrentTime);
  XSync(display_, False);
  owned();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    while (XPending(display_)) {
      XEvent e;
      XNextEvent(display_, &e);
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      // A requestor that names no property gets the answer in a property named after the target.
      reply.xselection.property = r.property ? r.property : r.target;
      if (r.target == targets) {
        const Atom offered[] = {targets, utf8, XA_STRING};
        // A TARGETS request is answered with the three atoms this owner can convert to.
        XChangeProperty(display_, r.requestor, reply.xselection.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 3);
      } else if (r.target == utf8 || r.target == XA_STRING) {
        XChangeProperty(display_, r.requestor, reply.xselection.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      } else {
        // Any other target is refused with a property of None.
        reply.xselection.property = None;
      }
      XSendEvent(display_, r.requestor, False, 0, &reply);
      XFlush(display_);
    }
    // done is checked after each batch of requests, and once more when the time runs out.
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

std::vector<unsigned long> XInput::Cardinals(XWindow xid, const char* property) {
  std::vector<unsigned long> out;
  const Atom atom = XInternAtom(display_, property, False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The result is empty when the property is missing, not of type CARDINAL, or not in 32-bit
  // items.
  if (XGetWindowProperty(display_, xid, atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data && format == 32) {
    // Xlib hands 32-bit items over as longs.
    const auto* items = reinterpret_cast<const unsigned long*>(data);
    out.assign(items, items + count);
  }
  if (data) XFree(data);
  return out;
}

std::vector<XWindow> XInput::OtherViewable(const std::vector<XWindow>& known) {
  std::vector<XWindow> out;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display_, Root(), &root, &parent, &children, &count)) return out;
  // Only direct children of the root are searched, keeping those not in known that are viewable.
  for (unsigned i = 0; i < count; ++i)
    if (std::find(known.begin(), known.end(), children[i]) == known.end() && Viewable(children[i]))
      out.push_back(children[i]);
  if (children) XFree(children);
  return out;
}

}  // namespace uitest
