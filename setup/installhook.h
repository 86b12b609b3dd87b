// The cabinet installer's set-up library interface, as this build's
// installer (installhook-run) calls it. The "parent window" is the
// platform's installer window record (platform/installer); paths are wide
// (UTF-16) phone paths. Every entry point returns 0: continue, or done.
#pragma once

#include <cstdint>

#include "platform/installer/installer_window.h"

#define QX_INSTALLHOOK_EXPORT extern "C" __attribute__((visibility("default")))

using InstallerWindowHandle = platform::installer::InstallerWindow*;

QX_INSTALLHOOK_EXPORT int Install_Init(InstallerWindowHandle parent, int firstCall, int previouslyInstalled,
                                       const char16_t* installFolder);
QX_INSTALLHOOK_EXPORT int Install_Exit(InstallerWindowHandle parent, const char16_t* installFolder,
                                       uint16_t failedFolders, uint16_t failedFiles, uint16_t failedRegistryKeys,
                                       uint16_t failedRegistryValues, uint16_t failedShortcuts);
QX_INSTALLHOOK_EXPORT int Uninstall_Init(InstallerWindowHandle parent, const char16_t* installFolder);
QX_INSTALLHOOK_EXPORT int Uninstall_Exit(InstallerWindowHandle parent);

// The entry points' types, for an installer that looks them up by name.
using InstallInitFn = int (*)(InstallerWindowHandle, int, int, const char16_t*);
using InstallExitFn = int (*)(InstallerWindowHandle, const char16_t*, uint16_t, uint16_t, uint16_t, uint16_t,
                              uint16_t);
using UninstallInitFn = int (*)(InstallerWindowHandle, const char16_t*);
using UninstallExitFn = int (*)(InstallerWindowHandle);
