#include "platform/ui/fltk/screenshot.h"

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

bool WriteRgbPng(const std::string& path, const unsigned char* rgb, int w, int h, std::string& error) {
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

void FramedWindow::flush() {
  Fl_Double_Window::flush();
  ++frames_;
}

bool WriteWindowPng(FramedWindow* window, const std::string& path, std::string& error,
                    std::chrono::milliseconds bound) {
  // The read must see a frame drawn from now on: one drawn before the
  // model's last change, or none at all (a window just shown, whose
  // exposure the loop has not taken yet), would give old pixels or black.
  const uint64_t before = window->FramesDrawn();
  window->redraw();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    Fl::flush();
    if (window->FramesDrawn() != before) break;
    if (!window->shown()) {
      error = "the window is not shown";
      return false;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      error = "the window drew no frame within " + std::to_string(bound.count()) + " ms (the X server never exposed it)";
      return false;
    }
    Fl::wait(0.5);  // returns as soon as the exposure (or any event) comes
  }
  XSync(fl_display, False);  // the copy to the window is done before the read
  window->make_current();
  const int w = window->w(), h = window->h();
  std::unique_ptr<unsigned char[]> rgb(fl_read_image(nullptr, 0, 0, w, h));
  if (!rgb) {
    error = "the window could not be read back";
    return false;
  }
  return WriteRgbPng(path, rgb.get(), w, h, error);
}

}  // namespace platform::ui::fltk
