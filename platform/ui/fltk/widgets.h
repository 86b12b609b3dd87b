// The FLTK widgets the renderer builds for a model window's controls,
// and the two kinds of picture it draws itself: status bitmaps from their
// description, and image files (decoded only after the header passed the
// size checks).
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Image.H>
#include <FL/Fl_Menu_Item.H>

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/fit_text.h"
#include "platform/ui/fltk/renderer.h"
#include "platform/ui/model.h"

namespace platform::ui::fltk {

// FLTK adds every new widget to Fl_Group::current(), and end() makes the
// group's parent current: after building inside the main window, a window
// made next would become its child. Every build ends with this.
inline void NoCurrentGroup() { Fl_Group::current(nullptr); }

// The shell's small icons, drawn here: a folder, or a sheet of paper with
// a folded corner, size pixels square (kept for the program's life).
Fl_Image* SmallIconImage(SmallIcon icon, int size);
// Their fill colours (0xRRGGBB), which no other part of the window uses.
inline constexpr uint32_t kFolderIconFill = 0xE8C05A, kFileIconFill = 0xF2F6FA;
// The ground of a list's whole-name line (a tooltip's pale yellow), which
// no other part of the window uses either.
inline constexpr uint32_t kWholeNameFill = 0xFFFFE1;

// An edit's widget: FLTK's one-line input, or for a multi-line edit the
// renderer's own, whose lines wrap at its edge with a word longer than a
// line (a link) broken there, never cut off as FLTK's multi-line input
// cuts it. The text it holds now; whether it is read-only.
std::string EditText(const Fl_Widget& edit);
bool EditReadOnly(const Fl_Widget& edit);
// A text typed in place of the edit's whole (it reaches the model).
void TypeEdit(Fl_Widget& edit, const std::string& text);
// Copy, cut or paste on the edit's selection with the X clipboard: a
// password is never put on the clipboard, a read-only or disabled text
// is only copied, and nothing is pasted into it.
void EditCommandOn(Fl_Widget& edit, EditCommand command);

// An image file drawn into a rectangle of the widget: decoded once, scaled
// once at the first draw; a later rectangle of another size gets the kept
// picture drawn into it.
class ImageBox : public Fl_Box {
 public:
  ImageBox(int x, int y, int w, int h, int64_t pixelBudget);
  ~ImageBox() override;
  // rect is relative to the widget; the same path keeps the decoded image.
  void SetImage(const std::string& path, const Rect& rect);
  // Natural size at the widget's corner (background pictures).
  void SetNatural(const std::string& path);
  void draw() override;
  bool Decoded() const { return original_ != nullptr; }

 private:
  void Load();
  void Reset(const std::string& path);

  int64_t budget_;
  std::string path_;
  Rect rect_;
  bool natural_ = false;
  bool tried_ = false;
  Fl_Image* original_ = nullptr;
  Fl_Image* scaled_ = nullptr;
};

// A status picture: its bitmap description, or an image file when the
// logic gave one.
class PictureBox : public ImageBox {
 public:
  PictureBox(int x, int y, int w, int h, int64_t pixelBudget) : ImageBox(x, y, w, h, pixelBudget) {}
  void SetBitmap(const BitmapTemplate* bitmap) { bitmap_ = bitmap; }
  void draw() override;

 private:
  const BitmapTemplate* bitmap_ = nullptr;
  bool hasFile_ = false;
  friend class Panel;
};

// The widgets of one model window inside a group, kept in step with the
// window's state by Update.
class Panel {
 public:
  Panel(UiModel& model, Fl_Group* group, int64_t pixelBudget) : model_(model), group_(group), budget_(pixelBudget) {}
  // Builds the widgets of window (its controls at their rectangles, offset
  // by the group's origin); a window already built is only updated.
  void Show(const Window* window);
  void Update(const Window& window);
  int Handle() const { return handle_; }
  int FontSize() const;
  // Read back from the widgets (see Renderer::ShownTexts).
  std::vector<std::pair<int, std::string>> Texts() const;
  Fl_Widget* WidgetOf(int id) const;
  // How many times the widgets were built (a new window shown).
  unsigned Builds() const { return builds_; }
  // A list view's row height (0 for anything else, or without rows).
  int ListRowHeight(int id) const;
  // The texts of a list view's cells that their column is too narrow to
  // show whole.
  std::vector<std::string> ListCutCells(int id) const;
  // The labels of the shown controls (texts, frames, buttons, check boxes
  // and radio buttons) that need more room than their widget draws them
  // in, with the widget's font: a text with more lines than its control
  // is tall runs into what lies below it. Each as "control ID "TEXT"
  // needs WxH pixels, its KIND gives it WxH"; and the items of a tree
  // whose folder's name runs past the tree's edge.
  std::vector<std::string> CutLabels() const;
  // A list view as drawn (see Renderer::ListDrawn), the whole name's
  // line in widget coordinates; false for anything else.
  bool ListDrawn(int id, Renderer::DrawnList& out) const;
  // A tree's shown items (those whose parents are open) as drawn:
  // (item handle, label), in order; false for anything else.
  bool TreeDrawn(int id, std::vector<std::pair<int, std::string>>& items) const;
  // The edit that last had the keyboard focus (0: none since the window
  // was built); a menu taking the focus for a while leaves it.
  int LastFocusedEdit() const { return lastEdit_; }
  // (control id, widget) of every control, in template order.
  std::vector<std::pair<int, Fl_Widget*>> Widgets() const;
  ControlKind KindOf(int id) const;

 private:
  struct Binding {
    Panel* panel = nullptr;
    int id = 0;
    ControlKind kind = ControlKind::kStatic;
    Fl_Widget* widget = nullptr;
    std::string lastText;
    std::vector<std::string> lastItems;
    // A drop-down's items, built as the menu's are: each text one item's
    // label, never split at "|" nor read as a path or a shortcut.
    std::deque<std::string> itemLabels;
    std::vector<Fl_Menu_Item> menuItems;
    // A list view's scroll position when its window was last left.
    int keptPosition = -1;
    size_t lastRows = static_cast<size_t>(-1);
    std::string lastTree;
    int lastSelection = -2;
    std::vector<std::string> lastRowTexts;
    std::vector<SmallIcon> lastIcons;
    // A name's text (kStyleNameText): drawn fitted to its control, and
    // how it was broken into the lines of its label.
    bool fittedName = false;
    std::string nameKey;
    FittedText nameFitted;
  };
  Fl_Widget* Make(const ControlState& c, Binding& binding);
  void UpdateOne(Binding& b, const ControlState& c);
  // A name's text broken into the lines its control has room for (see
  // kStyleNameText).
  static void FitName(Binding& b, const ControlState& c);
  static void OnWidget(Fl_Widget* widget, void* data);

  UiModel& model_;
  Fl_Group* group_;
  int64_t budget_;
  int handle_ = 0;
  size_t controls_ = 0;
  ScreenSize screen_;
  std::deque<Binding> bindings_;
  int lastEdit_ = 0;
  unsigned builds_ = 0;
  // Where each list view of a window left (window handle, control id)
  // was scrolled: a dialog over it rebuilds the widgets, and coming back
  // to a list read again in place keeps the person's place.
  std::map<std::pair<int, int>, int> listPositions_;
  void KeepListPositions();
};

}  // namespace platform::ui::fltk
