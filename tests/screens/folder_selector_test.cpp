// The folder selector over a fixture device tree: special folders, links
// and the program's data hidden, the served folder expanded and selected,
// no change for the folder served already, a folder holding the program's
// data refused, and a new public folder saved and ending the program
// through its orderly stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "app/screens/file_picker_dlg.h"
#include "app/screens/folder_selector.h"
#include "tests/screens/screens_support.h"

namespace {

using namespace phoneui;
using namespace screenstest;
namespace phone = dovemark::phone;
using platform::ui::TreeItem;

struct TreeView {
  std::vector<std::string> top;
  std::vector<std::string> shownBelow;  // children of expanded items
  std::string selected;
};

// The fixture device: special folders, links, a storage card, a profile.
void MakeDevice(PhoneUiRun& run) {
  for (const char* f : {"Windows/System", "Application Data/x", "My Documents/Other/Deeper", "Cards/SD1/DCIM", "data"})
    std::filesystem::create_directories(run.root.file(f));
  std::filesystem::create_directory_symlink("/tmp", run.root.file("linked"));
  std::filesystem::create_directory_symlink(run.root.file("Windows"), run.root.file("My Documents/alsoWindows"));
  run.config.cardRoot = "\\Cards";
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
}

class Folders : public ::testing::Test {
 protected:
  void SetUp() override { MakeDevice(run); }

  TreeView Tree() {
    return OnUi(run, [&] {
      TreeView v;
      const platform::ui::ControlState* c = Control(run, 151, 1034);
      if (!c) return v;
      std::map<int, const TreeItem*> byHandle;
      for (const TreeItem& t : c->tree) byHandle[t.handle] = &t;
      for (const TreeItem& t : c->tree) {
        if (!t.parent) v.top.push_back(t.text);
        else if (byHandle[t.parent]->expanded) v.shownBelow.push_back(t.text);
        if (t.handle == c->selection) v.selected = t.text;
      }
      return v;
    });
  }

  PhoneUiRun run;
};

TEST_F(Folders, TheServedFolderIsShownAndKeepingItChangesNothing) {
  std::vector<TreeView> views;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n", "key 1034 37\n", "key 1034 39\n",
       "menu 32781\nwait 154\nexpect text 1065 MyStorage\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        views.push_back(Tree());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(views.size(), 3u);
  std::vector<std::string> top = views[0].top;
  std::sort(top.begin(), top.end());
  // No Windows, program files, application data, no link, and not the
  // folder of the installation's identity.
  EXPECT_EQ(top, (std::vector<std::string>{"Cards", "My Documents"}));
  EXPECT_EQ(views[0].selected, "MyStorage");
  std::vector<std::string> shown = views[0].shownBelow;
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"MyStorage", "Other", "public_html"}));
  EXPECT_EQ(views[1].selected, "My Documents");  // Left: the parent
  EXPECT_NE(views[2].selected, "My Documents");  // Right: its first child
  EXPECT_FALSE(Shows(r, "box 104")) << r.transcript;
  EXPECT_EQ(StoredProfile(run)[phone::kMySt], "\\My Documents\\MyStorage\\");
}

TEST_F(Folders, TheProgramsDataIsNotListedAndAFolderHoldingItIsRefused) {
  // The installation's identity below a folder that can be chosen.
  run.config.phone.identitySecret = run.root.file("My Documents/Other/.device-identity/secret");
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  std::vector<TreeView> views;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\nexpand 1034 Other\n",
       "choose 1034 Other\nmenu 32781\nbox 311 ok\nwait 154\n"
       "menu 32806\nbox 116 cancel\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        views.push_back(Tree());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(views.size(), 1u);
  std::vector<std::string> shown = views[0].shownBelow;
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"Deeper", "MyStorage", "Other", "public_html"}));
  EXPECT_EQ(StoredProfile(run)[phone::kMySt], "\\My Documents\\MyStorage\\");
}

