// dovemark as the phone application: when the settings name an account
// web API, the program runs its screens (the user-interface model) and
// the log-in thread instead of taking the service's inputs from the
// settings. With a display the window opens; without one, or with
// --headless, the model runs alone and prints what it shows; --script
// FILE plays the person. One instance per program folder (main holds it):
// a second start brings the first's window forward and ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/dovemark/settings_table.h"
#include "app/screens/phone_app.h"
#include "app/screens/screen_devices.h"
#include "platform/ui/model.h"

namespace dovemark::phone {
struct ProcessObjects;
}

namespace platform::instance {
class SingleInstance;
}

namespace dovemark::app {

struct Settings;
class Console;

// The screens' settings (the same file), each sub-record handed on whole:
// screen = WIDTHxHEIGHT (the phone's, default 240x320), opener = the
// shell's "open" program (argument list, default xdg-open); app: the
// application's own (language, cardRoot, idleCommand, pixelBudget,
// loginThreadLimitMs); devices: the gadget page's and file manager's
// (gps, gpsBaud, gpsReplaySpeed, camera, player, contacts). The key
// table (AddUiKeys) says what each key is.
struct UiSettings {
  platform::ui::ScreenSize screen;
  std::vector<std::string> opener{"xdg-open"};
  screens::PhoneAppConfig app;     // RunPhoneProgram completes it from the service's settings
  screens::ScreenDevices devices;  // RunPhoneProgram adds the file picker
};

// Adds the screens' keys, read into ui.
void AddUiKeys(SettingsTable& table, UiSettings& ui);

struct UiArguments {
  bool headless = false;
  std::string script;  // a script file; empty: none
};

// Runs the phone application; returns only on a failure before it
// starts (the end of a run leaves the process at once). started: the
// program's monotonic start, for the time to the first page. instance
// holds the program folder; the application answers second starts on it.
int RunPhoneProgram(Settings& settings, const UiArguments& arguments, Console& console,
                    phone::ProcessObjects& objects, std::chrono::steady_clock::time_point started,
                    platform::instance::SingleInstance& instance);

}  // namespace dovemark::app
