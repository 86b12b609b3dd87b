// The program's string table and version texts. User-visible texts are
// looked up by their resource id; the ids are those of the phone
// program's resources, so screens and pages can share them.
#pragma once

namespace dovemark::res {

// Ids used by the node server's pages.
enum StringId : int {
  IDS_RELOAD = 135,
  IDS_DELETE_FILE = 136,
  IDS_CONFIRM_DELETE = 137,
  IDS_UPLOAD = 138,
  IDS_PROGRAM_NAME = 162,
};

// The text of a string id (UTF-8), or "" when the table has no such id.
const char* loadResourceString(int id);

// "2.2β": the last character is the Greek small letter beta.
extern const char* const programVersion;
extern const char* const programBuild;

}  // namespace dovemark::res
