// The device-unique identifier on Linux: 20 bytes of HMAC-SHA1 keyed by a
// secret of this installation over the application's own data. The same
// installation and application data always give the same identifier; any
// other installation gives another one.
//
// The secret (32 random bytes) lives in a file that is created on first
// use: written under a temporary name opened with O_EXCL and mode 0600,
// then linked to its final name, so two processes starting together agree
// on one secret and nobody ever reads half a file. An existing secret is
// never replaced: a damaged one is an error, since whatever it keyed
// could not be read again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform::device {

inline constexpr std::size_t kDeviceIdLength = 20;
inline constexpr std::size_t kSecretLength = 32;

using DeviceId = std::array<uint8_t, kDeviceIdLength>;

// secretPath: the secret's file (its folder is created, mode 0700, when
// missing). False with the reason when the secret cannot be made or read.
bool GetDeviceUniqueId(const std::string& secretPath, const void* appData, std::size_t appDataLength,
                       DeviceId& out, std::string& error);

}  // namespace platform::device
