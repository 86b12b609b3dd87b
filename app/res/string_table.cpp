#include "app/res/string_table.h"

namespace dovemark::res {

namespace {
struct Entry {
  int id;
  const char* text;
};

// Sorted by id. Other parts of the program add their entries here.
constexpr Entry kStrings[] = {
    {IDS_RELOAD, "Reload"},
    {IDS_DELETE_FILE, "Delete file"},
    {IDS_CONFIRM_DELETE, "Are you sure you want to delete this file?"},
    {IDS_UPLOAD, "Upload"},
    {IDS_PROGRAM_NAME, "Dovemark"},
};
}  // namespace

const char* loadResourceString(int id) {
  for (const Entry& e : kStrings)
    if (e.id == id) return e.text;
  return "";
}

const char* const programVersion = "2.2\xCE\xB2";
const char* const programBuild = "2004";

}  // namespace dovemark::res
