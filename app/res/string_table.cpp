#include "app/res/string_table.h"

namespace dovemark::res {

namespace {
struct Entry {
  int id;
  const char* text;
};

// Sorted by id. Other parts of the program add their entries here.
constexpr Entry kStrings[] = {
    {IDS_CAPTION_INFO, "Info"},
    {IDS_CAPTION_ERROR, "Error"},
    {IDS_CAPTION_CONFIRM, "Confirm?"},
    {IDS_NO_INTERNET, "Cannot connect to the internet"},
    {IDS_RETRY, "Retry?"},
    {IDS_UNAUTHORIZED, "Unauthorized account."},
    {IDS_NO_AUTH_SERVER, "Cannot connect to authorization server"},
    {IDS_RELOAD, "Reload"},
    {IDS_DELETE_FILE, "Delete file"},
    {IDS_CONFIRM_DELETE, "Are you sure you want to delete this file?"},
    {IDS_UPLOAD, "Upload"},
    {IDS_REGION_JAPAN, "Japan"},
    {IDS_REGION_US, "US"},
    {IDS_FILES, "Files"},
    {IDS_INDEX_PAGE, "index.html"},
    {IDS_PHOTOS, "photos"},
    {IDS_PROGRAM_NAME, "Dovemark"},
    {IDS_REGION_DEFAULT, "US"},
    {IDS_REGION_CHINA, "China"},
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
