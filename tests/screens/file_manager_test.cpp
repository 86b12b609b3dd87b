// The file manager over a fixture tree, driven as a person would: folders
// and Up, names strangers chose (markup characters, a backslash, bytes
// that are not UTF-8) through the list, the playlist, open, delete and
// send (and no send without a link to mail), "Pictures" with the scripted
// picker, and the relay's request.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "app/screens/file_manager.h"
#include "app/screens/file_picker_dlg.h"
#include "app/server/text_helpers.h"
#include "tests/screens/screens_support.h"

namespace {

using namespace phoneui;
using namespace screenstest;
namespace phone = dovemark::phone;

const std::string kOdd = "a<b&c\\d.mp3";         // markup and a backslash
const std::string kRaw = std::string("bad\xFF") + ".txt";  // not UTF-8
const std::string kRawShown = "bad\xEF\xBF\xBD.txt";
const std::string kOddScript = "a<b&c\\\\d.mp3";  // as a script writes it

class FileManagerTree : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = run.root.file("My Documents/MyStorage/");
    std::filesystem::create_directories(folder + "A/B");
    for (const std::string& name : {std::string("song.live.mp3"), std::string("SONG.MP3"), kOdd, kRaw,
                                    std::string("notes.txt"), std::string(".hidden.mp3"), std::string("A/B/deep.wav")})
      qxtest::writeFile(folder + name, "data of " + name);
    qxtest::writeFile(folder + "run.sh", "#!/bin/sh\n");
    ::chmod((folder + "run.sh").c_str(), 0755);
    qxtest::writeFile(folder + "photo.JPG", "not decodable");
    player = run.root.file("played");
    run.devices.playerCommand = {"sh", "-c", "printf '%s' \"$1\" > \"$0\"", player};
    run.devices.contactsFile = run.root.file("contacts.vcf");
    qxtest::writeFile(run.devices.contactsFile,
                      "BEGIN:VCARD\nFN:Jane Doe\nEMAIL:jane@example.com\nEND:VCARD\n"
                      "BEGIN:VCARD\nFN:John Smith\nEMAIL:john@example.org\nEND:VCARD\n"
                      "BEGIN:VCARD\nFN:Broken\nEMAIL:nobody\nEND:VCARD\n");
    run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  }
  PhoneUiRun run;
  std::string folder, player;
};