// A folder of the tree moved away from outside while the tree shows it:
// choosing it, or a folder below it, says that it is no longer there
// (not that it is refused), and the tree reads the folders above it
// again with the nearest one that is there selected; nothing is saved.
TEST_F(Folders, AFolderThatWentIsSaidAndNotChosen) {
  std::vector<TreeView> views;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\nexpand 1034 Other\n",
       "choose 1034 Deeper\nmenu 32781\nbox 329 ok\nwait 151\n",
       "menu 32782\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0)
          std::filesystem::rename(run.root.file("My Documents/Other"), run.root.file("Other moved"));
        else
          views.push_back(Tree());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 329 [Error] The folder \"Other\" is no longer there")) << r.transcript;
  EXPECT_FALSE(Shows(r, "box 311")) << r.transcript;
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].selected, "My Documents");
  EXPECT_EQ(std::count(views[0].shownBelow.begin(), views[0].shownBelow.end(), "Other"), 0);
  EXPECT_EQ(std::count(views[0].shownBelow.begin(), views[0].shownBelow.end(), "Deeper"), 0);
  EXPECT_EQ(StoredProfile(run)[phone::kMySt], "\\My Documents\\MyStorage\\");
}

// The same in "Pictures": a folder moved away while the picker shows it
// is said to be no longer there, and the picker shows the folder above.
TEST_F(Folders, APickersFolderThatWentIsSaidAndLeft) {
  const std::string storage = run.root.file("My Documents/MyStorage/");
  std::filesystem::create_directories(storage + "Album");
  qxtest::writeFile(storage + "Album/in.jpg", "not decodable");
  qxtest::writeFile(storage + "kept.jpg", "not decodable");
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  std::vector<std::string> rows;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\nmenu 32818\nwait 171\nchoose 1047 Album\npress 1047\n"
       "expect text 1065 \\\\My Documents\\\\MyStorage\\\\Album\\\\\n",
       "choose 1047 in.jpg\npress 1047\nbox 329 ok\nwait 171\nexpect text 1065 \\\\My Documents\\\\MyStorage\\\\\n",
       "menu 32782\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          std::filesystem::rename(storage + "Album", run.root.file("Album moved"));
        } else {
          rows = ListedNames(run);
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(Shows(r, "box 329 [Error] The folder \"Album\" is no longer there")) << r.transcript;
  EXPECT_FALSE(rows.empty()) << "an empty list";
}

