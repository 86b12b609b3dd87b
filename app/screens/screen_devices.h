// The phone devices behind the gadget page and the file manager, as the
// program or a test configures them: the GPS source, the camera, the
// media player, the contact chooser's address book, the file picker and
// the random source of the share names.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/camera/camera_capture.h"
#include "platform/gps/gps_device.h"
#include "platform/ui/file_picker.h"

namespace dovemark::screens {

struct ScreenDevices {
  // "gpsd", "gpsd:HOST:PORT" or the path of an NMEA file, FIFO or serial
  // line; "" no GPS ("GPS initialization failed").
  std::string gpsSource;
  platform::gps::NmeaOptions nmea;
  // How long opening a gpsd source may take to connect.
  std::chrono::milliseconds gpsdConnectLimit = platform::gps::kGpsdConnectLimit;
  // The capture command (the mode is appended); empty: no camera.
  std::vector<std::string> cameraCommand;
  // The media player (the playlist's path is appended); empty: none.
  std::vector<std::string> playerCommand;
  // The address book of the contact chooser ("": only a typed address).
  std::string contactsFile;
  // The file picker of "Pictures"; nullptr: the scripted one.
  platform::ui::IFilePicker* picker = nullptr;
  // The strong random source of the share names, as getrandom answers
  // (bytes given, or -1 with errno); empty: getrandom itself.
  std::function<ssize_t(void* buffer, size_t size)> random;
};

}  // namespace dovemark::screens
