// A PNG of what an FLTK window shows now (read back with fl_read_image,
// written with libpng).
#pragma once

#include <string>

class Fl_Window;

namespace platform::ui::fltk {

bool WriteWindowPng(Fl_Window* window, const std::string& path, std::string& error);

}  // namespace platform::ui::fltk
