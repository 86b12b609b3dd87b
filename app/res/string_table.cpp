/*
 * Maps numeric string ids to their UTF-8 texts through one constant table and a lookup that scans
 * it, and defines the program's version and build texts. Screens and pages pass an id from
 * StringId to loadResourceString. ui_resources.cpp wraps that call as the resource tables' string
 * source. Texts holding %s or %d are patterns that callers fill in, as FormatOnce does in the file
 * manager; nothing here formats. An id's place in the enum has no bearing on the lookup, so a row
 * may stand anywhere in kStrings.
 */
#include "app/res/string_table.h"

namespace dovemark::res {

namespace {
// One row of the table: an id from StringId and a pointer to a string literal. Literals have
// static storage, so the pointer handed out by loadResourceString stays valid for the program's
// whole run and callers may keep it without copying.
struct Entry {
  int id;
  const char* text;
};

// Sorted by id.
constexpr Entry kStrings[] = {
    {IDS_SOCKET_INIT_FAILED, "Windows socket init failed."},
    {IDS_CHANGES_SAVED, "Changes saved.  Please restart Dovemark. "},
    {IDS_LOG_IN, "Log in"},
    {IDS_LOG_OUT, "Log-out"},
    {IDS_CONNECTING, "Connecting.."},
    {IDS_BACKGROUND_NOTICE, "Please notice that when Dovemark enters background or sleep mode, the connection will be switched off."},
    {IDS_CONFIRM_QUIT, "Are you sure you want to quit?"},
    {IDS_CAPTION_INFO, "Info"},
    {IDS_CAPTION_ERROR, "Error"},
    {IDS_CAPTION_CONFIRM, "Confirm?"},
    {IDS_NO_INTERNET, "Cannot connect to the internet"},
    {IDS_RETRY, "Retry?"},
    {IDS_CONFIRM_DELETE_FILE, "Are you sure you want to delete the file \"%s\"?"},
    {IDS_FOLDER_CHANGED, "The public file folder has changed and you must restart Dovemark. "},
    {IDS_MAIL_SENT, "Completed. E-mail sent."},
    {IDS_GPS_STOP, "Stop GPS polling"},
    {IDS_GPS_START, "Start GPS polling"},
    {IDS_GPS_INIT_FAILED, "GPS initialization failed"},
    {IDS_GPS_ALREADY_POLLING, "GPS already polling."},
    {IDS_UNAUTHORIZED, "Unauthorized account."},
    {IDS_NO_AUTH_SERVER, "Cannot connect to authorization server"},
    {IDS_SAVE_CHANGES, "Save changes?"},
    {IDS_MAIL_REFUSED, "Cannot register this mail address : %s"},
    {IDS_SIGNUP_DONE, "Sign-up successful."},
    {IDS_SIGNUP_FAILED, "Failed. Wrong input value or the sign-up key has expired. Please try again."},
    {IDS_NODE_CHANGED, "Node name changed."},
    {IDS_NODE_CHANGE_FAILED, "Change node name failed."},
    {IDS_PASSWORD_CHANGED, "Password changed"},
    {IDS_PASSWORD_CHANGE_FAILED, "Change Password failed."},
    {IDS_CONNECTION_CHANGED, "Connection changed"},
    {IDS_CONNECTION_CHANGE_FAILED, "Change Connection failed."},
    {IDS_RELOAD, "Reload"},
    {IDS_DELETE_FILE, "Delete file"},
    {IDS_CONFIRM_DELETE, "Are you sure you want to delete this file?"},
    {IDS_UPLOAD, "Upload"},
    {IDS_TIME_LIMIT, "Exceed time limitation, logout!"},
    {IDS_COLUMN_NAME, "File name"},
    {IDS_COLUMN_SIZE, "Size"},
    {IDS_COLUMN_DATE, "Date"},
    {IDS_REGION_JAPAN, "Japan"},
    {IDS_REGION_US, "US"},
    {IDS_SECONDS, "Seconds"},
    {IDS_FILE_RECEIVED, "A file has been received from %s. Please click the following URL.\r\n"},
    {IDS_KEY_SENT, "An email including a sign-up key has been sent to your account. Please check."},
    {IDS_AUTO_LOGOUT_NOTICE, "In order to alleviate server's load, dovemark disconnects with server automatically every %d minutes. Paid user please set check-box to on to enable constant connection."},
    {IDS_UPDATED, "Dovemark has been updated. Do you still want to open the download page?"},
    {IDS_CANCEL_SIGNUP, "The sign-up process is not finished. Do you want to cancel sign-up?"},
    {IDS_AUTO_LOGOUT_120, "In order to alleviate server's load, dovemark disconnects with server automatically every 120 minutes. Paid user please set check-box to on to enable constant connection."},
    {IDS_FILES, "Files"},
    {IDS_PUBLISHED, "Current settings are published."},
    {IDS_NOT_PUBLISHED, "Current settings are not published."},
    {IDS_FILE_COPIED, "File %file has been copied to folder %folder."},
    {IDS_INDEX_PAGE, "index.html"},
    {IDS_PHOTOS, "photos"},
    {IDS_PROGRAM_NAME, "Dovemark"},
    {IDS_REGION_DEFAULT, "US"},
    {IDS_REGION_CHINA, "China"},
    {IDS_SUPPORT_PAGE, "%s/support_en.jsp"},
    {IDS_PASSWORD_TOO_SHORT, "The password needs 6 or more characters. Nothing was saved."},
    {IDS_BAD_SETTING_TEXT, "Node name, name and password must be one line of text. Nothing was saved."},
    {IDS_PROFILE_NOT_SAVED, "The settings could not be saved.\n%s"},
    {IDS_NO_CARD_FOLDER, "No storage card folder is set. Choose it in the file manager first."},
    {IDS_CAMERA_FAILED, "The camera failed.\n%s"},
    {IDS_COPY_FAILED, "The file could not be copied.\n%s"},
    {IDS_NOT_OPENED, "This file is not opened: %s"},
    {IDS_DELETE_FAILED, "The file could not be deleted.\n%s"},
    {IDS_SHARE_FAILED, "The file could not be shared; no e-mail was sent.\n%s"},
    {IDS_MAIL_NOT_SENT, "The e-mail could not be sent.\n%s"},
    {IDS_PLAYER_FAILED, "The media player could not be started.\n%s"},
    {IDS_FOLDER_REFUSED, "This folder cannot be served: it holds or lies inside the program's data folder."},
    {IDS_LOGIN_FOLDER_IN_PUBLIC,
     "%s cannot be inside public_html: its files would be on the public website without a log-in. "
     "Nothing was changed."},
    {IDS_LOGIN_FOLDER_SERVED_IN_PUBLIC,
     "%s cannot be inside public_html: its files would be on the public website without a log-in. "
     "The public website does not serve them until the folder is changed (file manager, "
     "\"Change File Folder Path\")."},
    {IDS_CHOOSE_CONTACT, "Choose a contact or type an e-mail address"},
    {IDS_NO_CONTACTS, "No address book"},
    {IDS_PASSWORD_NOT_SAVED,
     "The account's password has changed, but the settings file could not be written:\n%s\n"
     "Until it is written, Dovemark cannot log in at its next start. Retry?"},
    {IDS_DOWNLOAD_NOT_OPENED, "The download page could not be opened; open it yourself:\n%s"},
    {IDS_NO_SHARE_NAME, "The file cannot be shared: no random name could be made for it.\n%s"},
    {IDS_PATH_REFUSED, "\"%s\" is not used: it lies outside the phone's folders or among the program's data."},
    {IDS_PASSWORD_RULE, "Password: 6 or more characters to Save."},
    {IDS_PICTURE_NOT_SHOWN, "The picture cannot be shown: %s"},
    {IDS_CHANGES_SAVED_NOW, "Changes saved."},
    {IDS_SEND_FILE_NAME, "File: %s"},
    {IDS_FILE_GONE, "\"%s\" is no longer there: it was moved or deleted since the list was read."},
    {IDS_FOLDER_GONE, "The folder \"%s\" is no longer there: it was moved or deleted while it was shown."},
    {IDS_FOLDER_NOT_SET, "No %s folder is set. Choose it in the file manager first."},
    {IDS_TEMPLATE_MISSING,
     "The start page's template is missing from the program folder, so public_html has no start page "
     "(index.html). Install Dovemark's files again to put it back:\n%s"},
    {IDS_TEMPLATE_DENIED,
     "Dovemark may not read the start page's template, so public_html has no start page (index.html). "
     "Let the user who runs Dovemark read it:\nchmod a+r \"%s\""},
    {IDS_TEMPLATE_UNUSABLE,
     "The start page's template cannot be used (%s), so public_html has no start page (index.html). "
     "Remove it and install Dovemark's files again:\n%s"},
    {IDS_STOPPING, "Stopping\xE2\x80\xA6"},
    {IDS_STOPPING_ONE_CONNECTION, "Stopping: waiting for 1 open connection\xE2\x80\xA6"},
    {IDS_STOPPING_CONNECTIONS, "Stopping: waiting for %s open connections\xE2\x80\xA6"},
};
}  // namespace

// Walks kStrings from its first row to its last and returns the text of the first row whose id
// matches. The cost therefore grows with the table's length, and an id listed twice would always
// give its earlier text. An id that has no row, such as 117 (the enum jumps from
// IDS_FOLDER_CHANGED = 116 to IDS_MAIL_SENT = 118), falls through to the empty literal rather than
// nullptr. A caller can therefore build a std::string from the result without checking it first.
const char* loadResourceString(int id) {
  for (const Entry& e : kStrings)
    if (e.id == id) return e.text;
  return "";
}

// Both texts are constant pointers to literals, defined here once and declared extern in the
// header, so every user reads the same object.
const char* const programVersion = "2.2\xCE\xB2";
const char* const programBuild = "2004";

}  // namespace dovemark::res
