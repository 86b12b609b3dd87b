// The program's string table and version texts. User-visible texts are
// looked up by their resource id; the ids are those of the phone
// program's resources, so screens and pages can share them.
#pragma once

namespace dovemark::res {

// Ids used by the node server's pages and the phone application.
enum StringId : int {
  IDS_CAPTION_INFO = 110,
  IDS_CAPTION_ERROR = 111,
  IDS_CAPTION_CONFIRM = 112,
  IDS_NO_INTERNET = 113,
  IDS_RETRY = 114,
  IDS_UNAUTHORIZED = 123,
  IDS_NO_AUTH_SERVER = 124,
  IDS_RELOAD = 135,
  IDS_DELETE_FILE = 136,
  IDS_CONFIRM_DELETE = 137,
  IDS_UPLOAD = 138,
  IDS_REGION_JAPAN = 143,
  IDS_REGION_US = 144,
  IDS_FILES = 155,
  IDS_INDEX_PAGE = 159,
  IDS_PHOTOS = 161,
  IDS_PROGRAM_NAME = 162,
  IDS_REGION_DEFAULT = 163,
  IDS_REGION_CHINA = 164,
};

// The text of a string id (UTF-8), or "" when the table has no such id.
const char* loadResourceString(int id);

// "2.2β": the last character is the Greek small letter beta.
extern const char* const programVersion;
extern const char* const programBuild;

}  // namespace dovemark::res
