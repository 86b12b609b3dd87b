/*
 * Builds a window's control states from its dialog template and keeps them as the window's logic
 * changes them. Most setters compare with the current value and call Changed, which forwards to
 * UiModel::NotifyChanged, only when something differs. Item resets, images, menus and tree edits
 * report a change on every call, and SetClientSize reports none. Controls are found by a linear
 * search by id. Lists hold entries in items or rows, while trees hold a flat vector of items
 * linked by parent handles. The pages and the active page have no setter here; only UiModel, a
 * friend, can change them.
 */
#include "platform/ui/window.h"

#include <algorithm>

#include "platform/ui/model.h"

namespace platform::ui {

const char* WindowKindName(WindowKind kind) {
  switch (kind) {
    case WindowKind::kDialog: return "dialog";
    case WindowKind::kSheet: return "sheet";
    case WindowKind::kPage: return "page";
    case WindowKind::kModeless: return "window";
  }
  return "window";
}

Window::Window(UiModel& model, int handle, const DialogTemplate& tmpl, WindowKind kind, Window* parent,
               IWindowHandler* handler)
    : model_(model), handle_(handle), dialogId_(tmpl.id), kind_(kind), parent_(parent), handler_(handler) {
  // A nonzero string id wins over the literal caption. Each control's text below follows the same
  // rule.
  caption_ = tmpl.captionId ? model.LoadString(tmpl.captionId) : tmpl.caption;
  controls_.reserve(tmpl.controls.size());
  for (const ControlTemplate& t : tmpl.controls) {
    ControlState c;
    c.id = t.id;
    c.kind = t.kind;
    c.text = t.textId ? model.LoadString(t.textId) : t.text;
    c.rect = t.rect;
    // Each style bit becomes one flag. A template with neither the hidden nor the disabled bit
    // gives a visible, enabled control.
    c.visible = !(t.style & kStyleHidden);
    c.enabled = !(t.style & kStyleDisabled);
    c.readOnly = t.style & kStyleReadOnly;
    c.password = t.style & kStylePassword;
    c.multiLine = t.style & kStyleMultiLine;
    c.defaultButton = t.style & kStyleDefault;
    c.groupStart = t.style & kStyleGroupStart;
    c.nameText = t.style & kStyleNameText;
    c.maxLength = t.maxLength;
    c.bitmapId = t.bitmapId;
    controls_.push_back(std::move(c));
  }
}

void Window::Changed() { model_.NotifyChanged(); }

void Window::SetCaption(const std::string& caption) {
  caption_ = caption;
  Changed();
}

ControlState* Window::Find(int id) {
  for (ControlState& c : controls_)
    if (c.id == id && id > 0) return &c;
  return nullptr;
}

// Shares the non-const search; nothing is written through the cast.
const ControlState* Window::Find(int id) const { return const_cast<Window*>(this)->Find(id); }

std::string Window::Text(int id) const {
  const ControlState* c = Find(id);
  return c ? c->text : std::string();
}

void Window::SetText(int id, const std::string& text) {
  if (ControlState* c = Find(id); c && c->text != text) {
    c->text = text;
    Changed();
  }
}

bool Window::IsEnabled(int id) const {
  const ControlState* c = Find(id);
  return c && c->enabled;
}

void Window::Enable(int id, bool enabled) {
  if (ControlState* c = Find(id); c && c->enabled != enabled) {
    c->enabled = enabled;
    Changed();
  }
}

bool Window::IsVisible(int id) const {
  const ControlState* c = Find(id);
  return c && c->visible;
}

void Window::SetDefaultButton(int id) {
  const ControlState* chosen = Find(id);
  // Only a button can become the default. An unknown id or a control of another kind leaves every
  // button as it was.
  if (!chosen || chosen->kind != ControlKind::kButton) return;
  bool changed = false;
  for (ControlState& c : controls_) {
    const bool wanted = c.id == id;
    // Non-buttons are skipped, so their flag is never touched, and Changed fires only if some
    // button's flag actually flipped.
    if (c.kind == ControlKind::kButton && c.defaultButton != wanted) {
      c.defaultButton = wanted;
      changed = true;
    }
  }
  if (changed) Changed();
}

void Window::Show(int id, bool visible) {
  if (ControlState* c = Find(id); c && c->visible != visible) {
    c->visible = visible;
    Changed();
  }
}

bool Window::IsChecked(int id) const {
  const ControlState* c = Find(id);
  return c && c->checked;
}

void Window::SetCheck(int id, bool checked) {
  if (ControlState* c = Find(id); c && c->checked != checked) {
    c->checked = checked;
    Changed();
  }
}

void Window::OffsetControls(int dy) {
  if (dy == 0) return;
  // Every control moves, hidden ones too, so all keep their places relative to each other when the
  // page scrolls.
  for (ControlState& c : controls_) c.rect.y += dy;
  Changed();
}

void Window::SetVScroll(const ScrollBar& scroll) {
  if (scroll == scroll_) return;
  scroll_ = scroll;
  Changed();
}

void Window::SetBackground(int64_t rgb) {
  if (rgb == background_) return;
  background_ = rgb;
  Changed();
}

void Window::SetTreeIcon(int id, SmallIcon icon) {
  if (ControlState* c = Find(id); c && c->treeIcon != icon) {
    c->treeIcon = icon;
    Changed();
  }
}

void Window::SetIcon(int iconId) {
  if (iconId == icon_) return;
  icon_ = iconId;
  Changed();
}

void Window::SetRect(int id, const Rect& rect) {
  if (ControlState* c = Find(id); c && !(c->rect == rect)) {
    c->rect = rect;
    Changed();
  }
}

void Window::SetBitmap(int id, int bitmapId) {
  if (ControlState* c = Find(id); c && c->bitmapId != bitmapId) {
    c->bitmapId = bitmapId;
    Changed();
  }
}

void Window::SetImage(int id, const std::string& path, const Rect& rect) {
  if (ControlState* c = Find(id)) {
    c->imagePath = path;
    c->imageRect = rect;
    Changed();
  }
}

void Window::ResetItems(int id) {
  if (ControlState* c = Find(id)) {
    c->items.clear();
    c->rows.clear();
    c->tree.clear();
    // Trees use 0 for no selection because tree handles start at 1. Lists use -1 because index 0
    // is a real entry.
    c->selection = c->kind == ControlKind::kTree ? 0 : -1;
    Changed();
  }
}

int Window::AddItem(int id, const std::string& text) {
  ControlState* c = Find(id);
  if (!c) return -1;
  c->items.push_back(text);
  Changed();
  // The new entry's index is the last one: 0 after a reset, 2 after two earlier adds. -1 means
  // there is no such control.
  return static_cast<int>(c->items.size()) - 1;
}

int Window::Selection(int id) const {
  const ControlState* c = Find(id);
  return c ? c->selection : -1;
}

void Window::Select(int id, int index) {
  ControlState* c = Find(id);
  if (!c) return;
  // List views count rows and other kinds count items. The count bounds the index below, but it is
  // not used for trees.
  int count = c->kind == ControlKind::kListView ? static_cast<int>(c->rows.size()) : static_cast<int>(c->items.size());
  // A tree keeps only a handle it holds and otherwise falls back to 0. A list keeps an in-range
  // index and otherwise -1; for example, Select(id, 5) on three items gives -1.
  if (c->kind == ControlKind::kTree)
    c->selection = FindTreeItem(id, index) ? index : 0;
  else
    c->selection = index >= 0 && index < count ? index : -1;
  // A drop-down shows its selected entry as its text and becomes empty when nothing is selected.
  if (c->kind == ControlKind::kDropDown) c->text = c->selection >= 0 ? c->items[c->selection] : std::string();
  Changed();
}

std::string Window::ItemText(int id, int index) const {
  const ControlState* c = Find(id);
  if (!c) return {};
  // A list view row's text is its first cell. An out-of-range row or a row without cells reads as
  // empty.
  if (c->kind == ControlKind::kListView)
    return index >= 0 && index < static_cast<int>(c->rows.size()) && !c->rows[index].cells.empty()
               ? c->rows[index].cells[0]
               : std::string();
  return index >= 0 && index < static_cast<int>(c->items.size()) ? c->items[index] : std::string();
}

void Window::SetColumns(int id, const std::vector<std::string>& columns) {
  if (ControlState* c = Find(id)) {
    c->columns = columns;
    Changed();
  }
}

int Window::AddRow(int id, const ListRow& row) {
  ControlState* c = Find(id);
  if (!c) return -1;
  c->rows.push_back(row);
  Changed();
  return static_cast<int>(c->rows.size()) - 1;
}

const std::vector<ListRow>* Window::Rows(int id) const {
  const ControlState* c = Find(id);
  return c ? &c->rows : nullptr;
}

int Window::AddTreeItem(int id, int parent, const std::string& text) {
  ControlState* c = Find(id);
  // 0 is never a real handle, so it marks an unknown control.
  if (!c) return 0;
  TreeItem item;
  // Handles count up per control, and ResetItems does not rewind nextTreeHandle, so a control
  // never reuses a handle.
  item.handle = c->nextTreeHandle++;
  item.parent = parent;
  item.text = text;
  c->tree.push_back(item);
  Changed();
  return item.handle;
}

void Window::DeleteTreeChildren(int id, int item) {
  ControlState* c = Find(id);
  if (!c) return;
  // Removes descendants level by level until none refers to a removed item.
  std::vector<int> doomed{item};
  bool removed = true;
  while (removed) {
    removed = false;
    for (auto it = c->tree.begin(); it != c->tree.end();) {
      // An item whose parent is doomed is removed, and its handle joins doomed so its own children
      // go too, in this pass if they come later or in the next one. For example, with item 1,
      // child 2 and grandchild 3 inserted in that order, one pass removes 2 and then 3, and a
      // second pass finds nothing. The item itself stays.
      if (std::find(doomed.begin(), doomed.end(), it->parent) != doomed.end()) {
        doomed.push_back(it->handle);
        // Removing the selected item drops the selection to 0, meaning none.
        if (c->selection == it->handle) c->selection = 0;
        it = c->tree.erase(it);
        removed = true;
      } else {
        ++it;
      }
    }
  }
  Changed();
}

void Window::SetExpanded(int id, int item, bool expanded) {
  ControlState* c = Find(id);
  if (!c) return;
  for (TreeItem& t : c->tree)
    if (t.handle == item) t.expanded = expanded;
  Changed();
}

const TreeItem* Window::FindTreeItem(int id, int item) const {
  const ControlState* c = Find(id);
  if (!c) return nullptr;
  for (const TreeItem& t : c->tree)
    if (t.handle == item) return &t;
  return nullptr;
}

std::vector<int> Window::TreeChildren(int id, int item) const {
  std::vector<int> out;
  if (const ControlState* c = Find(id))
    for (const TreeItem& t : c->tree)
      if (t.parent == item) out.push_back(t.handle);
  return out;
}

void Window::SetFocus(int id) {
  if (focus_ != id) {
    focus_ = id;
    Changed();
  }
}

void Window::SetMenuBar(int menuBarId) {
  menuBar_ = menuBarId;
  Changed();
}

void Window::EnableMenuItem(int command, bool enabled) {
  // grayed_ holds only disabled commands, so a command that was never named reads as enabled.
  if (enabled)
    grayed_.erase(command);
  else
    grayed_.insert(command);
  Changed();
}

void Window::EnableWindow(bool enabled) {
  if (windowEnabled_ != enabled) {
    windowEnabled_ = enabled;
    Changed();
  }
}

void Window::SetClientSize(int width, int height) {
  clientWidth_ = width;
  // The size is recorded without notifying observers.
  clientHeight_ = height;
}

Window* Window::ActivePageWindow() const {
  // An out-of-range index, including the initial -1, gives nullptr.
  return activePage_ >= 0 && activePage_ < static_cast<int>(pages_.size()) ? pages_[activePage_] : nullptr;
}

}  // namespace platform::ui
