// A PNG of what an FLTK window shows (read back with fl_read_image,
// written with libpng), taken only from a frame the window has drawn.
#pragma once

#include <FL/Fl_Double_Window.H>

#include <chrono>
#include <cstdint>
#include <string>

namespace platform::ui::fltk {

// A window that counts the frames it has put on the screen. FLTK draws a
// window only once the X server has exposed it and the event loop has
// taken that event: before then a flush passes the window by. A frame
// counted here has been drawn and copied to the window.
class FramedWindow : public Fl_Double_Window {
 public:
  using Fl_Double_Window::Fl_Double_Window;
  void flush() override;
  uint64_t FramesDrawn() const { return frames_; }

 private:
  uint64_t frames_ = 0;
};

// Writes w x h pixels of 8-bit red, green and blue, row by row, as a PNG.
bool WriteRgbPng(const std::string& path, const unsigned char* rgb, int w, int h, std::string& error);

// Asks the window for a whole new frame, runs the event loop until the
// window has drawn it (at most bound: a window never exposed, or hidden,
// draws none and gives an error instead of a black picture), then reads
// it back and writes it to path.
bool WriteWindowPng(FramedWindow* window, const std::string& path, std::string& error,
                    std::chrono::milliseconds bound = std::chrono::seconds(30));

}  // namespace platform::ui::fltk
