// What a set-up library gets as its "parent window" on Linux. The phone's
// cabinet installer passes a window handle; our installer (the
// installhook-run driver) passes a pointer to this record instead: the
// folder that stands for the phone's root "\", and the callback that puts
// a Yes/No question to the person installing.
#pragma once

namespace platform::installer {

struct InstallerWindow {
  const char* deviceRoot = nullptr;
  // Returns 1 for Yes, 0 for No. Texts are UTF-8.
  int (*askYesNo)(void* context, const char* text, const char* caption) = nullptr;
  void* context = nullptr;
};

// The question through the window's callback; without a window or a
// callback the answer is No, which changes nothing.
inline bool AskYesNo(const InstallerWindow* window, const char* text, const char* caption) {
  return window && window->askYesNo && window->askYesNo(window->context, text, caption) == 1;
}

}  // namespace platform::installer
