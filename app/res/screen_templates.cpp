// Rectangles are pixels of the small layout (see ui_resources.cpp): a
// page's client area is 240 x 274, a dialog's 240 x 294, and the soft-key
// bar covers the last 26 pixels of either. The settings page is taller
// than that and scrolls.
#include "app/res/screen_templates.h"

#include "app/res/resource_ids.h"
#include "app/res/string_table.h"

namespace dovemark::res {

namespace {

using platform::ui::ControlTemplate;
using platform::ui::DialogTemplate;
using platform::ui::Rect;
using K = platform::ui::ControlKind;
using namespace platform::ui;  // the style bits

ControlTemplate Label(const std::string& text, Rect r, uint32_t style = 0) { return {0, K::kStatic, text, 0, r, style}; }
ControlTemplate LabelId(int textId, Rect r) { return {0, K::kStatic, "", textId, r}; }
ControlTemplate Text(int id, Rect r, uint32_t style = 0) { return {id, K::kStatic, "", 0, r, style}; }
ControlTemplate Frame(const std::string& text, Rect r) { return {0, K::kGroupBox, text, 0, r}; }
ControlTemplate Button(int id, const std::string& text, Rect r, uint32_t style = 0) {
  return {id, K::kButton, text, 0, r, style};
}
ControlTemplate Check(int id, const std::string& text, Rect r, uint32_t style = 0) {
  return {id, K::kCheckBox, text, 0, r, style};
}
ControlTemplate Radio(int id, const std::string& text, Rect r, uint32_t style = 0) {
  return {id, K::kRadioButton, text, 0, r, style};
}
ControlTemplate Edit(int id, Rect r, uint32_t style, int maxLength) { return {id, K::kEdit, "", 0, r, style, maxLength}; }
ControlTemplate DropDown(int id, Rect r) { return {id, K::kDropDown, "", 0, r}; }
ControlTemplate List(int id, Rect r) { return {id, K::kListView, "", 0, r}; }
ControlTemplate Tree(int id, Rect r) { return {id, K::kTree, "", 0, r}; }

DialogTemplate Setting() {
  return DialogTemplate{IDD_SETTING, "Setting", 0, {
      Frame("Account(saving required)", {2, 2, 236, 130}),
      Label("Email", {8, 18, 70, 16}),
      Edit(1015, {80, 16, 152, 20}, kStyleReadOnly, 254),
      Label("Password", {8, 40, 70, 16}),
      Edit(1016, {80, 38, 152, 20}, kStylePassword, 30),
      Label("Node Name", {6, 62, 74, 16}),
      Edit(1017, {80, 60, 152, 20}, 0, 63),
      Label("Name", {8, 84, 70, 16}),
      Edit(1018, {80, 82, 152, 20}, 0, 64),
      Button(1022, "Save", {152, 106, 80, 22}, kStyleDisabled),
      // Why Save is greyed (the password's length): two lines beside it.
      Text(1070, {8, 102, 140, 28}, kStyleHidden),
      // Texts that take two lines at the window's font get room for them.
      Frame("Start-up", {2, 136, 236, 66}),
      Check(1035, "Auto Login", {8, 152, 224, 18}),
      Label("Web server starts at time of Dovemark start-up", {8, 170, 224, 28}),
      Frame("Web Server", {2, 206, 236, 66}),
      Check(1036, "Public mode", {8, 222, 224, 18}),
      Label("Check the box if you want to publish to web server", {8, 240, 224, 28}),
      Frame("Option", {2, 276, 236, 74}),
      Label("Region", {8, 294, 60, 16}),
      DropDown(1038, {70, 292, 162, 20}),
      Label("You can choose the connection path. Please select a nearby region.", {8, 316, 224, 28}),
      Check(1033, "Use redirect", {8, 332, 224, 16}, kStyleHidden),
      Frame("Power Management", {2, 354, 236, 68}),
      Check(1039, "Disable standby mode", {8, 370, 224, 18}),
      Label("Disable standby mode when Dovemark is running.", {8, 390, 224, 28}),
      Frame("Login Option", {2, 426, 236, 84}),
      Check(1034, "Automatically recover connection if disconnected", {8, 442, 224, 32}),
      Label("Automatically check for re-dial-up process when dial-up is disconnected", {8, 476, 224, 28}),
      Check(1037, "No automatically logout", {8, 506, 224, 16}, kStyleHidden),
      Text(1068, {8, 524, 224, 72}, kStyleHidden),
  }};
}

DialogTemplate Gadget() {
  return DialogTemplate{IDD_GADGET, "Gadgets", 0, {
      Frame("GPS", {2, 2, 236, 110}),
      Check(1040, "Publish location information", {8, 18, 224, 18}),
      Label("Refresh interval", {8, 40, 104, 16}),
      DropDown(1041, {114, 38, 118, 20}),
      Label("Windows Mobile GPS info is saved as public_html/location.html with which a Google Maps mashup can "
            "be built.",
            {8, 62, 224, 46}),
      Frame("Camera", {2, 116, 236, 130}),
      Label("Camera", {8, 134, 80, 16}),
      Button(1045, "Launch", {150, 130, 82, 22}),
      Label("type of image", {8, 156, 90, 16}),
      Radio(1043, "Picture", {100, 154, 64, 18}, kStyleGroupStart),
      Radio(1044, "Video", {166, 154, 66, 18}),
      Label("Copy to", {8, 178, 60, 16}),
      DropDown(1042, {70, 176, 162, 20}),
      Label("After you have taken the picture, it can be saved as a file to public_html or the MyStorage folder.",
            {8, 200, 224, 44}),
      Check(1034, "", {0, 0, 1, 1}, kStyleHidden),
      Button(1022, "", {0, 0, 1, 1}, kStyleHidden),
  }};
}

}  // namespace

void AddScreenTemplates(ResourceTables& r) {
  r.dialogs.push_back(Setting());
  r.dialogs.push_back(Gadget());
  // The folder's name, the file's name and the picker's path are
  // strangers' names: drawn fitted to their rectangles (kStyleNameText).
  r.dialogs.push_back(DialogTemplate{IDD_FILE_MANAGER, "File Manager", 0, {
      Text(1065, {4, 0, 232, 24}, kStyleNameText),
      List(1047, {0, 24, 240, 244}),
      Button(1048, "Open", {0, 0, 1, 1}, kStyleHidden),
      Button(1050, "Pictures", {0, 0, 1, 1}, kStyleHidden),
      Button(1058, "Change File Folder Path", {0, 0, 1, 1}, kStyleHidden),
  }});
  // The name takes what the buttons leave: twelve lines of the window's
  // font, room for the longest name a folder holds (255 bytes) in all but
  // the widest letters, so that two names that share their start differ
  // on the screen where a person deletes one.
  r.dialogs.push_back(DialogTemplate{IDD_FILE_ACTION, "File", 0, {
      Label("What do you want to do with this file?", {4, 4, 232, 30}),
      Text(1054, {4, 36, 232, 166}, kStyleNameText),
      Button(1048, "Open", {8, 208, 108, 24}, kStyleDefault),
      Button(1049, "Delete", {124, 208, 108, 24}),
      Button(1051, "Send", {8, 238, 108, 24}),
      Button(1052, "Cancel", {124, 238, 108, 24}),
  }});
  r.dialogs.push_back(DialogTemplate{IDD_FILE_SEND, "Send a File", 0, {
      Label("Please enter an E-Mail Address", {4, 4, 232, 16}),
      Edit(1021, {4, 22, 190, 20}, 0, 256),
      Button(1059, "sel", {198, 22, 38, 20}),
      // Which file goes: its name (a stranger's) in two lines.
      Text(1061, {4, 46, 232, 30}, kStyleNameText),
      Edit(1050, {4, 78, 232, 96}, kStyleMultiLine, 1024),
      Label("Note: Dovemark automatically generates a copy of the selected file in [public_html/Share].",
            {4, 178, 232, 44}),
      Button(1060, "Send", {152, 226, 84, 22}, kStyleDefault),
  }});
  r.dialogs.push_back(DialogTemplate{IDD_FOLDER_SELECT, "Select folder place", 0, {Tree(1034, {0, 0, 240, 268})}});
  r.dialogs.push_back(DialogTemplate{IDD_FILE_PICKER, "Pictures", 0, {
      Text(1065, {4, 0, 232, 24}, kStyleNameText),
      List(1047, {0, 24, 240, 244}),
  }});
  r.dialogs.push_back(DialogTemplate{IDD_CONTACT_CHOOSER, "Contacts", 0, {
      LabelId(IDS_CHOOSE_CONTACT, {4, 4, 232, 30}),
      List(1001, {4, 36, 232, 146}),
      Label("E-mail", {4, 190, 60, 16}),
      Edit(1002, {66, 188, 170, 20}, 0, 254),
      Button(2, "Cancel", {64, 216, 84, 22}),
      Button(1, "OK", {152, 216, 84, 22}, kStyleDefault),
  }});
}

}  // namespace dovemark::res
