// Ids of the program's dialogs, menu bars, bitmaps and commands (those of
// the phone program's resources). Control ids are named where each
// screen uses them: the same number means different controls in
// different dialogs.
#pragma once

namespace dovemark::res {

enum DialogId : int {
  IDD_MAIN_SHEET = 1,  // the property sheet itself (no template of the phone's)
  IDD_ABOUT = 100,
  IDD_MAIN_SMALL = 102,
  IDD_MAIN_LARGE = 104,
  IDD_SETTING = 105,
  IDD_SIGNUP = 106,
  IDD_SIGNUP2 = 107,
  IDD_SIGNUP3 = 108,
  IDD_GADGET = 109,
  IDD_LOADING = 110,
  IDD_FOLDER_SELECT = 151,
  IDD_FILE_MANAGER = 154,
  IDD_PICT_VIEWER = 156,
  IDD_HOW_TO_ACCESS = 157,
  IDD_PUBLIC_HTML_INFO = 158,
  IDD_FILE_ACTION = 159,
  IDD_FILE_SEND = 161,
  IDD_CONTACT_CHOOSER = 170,  // the contact chooser (the phone's is the platform's own)
  IDD_FILE_PICKER = 171,      // "Pictures", the file picker (the phone's is the shell's own)
};

enum MenuBarId : int {
  IDR_MAIN_MENU = 128,      // the main page: "Background" and "Menu"
  IDR_OK_CANCEL_MENU = 129, // the folder selector
  IDR_FILE_MANAGER_MENU = 155,
  IDR_EDIT_MENU = 160,      // a blank key and "Menu" with "Edit"
  IDR_BACK_MENU = 161,      // "Back" and "Menu" with "Edit"
  IDR_BLANK_MENU = 163,     // two blank keys
  IDR_PICKER_MENU = 164,    // the file picker: "Up" and "Cancel"
};

enum IconId : int {
  IDI_PROGRAM = 128,  // the program icon
};

enum BitmapId : int {
  IDB_NO_NETWORK_SMALL = 139,
  IDB_UPLOAD_SMALL = 140,
  IDB_BUSY_SMALL = 141,
  IDB_NO_NETWORK_LARGE = 146,
  IDB_UPLOAD_LARGE = 147,
  IDB_BUSY_LARGE = 148,
  IDB_NETWORK_LARGE = 151,
  IDB_NETWORK_SMALL = 152,
  IDB_BANNER_SMALL = 200,  // the main page's top picture as the template has it
  IDB_BANNER_LARGE = 201,
};

enum CommandId : int {
  ID_OK = 1,
  ID_CANCEL = 2,
  ID_BACKGROUND = 32773,
  ID_OPEN_PUBLIC_HTML = 32774,
  ID_OPEN_MYSTORAGE = 32775,
  ID_OPEN_STORAGE_CARD = 32776,
  ID_MENU_OK = 32781,
  ID_MENU_CANCEL = 32782,
  ID_FOLDER_UP = 32786,
  ID_BACK = 32798,
  ID_BLANK = 32799,
  ID_CHANGE_FOLDER_PATH = 32806,
  ID_FILE_MANAGER_BACK = 32807,
  ID_PLAY_FOLDER = 32816,
  ID_PICTURES = 32818,
  ID_EDIT_COPY = 57634,
  ID_EDIT_CUT = 57635,
  ID_EDIT_PASTE = 57637,
  ID_APP_ABOUT = 57664,
  ID_APP_EXIT = 57665,
};

}  // namespace dovemark::res
