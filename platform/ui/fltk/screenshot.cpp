#include "platform/ui/fltk/screenshot.h"

// Fl_X (a shown window's X side) is declared for the toolkit's own code:
// the wait below reads whether the window still waits for its exposure.
#define FL_INTERNALS

#include <FL/Fl.H>
#include <FL/Fl_Window.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <png.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform::ui::fltk {

namespace {
bool WritePng(const std::string& path, const unsigned char* rgb, int w, int h, std::string& error) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!file) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info) {
    png_destroy_write_struct(&png, nullptr);
    error = "libpng could not start";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    error = path + ": libpng failed to write";
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < h; ++y) png_write_row(png, const_cast<png_bytep>(rgb + static_cast<size_t>(y) * w * 3));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (std::fflush(file.get()) != 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}
}  // namespace

bool WriteWindowPng(Fl_Window* window, const std::string& path, std::string& error) {
  // A window that was just shown (or resized) is drawn only once the X
  // server has exposed it and FLTK has taken that event: until then a
  // flush skips it and the read would give black. Wait for that
  // (bounded), then draw it whole and let the server finish first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    Fl_X* x = Fl_X::i(window);
    XWindowAttributes a{};
    if (x && !x->wait_for_expose && XGetWindowAttributes(fl_display, x->xid, &a) && a.map_state == IsViewable &&
        a.width == window->w() && a.height == window->h())
      break;
    Fl::wait(0.01);
  }
  window->redraw();
  Fl::flush();
  XSync(fl_display, False);
  window->make_current();
  const int w = window->w(), h = window->h();
  std::unique_ptr<unsigned char[]> rgb(fl_read_image(nullptr, 0, 0, w, h));
  if (!rgb) {
    error = "the window could not be read back";
    return false;
  }
  return WritePng(path, rgb.get(), w, h, error);
}

}  // namespace platform::ui::fltk
