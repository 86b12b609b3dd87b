// The program's string table and version texts. User-visible texts are
// looked up by their resource id; the ids are those of the phone
// program's resources, so screens and pages can share them.
#pragma once

namespace dovemark::res {

// Every text of the program by its id (the node server's pages and the
// phone application). 165 is a pattern: the product site's address goes
// in place of its %s.
enum StringId : int {
  IDS_SOCKET_INIT_FAILED = 103,
  IDS_CHANGES_SAVED = 104,
  IDS_LOG_IN = 105,
  IDS_LOG_OUT = 106,
  IDS_CONNECTING = 107,
  IDS_BACKGROUND_NOTICE = 108,
  IDS_CONFIRM_QUIT = 109,
  IDS_CAPTION_INFO = 110,
  IDS_CAPTION_ERROR = 111,
  IDS_CAPTION_CONFIRM = 112,
  IDS_NO_INTERNET = 113,
  IDS_RETRY = 114,
  IDS_CONFIRM_DELETE_FILE = 115,
  IDS_FOLDER_CHANGED = 116,
  IDS_MAIL_SENT = 118,
  IDS_GPS_STOP = 119,
  IDS_GPS_START = 120,
  IDS_GPS_INIT_FAILED = 121,
  IDS_GPS_ALREADY_POLLING = 122,
  IDS_UNAUTHORIZED = 123,
  IDS_NO_AUTH_SERVER = 124,
  IDS_SAVE_CHANGES = 125,
  IDS_MAIL_REFUSED = 126,
  IDS_SIGNUP_DONE = 127,
  IDS_SIGNUP_FAILED = 128,
  IDS_NODE_CHANGED = 129,
  IDS_NODE_CHANGE_FAILED = 130,
  IDS_PASSWORD_CHANGED = 131,
  IDS_PASSWORD_CHANGE_FAILED = 132,
  IDS_CONNECTION_CHANGED = 133,
  IDS_CONNECTION_CHANGE_FAILED = 134,
  IDS_RELOAD = 135,
  IDS_DELETE_FILE = 136,
  IDS_CONFIRM_DELETE = 137,
  IDS_UPLOAD = 138,
  IDS_TIME_LIMIT = 139,
  IDS_COLUMN_NAME = 140,
  IDS_COLUMN_SIZE = 141,
  IDS_COLUMN_DATE = 142,
  IDS_REGION_JAPAN = 143,
  IDS_REGION_US = 144,
  IDS_SECONDS = 145,
  IDS_FILE_RECEIVED = 146,
  IDS_KEY_SENT = 147,
  IDS_AUTO_LOGOUT_NOTICE = 148,
  IDS_UPDATED = 149,
  IDS_CANCEL_SIGNUP = 150,
  IDS_AUTO_LOGOUT_120 = 153,
  IDS_FILES = 155,
  IDS_PUBLISHED = 156,
  IDS_NOT_PUBLISHED = 157,
  IDS_FILE_COPIED = 158,
  IDS_INDEX_PAGE = 159,
  IDS_PHOTOS = 161,
  IDS_PROGRAM_NAME = 162,
  IDS_REGION_DEFAULT = 163,
  IDS_REGION_CHINA = 164,
  IDS_SUPPORT_PAGE = 165,
  // The screens' own messages where the phone's table has none (refusals
  // and failures the phone passed over in silence).
  IDS_PASSWORD_TOO_SHORT = 300,
  IDS_BAD_SETTING_TEXT = 301,
  IDS_PROFILE_NOT_SAVED = 302,
  IDS_NO_CARD_FOLDER = 303,
  IDS_CAMERA_FAILED = 304,
  IDS_COPY_FAILED = 305,
  IDS_NOT_OPENED = 306,
  IDS_DELETE_FAILED = 307,
  IDS_SHARE_FAILED = 308,
  IDS_MAIL_NOT_SENT = 309,
  IDS_PLAYER_FAILED = 310,
  IDS_FOLDER_REFUSED = 311,
  IDS_CHOOSE_CONTACT = 312,
  IDS_NO_CONTACTS = 313,
  IDS_LOGIN_FOLDER_IN_PUBLIC = 314,
  IDS_PASSWORD_NOT_SAVED = 320,
  IDS_DOWNLOAD_NOT_OPENED = 321,
  IDS_NO_SHARE_NAME = 322,
  IDS_PATH_REFUSED = 323,
  IDS_PASSWORD_RULE = 324,
  IDS_PICTURE_NOT_SHOWN = 325,
  IDS_CHANGES_SAVED_NOW = 326,  // a save whose changes work at once
  IDS_SEND_FILE_NAME = 327,     // the send dialog's file
  IDS_FILE_GONE = 328,          // a listed file or folder removed from outside since
  IDS_FOLDER_GONE = 329,        // the folder shown, moved or removed from outside
  IDS_FOLDER_NOT_SET = 330,
  IDS_LOGIN_FOLDER_SERVED_IN_PUBLIC = 340,
  // Why the start page's template could not be read, and the fix (after
  // "Can't open file" and the file's name); the last %s of MISSING and
  // UNUSABLE is the command that installs the program's files again.
  IDS_TEMPLATE_MISSING = 360,
  IDS_TEMPLATE_DENIED = 361,
  IDS_TEMPLATE_UNUSABLE = 362,
  // What the window says while the program ends.
  IDS_STOPPING = 350,
  IDS_STOPPING_ONE_CONNECTION = 351,
  IDS_STOPPING_CONNECTIONS = 352,
};

// The text of a string id (UTF-8), or "" when the table has no such id.
const char* loadResourceString(int id);

// "2.2β": the last character is the Greek small letter beta.
extern const char* const programVersion;
extern const char* const programBuild;

}  // namespace dovemark::res