TEST_F(Folders, ANewPublicFolderIsSavedAndTheProgramEnds) {
  const ProgramResult r = run.Run(
      "wait 102\nexpect enabled 1001 yes\npress 1003\nwait 158\npress 1067\nwait 154\n"
      "menu 32806\nbox 116 ok\nwait 151\nexpand 1034 Other\nchoose 1034 Deeper\nmenu 32781\nbox 104 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(StoredProfile(run)[phone::kPubi], "\\My Documents\\Other\\Deeper\\");
}

// A folder served only with a log-in never ends up inside public_html,
// which port 80 serves to anyone: the choice is refused with its reason,
// and nothing changes. public_html inside MyStorage only needs a log-in.
TEST(FolderChanges, ALogInFolderInsidePublicHtmlIsRefused) {
  const std::string toMyStorage = "wait 102\npress 1002\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n";
  const std::string toPublic =
      "wait 102\nexpect enabled 1001 yes\npress 1003\nwait 158\npress 1067\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n";
  const std::string refused = "menu 32781\nbox 314 ok\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n";
  const struct {
    const char* what;
    std::string script;
    const char* boxText;  // "": accepted
    phone::ProfileField field;
    const char* stored;
  } cases[] = {
      {"MyStorage as public_html", toMyStorage + "choose 1034 public_html\n" + refused, "MyStorage",
       phone::kMySt, "\\My Documents\\MyStorage\\"},
      {"MyStorage inside public_html", toMyStorage + "expand 1034 public_html\nchoose 1034 photos\n" + refused,
       "MyStorage", phone::kMySt, "\\My Documents\\MyStorage\\"},
      {"public_html above MyStorage", toPublic + "choose 1034 My Documents\n" + refused, "MyStorage", phone::kPubi,
       "\\My Documents\\public_html\\"},
      {"public_html above the storage card", toPublic + "choose 1034 Cards\n" + refused, "StorageCard",
       phone::kPubi, "\\My Documents\\public_html\\"},
      {"public_html inside MyStorage", toPublic + "expand 1034 MyStorage\nchoose 1034 site\nmenu 32781\nbox 104 ok\n",
       "", phone::kPubi, "\\My Documents\\MyStorage\\site\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    MakeDevice(run);
    std::filesystem::create_directories(run.root.file("My Documents/public_html/photos"));
    std::filesystem::create_directories(run.root.file("My Documents/MyStorage/site"));
    const ProgramResult r = run.Run(c.script);
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(r.exitCode, 0);
    if (*c.boxText) {
      EXPECT_TRUE(Shows(r, std::string("box 314 [Error] ") + c.boxText +
                               " cannot be inside public_html: its files would be on the public website without a "
                               "log-in. Nothing was changed."))
          << r.transcript;
    }
    EXPECT_EQ(StoredProfile(run)[c.field], c.stored);
  }
}

// The shipped layout: the installation's identity beside the device's
// root (/var/lib/dovemark/device-secret beside /var/lib/dovemark/device).
// Only the secret itself is the program's data, not the folder holding
// the device: Pictures lists folders, the selector offers them and a
// change is taken.
TEST(FolderChanges, TheIdentitySecretBesideTheDeviceRootHidesOnlyItself) {
  PhoneUiRun run;
  const std::string secret = run.root.path() + "-device-secret";
  struct Removed {
    std::string path;
    ~Removed() { std::filesystem::remove(path); }
  } removed{secret};
  run.config.phone.identitySecret = secret;
  MakeDevice(run);
  std::filesystem::create_directories(run.root.file("My Documents/MyStorage/Album"));
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  std::vector<std::string> picked;
  TreeView view;
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\nmenu 32818\nwait 171\n",
       "menu 32782\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n",
       "expand 1034 Other\nchoose 1034 Deeper\nmenu 32781\nbox 104 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          picked = OnUi(run, [&] {
            std::vector<std::string> names;
            if (const auto* rows = run.model.ActiveWindow()->Rows(1047))
              for (const platform::ui::ListRow& row : *rows) names.push_back(row.cells[0]);
            return names;
          });
        } else {
          view = OnUi(run, [&] {
            TreeView v;
            if (const platform::ui::ControlState* c = Control(run, 151, 1034))
              for (const TreeItem& t : c->tree)
                if (!t.parent) v.top.push_back(t.text);
            return v;
          });
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(picked, std::vector<std::string>{"Album"});
  std::sort(view.top.begin(), view.top.end());
  EXPECT_EQ(view.top, (std::vector<std::string>{"Cards", "My Documents", "data"}));
  EXPECT_FALSE(Shows(r, "box 311")) << r.transcript;
  EXPECT_EQ(StoredProfile(run)[phone::kMySt], "\\My Documents\\Other\\Deeper\\");
}

TEST_F(Folders, TheCardsFolderAloneForTheStorageCard) {
  std::vector<TreeView> views;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1005 yes\npress 1005\nwait 154\nexpect text 1065 StorageCard\n"
       "menu 32806\nbox 116 ok\nwait 151\n",
       "expand 1034 Cards\nchoose 1034 SD1\nmenu 32781\nbox 104 ok\n"},
      [&](size_t, const std::string& next) {
        views.push_back(Tree());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].top, std::vector<std::string>{"Cards"});
  EXPECT_EQ(StoredProfile(run)[phone::kCard], "\\Cards\\SD1\\");
}

TEST(FolderPaths, TrimmingAndComponents) {
  using dovemark::screens::leadingPathComponents;
  using dovemark::screens::trimPathSeparators;
  EXPECT_EQ(trimPathSeparators("\\My Documents\\"), "My Documents");
  EXPECT_EQ(trimPathSeparators("/Storage Card"), "Storage Card");
  EXPECT_EQ(trimPathSeparators("\\\\x\\\\"), "\\x\\");
  EXPECT_EQ(leadingPathComponents("\\My Documents\\MyStorage\\", 0), "My Documents");
  EXPECT_EQ(leadingPathComponents("\\My Documents\\MyStorage\\", 1), "MyStorage");
  EXPECT_EQ(leadingPathComponents("\\My Documents\\MyStorage\\", 2), "");
  EXPECT_EQ(leadingPathComponents("\\A", 0), "A");
}

}  // namespace
