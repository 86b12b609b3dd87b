// What the screens' tests share: the profile as the program left it on
// disk, the stand-in's account requests by page, and a control of a
// window.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/phone/profile_file.h"
#include "app/phone/phone_start.h"
#include "platform/device/device_identity.h"
#include "tests/screens/phone_ui_fixture.h"

namespace screenstest {

inline constexpr auto kBound = std::chrono::seconds(60);

inline dovemark::phone::ProfileRecord StoredProfile(phoneui::PhoneUiRun& run) {
  platform::device::DeviceId id{};
  std::string error;
  EXPECT_TRUE(platform::device::GetDeviceUniqueId(run.config.phone.identitySecret, dovemark::phone::kDeviceAppData,
                                                  sizeof dovemark::phone::kDeviceAppData - 1, id, error))
      << error;
  dovemark::phone::DeviceIdentity device;
  std::copy(id.begin(), id.end(), device.bytes.begin());
  device.length = id.size();
  dovemark::phone::ProfileRecord r;
  EXPECT_EQ(dovemark::phone::LoadProfile(r, dovemark::phone::ProfilePath(run.config.phone), device, &error), 1) << error;
  return r;
}

// Requests the stand-in's account API, mail relay and product site took
// for a page ("chnode", "chpass", "chloc", "sendmail", ...).
inline int Requests(phoneui::PhoneUiRun& run, const std::string& page) {
  int n = 0;
  for (const auto& t : run.standIn->apiExchanges())
    n += static_cast<int>(t->count(qxstandin::Kind::Command, "/" + page + "."));
  return n;
}

// A control of the shown window of dialog id (nullptr when none).
inline const platform::ui::ControlState* Control(phoneui::PhoneUiRun& run, int dialog, int id) {
  for (platform::ui::Window* w : run.model.Windows())
    if (w->DialogId() == dialog) return w->Find(id);
  return nullptr;
}

}  // namespace screenstest
