/*
 * Looks up resources in the vector-held tables: each Find method returns the first entry with the
 * given id, or nullptr. FindMenuItem searches a bar's keys and their pop-ups depth first by
 * command.
 */
#include "platform/ui/resources.h"

namespace platform::ui {

namespace {
template <typename T>
const T* FindById(const std::vector<T>& all, int id) {
  // Linear scan in table order, so with duplicate ids the earliest entry wins.
  for (const T& t : all)
    if (t.id == id) return &t;
  return nullptr;
}

const MenuItem* FindIn(const std::vector<MenuItem>& items, int command) {
  for (const MenuItem& item : items) {
    // A command of 0 never matches, so separators and command-less pop-up headers are never
    // returned; a match on the item itself is tried before its sub-items.
    if (item.command == command && command != 0) return &item;
    if (const MenuItem* inner = FindIn(item.items, command)) return inner;
  }
  return nullptr;
}
}  // namespace

const DialogTemplate* ResourceTables::FindDialog(int id) const { return FindById(dialogs, id); }
const MenuBarTemplate* ResourceTables::FindMenuBar(int id) const { return FindById(menuBars, id); }
const BitmapTemplate* ResourceTables::FindBitmap(int id) const { return FindById(bitmaps, id); }
const IconTemplate* ResourceTables::FindIcon(int id) const { return FindById(icons, id); }

const MenuItem* FindMenuItem(const MenuBarTemplate& bar, int command) { return FindIn(bar.keys, command); }

}  // namespace platform::ui
