// dovemark as the phone application: when the settings name an account
// web API, the program runs its screens (the user-interface model) and
// the log-in thread instead of taking the service's inputs from the
// settings. With a display the window opens; without one, or with
// --headless, the model runs alone and prints what it shows; --script
// FILE plays the person. One instance per program folder: a second start
// brings the first forward and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/image_info.h"
#include "platform/ui/model.h"

namespace dovemark::phone {
struct ProcessObjects;
}

namespace dovemark::app {

struct Settings;
class Console;

// The screens' settings (the same file): screen = WIDTHxHEIGHT (the
// phone's, default 240x320), language = the user's language identifier
// (default: from the locale), opener = the shell's "open" program
// (argument list, default xdg-open), cardRoot = the phone folder whose
// sub-folders are storage cards, idleCommand = what keeps the host awake,
// pixelBudget = the largest picture decoded, loginThreadLimitMs = how
// long the end waits for the log-in thread; the gadget page's and file
// manager's devices: gps = an NMEA file, FIFO or serial line, or "gpsd"
// / "gpsd:HOST:PORT", gpsBaud = a serial line's speed, gpsReplaySpeed =
// a recording's pace (0: as read), camera = the capture command and
// player = the media player (argument lists), contacts = a vCard file.
struct UiSettings {
  platform::ui::ScreenSize screen;
  uint16_t language = 0;
  std::vector<std::string> opener{"xdg-open"};
  std::string cardRoot;
  std::vector<std::string> idleCommand;
  int64_t pixelBudget = platform::ui::kDefaultPixelBudget;
  int loginThreadLimitMs = 20000;
  std::string gps;
  int gpsBaud = 4800;
  double gpsReplaySpeed = 0;
  std::vector<std::string> camera, player;
  std::string contacts;
};

// False when the key is not one of these (or its value is bad: then
// error says so).
bool ApplyUiSetting(UiSettings& ui, const std::string& key, const std::string& value, std::string& error);

struct UiArguments {
  bool headless = false;
  std::string script;  // a script file; empty: none
};

// Runs the phone application; returns only on a failure before it
// starts (the end of a run leaves the process at once). started: the
// program's monotonic start, for the time to the first page.
int RunPhoneProgram(Settings& settings, const UiArguments& arguments, Console& console,
                    phone::ProcessObjects& objects, std::chrono::steady_clock::time_point started);

}  // namespace dovemark::app
