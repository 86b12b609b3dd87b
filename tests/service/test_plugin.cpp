// A plug-in as a library loaded into the program would be: it calls the
// program's exports, which the dynamic linker finds in the executable.
#include "app/server/service/plugin_exports.h"

extern "C" {

__attribute__((visibility("default"))) int PluginDirLookup(const char16_t* name, char16_t* buffer, int length) {
  return VanqDirLookup(name, 0, buffer, length);
}

__attribute__((visibility("default"))) void PluginLog(int level, const char16_t* text) { VanqLog(level, text); }

__attribute__((visibility("default"))) char16_t* PluginAlloc(int n) { return VanqAllocWchar(n); }

__attribute__((visibility("default"))) int PluginAnswers() {
  const char16_t text[] = u"x";
  return VanqGetServerParam() + VanqReadProfile() + VanqSendMsgToService() + VanqSendMsgToUI(text, text, text) +
         VanqWriteProfile();
}
}
