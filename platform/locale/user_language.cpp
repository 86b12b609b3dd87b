/*
 * Maps the locale environment to a language identifier: the first set, non-empty one of LC_ALL,
 * LC_MESSAGES and LANG alone decides.
 */
#include "platform/locale/user_language.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace platform::locale {

uint16_t LanguageOfLocale(const char* name) {
  if (!name) return kLangEnglishUs;
  // "ja" must end there or be followed by _, . or @, so ja_JP.UTF-8 counts as Japanese and "jam"
  // does not.
  if (std::strncmp(name, "ja", 2) == 0 && (name[2] == '\0' || name[2] == '_' || name[2] == '.' || name[2] == '@'))
    return kLangJapanese;
  if (std::strncmp(name, "zh_CN", 5) == 0) return kLangChineseSimplified;
  return kLangEnglishUs;
}

uint16_t UserDefaultUILanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return LanguageOfLocale(value);
  }
  return kLangEnglishUs;
}

}  // namespace platform::locale
