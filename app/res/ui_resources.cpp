// The templates. Rectangles are pixels of the small layout (a 240 pixel
// wide screen); the model doubles them on a large one. A dialog's client
// area is 240 x 294 there, a property page's 240 x 274, and the soft-key
// bar covers the last 26 pixels of either.
#include "app/res/ui_resources.h"

#include "app/res/program_icon.h"
#include "app/res/screen_templates.h"
#include "app/res/string_table.h"

namespace dovemark::res {

namespace {

using platform::ui::BitmapTemplate;
using platform::ui::ControlTemplate;
using platform::ui::DialogTemplate;
using platform::ui::MenuBarTemplate;
using platform::ui::MenuItem;
using platform::ui::Rect;
using K = platform::ui::ControlKind;
using namespace platform::ui;  // the style bits

// The helpers below fill ControlTemplate in one field order: id, kind, text, a zero, the
// rectangle, then style, maximum length and bitmap where a helper passes them. Label always gives
// id 0, so no code can reach that control by id. Text keeps an id, because screens set such texts
// at run time by id, as SetText(kCaption, ...) does in the file manager.
ControlTemplate Label(const std::string& text, Rect r, uint32_t style = 0) { return {0, K::kStatic, text, 0, r, style}; }
ControlTemplate Text(int id, const std::string& text, Rect r, uint32_t style = 0) {
  return {id, K::kStatic, text, 0, r, style};
}
// A group box gets id 0 and no style, so frames are never hidden or disabled by their template.
ControlTemplate Frame(const std::string& text, Rect r) { return {0, K::kGroupBox, text, 0, r}; }
ControlTemplate Button(int id, const std::string& text, Rect r, uint32_t style = 0) {
  return {id, K::kButton, text, 0, r, style};
}
// Edits start with empty text. The read-only edits below pass 0 as their maximum length, since the
// program, not the person, fills them.
ControlTemplate Edit(int id, Rect r, uint32_t style, int maxLength) { return {id, K::kEdit, "", 0, r, style, maxLength}; }
// Picture names a bitmap resource by id, such as IDB_BANNER_SMALL. Image, below it, carries no
// bitmap id, so what it shows is not fixed by the template.
ControlTemplate Picture(int id, int bitmap, Rect r, uint32_t style = 0) {
  return {id, K::kPicture, "", 0, r, style, 0, bitmap};
}
ControlTemplate Image(int id, Rect r) { return {id, K::kImage, "", 0, r}; }

// Longest texts the edits take: mail addresses and account values stay
// under the account service's 256 bytes; passwords are 6-30 characters.
constexpr int kMailMax = 254;
// Matches the 6-30 characters the second sign-up page's label asks for. Only the upper bound is an
// edit limit; a shorter password is turned down with IDS_PASSWORD_TOO_SHORT.
constexpr int kPasswordMax = 30;
constexpr int kNameMax = 64;
constexpr int kKeyMax = 64;

// Builds the main page for one layout from four bitmap ids, while the rectangles stay in
// small-layout pixels for both layouts. The banner's control id depends on the bitmap passed: 1062
// for IDB_BANNER_LARGE, 1064 for any other, so the two main pages differ in that id. The status
// pictures 1007, 1008 and 1010 share one rectangle at y 222, and only 1007, the no-network one,
// starts visible. The Log in button starts disabled.
DialogTemplate MainPage(int id, int background, int noNetwork, int busy, int upload) {
  DialogTemplate d{id, " Top ", 0, {}};
  d.controls = {
      Picture(background == IDB_BANNER_LARGE ? 1062 : 1064, background, {0, 0, 240, 40}),
      Frame("My Server", {2, 42, 236, 92}),
      Button(1002, "MyStorage", {8, 56, 224, 22}),
      Button(1003, "public_html", {8, 80, 224, 22}),
      Button(1005, "Storage Card", {8, 104, 224, 22}),
      Frame("Dovemark File Manager", {2, 136, 236, 52}),
      Button(1006, "Access this URL from your PC", {8, 150, 224, 34}),
      Button(1000, "Information", {2, 192, 117, 24}),
      Button(1001, "Log in", {121, 192, 117, 24}, kStyleDisabled),
      Picture(1007, noNetwork, {0, 222, 240, 20}),
      Picture(1008, busy, {0, 222, 240, 20}, kStyleHidden),
      Picture(1010, upload, {0, 222, 240, 20}, kStyleHidden),
      Text(1009, "", {212, 234, 42, 16}, kStyleHidden),
  };
  return d;
}

// Assembles every table once: the string source, the dialogs, the menu bars, the bitmaps and the
// icon. The dialogs vector is filled in push order, and AddScreenTemplates appends its templates
// between the main pages and the sign-up pages.
ResourceTables Build() {
  ResourceTables r;
  // Copies each looked-up text into a std::string. An unknown id gives an empty string, because
  // loadResourceString returns its empty literal then.
  r.strings = [](int id) { return std::string(loadResourceString(id)); };

  // The sheet holds no controls and has an empty text. Unlike every other template in this file,
  // it gives a string id, IDS_PROGRAM_NAME, in the third field, where the pages give 0.
  r.dialogs.push_back(DialogTemplate{IDD_MAIN_SHEET, "", IDS_PROGRAM_NAME, {}});
  // The two main pages come from one function with the same rectangles. They differ only in bitmap
  // ids, and through the banner in one control id; per the file's rule, the model doubles the
  // rectangles on a large screen.
  r.dialogs.push_back(MainPage(IDD_MAIN_SMALL, IDB_BANNER_SMALL, IDB_NO_NETWORK_SMALL, IDB_BUSY_SMALL, IDB_UPLOAD_SMALL));
  r.dialogs.push_back(MainPage(IDD_MAIN_LARGE, IDB_BANNER_LARGE, IDB_NO_NETWORK_LARGE, IDB_BUSY_LARGE, IDB_UPLOAD_LARGE));
  // The settings and gadget pages, the file manager's screens, the folder
  // selector and the contact chooser.
  AddScreenTemplates(r);

  // Sign up starts disabled, and Set-up is the default button. 1025 is the mail edit's id on all
  // three sign-up pages, and it takes up to kMailMax (254) characters.
  r.dialogs.push_back(DialogTemplate{IDD_SIGNUP, "Welcome to Dovemark", 0, {
      Label("Welcome to Dovemark", {4, 4, 232, 16}),
      Frame("Create a new Dovemark  account...", {2, 22, 236, 176}),
      Label(">>Step 1: Enter your e-mail address (this will become your Dovemark login Name)", {8, 38, 224, 44}),
      Edit(1025, {8, 82, 224, 20}, 0, kMailMax),
      Button(1024, "Sign up", {148, 105, 84, 22}, kStyleDisabled),
      Label(">>Step 2: Check the e-mail sent to you from the Dovemark site and enter its sign-up key on "
            "the next screen to activate your account.",
            {8, 130, 224, 66}),
      Label("If you already have an account...", {4, 202, 232, 16}),
      Button(1023, "Set-up", {148, 220, 84, 22}, kStyleDefault),
  }});
  // The mail edit is disabled here, so the person cannot change the address on this page. The
  // password edit hides its characters. The Sign up button starts disabled and is the default
  // button.
  r.dialogs.push_back(DialogTemplate{IDD_SIGNUP2, "Welcome to Dovemark", 0, {
      Label("Please enter your Dovemark password\r\n (6-30 characters )", {4, 4, 232, 28}),
      Label("Mail Address", {4, 38, 80, 16}),
      Edit(1025, {86, 36, 150, 20}, kStyleDisabled, kMailMax),
      Label("Password", {4, 62, 80, 16}),
      Edit(1027, {86, 60, 150, 20}, kStylePassword, kPasswordMax),
      Label("Name", {4, 86, 80, 16}),
      Edit(1030, {86, 84, 150, 20}, 0, kNameMax),
      Label("Please enter the sign-up key sent to your registered e-mail address. If you can not find it, "
            "please sign-up again",
            {4, 110, 232, 44}),
      Label("Sign-up key", {4, 160, 80, 16}),
      Edit(1029, {86, 158, 150, 20}, 0, kKeyMax),
      Button(1026, "Sign up", {152, 186, 84, 22}, kStyleDisabled | kStyleDefault),
  }});
  // Here 1030 is the OK button, while on IDD_SIGNUP2 the same id is the Name edit; this page's
  // name edit is 1031. A handler keyed to 1030 therefore means a different control on each of the
  // two pages.
  r.dialogs.push_back(DialogTemplate{IDD_SIGNUP3, "Welcome to Dovemark", 0, {
      Label("Please enter your registered e-mail address and password", {4, 4, 232, 30}),
      Label("Name", {4, 40, 80, 16}),
      Edit(1031, {86, 38, 150, 20}, 0, kNameMax),
      Label("Mail Address", {4, 64, 80, 16}),
      Edit(1025, {86, 62, 150, 20}, 0, kMailMax),
      Label("Password", {4, 88, 80, 16}),
      Edit(1027, {86, 86, 150, 20}, kStylePassword, kPasswordMax),
      Button(1030, "OK", {152, 114, 84, 22}, kStyleDisabled | kStyleDefault),
  }});

  // Texts 1006, 1004 and 1069 and the read-only edit 1003 start empty, so their contents come at
  // run time. The GPS label and its edit start hidden.
  r.dialogs.push_back(DialogTemplate{IDD_ABOUT, "About..", 0, {
      Frame("Version", {2, 2, 236, 36}),
      Text(1006, "", {8, 18, 224, 16}),
      Frame("Local IPv4 Address", {2, 40, 236, 36}),
      Text(1004, "", {8, 56, 224, 16}),
      Frame("Quexway IP", {2, 78, 236, 38}),
      Edit(1003, {8, 94, 224, 20}, kStyleReadOnly, 0),
      Frame("Credits", {2, 118, 236, 62}),
      Label("Dovemark serves the folders of your phone to the internet through a Quexway tunnel. "
            "Made by Kestrane.",
            {8, 134, 224, 44}),
      Frame("Support", {2, 182, 236, 36}),
      Text(1069, "", {8, 198, 224, 16}),
      Label("GPS", {2, 222, 40, 16}, kStyleHidden),
      Edit(1005, {44, 222, 100, 18}, kStyleHidden | kStyleReadOnly, 0),
      Button(1008, "OK", {152, 238, 84, 22}, kStyleDefault),
  }});
  r.dialogs.push_back(DialogTemplate{IDD_LOADING, "Loading..", 0, {
      Image(1110, {0, 0, 240, 320}),
      Button(1046, "", {0, 0, 8, 8}, kStyleHidden),
  }});
  // 1157: why nothing is shown, when the picture cannot be.
  r.dialogs.push_back(DialogTemplate{IDD_PICT_VIEWER, "PictViewer", 0, {
      Image(1156, {0, 0, 240, 294}),
      Text(1157, "", {4, 4, 232, 96}, kStyleHidden),
  }});
  // The URL edit 1021 and the mail edit 1050 are read-only: the page shows values that the person
  // cannot change.
  r.dialogs.push_back(DialogTemplate{IDD_HOW_TO_ACCESS, "Dovemark", 0, {
      Label("Dovemark\r\nHow to use the \"File Manager\"\r\nvia a web browser on PC", {4, 4, 232, 44}),
      Label("Access the URL as following", {4, 52, 232, 16}),
      Edit(1021, {4, 70, 232, 20}, kStyleReadOnly, 0),
      Label("Please enter your registered  e-mail address and password.", {4, 96, 232, 30}),
      Label("Mail Address", {4, 130, 232, 16}),
      Edit(1050, {4, 148, 232, 20}, kStyleReadOnly, 0),
      Button(1066, "OK", {152, 176, 84, 22}, kStyleDefault),
  }});
  // Text 1057 and the multi-line, read-only edit 1056 start empty. The last two labels start
  // hidden, so the visible page ends with the OK button, which spans y 206 to 228.
  r.dialogs.push_back(DialogTemplate{IDD_PUBLIC_HTML_INFO, "public_html", 0, {
      Label("public_html", {4, 4, 232, 16}),
      Text(1057, "", {4, 22, 232, 16}),
      Label("All files in the folder [public_html]  are accessible from the Internet.", {4, 40, 232, 30}),
      Edit(1056, {4, 72, 232, 36}, kStyleReadOnly | kStyleMultiLine, 0),
      // The log's name as the server writes it (accesslog.txt): a person
      // looks for the file by this name.
      Label("The URL above is accessible via the Internet.\r\n The corresponding log file [accesslog.txt] is "
            "saved in MyStorage",
            {4, 112, 232, 58}),
      Label("You can enable or disable the share function in Dovemark's Settings menu", {4, 172, 232, 30}),
      Button(1067, "OK", {152, 206, 84, 22}, kStyleDefault),
      Label("Current Setting is [public_html]", {4, 232, 232, 16}, kStyleHidden),
      Label("Windows Mobile Server State", {4, 250, 232, 16}, kStyleHidden),
  }});

  // One Edit submenu, with copy, cut and paste, used by the two bars below that end in Menu.
  const std::vector<MenuItem> edit = {{0, "Edit", {{ID_EDIT_COPY, "Copy", {}}, {ID_EDIT_CUT, "Cut", {}},
                                                  {ID_EDIT_PASTE, "Paste", {}}}}};
  // FileManager registers OnCommand handlers for the five commands of IDR_FILE_MANAGER_MENU.
  // FileSendDlg maps the Edit submenu's copy, cut and paste ids and gives ID_BLANK an empty
  // handler, so the blank item of IDR_EDIT_MENU does nothing there. ID_BACKGROUND stands twice in
  // IDR_MAIN_MENU: as its first item and again inside its Menu.
  r.menuBars = {
      {IDR_MAIN_MENU,
       {{ID_BACKGROUND, "Background", {}},
        {0, "Menu", {{ID_OPEN_PUBLIC_HTML, "public_html", {}}, {ID_OPEN_MYSTORAGE, "MyStorage", {}},
                     {ID_OPEN_STORAGE_CARD, "Storage Card", {}}, {}, {ID_BACKGROUND, "Background", {}},
                     {ID_APP_EXIT, "Quit", {}}, {}, {ID_APP_ABOUT, "Info", {}}}}}},
      {IDR_OK_CANCEL_MENU, {{ID_MENU_CANCEL, "Cancel", {}}, {ID_MENU_OK, "OK", {}}}},
      {IDR_FILE_MANAGER_MENU,
       {{ID_FOLDER_UP, "Up", {}},
        {0, "Menu", {{ID_CHANGE_FOLDER_PATH, "Change File Folder Path", {}},
                     {ID_PLAY_FOLDER, "Play this folder's content", {}}, {ID_PICTURES, "Pictures", {}},
                     {ID_FILE_MANAGER_BACK, "Back", {}}}}}},
      {IDR_EDIT_MENU, {{ID_BLANK, "", {}}, {0, "Menu", edit}}},
      {IDR_BACK_MENU, {{ID_BACK, "Back", {}}, {0, "Menu", edit}}},
      {IDR_BLANK_MENU, {{ID_BLANK, "", {}}, {ID_BLANK, "", {}}}},
      {IDR_PICKER_MENU, {{ID_FOLDER_UP, "Up", {}}, {ID_MENU_CANCEL, "Cancel", {}}}},
  };

  // The status bars: 240 x 20 on the small page, 480 x 40 on the large.
  for (int large = 0; large < 2; ++large) {
    // The loop runs once with large at 0 and once at 1, giving five bitmaps for each size. The
    // status bars are 240 x 20 or 480 x 40. The banner is twice their height, 240 x 40 or 480 x
    // 80, which matches the main page's 240 x 40 banner rectangle in small-layout pixels.
    const int w = large ? 480 : 240, h = large ? 40 : 20;
    // Only the no-network bitmap has an empty text and true in its last field; the other four
    // carry a text and false.
    r.bitmaps.push_back({large ? IDB_NO_NETWORK_LARGE : IDB_NO_NETWORK_SMALL, w, h, 0x9A9A9A, "", true});
    r.bitmaps.push_back({large ? IDB_NETWORK_LARGE : IDB_NETWORK_SMALL, w, h, 0x2E9E3E, "Connection", false});
    r.bitmaps.push_back({large ? IDB_BUSY_LARGE : IDB_BUSY_SMALL, w, h, 0xC8322D, "Connection", false});
    r.bitmaps.push_back({large ? IDB_UPLOAD_LARGE : IDB_UPLOAD_SMALL, w, h, 0xE8A317, "Connection", false});
    r.bitmaps.push_back({large ? IDB_BANNER_LARGE : IDB_BANNER_SMALL, w, 2 * h, 0x1F4E8C, "Dovemark", false});
  }
  // The program's only icon, made from the PNG data that ProgramIconPngs returns.
  r.icons.push_back({IDI_PROGRAM, ProgramIconPngs()});
  return r;
}

}  // namespace

// Builds the tables on the first call. A function-local static is initialized exactly once, even
// when the first calls come from several threads at once, and it lives until the program exits.
// Every call returns that same object through its ResourceSource type, so callers reach the tables
// only through that interface.
const platform::ui::ResourceSource& ProgramResources() {
  static const ResourceTables tables = Build();
  return tables;
}

}  // namespace dovemark::res
