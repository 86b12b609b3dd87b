/*
 * Finds the program's shipped files. When the running executable's folder, resolved through
 * /proc/self/exe, is the same real folder as builtIn, the build-tree and source-tree paths fixed
 * at compile time are returned; otherwise each path is built from the executable's folder and a
 * compile-time relative part.
 */
#include "platform/installer/shipped_files.h"

#include <limits.h>
#include <stdlib.h>

#include <filesystem>

namespace platform::installer {

namespace {

std::string Canonical(const char* path) {
  char resolved[PATH_MAX];
  return ::realpath(path, resolved) ? std::string(resolved) : std::string();
}

}  // namespace

ShippedFiles FindShippedFiles(const std::string& builtIn) {
  std::string self = Canonical("/proc/self/exe");
  self = self.substr(0, self.rfind('/'));
  // The empty test keeps two failed resolutions, both empty, from counting as a match.
  if (!self.empty() && self == Canonical(builtIn.c_str()))
    return {QX_BUILD_SETUP_DIR "/libinstallhook.so", QX_SOURCE_DIR_OF_FILES "/app/res/program",
            QX_SOURCE_DIR_OF_FILES "/app/res/auth", QX_SOURCE_DIR_OF_FILES "/app/dovemark/dovemark.conf.example",
            QX_BUILD_SETUP_DIR "/installhook-run"};
  // Without "bin/..": the paths are shown to people (the usage names the
  // settings example).
  auto from = [&self](const std::string& relative) {
    return std::filesystem::path(self + "/" + relative).lexically_normal().string();
  };
  const std::string share = from(QX_BIN_TO_SHARE);
  return {from(QX_BIN_TO_PLUGINS "/libinstallhook.so"), share + "/program", share + "/auth",
          share + "/dovemark.conf.example", from("installhook-run")};
}

}  // namespace platform::installer
