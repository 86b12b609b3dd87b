// The user's default user-interface language as the phone's 16-bit
// language identifier, read from the locale settings of the environment
// (LC_ALL, then LC_MESSAGES, then LANG, as setlocale reads them).
#pragma once

#include <cstdint>

namespace platform::locale {

inline constexpr uint16_t kLangEnglishUs = 0x0409;
inline constexpr uint16_t kLangJapanese = 0x0411;
inline constexpr uint16_t kLangChineseSimplified = 0x0804;

// "ja..." gives Japanese, "zh_CN..." simplified Chinese, anything else
// (unset, "C", "POSIX") English (United States).
uint16_t UserDefaultUILanguage();

// The same reading for a given locale name.
uint16_t LanguageOfLocale(const char* name);

}  // namespace platform::locale
