// The plug-in exports. This file is compiled into the program itself (an
// object library), and plugin_exports.list names its eight functions to
// the linker, so that they and nothing else of ours are exported.
#include "app/server/service/plugin_exports.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "app/server/log_buffer.h"
#include "app/server/service/plugin_state.h"
#include "platform/text/utf.h"

using dovemark::server::LogBuffer;
using dovemark::server::ReadPluginServerState;
using dovemark::server::ServerState;

extern "C" {

char16_t* VanqAllocWchar(int n) {
  if (n < 0 || n > INT_MAX / static_cast<int>(sizeof(char16_t))) return nullptr;
  // At least one character, so that the result of 0 is a real block too.
  const size_t count = n == 0 ? 1 : static_cast<size_t>(n);
  return static_cast<char16_t*>(std::malloc(count * sizeof(char16_t)));
}

int VanqDirLookup(const char16_t* name, int /*unused*/, char16_t* buffer, int length) {
  if (name == nullptr || buffer == nullptr || length <= 0) return 1;
  const std::string key = platform::text::Utf16ToUtf8(name);
  int result = 1;
  ReadPluginServerState([&](const ServerState* state) {
    if (state == nullptr) return;
    const auto path = state->folders.PathOf(key);
    if (!path) return;
    const std::u16string wide = platform::text::Utf8ToUtf16(*path);
    // A path that does not fit is refused whole: a cut, unterminated copy
    // reported as found would send the plug-in past its buffer or elsewhere.
    if (wide.size() >= static_cast<size_t>(length)) {
      buffer[0] = u'\0';
      return;
    }
    wide.copy(buffer, wide.size());
    buffer[wide.size()] = u'\0';
    result = 0;
  });
  return result;
}

int VanqGetServerParam(void) { return 0; }

void VanqLog(int level, const char16_t* text) {
  LogBuffer::Process().Write(level, text == nullptr ? std::string() : platform::text::Utf16ToUtf8(text));
}

int VanqReadProfile(void) { return 0; }

int VanqSendMsgToService(void) { return 0; }

int VanqSendMsgToUI(const char16_t*, const char16_t*, const char16_t*) { return 0; }

int VanqWriteProfile(void) { return 0; }

}  // extern "C"
