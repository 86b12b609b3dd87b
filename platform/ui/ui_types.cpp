/*
 * Maps the model's dialog results, control kinds and event kinds to the words that scripts and
 * transcripts use, and decides which answers a message box's buttons allow. Each switch names
 * every enumerator of its type. The return after a switch is reached only by a value cast from
 * outside the enum, which gets a neutral fallback word or answer.
 */
#include "platform/ui/ui_types.h"

namespace platform::ui {

// A box with only OK has nothing to refuse with, so it gets OK. kYesNo gives kIdNo (7), and both
// Cancel layouts give kIdCancel (2).
int RefusingAnswer(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::kOk: return kIdOk;
    case BoxButtons::kYesNo: return kIdNo;
    case BoxButtons::kOkCancel:
    case BoxButtons::kRetryCancel: return kIdCancel;
  }
  return kIdCancel;
}

// An answer the buttons cannot produce gives false. For example, kIdYes for a kOkCancel box is
// false, while kIdCancel for a kRetryCancel box is true.
bool IsBoxAnswer(BoxButtons buttons, int answer) {
  switch (buttons) {
    case BoxButtons::kOk: return answer == kIdOk;
    case BoxButtons::kOkCancel: return answer == kIdOk || answer == kIdCancel;
    case BoxButtons::kYesNo: return answer == kIdYes || answer == kIdNo;
    case BoxButtons::kRetryCancel: return answer == kIdRetry || answer == kIdCancel;
  }
  return false;
}

const char* AnswerName(int answer) {
  switch (answer) {
    case kIdOk: return "ok";
    case kIdCancel: return "cancel";
    case kIdAbort: return "abort";
    case kIdRetry: return "retry";
    case kIdIgnore: return "ignore";
    case kIdYes: return "yes";
    case kIdNo: return "no";
  }
  return "?";
}

// Only the five words a script may write are matched. "abort" and "ignore" have names for the
// transcript but give 0 here, and 0 never clashes with a real answer because every DialogResult is
// at least 1.
int AnswerFromName(const std::string& word) {
  for (int answer : {kIdOk, kIdCancel, kIdRetry, kIdYes, kIdNo})
    if (word == AnswerName(answer)) return answer;
  return 0;
}

const char* ControlKindName(ControlKind kind) {
  switch (kind) {
    case ControlKind::kStatic: return "text";
    case ControlKind::kGroupBox: return "group";
    case ControlKind::kButton: return "button";
    case ControlKind::kEdit: return "edit";
    case ControlKind::kCheckBox: return "check";
    case ControlKind::kRadioButton: return "radio";
    case ControlKind::kDropDown: return "list";
    case ControlKind::kListView: return "listview";
    case ControlKind::kTree: return "tree";
    case ControlKind::kPicture: return "picture";
    case ControlKind::kImage: return "image";
  }
  return "control";
}

const char* EventKindName(EventKind kind) {
  switch (kind) {
    case EventKind::kClick: return "click";
    case EventKind::kDoubleClick: return "double-click";
    case EventKind::kTextChange: return "change";
    case EventKind::kSetFocus: return "focus";
    case EventKind::kSelChange: return "select";
    case EventKind::kKey: return "key";
    case EventKind::kMenu: return "menu";
    case EventKind::kPageActivate: return "page-activate";
    case EventKind::kPageKill: return "page-kill";
    case EventKind::kResize: return "resize";
    case EventKind::kTimer: return "timer";
    case EventKind::kOk: return "ok";
    case EventKind::kCancel: return "cancel";
    case EventKind::kItemExpanding: return "expand";
    case EventKind::kColumnClick: return "column";
    case EventKind::kVScroll: return "scroll";
    case EventKind::kItemCollapsing: return "collapse";
  }
  return "event";
}

}  // namespace platform::ui
