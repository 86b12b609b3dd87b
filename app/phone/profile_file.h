// The profile file "Dovemark.dat" in the program folder:
//
//   offset 0, 8 bytes   marker block, enciphered: "DV" and six zero bytes
//   offset 8, n bytes   the profile text in UTF-8, zero-padded to a
//                       multiple of 8, enciphered
//
// The text is "[dvaccount]", then "\r" key "=" value for each stored field
// in file order, then a final "\r". The cipher is Blowfish in ECB mode
// (blowfish.h) under an 8-byte key built from the device identifier, so a
// file opens only on the installation that wrote it. This is obfuscation
// tied to the device, not protection: whoever can run code as the user on
// that installation can read it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/phone/profile_record.h"

namespace dovemark::phone {

inline constexpr const char* kProfileFileName = "Dovemark.dat";
inline constexpr char kProfileMarker[2] = {'D', 'V'};
inline constexpr std::string_view kProfileHeader = "[dvaccount]";
// The largest profile file that is read (bytes). A full profile of 17
// values of 255 characters is below 16 KiB.
inline constexpr std::size_t kMaxProfileFile = 64 * 1024;

// The device identifier that keys the file: up to 20 bytes, filled once at
// start-up before the first load or save.
struct DeviceIdentity {
  std::array<uint8_t, 20> bytes{};
  std::size_t length = 0;  // 0: not read yet
};

// The 8-byte file key: for each identifier byte i, key[i mod 8] ^= (i + byte i).
std::array<uint8_t, 8> ProfileCipherKey(const uint8_t* id, std::size_t length);

// Enciphered file I/O with the profile's marker block.
class ProfileCipher {
 public:
  ~ProfileCipher();
  // Keeps up to 128 bytes; the cipher uses the first 8 (zero-filled when
  // fewer were given).
  void setKey(const uint8_t* bytes, std::size_t length);

  // Replaces the file in one step (0600 whatever the umask, synced to the
  // disk before and after the rename). 0 written, 1 not: the old file is
  // then left whole and error says why.
  int writeFile(const std::string& path, const uint8_t* bytes, std::size_t length, std::string& error) const;

  // Reads and deciphers the text after the marker block (whole blocks
  // only). 0 read, 1 failure with the reason: no file, a file over
  // kMaxProfileFile, shorter than the marker block, or a wrong marker.
  int readFile(const std::string& path, std::string& out, std::string& error) const;

 private:
  std::array<uint8_t, 128> key_{};
  std::size_t keyLength_ = 0;
};

// The profile text of a record (stored fields only).
std::string BuildProfileText(const ProfileRecord& record);

// The text after the first occurrence of marker up to the next "\r" (or
// the end); empty when the marker is absent.
std::string readProfileValue(std::string_view text, std::string_view marker);

// The load answers 1 or 0 and the save true or false, as the phone's own
// interface has them; callers compare the load's result with 1.
//
// 1 loaded, 0 not (no file, unreadable, damaged, or written by another
// installation): the record is then left as it was and why (when given)
// says the reason. A missing "dstn" loads as "Y".
int LoadProfile(ProfileRecord& record, const std::string& path, const DeviceIdentity& device,
                std::string* why = nullptr);

// Writes the file; false with the reason, the old file left whole. A
// stored value that is not a valid profile value (IsValidProfileValue), or
// a record whose file would be larger than kMaxProfileFile (which
// LoadProfile refuses), is refused and nothing is written.
bool SaveProfile(const ProfileRecord& record, const std::string& path, const DeviceIdentity& device,
                 std::string& error);

}  // namespace dovemark::phone
