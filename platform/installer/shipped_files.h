// Where a program of ours finds the files it ships with. Installed (by
// `cmake --install`), they lie at fixed places relative to the program's
// own folder (the hook in the program's plug-in folder, lib/dovemark/),
// so an installation works under any prefix, also once moved; run from
// the build tree, the hook library and the installer are the build's and
// the files are the sources'.
#pragma once

#include <string>

namespace platform::installer {

// The phone folder installhook-run installs the program into unless it
// is told another (--install-folder).
inline constexpr const char* kDefaultInstallFolder = "\\Program Files\\Dovemark";

struct ShippedFiles {
  std::string hookLibrary;   // libinstallhook.so, the installer's plug-in
  std::string programFiles;  // page templates and pictures, unpacked into the device's program folder
  std::string pageAssets;    // the listing page's files, copied into ".auth"
  std::string settingsExample;  // dovemark.conf.example, which lists every setting
  std::string installer;        // installhook-run, which puts the program's files on a device
};

// builtIn: the build-tree folder the calling program was linked in; a
// program that runs from there is taken to run from the build tree.
ShippedFiles FindShippedFiles(const std::string& builtIn);

}  // namespace platform::installer
