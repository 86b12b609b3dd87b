// What a set-up library gets as its "parent window" on Linux. The phone's
// cabinet installer passes a window handle; our installer (the
// installhook-run driver) passes a pointer to this record instead: the
// folder that stands for the phone's root "\", the callback that puts a
// Yes/No question to the person installing, and the one that tells them
// something (the phone's message box with OK).
#pragma once

namespace platform::installer {

struct InstallerWindow {
  const char* deviceRoot = nullptr;
  // Returns 1 for Yes, 0 for No. Texts are UTF-8.
  int (*askYesNo)(void* context, const char* text, const char* caption) = nullptr;
  void* context = nullptr;
  // Shows a text (UTF-8) until the person has read it.
  void (*tell)(void* context, const char* text, const char* caption) = nullptr;
};

// The question through the window's callback; without a window or a
// callback the answer is No, which changes nothing.
inline bool AskYesNo(const InstallerWindow* window, const char* text, const char* caption) {
  return window && window->askYesNo && window->askYesNo(window->context, text, caption) == 1;
}

// The text through the window's callback; without one it goes unsaid.
inline void Tell(const InstallerWindow* window, const char* text, const char* caption) {
  if (window && window->tell) window->tell(window->context, text, caption);
}

}  // namespace platform::installer
