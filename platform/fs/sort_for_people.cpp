// SortForPeople (phone_fs.h), apart from the rest of the file helpers:
// it alone needs ICU, which a program that lists nothing (the installer
// hook) then does not load.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/fs/phone_fs.h"
#include "platform/text/collation.h"

namespace platform::fs {

void SortForPeople(std::vector<DirEntry>& entries) {
  // Each name's collation key is made once, not at every comparison.
  struct Keyed {
    bool file;
    std::string key;
    DirEntry* entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (DirEntry& e : entries) keyed.push_back({!e.isDirectory, text::PeopleSortKey(e.name), &e});
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    return std::tie(a.file, a.key, a.entry->name) < std::tie(b.file, b.key, b.entry->name);
  });
  std::vector<DirEntry> sorted;
  sorted.reserve(entries.size());
  for (Keyed& k : keyed) sorted.push_back(std::move(*k.entry));
  entries = std::move(sorted);
}

}  // namespace platform::fs
