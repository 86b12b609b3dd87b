// The profile's flags are the texts "Y" and "N" (a check box is set
// exactly when its field is "Y"). Every part of the program reads and
// writes them here, the service's inputs as well as the screens' record
// (ProfileRecord::IsOn), so no other code compares the texts.
#pragma once

#include <array>
#include <string_view>

namespace dovemark::server {

// A set and a cleared check box.
inline constexpr std::array<const char*, 2> kFlagText = {"Y", "N"};

// On exactly when "Y"; off exactly when "N". Any other text (a key the
// profile file lacked loads empty) is neither.
inline bool IsFlagOn(std::string_view text) { return text == kFlagText[0]; }
inline bool IsFlagOff(std::string_view text) { return text == kFlagText[1]; }
inline const char* FlagText(bool on) { return kFlagText[on ? 0 : 1]; }

}  // namespace dovemark::server
