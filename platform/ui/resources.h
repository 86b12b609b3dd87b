// Dialog templates, menu bars, status bitmaps and icons as data. The program
// keeps its own set (app/res) and hands it to the model; the model builds
// every window from a template and takes its texts from the string table.
//
// Rectangles are screen pixels of the small (240 pixels wide) layout; the
// model scales them by screenScale / 2 for the large one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/ui_types.h"

namespace platform::ui {

struct ControlTemplate {
  int id = 0;  // 0 or below: a control the logic never names (labels, frames)
  ControlKind kind = ControlKind::kStatic;
  std::string text;  // the text, unless textId names a string-table entry
  int textId = 0;
  Rect rect;
  uint32_t style = 0;  // ControlStyle bits
  int maxLength = 0;   // edits: characters (code points) kept, 0 no limit
  int bitmapId = 0;    // pictures: the bitmap shown at first
};

struct DialogTemplate {
  int id = 0;
  std::string caption;
  int captionId = 0;  // string-table id of the caption, when set
  std::vector<ControlTemplate> controls;
};

struct MenuItem {
  int command = 0;  // 0 with no items: a separator
  std::string text;
  std::vector<MenuItem> items;  // a pop-up when not empty
  bool separator() const { return command == 0 && items.empty(); }
};

// A soft-key bar: the left key and the right key (usually the "Menu"
// pop-up). A key with an empty text and command 32799 is a blank key.
struct MenuBarTemplate {
  int id = 0;
  std::vector<MenuItem> keys;
};

// A status picture drawn from a description rather than a file: a bar of
// one colour with a label, or crossed out.
struct BitmapTemplate {
  int id = 0;
  int width = 0, height = 0;
  uint32_t rgb = 0;  // 0xRRGGBB
  std::string label;
  bool crossed = false;
};

// An icon: PNG files of a few sizes, largest first (the window manager
// takes the one it shows).
struct IconTemplate {
  int id = 0;
  std::vector<std::vector<unsigned char>> pngs;
};

class ResourceSource {
 public:
  virtual ~ResourceSource() = default;
  virtual const DialogTemplate* FindDialog(int id) const = 0;
  virtual const MenuBarTemplate* FindMenuBar(int id) const = 0;
  virtual const BitmapTemplate* FindBitmap(int id) const = 0;
  virtual const IconTemplate* FindIcon(int id) const = 0;
  // The string-table text of id, or "" when there is none.
  virtual std::string LoadString(int id) const = 0;
};

// A resource set held in vectors (the program's tables, or a test's own).
class ResourceTables : public ResourceSource {
 public:
  std::vector<DialogTemplate> dialogs;
  std::vector<MenuBarTemplate> menuBars;
  std::vector<BitmapTemplate> bitmaps;
  std::vector<IconTemplate> icons;
  std::string (*strings)(int id) = nullptr;

  const DialogTemplate* FindDialog(int id) const override;
  const MenuBarTemplate* FindMenuBar(int id) const override;
  const BitmapTemplate* FindBitmap(int id) const override;
  const IconTemplate* FindIcon(int id) const override;
  std::string LoadString(int id) const override { return strings ? strings(id) : std::string(); }
};

// Finds a menu item by command anywhere in a bar (nullptr when absent).
const MenuItem* FindMenuItem(const MenuBarTemplate& bar, int command);

}  // namespace platform::ui
