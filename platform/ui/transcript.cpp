/*
 * Writes the transcript as the model's observer: each callback turns one event into a single text
 * line and passes it to Line. Line holds the mutex while it writes and flushes, so lines from the
 * driver's thread and the user-interface thread never interleave, and the file is current after
 * every line.
 */
#include "platform/ui/transcript.h"

#include "platform/ui/responders.h"

namespace platform::ui {

std::string ShownText(const ControlState& control) {
  // A password shows as *** whatever its length, and as nothing when empty, so its length never
  // reaches the transcript.
  if (control.password) return control.text.empty() ? std::string() : std::string("***");
  return control.text;
}

void Transcript::Line(const std::string& text) {
  std::lock_guard lock(mutex_);
  std::fprintf(out_, "%s\n", text.c_str());
  std::fflush(out_);
}

void Transcript::OnWindowOpened(const Window& window) {
  Line(std::string(WindowKindName(window.Kind())) + " " + std::to_string(window.DialogId()) + " \"" +
       window.Caption() + "\"");
}

void Transcript::OnWindowClosed(const Window& window) {
  Line("closed " + std::to_string(window.DialogId()));
}

void Transcript::OnBoxShown(const BoxRequest& box) { Line(DescribeBox(box)); }

void Transcript::OnBoxAnswered(const BoxRequest& box, int answer) {
  Line("answer " + std::to_string(box.textId) + " " + AnswerName(answer));
}

void Transcript::OnRaise() { Line("raised"); }

void Transcript::OnIconify() { Line("iconified"); }

}  // namespace platform::ui
