// A line-by-line account of what the model shows: windows opened and
// closed, message boxes and their answers, a raise request, and the
// lines a script driver adds. Password texts never appear in it.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/ui/model.h"

namespace platform::ui {

class Transcript : public IModelObserver {
 public:
  explicit Transcript(std::FILE* out) : out_(out) {}
  // Any thread; one line, flushed.
  void Line(const std::string& text);

  void OnWindowOpened(const Window& window) override;
  void OnWindowClosed(const Window& window) override;
  void OnBoxShown(const BoxRequest& box) override;
  void OnBoxAnswered(const BoxRequest& box, int answer) override;
  void OnRaise() override;
  void OnIconify() override;

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

// A control's text as a transcript may show it ("***" for a password).
std::string ShownText(const ControlState& control);

}  // namespace platform::ui
