// The vocabulary of the user-interface model: dialog results and message
// box answers (with the phone's values), control kinds and styles, the
// events that reach a window's logic, and rectangles in screen pixels.
#pragma once

#include <cstdint>
#include <string>

namespace platform::ui {

enum DialogResult : int {
  kIdOk = 1,
  kIdCancel = 2,
  kIdAbort = 3,
  kIdRetry = 4,
  kIdIgnore = 5,
  kIdYes = 6,
  kIdNo = 7,
};

enum class BoxButtons { kOk, kOkCancel, kYesNo, kRetryCancel };
enum class BoxIcon { kNone, kInformation, kStop, kQuestion };

// The answer a box gets when nobody may choose: the refusing button
// (Cancel or No), or OK for a box that has only OK.
int RefusingAnswer(BoxButtons buttons);
// Whether an answer is one of the box's buttons.
bool IsBoxAnswer(BoxButtons buttons, int answer);
// "ok", "cancel", "yes", "no", "retry" and back (0 for an unknown word).
const char* AnswerName(int answer);
int AnswerFromName(const std::string& word);

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

enum class ControlKind {
  kStatic,       // a text
  kGroupBox,     // a frame with its label
  kButton,
  kEdit,
  kCheckBox,
  kRadioButton,
  kDropDown,     // a drop-down list of texts
  kListView,     // rows of cells (report view)
  kTree,         // a folder tree
  kPicture,      // a status bitmap from the resources
  kImage,        // an image file drawn into a rectangle (logo, picture viewer)
};
const char* ControlKindName(ControlKind kind);

// The shell's small icons the lists and trees show beside an entry.
enum class SmallIcon { kNone, kFile, kFolder };

// Template styles of a control.
enum ControlStyle : uint32_t {
  kStyleHidden = 1u << 0,
  kStyleDisabled = 1u << 1,
  kStyleReadOnly = 1u << 2,
  kStylePassword = 1u << 3,
  kStyleMultiLine = 1u << 4,
  kStyleDefault = 1u << 5,     // the default button
  kStyleGroupStart = 1u << 6,  // the first radio button of a group
  // A text that shows a name or path from outside (a file's, a folder's):
  // drawn broken at the name's own places and, where it needs more lines
  // than its control has, shortened in the middle, never cut at an edge.
  kStyleNameText = 1u << 7,
};

enum class EventKind {
  kClick,          // button, check box, radio button, list row
  kDoubleClick,    // list row
  kTextChange,     // edit
  kSetFocus,       // control gained the keyboard focus
  kSelChange,      // drop-down or list selection
  kKey,            // value: key code (13 Enter, 37 Left, 39 Right)
  kMenu,           // value: command id (soft keys and the "Menu" pop-up)
  kPageActivate,   // a property page becomes the shown one
  kPageKill,       // a property page stops being the shown one
  kResize,         // value, value2: client width and height
  kTimer,          // value: timer id
  kOk,             // the window's OK (caption "ok", Enter in a dialog)
  kCancel,         // the window's cancel (close box, Escape)
  kItemExpanding,  // tree: value is the item being expanded
  kColumnClick,    // list view: value is the column
  kVScroll,        // a page taller than the screen: value the scroll code, value2 the thumb position
  kItemCollapsing, // tree: value is the item being collapsed
};
const char* EventKindName(EventKind kind);

struct UiEvent {
  EventKind kind = EventKind::kClick;
  int control = 0;  // control id, 0 for window events
  int value = 0;
  int value2 = 0;
};

// Key codes the logic compares with.
inline constexpr int kKeyEnter = 13;
inline constexpr int kKeyLeft = 37;
inline constexpr int kKeyRight = 39;

}  // namespace platform::ui
