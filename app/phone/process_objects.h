// The program's process-wide objects and tables, in the order they are
// built. main builds one ProcessObjects before any thread starts, keeps it
// until every thread has ended, and lets it go last; members are
// destroyed in the reverse order. The constant tables need no building.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <string>

#include "app/phone/account_client.h"
#include "app/phone/profile_file.h"
#include "app/phone/profile_record.h"
#include "app/phone/shared_profile.h"
#include "app/server/log_buffer.h"
#include "app/server/service/tunnel_session.h"
#include "app/server/shared_text.h"
#include "platform/netinfo/network_helper.h"

namespace dovemark::phone {

// The region codes and their display names (strings 143, 144, 164), in
// the same order.
inline constexpr std::array<const char*, 3> kLocationCodes = {"JP", "US", "CN"};
// A set and a cleared check box in the profile (profile_flags.h).
using server::kFlagText;
// Where the gadget page may copy camera pictures.
inline constexpr std::array<const char*, 4> kPublishFolderChoices = {"MyStorage", "public_html", "public_html/photos",
                                                                     "StorageCard"};

using server::SharedText;

// The application object's state that every screen, the log-in thread
// and the node server reach: the program folder, the one profile, the
// device identity that keys its file, the account web API, the network
// helper, the screen's scale and menu bar, the auto-log-out minutes and
// the user's language. The application (screens::PhoneApp) fills it at its
// start-up on the user-interface thread and adds what only the screens
// know (the sheet, the loading window).
struct AppState {
  std::string appFolder;     // phone path of the program folder, with its trailing "\"
  SharedProfile profile;     // the one profile record of the process
  DeviceIdentity device;     // keys the profile file; read before the first load or save
  AccountClient* accountClient = nullptr;                   // the account web API (owned by main)
  platform::netinfo::NetworkHelper* networkHelper = nullptr;  // (owned by main)
  int screenScale = 2;       // 2: the small page and pictures; 4: the large ones
  int menuBarHeight = 0;     // measured by the main page
  std::string autoLogoutMinutes;  // nothing writes it
  uint16_t userLanguage = 0x0409;
};

struct ProcessObjects {
  // The tunnel start-up's last error: the one it writes (tunnel_session.h).
  SharedText& tunnelStartupError = server::TunnelStartupError();
  // Application data, program files, Windows, and the last folder
  // selector's excluded root folder (user-interface thread only).
  std::array<std::string, 4> specialFolderPaths;
  server::LogBuffer& log = server::LogBuffer::Process();
  AppState app;                                   // the application object
  // The status pictures' bitmap resources (0 no network, 1 network, 2
  // busy, 3 upload), loaded by the main page for its size; 0: none yet.
  std::array<int, 4> statusBitmaps{};
  std::array<std::string, 3> locationNames;       // filled by the settings page (FillLocationNames)
  SharedText signupConfirmUrl;                    // the mail check's reply

  ProcessObjects() = default;
  ProcessObjects(const ProcessObjects&) = delete;
  ProcessObjects& operator=(const ProcessObjects&) = delete;

  // Strings 143 "Japan", 144 "US" and 164 "China".
  void FillLocationNames();
};

}  // namespace dovemark::phone
