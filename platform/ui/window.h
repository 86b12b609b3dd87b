// A window of the model and the state of its controls. The model owns
// every window; the logic that drives one (a dialog class) is its
// handler. All of it is read and changed on the user-interface thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/ui/resources.h"
#include "platform/ui/ui_types.h"

namespace platform::ui {

class UiModel;
class Window;

// The logic behind a window. HandleEvent returns whether the event was
// taken; for kPageKill the answer is whether the page may be left, for
// kOk and kCancel a window whose handler does not take them ends with
// kIdOk or kIdCancel.
class IWindowHandler {
 public:
  virtual ~IWindowHandler() = default;
  virtual bool HandleEvent(Window& window, const UiEvent& event) = 0;
};

struct ListRow {
  std::vector<std::string> cells;
  int data = 0;  // the logic's own value per row (the file manager's folder flag)
  SmallIcon icon = SmallIcon::kNone;  // shown before the first cell
};

struct TreeItem {
  int handle = 0;
  int parent = 0;  // 0: a top-level item
  std::string text;
  bool expanded = false;
};

struct ControlState {
  int id = 0;
  ControlKind kind = ControlKind::kStatic;
  std::string text;
  Rect rect;
  bool visible = true;
  bool enabled = true;
  bool readOnly = false;
  bool password = false;
  bool multiLine = false;
  bool defaultButton = false;
  bool groupStart = false;
  bool nameText = false;  // texts: kStyleNameText
  int maxLength = 0;
  bool checked = false;
  // Drop-down lists: the entries; list views: the selected row; trees:
  // the selected item's handle. -1 (0 for trees): no selection.
  std::vector<std::string> items;
  int selection = -1;
  std::vector<std::string> columns;  // list views
  std::vector<ListRow> rows;         // list views
  std::vector<TreeItem> tree;        // trees, in insertion order
  int nextTreeHandle = 1;
  SmallIcon treeIcon = SmallIcon::kNone;  // trees: the image list's icon, beside every item
  int bitmapId = 0;       // pictures
  std::string imagePath;  // images: the file, drawn into imageRect
  Rect imageRect;
};

// The vertical scroll bar of a window taller than the screen, as its
// logic sets it: the content's height, the height shown at once, and the
// position (the content's top line shown at the window's top). Drawn
// while the content is taller than what is shown.
struct ScrollBar {
  int range = 0;
  int page = 0;
  int position = 0;
  bool operator==(const ScrollBar&) const = default;
  bool Shown() const { return range > page && page > 0; }
};

enum class WindowKind {
  kDialog,    // a dialog, modal or not
  kSheet,     // a property sheet: its pages are child windows
  kPage,      // a property page of a sheet
  kModeless,  // a window that takes no input (the loading window)
};
const char* WindowKindName(WindowKind kind);

class Window {
 public:
  Window(UiModel& model, int handle, const DialogTemplate& tmpl, WindowKind kind, Window* parent,
         IWindowHandler* handler);
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  UiModel& Model() const { return model_; }
  int Handle() const { return handle_; }
  int DialogId() const { return dialogId_; }
  WindowKind Kind() const { return kind_; }
  Window* Parent() const { return parent_; }
  IWindowHandler* Handler() const { return handler_; }
  void SetHandler(IWindowHandler* handler) { handler_ = handler; }

  const std::string& Caption() const { return caption_; }
  void SetCaption(const std::string& caption);

  // Controls in template order. Find gives nullptr for an unknown id.
  const std::vector<ControlState>& Controls() const { return controls_; }
  ControlState* Find(int id);
  const ControlState* Find(int id) const;

  // Convenience over the controls; an unknown id reads as empty and
  // writes nothing.
  std::string Text(int id) const;
  void SetText(int id, const std::string& text);
  bool IsEnabled(int id) const;
  void Enable(int id, bool enabled);
  bool IsVisible(int id) const;
  void Show(int id, bool visible);
  bool IsChecked(int id) const;
  void SetCheck(int id, bool checked);
  // Makes button id the default one, which Enter presses (the template
  // names the first); every other button stops being it.
  void SetDefaultButton(int id);
  void SetRect(int id, const Rect& rect);
  // Moves every control down by dy pixels (up when negative): the content
  // of a page that scrolls.
  void OffsetControls(int dy);
  const ScrollBar& VScroll() const { return scroll_; }
  void SetVScroll(const ScrollBar& scroll);
  // The colour (0xRRGGBB) the window's background and its texts' ground
  // are painted in; -1: the window's own white.
  int64_t Background() const { return background_; }
  void SetBackground(int64_t rgb);
  // The window's icon (an icon resource id, 0: none), which the program
  // window shows while this window is up.
  int Icon() const { return icon_; }
  void SetIcon(int iconId);
  void SetBitmap(int id, int bitmapId);
  void SetImage(int id, const std::string& path, const Rect& rect);
  // Drop-down lists and list views.
  void ResetItems(int id);
  int AddItem(int id, const std::string& text);
  int Selection(int id) const;
  void Select(int id, int index);
  std::string ItemText(int id, int index) const;
  void SetColumns(int id, const std::vector<std::string>& columns);
  int AddRow(int id, const ListRow& row);
  const std::vector<ListRow>* Rows(int id) const;
  // Trees: items by handle; DeleteChildren removes every descendant.
  int AddTreeItem(int id, int parent, const std::string& text);
  void DeleteTreeChildren(int id, int item);
  void SetTreeIcon(int id, SmallIcon icon);
  void SetExpanded(int id, int item, bool expanded);
  const TreeItem* FindTreeItem(int id, int item) const;
  std::vector<int> TreeChildren(int id, int item) const;

  // The control with the keyboard focus (0: none).
  int Focus() const { return focus_; }
  void SetFocus(int id);

  // The soft-key bar (menu bar template id, 0: none) and its greyed items.
  int MenuBar() const { return menuBar_; }
  void SetMenuBar(int menuBarId);
  bool IsMenuItemEnabled(int command) const { return !grayed_.count(command); }
  void EnableMenuItem(int command, bool enabled);

  // Whether the window takes input; the sheet follows the wait cursor.
  bool IsWindowEnabled() const { return windowEnabled_; }
  void EnableWindow(bool enabled);

  // Client area size in screen pixels.
  int ClientWidth() const { return clientWidth_; }
  int ClientHeight() const { return clientHeight_; }
  void SetClientSize(int width, int height);

  // Sheets: the pages in order and the shown one.
  const std::vector<Window*>& Pages() const { return pages_; }
  int ActivePage() const { return activePage_; }
  Window* ActivePageWindow() const;

  // Modal state, kept by the model.
  bool modalRunning = false;
  bool ended = false;
  int result = 0;

 private:
  friend class UiModel;
  void Changed();

  UiModel& model_;
  int handle_;
  int dialogId_;
  WindowKind kind_;
  Window* parent_;
  IWindowHandler* handler_;
  std::string caption_;
  std::vector<ControlState> controls_;
  int focus_ = 0;
  ScrollBar scroll_;
  int64_t background_ = -1;
  int icon_ = 0;
  int menuBar_ = 0;
  std::set<int> grayed_;
  bool windowEnabled_ = true;
  int clientWidth_ = 0, clientHeight_ = 0;
  std::vector<Window*> pages_;
  int activePage_ = -1;
};

}  // namespace platform::ui
