// Draws the user-interface model as a phone-sized window with FLTK and
// feeds the person's input back into the model; the model stays the
// source of truth and the logic never sees FLTK.
//
// The window: a caption bar with the top window's caption and its "ok",
// the tab strip of a property sheet, the shown window's controls at the
// model's rectangles, the soft-key bar (left key and "Menu") over the
// bottom of the client area, the loading window over everything while it
// exists, message boxes as pop-up windows of their own, and, while no
// window is up, the model's notice (what the program's end waits for).
//
// Threads: FLTK runs on the user-interface thread only. Fl::lock() is
// taken once at Start; other threads reach it only through Wake
// (Fl::awake), which the dispatcher calls for every post.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/dispatcher.h"
#include "platform/ui/image_info.h"
#include "platform/ui/model.h"

namespace platform::ui::fltk {

// FLTK breaks lines at LF and shows a CR as ^M: the phone's CR LF texts
// are drawn with LF only.
std::string DisplayText(const std::string& text);

// Whether a display is named (DISPLAY set); Start tells whether it answers.
bool DisplayNamed();

struct RendererOptions {
  std::string title = "Dovemark";
  int64_t pixelBudget = kDefaultPixelBudget;
  // The icon resource the window shows until a window of the model gives
  // its own (0: none).
  int iconId = 0;
};

class Renderer : public IModelObserver, public IEventPump {
 public:
  Renderer(UiModel& model, RendererOptions options);
  ~Renderer() override;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // User-interface thread, once: opens the display and the window and
  // becomes the dispatcher's pump. False with the reason.
  bool Start(std::string& error);

  // Writes a PNG of the phone window as the model shows it now: the
  // window is drawn anew and read back once that frame is on the screen
  // (a window just shown waits for the X server's exposure first).
  bool Screenshot(const std::string& path, std::string& error);
  // Frames the phone window has put on the screen so far.
  uint64_t FramesDrawn() const;

  // What the widgets of the shown window (or, with overlay, the loading
  // window) show now, read back from FLTK: (control id, text) of every
  // visible control in template order; 0 for the unnamed ones. A name's
  // text (kStyleNameText) without the line breaks it is drawn with.
  std::vector<std::pair<int, std::string>> ShownTexts(bool overlay = false);
  // The labels of that window that their control is too small to show
  // whole (see Panel::CutLabels), and (not overlay) the text of the box
  // over it when the box is too small for it; empty when every one fits.
  std::vector<std::string> LabelsCut(bool overlay = false);
  // Acts on a widget as a person would (user-interface thread): types a
  // text into an edit, clicks a button or check box; false when the
  // control has no widget that takes it.
  bool TypeInto(int id, const std::string& text);
  bool Click(int id);
  // Presses the button of the shown box that gives answer.
  bool ClickBoxButton(int answer);
  bool BoxShown() const;
  // The message of the box on the screen now, as drawn, without the line
  // breaks it is drawn with (empty: none).
  std::string BoxText() const;
  // The model's notice as the window shows it now (empty: none shown).
  std::string NoticeText() const;

  // Where things lie on the X screen (root coordinates), for tests that
  // give input through the X server as a person does: a control of the
  // shown window, a button of the shown box. False when there is none.
  bool ControlOnScreen(int id, Rect& where);
  bool BoxButtonOnScreen(int answer, Rect& where);
  // The window's own parts that are no control of the shown window (the
  // content view: where the shown window's controls can be seen, between
  // the tabs and the soft keys).
  enum class Part { kCaptionOk, kLeftKey, kMenuKey, kRightKey, kScrollBar, kContentView };
  bool PartOnScreen(Part part, Rect& where);
  bool TabOnScreen(int index, Rect& where);
  // Every control widget of the shown window, in template order: its id
  // and where it lies (hidden ones too, with visible false).
  struct Placed {
    int id = 0;
    Rect where;
    bool visible = false;
  };
  std::vector<Placed> ControlsOnScreen();
  // A tree item's row and its label (false when the tree does not show
  // the item).
  bool TreeItemOnScreen(int control, int item, Rect& row, Rect& label);
  // A tree's shown items as drawn, (item handle, label) in order (a
  // folder's name too long for its room shortened with an ellipsis);
  // false when there is no such tree.
  bool TreeDrawn(int control, std::vector<std::pair<int, std::string>>& items);
  // The lines an edit of the shown window draws now, as drawn, and those
  // of them that run past its edges (a multi-line edit's should not: they
  // wrap at its right edge). False when there is no such edit.
  bool EditDrawn(int control, std::vector<std::string>& lines, std::vector<std::string>& cut);
  // The height of a list view's rows (0: no such list).
  int ListRowHeight(int control);
  // The cells of a list view that their column cuts off at its edge (none
  // should be: a name too long for its column is drawn shortened).
  std::vector<std::string> ListCellsCut(int control);
  // A list view as drawn now: each row's cells as shown (a name too long
  // for its column shortened with an ellipsis), whether the rows fit the
  // list's width (nothing hides to the right) and whether the sideways
  // scroll bar shows; where the rows are drawn and the selected row lies
  // (outside the rows when scrolled out of view; empty: none selected);
  // and, while the selected row's name is shortened, where its whole name
  // is shown in which lines; where the vertical scroll bar lies. Places in root coordinates. False when there
  // is no such list.
  struct DrawnList {
    std::vector<std::vector<std::string>> rows;
    bool fitsWidth = false;
    bool sidewaysBar = false;
    Rect rowsArea, selectedRow;
    Rect scrollBar;  // the vertical scroll bar (empty: none shows)
    Rect whole;
    std::vector<std::string> wholeLines;
  };
  bool ListDrawn(int control, DrawnList& out);
  // The control that has the keyboard focus (0: none of the shown
  // window's).
  int FocusedControl() const;
  // Whether the part (a soft key, the caption's ok) has the keyboard focus.
  bool PartFocused(Part part) const;
  // What has the keyboard focus, as an identity to compare (null: nothing).
  const void* FocusedWidget() const;
  // The page tab that has the keyboard focus (-1: none).
  int FocusedTab() const;
  // Whether the window shows the wait cursor now.
  bool WaitCursorShown() const;
  // The X windows of the phone window and of the shown box (0: none).
  unsigned long WindowXid() const;
  unsigned long BoxXid() const;

  void Wait(std::optional<std::chrono::milliseconds> limit) override;
  void Wake() override;

  void OnChanged() override;
  void OnRaise() override;
  void OnIconify() override;
  // Copy, cut and paste on the focused edit's selection, with the X
  // clipboard.
  bool OnEditCommand(const Window& window, int control, EditCommand command) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::ui::fltk