TEST_F(FileManagerTree, FoldersUpAndThePlaylist) {
  const ProgramResult r = run.Run(
      "wait 102\npress 1002\nwait 154\nexpect text 1065 MyStorage\n"
      "choose 1047 A\npress 1047\nexpect text 1065 A\n"
      "choose 1047 B\nkey 1047 13\nexpect text 1065 B\n"
      "menu 32816\n"  // deep.wav: a playlist here
      "menu 32786\nexpect text 1065 A\nmenu 32816\n"  // no audio in A: nothing
      "menu 32786\nexpect text 1065 MyStorage\nmenu 32786\nexpect text 1065 MyStorage\n"
      "menu 32816\n"
      "menu 32807\ngone 154\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_TRUE(std::filesystem::exists(folder + "A/B/playlist.asx"));
  EXPECT_FALSE(std::filesystem::exists(folder + "A/playlist.asx"));
  ASSERT_TRUE(qxtest::waitForFileText(player, "playlist.asx", 1, kBound));
  const std::string list = qxtest::readFile(folder + "playlist.asx");
  EXPECT_EQ(list.find("song.live.mp3"), std::string::npos) << list;
  EXPECT_EQ(list.find(".hidden"), std::string::npos) << list;
  EXPECT_NE(list.find("<Ref href = \"SONG.MP3\"/>\r\n"), std::string::npos) << list;
  EXPECT_NE(list.find("<Ref href = \"a&lt;b&amp;c\\d.mp3\"/>\r\n"), std::string::npos) << list;
  EXPECT_EQ(list.find(run.root.path()), std::string::npos) << "the playlist names where the device lies";
  EXPECT_EQ(list.rfind("<Asx Version = \"3.0\" > \r\n<Title >Dovemark PlayList</Title>\r\n", 0), 0u) << list;
  EXPECT_EQ(list.substr(list.size() - 8), "</Asx>\r\n");
}

TEST_F(FileManagerTree, OpenDeleteAndStrangersNames) {
  const ProgramResult r = run.Run(
      "wait 102\npress 1002\nwait 154\n"
      "choose 1047 " + kRawShown + "\npress 1047\nwait 159\nexpect text 1054 " + kRawShown + "\n"
      "press 1048\ngone 159\nwait 154\n"
      "choose 1047 run.sh\nopen 1047\nwait 159\npress 1048\nbox 306 ok\npress 1052\nwait 154\n"
      "choose 1047 photo.JPG\npress 1047\nwait 159\npress 1048\nwait 156\nok\nwait 159\n"  // a picture stays
      "press 1049\nbox 115 cancel\nwait 154\n"
      "choose 1047 " + kOddScript + "\npress 1047\nwait 159\npress 1049\nbox 115 ok\nwait 154\n"
      "choose 1047 " + kRawShown + "\npress 1047\nwait 159\npress 1049\nbox 115 ok\nwait 154\n"
      "ok\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.opener.Opened(), std::vector<std::string>{folder + kRaw});
  EXPECT_TRUE(std::filesystem::exists(folder + "photo.JPG"));
  EXPECT_FALSE(std::filesystem::exists(folder + kOdd));
  EXPECT_FALSE(std::filesystem::exists(folder + kRaw));
  EXPECT_TRUE(Shows(r, "Are you sure you want to delete the file \"a<b&c\\d.mp3\"?")) << r.transcript;
  // The console says what the window deleted, as it says the web's deletes.
  EXPECT_NE(run.Reports().find("deleted MyStorage/a<b&c\\d.mp3 in the file manager\n"), std::string::npos)
      << run.Reports();
  EXPECT_NE(run.Reports().find("deleted MyStorage/" + kRawShown + " in the file manager\n"), std::string::npos)
      << run.Reports();
  EXPECT_EQ(run.Reports().find("photo.JPG"), std::string::npos) << "a delete not answered OK: " << run.Reports();
}

// A row whose file or folder was removed from outside since the list was
// read: whatever the person does with it (enter, open, delete, send, even
// with the question or the send dialog up when it went) says it is no
// longer there, not that it lies outside the phone's folders or could not
// be deleted, and the list is read again without it. A delete says so on
// the console too.
TEST(FileManagerGone, ARowWhoseFileWentSaysSoAndTheListForgetsIt) {
  const std::string toList = "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n";
  const std::string toFile = toList + "choose 1047 gone.txt\npress 1047\nwait 159\n";
  const std::string end = "ok\nwait 102\nmenu 57665\nbox 109 ok\n";
  const struct {
    const char* what;
    std::string before, after;  // the file goes between them
    const char* name;           // the row that goes
    bool deleting = false;
  } cases[] = {
      {"entering a folder", toList, "choose 1047 gone\npress 1047\nbox 328 ok\nwait 154\nexpect text 1065 MyStorage\n",
       "gone"},
      {"opening from the list", toList, "choose 1047 gone.txt\npress 1047\nbox 328 ok\nwait 154\n", "gone.txt"},
      {"opening", toFile, "press 1048\nbox 328 ok\nwait 154\n", "gone.txt"},
      {"deleting", toFile, "press 1049\nbox 328 ok\nwait 154\n", "gone.txt", true},
      {"deleting once asked", toFile + "press 1049\n", "box 115 ok\nbox 328 ok\nwait 154\n", "gone.txt", true},
      {"sending", toFile, "press 1051\nbox 328 ok\nwait 154\n", "gone.txt"},
      {"sending from the open send dialog", toFile + "press 1051\nwait 161\nset 1021 friend@example.com\n",
       "press 1060\nbox 328 ok\nwait 154\n", "gone.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    const std::string storage = run.root.file("My Documents/MyStorage/");
    std::filesystem::create_directories(storage + "gone");
    qxtest::writeFile(storage + "gone.txt", "listed");
    qxtest::writeFile(storage + "kept.txt", "kept");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    std::vector<std::string> rows;
    const ProgramResult r = run.Run({c.before, c.after, end}, [&](size_t part, const std::string& next) {
      if (part == 0) {
        std::filesystem::remove_all(storage + c.name);
      } else {
        rows = ListedNames(run);
      }
      return next;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, std::string("box 328 [Error] \"") + c.name + "\" is no longer there")) << r.transcript;
    EXPECT_EQ(std::count(rows.begin(), rows.end(), c.name), 0) << ::testing::PrintToString(rows);
    EXPECT_EQ(std::count(rows.begin(), rows.end(), "kept.txt"), 1) << ::testing::PrintToString(rows);
    EXPECT_TRUE(run.standIn->relayedMails().empty());
    const std::string said = "delete refused: MyStorage/gone.txt: it is no longer there (file manager)\n";
    EXPECT_EQ(run.Reports().find(said) != std::string::npos, c.deleting) << run.Reports();
  }
}

// The folder shown moved away from outside (a person's `mv` in a shell):
// whatever the person does next there (a tap on a row, Up, Play) says
// that the folder is no longer there, not that a file is, and shows the
// nearest folder above it that is there, with its own title and rows:
// never an empty list under the old title, which reads as every file
// deleted.
TEST(FileManagerGone, AFolderThatWentIsSaidAndTheNearestOneThereIsShown) {
  const std::string toList = "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n";
  const std::string end = "ok\nwait 102\nmenu 57665\nbox 109 ok\n";
  const struct {
    const char* what;
    std::string before;  // the folder moves after it
    const char* moved;   // which folder goes
    std::string after;
    const char* said;    // the folder the box names
  } cases[] = {
      {"a tap on a row", toList + "choose 1047 Album\npress 1047\nexpect text 1065 Album\n", "Album",
       "choose 1047 inside.txt\npress 1047\nbox 329 ok\nwait 154\nexpect text 1065 MyStorage\n", "Album"},
      {"two levels gone", toList + "choose 1047 Album\npress 1047\nchoose 1047 Deep\npress 1047\nexpect text 1065 Deep\n",
       "Album", "choose 1047 deeper.txt\npress 1047\nbox 329 ok\nwait 154\nexpect text 1065 MyStorage\n", "Album"},
      {"one of two levels gone",
       toList + "choose 1047 Album\npress 1047\nchoose 1047 Deep\npress 1047\nexpect text 1065 Deep\n", "Album/Deep",
       "choose 1047 deeper.txt\npress 1047\nbox 329 ok\nwait 154\nexpect text 1065 Album\n", "Deep"},
      {"Up", toList + "choose 1047 Album\npress 1047\nchoose 1047 Deep\npress 1047\nexpect text 1065 Deep\n", "Album",
       "menu 32786\nbox 329 ok\nwait 154\nexpect text 1065 MyStorage\n", "Album"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    const std::string storage = run.root.file("My Documents/MyStorage/");
    std::filesystem::create_directories(storage + "Album/Deep");
    qxtest::writeFile(storage + "Album/inside.txt", "in the album");
    qxtest::writeFile(storage + "Album/Deep/deeper.txt", "deeper");
    qxtest::writeFile(storage + "kept.txt", "kept");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    std::vector<std::string> rows;
    const ProgramResult r = run.Run({c.before, c.after, end}, [&](size_t part, const std::string& next) {
      if (part == 0) {
        std::filesystem::rename(storage + c.moved, run.root.file("moved-away"));
      } else {
        rows = ListedNames(run);
      }
      return next;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, std::string("box 329 [Error] The folder \"") + c.said + "\" is no longer there"))
        << r.transcript;
    EXPECT_FALSE(Shows(r, "box 328")) << "a file said gone: " << r.transcript;
    EXPECT_FALSE(rows.empty()) << "an empty list";
  }
}

// A list read again after a row went (deleted in the File dialog, or
// gone from outside and tapped) keeps the person's place: the row that
// took its place is selected, never the top of the list with nothing
// selected.
TEST(FileManagerGone, AListReadAgainSelectsTheRowNextToTheOneThatWent) {
  const std::string toFile =
      "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 file-50.txt\n";
  const std::string end = "ok\nwait 102\nmenu 57665\nbox 109 ok\n";
  const struct {
    const char* what;
    std::string before, after;
    bool fromOutside;
    const char* gone;
  } cases[] = {
      {"deleted", toFile + "press 1047\nwait 159\n", "press 1049\nbox 115 ok\nwait 154\n", false, "file-50.txt"},
      {"gone from outside", toFile, "press 1047\nbox 328 ok\nwait 154\n", true, "file-50.txt"},
      {"the last row gone", "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 zz-last.txt\n",
       "press 1047\nbox 328 ok\nwait 154\n", true, "zz-last.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    const std::string storage = run.root.file("My Documents/MyStorage/");
    for (int i = 10; i < 90; ++i) qxtest::writeFile(storage + "file-" + std::to_string(i) + ".txt", "x");
    qxtest::writeFile(storage + "zz-last.txt", "z");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    std::string selected = "(none)", next = "(none)";  // next: the row after the one that goes, or before the last
    const ProgramResult r = run.Run({c.before, c.after, end}, [&](size_t part, const std::string& script) {
      if (part == 0) {
        next = OnUi(run, [&] {
          const std::vector<platform::ui::ListRow>* list = nullptr;
          for (platform::ui::Window* w : run.model.Windows())
            if (w->DialogId() == 154) list = w->Rows(1047);
          for (size_t i = 0; list && i < list->size(); ++i)
            if ((*list)[i].cells[0] == c.gone) return (*list)[i + 1 < list->size() ? i + 1 : i - 1].cells[0];
          return std::string("(none)");
        });
        if (c.fromOutside) std::filesystem::remove(storage + c.gone);
      } else {
        selected = OnUi(run, [&] {
          const platform::ui::Window* w = run.model.ActiveWindow();
          const int at = w->Selection(1047);
          const auto* list = w->Rows(1047);
          return list && at >= 0 && at < static_cast<int>(list->size()) ? (*list)[at].cells[0] : std::string("(none)");
        });
      }
      return script;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_NE(next, "(none)");
    EXPECT_EQ(selected, next);
  }
}

TEST_F(FileManagerTree, SendingSharesACopyAndMailsItsLink) {
  const ProgramResult r = run.Run(
      "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n"
      "choose 1047 " + kOddScript + "\npress 1047\nwait 159\npress 1051\nwait 161\n"
      "press 1060\n"  // no recipient: nothing
      "press 1059\nwait 170\nchoose 1001 Jane Doe\nok\nwait 161\nexpect text 1021 jane@example.com\n"
      "press 1059\nwait 170\nchoose 1001 John Smith\nok\nwait 161\n"
      "expect text 1021 jane@example.com,john@example.org\n"
      "press 1060\nbox 118 ok\ngone 161\nwait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  const auto mails = run.standIn->relayedMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].to, "jane@example.com,john@example.org");
  EXPECT_EQ(mails[0].from, kMail);
  // The copy: 16 hex digits and the extension, the same bytes.
  std::vector<std::string> shared;
  for (const auto& e : std::filesystem::directory_iterator(run.root.file("My Documents/public_html/Share")))
    shared.push_back(e.path().filename());
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_EQ(shared[0].size(), 20u);
  EXPECT_EQ(shared[0].substr(16), ".mp3");
  EXPECT_EQ(shared[0].find_first_not_of("0123456789abcdef"), 16u);
  EXPECT_EQ(qxtest::readFile(run.root.file("My Documents/public_html/Share/" + shared[0])), "data of " + kOdd);
  EXPECT_EQ(mails[0].body, "A file has been received from Owner. Please click the following URL.\r\n"
                           "http://quexway.example.net/mynode/public_html/Share/" + shared[0]);
}

// A new node name takes effect at the next start: until then the link a
// Send mails names the node that answers, as the pages do.
TEST_F(FileManagerTree, TheSentLinkNamesTheNodeThatAnswers) {
  const ProgramResult r = run.Run(
      "wait 102\npress 1001\nexpect text 1001 Log-out\n"
      "page 2\nwait 105\nset 1017 newnode\npress 1022\nbox 129 ok\nbox 104 ok\npage 0\nwait 102\n"
      "press 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nwait 161\n"
      "set 1021 friend@example.com\npress 1060\nbox 118 ok\ngone 161\nwait 159\npress 1052\nwait 154\nok\n"
      "wait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.standIn->config().api.users.at(kMail).vqhost, "newnode");
  const auto mails = run.standIn->relayedMails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].body.find("http://quexway.example.net/mynode/public_html/Share/"), std::string::npos)
      << mails[0].body;
}

TEST_F(FileManagerTree, AFailedRelayOrShareCopySaysSo) {
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n", "press 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nwait 161\n"
       "set 1021 friend@example.com\npress 1060\nbox 309 ok\nwait 161\n"  // the relay failed: still open
       "cancel\nwait 159\npress 1052\nwait 154\nchoose 1047 SONG.MP3\npress 1047\nwait 159\npress 1051\nwait 161\n",
       "set 1021 friend@example.com\npress 1060\nbox 308 ok\nwait 161\ncancel\nwait 159\npress 1052\nwait 154\n"
       "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          // The relay fails from now on.
          run.standIn->update([](qxstandin::Config& c) { c.api.faults.status = 500; });
        } else {
          // No Share folder: a file stands in its place.
          std::filesystem::remove_all(run.root.file("My Documents/public_html/Share"));
          qxtest::writeFile(run.root.file("My Documents/public_html/Share"), "a file");
        }
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(Requests(run, "sendmail"), 1);  // the second send stopped at its copy
}

TEST_F(FileManagerTree, ClosingTheSendDialogWhileItsMailHangsGivesTheMailUp) {
  run.config.phone.endpoints.totalTimeoutMs = 600000;  // only the cancel ends it in time
  run.account = std::make_unique<dovemark::phone::AccountClient>(run.config.phone.endpoints, &run.cursor);
  std::shared_ptr<const qxstandin::Transcript> hanging;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\n",
       "press 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nwait 161\n"
       "set 1021 friend@example.com\npress 1060\n",
       // Closed while the relay keeps it waiting; the next send goes out.
       "ok\ngone 161\nwait 159\npress 1051\nwait 161\nset 1021 friend@example.com\npress 1060\nbox 118 ok\n"
       "gone 161\nwait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        if (part == 0) {
          run.standIn->update([](qxstandin::Config& c) { c.api.faults.action = "silence"; });
          return next;
        }
        EXPECT_TRUE(qxtest::waitUntil(
            [&] {
              for (const auto& t : run.standIn->apiExchanges())
                if (t->contains(qxstandin::Kind::Event, "silence instead of the reply")) hanging = t;
              return hanging != nullptr;
            },
            std::chrono::seconds(60)));
        run.standIn->update([](qxstandin::Config& c) { c.api.faults.action.clear(); });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_TRUE(hanging);
  EXPECT_TRUE(hanging->waitEnded(std::chrono::seconds(60))) << "the hanging mail was not given up";
  ASSERT_EQ(run.standIn->relayedMails().size(), 2u);  // the relay counts both; only the second was answered
  EXPECT_EQ(Requests(run, "sendmail"), 2);
}

TEST_F(FileManagerTree, APublicFolderWithoutItsSeparatorSharesIntoItsShareFolder) {
  run.StoreProfile([](phone::ProfileRecord& p) {
    p[phone::kAlin] = "N";
    p[phone::kPubi] = "\\My Documents\\public_html";
  });
  const ProgramResult r = run.Run(
      "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\n"
      "press 1051\nwait 161\nset 1021 friend@example.com\npress 1060\nbox 118 ok\ngone 161\nwait 159\n"
      "press 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  int shared = 0;
  for (const auto& e : std::filesystem::directory_iterator(run.root.file("My Documents/public_html/Share")))
    shared += qxtest::readFile(e.path()) == "data of notes.txt";
  EXPECT_EQ(shared, 1);
  EXPECT_FALSE(std::filesystem::exists(run.root.file("My Documents/public_htmlShare")));
}

TEST_F(FileManagerTree, PicturesUntilThePickerIsCancelled) {
  const ProgramResult r = run.Run(
      "wait 102\npress 1002\nwait 154\nmenu 32818\npick photo.JPG\nwait 156\nok\n"
      "pick notes.txt\npick run.sh\nbox 306 ok\npick cancel\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n");
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(run.opener.Opened(), std::vector<std::string>{folder + "notes.txt"});
}

// A device beside a folder outside it, where links may lead.
class FileManagerOutside : public ::testing::Test {
 protected:
  void SetUp() override { run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; }); }
  PhoneUiRun run;
  qxtest::TempDir outside{"outside"};
  const std::string storage = run.root.file("My Documents/MyStorage/");
};

// Links in a served folder never reach past the device's root or into
// the program's data (the web server refuses the same paths): they are
// not listed, in the file list nor in the picker, while a link that stays
// inside is. A link to a folder outside, to the program folder (the
// profile), to the installation's identity and to a host file.
TEST_F(FileManagerOutside, ListsNothingOutsideTheDeviceOrOfTheProgram) {
  qxtest::writeFile(outside.file("host.txt"), "the host's");
  std::filesystem::create_directories(storage + "A");
  qxtest::writeFile(storage + "A/inner.txt", "inside");
  std::filesystem::create_directory_symlink(outside.path(), storage + "hostFolder");
  std::filesystem::create_directory_symlink(run.root.file("Program Files/Dovemark"), storage + "program");
  std::filesystem::create_symlink(run.root.file("Program Files/Dovemark/Dovemark.dat"), storage + "profile.dat");
  std::filesystem::create_symlink(run.config.phone.identitySecret, storage + "secret");
  std::filesystem::create_symlink(outside.file("host.txt"), storage + "host.txt");
  std::filesystem::create_symlink(storage + "A/inner.txt", storage + "inner.txt");  // inside: fine
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  std::vector<std::vector<std::string>> lists;
  auto rows = [&] {
    return OnUi(run, [&] {
      std::vector<std::string> names;
      if (const auto* shown = run.model.ActiveWindow()->Rows(1047))
        for (const platform::ui::ListRow& row : *shown) names.push_back(row.cells[0]);
      std::sort(names.begin(), names.end());
      return names;
    });
  };
  const ProgramResult r = run.Run(
      {"wait 102\npress 1002\nwait 154\n", "menu 32818\nwait 171\n",
       "menu 32782\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        lists.push_back(rows());
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[0], (std::vector<std::string>{"A", "inner.txt"})) << "the file list";
  EXPECT_EQ(lists[1], (std::vector<std::string>{"A", "inner.txt"})) << "the picker";
}

// What was listed may be a link by the time it is used: each action
// looks again and refuses a path out of the device, with its reason,
// doing nothing (nothing opened, deleted, copied or mailed). Picking
// reaches a name the list never showed.
TEST(FileManagerLinks, EveryActionRefusesAPathOutOfTheDevice) {
  const std::string toList = "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n";
  const std::string toFile = toList + "choose 1047 swap.txt\npress 1047\nwait 159\n";
  const std::string end = "ok\nwait 102\nmenu 57665\nbox 109 ok\n";
  const struct {
    const char* what;
    std::string before, after;  // the link comes between them
    bool share = false;         // public_html/Share becomes the link
  } cases[] = {
      {"entering a folder", toList,
       "choose 1047 swap\npress 1047\nbox 323 ok\nwait 154\nexpect text 1065 MyStorage\n" + end},
      {"opening", toFile, "press 1048\nbox 323 ok\nwait 159\npress 1052\nwait 154\n" + end},
      {"deleting", toFile, "press 1049\nbox 323 ok\nwait 154\n" + end},
      {"sending", toFile, "press 1051\nbox 323 ok\nwait 159\npress 1052\nwait 154\n" + end},
      {"sending from the open send dialog", toFile + "press 1051\nwait 161\nset 1021 friend@example.com\n",
       "press 1060\nbox 323 ok\nwait 161\ncancel\nwait 159\npress 1052\nwait 154\n" + end},
      {"picking", toList, "menu 32818\npick swap.txt\nbox 323 ok\npick cancel\nwait 154\n" + end},
      {"copying into the Share folder", toList + "choose 1047 kept.txt\npress 1047\nwait 159\npress 1051\nwait 161\n"
       "set 1021 friend@example.com\n",
       "press 1060\nbox 323 ok\nwait 161\ncancel\nwait 159\npress 1052\nwait 154\n" + end, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::TempDir outside{"outside"};
    qxtest::writeFile(outside.file("host.txt"), "the host's");
    const std::string storage = run.root.file("My Documents/MyStorage/");
    std::filesystem::create_directories(storage + "swap");
    qxtest::writeFile(storage + "swap.txt", "listed");
    qxtest::writeFile(storage + "kept.txt", "kept");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    const ProgramResult r = run.Run({c.before, c.after}, [&](size_t, const std::string& next) {
      if (c.share) {
        const std::string share = run.root.file("My Documents/public_html/Share");
        std::filesystem::remove_all(share);
        std::filesystem::create_directory_symlink(outside.path(), share);
      }
      std::filesystem::remove_all(storage + "swap");
      std::filesystem::remove(storage + "swap.txt");
      std::filesystem::create_directory_symlink(outside.path(), storage + "swap");
      std::filesystem::create_symlink(outside.file("host.txt"), storage + "swap.txt");
      return next;
    });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, c.share ? "box 323 [Error] \"Share\"" : "box 323 [Error] \"swap")) << r.transcript;
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(outside.path()), {}), 1) << "a copy outside";
    EXPECT_TRUE(run.opener.Opened().empty());
    EXPECT_EQ(qxtest::readFile(outside.file("host.txt")), "the host's");
    EXPECT_TRUE(std::filesystem::is_symlink(storage + "swap.txt"));
    EXPECT_TRUE(run.standIn->relayedMails().empty());
    const std::string share = run.root.file("My Documents/public_html/Share");
    EXPECT_TRUE(c.share || !std::filesystem::exists(share) || std::filesystem::is_empty(share));
    if (std::string(c.what) == "deleting") {
      EXPECT_NE(run.Reports().find("delete refused: MyStorage/swap.txt: it lies outside the phone's folders or among "
                                   "the program's data (file manager)\n"),
                std::string::npos)
          << run.Reports();
    }
  }
}

// A folder swapped for a link out of the device takes nothing of the
// host's with it when a delete is answered: swapped while the question
// is up (the delete judges the folder again), or once the delete has
// judged it (the test hook holds that window; the file is then reached
// from the device root without following the link, never by its path).
TEST(FileManagerOutsideDelete, AFolderThatBecameALinkLosesNothingOutside) {
  const struct {
    const char* what;
    bool onceJudged;
  } cases[] = {{"while the question is up", false}, {"once the delete has judged the folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::TempDir outside{"outside"};
    const std::string storage = run.root.file("My Documents/MyStorage/");
    qxtest::writeFile(outside.file("victim.txt"), "the host's");
    std::filesystem::create_directories(storage + "A");
    qxtest::writeFile(storage + "A/victim.txt", "listed");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    const auto swap = [&] {
      std::filesystem::rename(storage + "A", storage + "A-moved");
      std::filesystem::create_directory_symlink(outside.path(), storage + "A");
    };
    int held = 0;
    if (c.onceJudged)
      run.onApp = [&](dovemark::screens::PhoneApp& app) {
        app.Parts().whileFenceJudged = [&] {
          if (held++ == 0) swap();
        };
      };
    const ProgramResult r = run.Run(
        {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 A\npress 1047\nexpect text 1065 A\n"
         "choose 1047 victim.txt\npress 1047\nwait 159\npress 1049\n",
         "box 115 ok\nbox 323 ok\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
        [&](size_t, const std::string& next) {
          const bool asked = qxtest::waitUntil(
              [&] {
                return OnUi(run, [&] {
                  for (const platform::ui::BoxRequest* box : run.model.PendingBoxes())
                    if (box->textId == 115) return true;
                  return false;
                });
              },
              kBound);
          EXPECT_TRUE(asked) << "no delete question";
          if (!c.onceJudged) swap();
          return next;
        });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(held, c.onceJudged ? 1 : 0);
    EXPECT_EQ(qxtest::readFile(outside.file("victim.txt")), "the host's");
    EXPECT_TRUE(Shows(r, "box 323 [Error] \"victim.txt\"")) << r.transcript;
    EXPECT_EQ(qxtest::readFile(storage + "A-moved/victim.txt"), "listed");
  }
}

// Send copies the file into the public website's Share folder, where the
// mailed link names it. Between the copy's judgement of a folder and its
// use (the test hook holds that window) the file's folder, the file
// itself or the Share folder becomes a link out of the device: the copy
// reaches both ends from the device root through real folders and opens
// the file without following a link, so no host file is published and no
// copy lands outside; the person is told which name was refused and
// nothing is mailed. A copy by path after the checks would publish the
// host's file, or write the copy into the host's folder.
TEST(FileManagerOutsideSend, ACopyOnceJudgedTakesNothingInOrOut) {
  enum class Swap { kFileFolder, kFile, kShare };
  const struct {
    const char* what;
    Swap swap;
    int window;         // the hook's call that swaps: 1 the file's open, 2 the copy into Share
    const char* shown;  // the name the refusal names
  } cases[] = {
      {"the file's folder, once the open has judged it", Swap::kFileFolder, 1, "notes.txt"},
      {"the file, once the open has judged it", Swap::kFile, 1, "notes.txt"},
      {"the Share folder, once the copy has judged it", Swap::kShare, 2, "Share"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::TempDir outside{"outside"};
    const std::string storage = run.root.file("My Documents/MyStorage/");
    const std::string share = run.root.file("My Documents/public_html/Share");
    std::filesystem::create_directories(storage + "A");
    qxtest::writeFile(storage + "A/notes.txt", "listed");
    qxtest::writeFile(outside.file("notes.txt"), "the host's");
    qxtest::writeFile(outside.file("host.txt"), "the host's");
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    int judged = 0;
    run.onApp = [&](dovemark::screens::PhoneApp& app) {
      app.Parts().whileFenceJudged = [&] {
        if (++judged != c.window) return;
        switch (c.swap) {
          case Swap::kFileFolder:
            std::filesystem::rename(storage + "A", storage + "A-moved");
            std::filesystem::create_directory_symlink(outside.path(), storage + "A");
            break;
          case Swap::kFile:
            std::filesystem::rename(storage + "A/notes.txt", storage + "A/notes-moved.txt");
            std::filesystem::create_symlink(outside.file("host.txt"), storage + "A/notes.txt");
            break;
          case Swap::kShare:
            std::filesystem::rename(share, share + "-moved");
            std::filesystem::create_directory_symlink(outside.path(), share);
            break;
        }
      };
    };
    const ProgramResult r = run.Run(
        "wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 A\npress 1047\nexpect text 1065 A\n"
        "choose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nwait 161\nset 1021 friend@example.com\n"
        "press 1060\nbox 323 ok\nwait 161\ncancel\nwait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\n"
        "box 109 ok\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(judged, c.window) << "the window was not held";
    EXPECT_TRUE(Shows(r, std::string("box 323 [Error] \"") + c.shown + "\" is not used")) << r.transcript;
    EXPECT_EQ(qxtest::runCommand({"/bin/ls", "-A", outside.path()}).output, "host.txt\nnotes.txt\n")
        << "a copy outside";
    EXPECT_EQ(qxtest::readFile(outside.file("notes.txt")), "the host's");
    const std::string realShare = c.swap == Swap::kShare ? share + "-moved" : share;
    EXPECT_TRUE(!std::filesystem::exists(realShare) || std::filesystem::is_empty(realShare))
        << "a copy in the Share folder";
    EXPECT_TRUE(run.standIn->relayedMails().empty());
  }
}

// The playlist names what the list shows, in its order: an audio file
// that links out of the device is in neither, one that links inside is
// in both; and a folder that became a link out gets no playlist, whether
// it changed before "Play" or once the write had judged it (the test
// hook holds that window), and a playlist.asx outside stays as it was.
TEST(FileManagerOutsidePlaylist, ThePlaylistNamesOnlyWhatTheListShows) {
  const struct {
    const char* what;
    bool onceJudged;
  } cases[] = {{"before Play", false}, {"once the write has judged the folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun run;
    qxtest::TempDir outside{"outside"};
    const std::string storage = run.root.file("My Documents/MyStorage/");
    qxtest::writeFile(outside.file("host.mp3"), "the host's");
    qxtest::writeFile(outside.file("playlist.asx"), "the host's list");
    std::filesystem::create_directories(storage + "Sub");
    for (const char* name : {"b.mp3", "Sub/c.mp3", "A.mp3"}) qxtest::writeFile(storage + name, name);
    std::filesystem::create_symlink(outside.file("host.mp3"), storage + "out.mp3");
    std::filesystem::create_symlink(storage + "b.mp3", storage + "in.mp3");
    const std::string player = run.root.file("played");
    run.devices.playerCommand = {"sh", "-c", "printf '%s' \"$1\" > \"$0\"", player};
    run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
    const auto swap = [&] {
      std::filesystem::rename(storage + "Sub", storage + "Sub-moved");
      std::filesystem::create_directory_symlink(outside.path(), storage + "Sub");
    };
    // The first playlist (at the top) is written as it should be; the
    // second (in Sub) meets the swap.
    int judged = 0;
    run.onApp = [&](dovemark::screens::PhoneApp& app) {
      app.Parts().whileFenceJudged = [&] {
        if (++judged == 2 && c.onceJudged) swap();
      };
    };
    const ProgramResult r = run.Run(
        {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nmenu 32816\n"
         "choose 1047 Sub\npress 1047\nexpect text 1065 Sub\n",
         "menu 32816\nbox 323 ok\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
        [&](size_t, const std::string& next) {
          if (!c.onceJudged) swap();
          return next;
        });
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_EQ(judged, c.onceJudged ? 2 : 1);
    ASSERT_TRUE(qxtest::waitForFileText(player, "playlist.asx", 1, kBound));
    const std::string list = qxtest::readFile(storage + "playlist.asx");
    const auto ref = [](const char* name) { return std::string("<Entry> \r\n<Ref href = \"") + name + "\"/>\r\n</Entry>\r\n"; };
    EXPECT_NE(list.find("PlayList</Title>\r\n<Param Name = \"encoding\" Value = \"UTF-8\" />\r\n" + ref("A.mp3") +
                        ref("b.mp3") + ref("in.mp3") + "</Asx>\r\n"),
              std::string::npos)
        << list;
    EXPECT_EQ(qxtest::readFile(outside.file("playlist.asx")), "the host's list");
    EXPECT_FALSE(std::filesystem::exists(storage + "Sub-moved/playlist.asx"));
    EXPECT_TRUE(Shows(r, "box 323 [Error] \"Sub\"")) << r.transcript;
  }
}

// The list is in the order a person looks a name up in, folders first,
// then names as a file browser sorts them (digits by value, an accent
// beside its letter, case ignored), whatever order the folder gives them
// in (they are made in neither that order nor its reverse).
TEST(FileManagerOrder, FoldersFirstThenNamesInAPersonsOrder) {
  PhoneUiRun run;
  const std::string storage = run.root.file("My Documents/MyStorage/");
  const std::vector<std::string> expected = {
      "alpha",  "Beta",  "zulu",    "A.txt",           "a.txt", "\xC3\x84ra.txt", "\xC3\xA4rb.txt",
      "B2.txt", "b10.txt", "\xC3\xA9t\xC3\xA9.txt", "file2", "file10",        "z.txt"};
  for (const size_t at : {6u, 1u, 4u, 2u, 8u, 3u, 0u, 5u, 7u, 12u, 10u, 9u, 11u}) {
    if (at < 3)
      std::filesystem::create_directories(storage + expected[at]);
    else
      qxtest::writeFile(storage + expected[at], expected[at]);
  }
  run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
  std::vector<std::string> shown;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n", "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        shown = OnUi(run, [&] {
          std::vector<std::string> names;
          if (const auto* rows = run.model.ActiveWindow()->Rows(1047))
            for (const platform::ui::ListRow& row : *rows) names.push_back(row.cells[0]);
          return names;
        });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(shown, expected);
}

// A file's date in the list, in local time (here UTC), as file browsers
// give it: this year's short ("12-16 11:45"), leaving the name its room;
// another year's with the year whole ("26-12-16" reads as a day or as
// 2016) and without the time of day.
TEST(FileManagerDates, ThisYearsShortOthersWithTheYearWhole) {
  const char* const zone = std::getenv("TZ");
  const std::string kept = zone ? zone : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  const time_t now = 1797421500;  // 2026-12-16 11:45
  const struct {
    time_t when, now;
    const char* shown;
  } cases[] = {
      {now, now, "12-16 11:45"},
      {1767225600, now, "01-01 00:00"},           // the year's first minute
      {1767225599, now, "2025-12-31"},            // the last of the year before
      {1798761599, now, "12-31 23:59"},           // later this year (a clock set ahead)
      {1798761600, now, "2027-01-01"},            // next year
      {946684740 + 59, now, "1999-12-31"},
      {951782400, 951782400 + 86400, "02-29 00:00"},
      {0, now, "1970-01-01"},
      {-60, now, "1969-12-31"},
      {253402300740, now, "9999-12-31"},
      {253402300800, now, "10000-01-01"},
  };
  for (const auto& c : cases) EXPECT_EQ(dovemark::screens::ListDateText(c.when, c.now), c.shown) << c.when;
  if (zone)
    ::setenv("TZ", kept.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

// A name that ends in blanks looks apart from the same name without
// them: where no quotes mark its end (the list, the folder's title, the
// File and Send dialogs) each blank it ends with shows as an open box.
TEST(FileManagerNames, ANameEndingInABlankShowsItsBlank) {
  PhoneUiRun run;
  const std::string storage = run.root.file("My Documents/MyStorage/");
  std::filesystem::create_directories(storage + "Album ");
  qxtest::writeFile(storage + "notes.txt", "without");
  qxtest::writeFile(storage + "notes.txt  ", "with two blanks");
  run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
  const std::string blank = "\xE2\x90\xA3";
  std::vector<std::string> rows;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n",
       "choose 1047 notes.txt" + blank + blank + "\npress 1047\nwait 159\nexpect text 1054 notes.txt" + blank + blank +
           "\npress 1051\nwait 161\nexpect text 1061 File: notes.txt" + blank + blank +
           "\ncancel\nwait 159\npress 1052\nwait 154\nchoose 1047 Album" + blank +
           "\npress 1047\nexpect text 1065 Album" + blank + "\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        rows = ListedNames(run);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "notes.txt"), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "notes.txt" + blank + blank), 1) << ::testing::PrintToString(rows);
  EXPECT_EQ(std::count(rows.begin(), rows.end(), "Album" + blank), 1) << ::testing::PrintToString(rows);
}

TEST(FileManagerNames, PicturesAudioAndShareNames) {
  using namespace dovemark::screens;
  const std::pair<const char*, bool> pictures[] = {{"a.jpg", true}, {"a.b.JPEG", true}, {"x.Png", true},
                                                   {"gif", false},  {"a.jpg.txt", false}, {"a.bmp", true}};
  for (const auto& [name, is] : pictures) EXPECT_EQ(IsPictureName(name), is) << name;
  const std::pair<const char*, bool> audio[] = {{"song.mp3", true}, {"SONG.MP3", true}, {"song.live.mp3", false},
                                                {"a.wav", true},    {"a.WMA", true},    {"mp3", false}};
  for (const auto& [name, is] : audio) EXPECT_EQ(IsAudioName(name), is) << name;
  EXPECT_EQ(ShareName("README"), "README");
  const std::string photo = ShareName("photo.JPG");
  EXPECT_EQ(photo.size(), 20u);
  EXPECT_EQ(photo.substr(16), ".JPG");
  EXPECT_NE(ShareName("photo.JPG"), photo);
  EXPECT_EQ(ShareName("a.b\\c").size(), 16u);                  // the "." is not in the last component
  EXPECT_EQ(ShareName(std::string("x.\xFF")).size(), 16u);      // not UTF-8
  EXPECT_EQ(ShareName(std::string("no\\dot")).size(), 16u);     // a name no link can carry
  // A random source that fails, at once or after giving half: no name,
  // and the reason, after a bounded number of tries.
  for (const bool half : {false, true}) {
    int calls = 0;
    std::string why;
    const auto failing = [&](void*, size_t size) -> ssize_t {
      ++calls;
      if (half && calls == 1) return static_cast<ssize_t>(size / 2);
      errno = EAGAIN;
      return -1;
    };
    EXPECT_EQ(ShareName("photo.jpg", &why, failing), "");
    EXPECT_LE(calls, 16);
    EXPECT_NE(why.find("random"), std::string::npos) << why;
  }
}

// Without a random name, or without a public folder to share into, there
// is no link to send: the send dialog says so and goes, nothing is copied
// and nothing mailed.
TEST(FileManagerSend, NoLinkNoSendDialog) {
  const struct {
    const char* what;
    void (*change)(PhoneUiRun& run);
    int box;
    const char* shown;
  } cases[] = {
      {"no random name",
       [](PhoneUiRun& run) {
         run.StoreProfile([](phone::ProfileRecord& p) { p[phone::kAlin] = "N"; });
         run.devices.random = [](void*, size_t) -> ssize_t {
           errno = ENOSYS;
           return -1;
         };
       },
       322, "no random name could be made for it."},
      {"no public folder",
       [](PhoneUiRun& run) {
         run.StoreProfile([](phone::ProfileRecord& p) {
           p[phone::kAlin] = "N";
           p[phone::kPubi] = "";
         });
       },
       330, "box 330 [Error] No public_html folder is set. Choose it in the file manager first."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PhoneUiRun each;
    qxtest::writeFile(each.root.file("My Documents/MyStorage/notes.txt"), "data of notes.txt");
    c.change(each);
    const ProgramResult r = each.Run(
        "wait 102\npress 1002\nwait 154\nchoose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nbox " +
        std::to_string(c.box) + " ok\nwait 159\npress 1052\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n");
    EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
    EXPECT_TRUE(Shows(r, c.shown)) << r.transcript;
    EXPECT_TRUE(each.standIn->relayedMails().empty());
    EXPECT_FALSE(std::filesystem::exists(each.root.file("Share")));
    const std::string share = each.root.file("My Documents/public_html/Share");
    EXPECT_TRUE(!std::filesystem::exists(share) || std::filesystem::is_empty(share));
  }
}

}  // namespace
