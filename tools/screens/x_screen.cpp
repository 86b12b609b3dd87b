// Xlib apart: its macros (None, Bool, Status...) clash with the program's
// headers. Both calls use a connection of their own: the window's toolkit
// keeps its connection to its thread.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/ui/fltk/screenshot.h"

namespace {
Display* Connection() {
  static std::unique_ptr<Display, int (*)(Display*)> display(XOpenDisplay(nullptr), &XCloseDisplay);
  return display.get();
}

int Shift(unsigned long mask) {
  int shift = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++shift;
  }
  return shift;
}
}  // namespace

// Whether the X window is mapped and viewable now.
bool XWindowViewable(unsigned long xid) {
  Display* d = Connection();
  XWindowAttributes a{};
  return d && xid && XGetWindowAttributes(d, xid, &a) && a.map_state == IsViewable;
}

// Writes a PNG of the screen where the window lies: the window and
// whatever top-level window lies over it (a message box), as a person
// sees them.
bool XScreenPng(unsigned long xid, const std::string& path, std::string& error) {
  Display* d = Connection();
  XWindowAttributes a{};
  if (!d || !xid || !XGetWindowAttributes(d, xid, &a)) {
    error = "no such window";
    return false;
  }
  int x = 0, y = 0;
  Window child;
  const Window root = DefaultRootWindow(d);
  XTranslateCoordinates(d, xid, root, 0, 0, &x, &y, &child);
  XSync(d, False);
  auto destroy = [](XImage* i) { XDestroyImage(i); };  // a macro in Xutil.h
  std::unique_ptr<XImage, decltype(destroy)> image(XGetImage(d, root, x, y, a.width, a.height, AllPlanes, ZPixmap),
                                                   destroy);
  if (!image) {
    error = "the screen could not be read";
    return false;
  }
  std::vector<unsigned char> rgb(static_cast<size_t>(a.width) * a.height * 3);
  const int rs = Shift(image->red_mask), gs = Shift(image->green_mask), bs = Shift(image->blue_mask);
  for (int row = 0; row < a.height; ++row)
    for (int col = 0; col < a.width; ++col) {
      const unsigned long p = XGetPixel(image.get(), col, row);
      unsigned char* out = &rgb[(static_cast<size_t>(row) * a.width + col) * 3];
      out[0] = static_cast<unsigned char>((p & image->red_mask) >> rs);
      out[1] = static_cast<unsigned char>((p & image->green_mask) >> gs);
      out[2] = static_cast<unsigned char>((p & image->blue_mask) >> bs);
    }
  return platform::ui::fltk::WriteRgbPng(path, rgb.data(), a.width, a.height, error);
}
