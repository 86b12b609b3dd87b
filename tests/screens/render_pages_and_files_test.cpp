// The gadget and settings pages, the file manager, the send dialog and
// the folder selector drawn under a virtual X server, each shot to a PNG
// and checked like the other screens: size, colours, the model's texts in
// the widgets and ink where they lie, rows and folders in the list and
// the tree.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>

#include "app/res/string_table.h"
#include "app/screens/file_picker_dlg.h"
#include "platform/ui/fltk/widgets.h"
#include "tests/screens/render_fixture.h"

namespace {

using namespace screensx;
using platform::ui::fltk::Renderer;

// Pixels of exactly one colour within a rectangle of a screenshot.
int Count(const uitest::PngImage& image, const Rect& r, uint32_t rgb) {
  int n = 0;
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x) n += image.At(x, y) == rgb;
  return n;
}

TEST_F(Screens, GadgetsSettingsFileManagerSendAndFolders) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string folder = run.root.file("My Documents/MyStorage/");
  // Names longer than the list leaves them beside a whole date.
  for (const char* name : {"notes.txt", "song.mp3", "photo.jpg", "access.log.txt", "holiday-pictures-2024-summer.zip"})
    qxtest::writeFile(folder + name, name);
  std::filesystem::create_directories(folder + "Album");
  std::vector<Shown> shots;
  std::vector<Rect> areas;  // the list's and the tree's rectangles on the screen
  Rect refusal;             // the viewer's reason for showing no picture
  std::vector<std::string> cut;  // the file list's names, sizes and dates it cuts
  auto area = [&](int dialog, int id) {
    return OnUi(run, [&] {
      const ControlState* c = nullptr;
      for (Window* w : run.model.Windows())
        if (w->DialogId() == dialog) c = w->Find(id);
      return c ? Rect{c->rect.x, run.model.CaptionHeight() + c->rect.y, c->rect.w, c->rect.h} : Rect{};
    });
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npage 1\nwait 109\n", "page 2\nwait 105\nexpect text 1017 mynode\n",
       "page 0\nwait 102\npress 1002\nwait 154\n",
       // photo.jpg holds no picture: the viewer says why.
       "choose 1047 photo.jpg\npress 1047\nwait 159\npress 1048\nwait 156\n",
       "ok\nwait 159\npress 1052\nwait 154\n"
       "choose 1047 notes.txt\npress 1047\nwait 159\npress 1051\nwait 161\nset 1021 friend@example.com\n",
       "cancel\nwait 159\npress 1052\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\n",
       "cancel\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        static const char* const names[] = {"screen-gadgets", "screen-settings", "screen-file-manager",
                                            "screen-viewer-refused", "screen-send", "screen-folders"};
        shots.push_back(Take(names[part], false));
        if (part == 2) {
          areas.push_back(area(154, 1047));
          cut = OnUi(run, [&] { return renderer->ListCellsCut(1047); });
        }
        if (part == 3) refusal = area(156, 1157);
        if (part == 5) areas.push_back(area(151, 1034));
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(shots.size(), 6u);
  const char* names[] = {"gadgets", "settings", "file manager", "viewer", "send", "folders"};
  for (size_t i = 0; i < shots.size(); ++i) CheckShown(shots[i], names[i]);
  // The rows and the folders are drawn, not only held by the model.
  ASSERT_EQ(areas.size(), 2u);
  EXPECT_TRUE(shots[2].image.HasInk(areas[0].x, areas[0].y, areas[0].w, areas[0].h)) << "file manager rows";
  EXPECT_TRUE(shots[5].image.HasInk(areas[1].x, areas[1].y, areas[1].w, areas[1].h)) << "folder tree";
  // The viewer of a file that holds no picture shows why, not an empty screen.
  EXPECT_TRUE(shots[3].image.HasInk(refusal.x, refusal.y, refusal.w, refusal.h)) << "the viewer's reason";
  bool said = false;
  for (const auto& [id, text] : shots[3].drawn)
    said |= id == 1157 && text.rfind("The picture cannot be shown: ", 0) == 0;
  EXPECT_TRUE(said) << "the viewer draws no reason";
  // No name, size or date is cut off at its column's edge ("access.log.t",
  // "2026-03-05 14:"): a name too long for its column is drawn shortened.
  EXPECT_EQ(cut, std::vector<std::string>{});
  // The small icons: a folder beside Album, a sheet beside each of the
  // three files, and folders along the tree.
  const int icon = 9 * run.model.ScreenScale();
  const int folderPixels = Count(shots[2].image, areas[0], platform::ui::fltk::kFolderIconFill);
  const int filePixels = Count(shots[2].image, areas[0], platform::ui::fltk::kFileIconFill);
  EXPECT_GT(folderPixels, icon * icon / 4) << "no folder icon in the list";
  EXPECT_GT(filePixels, 3 * icon * icon / 8) << "no file icons in the list";
  EXPECT_LT(filePixels, 3 * icon * icon) << "more file icons than files";
  EXPECT_GT(Count(shots[5].image, areas[1], platform::ui::fltk::kFolderIconFill), icon * icon / 4)
      << "no folder icons in the tree";
}

// A name of length characters: words, then the end given, joined by "-".
std::string LongName(size_t length, const std::string& end) {
  static const char* const words[] = {"minutes", "of", "the", "annual", "meeting", "of", "the", "society", "for",
                                      "the", "keeping", "of", "bees", "in", "the", "old", "town"};
  std::string name;
  for (size_t i = 0; name.size() + end.size() < length; ++i) name += std::string(words[i % 17]) + "-";
  name.resize(length - end.size());
  return name + end;
}

// Names of 200 characters where a person acts on them: the folder's title
// of the file manager, the File dialog, the "Delete?" question, the send
// dialog and the picker's path. Each shows its name whole, broken where
// the name offers places, or shortened in the middle keeping its start
// and its end; no text is cut at an edge. Two names that share their
// first 150 characters are told apart in the question.
TEST_F(Screens, LongNamesAreShownWholeOrVisiblyShortened) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  const std::string folderName =
      "Photographs from the long summer holiday at the seaside in the year 2024, with the whole family";
  const std::string shared = LongName(150, "");
  const std::string first = shared + LongName(50, "draft-one.pdf"), second = shared + LongName(50, "signed.pdf");
  ASSERT_EQ(first.size(), 200u);
  ASSERT_EQ(second.size(), 200u);
  const std::string folder = run.root.file("My Documents/MyStorage/" + folderName + "/");
  std::filesystem::create_directories(folder);
  for (const std::string& name : {first, second}) qxtest::writeFile(folder + name, name);
  const std::string question = dovemark::res::loadResourceString(dovemark::res::IDS_CONFIRM_DELETE_FILE);
  const std::string asked = question.substr(0, question.find("%s")) + first + question.substr(question.find("%s") + 2);
  std::vector<Shown> shots;
  std::string box;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 " + folderName + "\npress 1047\n"
           "expect text 1065 " + folderName + "\n",
       "choose 1047 " + first + "\npress 1047\nwait 159\nexpect text 1054 " + first + "\n",
       "press 1049\n",
       "box 115 cancel\nwait 154\nchoose 1047 " + second + "\npress 1047\nwait 159\npress 1051\nwait 161\n",
       "cancel\nwait 159\npress 1052\nwait 154\nmenu 32818\nwait 171\n",
       "cancel\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        static const char* const names[] = {"screen-long-folder", "screen-long-file", "screen-long-delete",
                                            "screen-long-send", "screen-long-picker"};
        if (part == 2) {
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return !run.model.PendingBoxes().empty(); }); },
                                        kBound));
        }
        shots.push_back(Take(names[part], false));
        if (part == 2) box = OnUi(run, [&] { return renderer->BoxText(); });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(shots.size(), 5u);
  const char* names[] = {"long folder", "File dialog", "Delete?", "send", "picker"};
  for (size_t i = 0; i < shots.size(); ++i) CheckShown(shots[i], names[i]);
  // The File dialog and the question name the file whole: its end, where
  // the two names differ, is there.
  auto text = [](const Shown& shot, int id) {
    for (const auto& [control, shown] : shot.drawn)
      if (control == id) return shown;
    return std::string();
  };
  EXPECT_EQ(text(shots[1], 1054), first);
  EXPECT_EQ(box, asked);
  // The title and the picker's path: whole or shortened, never cut.
  EXPECT_TRUE(text(shots[0], 1065) == folderName || ShortenedFrom(text(shots[0], 1065), folderName))
      << text(shots[0], 1065);
  const std::string path = "\\My Documents\\MyStorage\\" + folderName + "\\";
  EXPECT_TRUE(text(shots[4], 1065) == path || ShortenedFrom(text(shots[4], 1065), path)) << text(shots[4], 1065);
}

}  // namespace

namespace {

// The text of control id in a shot ("" when it shows none).
std::string TextOf(const Shown& shot, int id) {
  for (const auto& [control, shown] : shot.drawn)
    if (control == id) return shown;
  return std::string();
}

// Names as they are on disk wherever the window shows them, though FLTK
// reads "@" in a label as a symbol and "&" as a shortcut's mark: a folder
// me@home in the title, the rows and the picker's path; photo@2x.png in
// the File dialog and the "Delete?" question (where photo@3x.png beside
// it must not read the same); R&D.txt in the send dialog; @home among the
// rows and in the folder tree, where a long folder's name is shortened
// visibly, not cut at the edge; a long name with "@" in the whole-name
// strip. Every check reads what the toolkit is given, as it draws it.
TEST_F(Screens, NamesShowAsTheyAreOnDisk) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  dovemark::screens::WindowFilePicker picker;
  run.devices.picker = &picker;
  const std::string storage = run.root.file("My Documents/MyStorage/");
  const std::string folder = "me@home";
  const std::string longName = "pictures-of-the-long-walk-along-the-seaside-promenade@2x.png";
  const std::string longFolder = "Photographs from the long summer holiday at the seaside, every one of them";
  std::filesystem::create_directories(storage + folder + "/@home");
  std::filesystem::create_directories(storage + "@home");
  std::filesystem::create_directories(storage + longFolder);
  for (const std::string& name : {std::string("photo@2x.png"), std::string("photo@3x.png"), std::string("R&D.txt"), longName})
    qxtest::writeFile(storage + folder + "/" + name, name);
  const std::string question = dovemark::res::loadResourceString(dovemark::res::IDS_CONFIRM_DELETE_FILE);
  const std::string asked =
      question.substr(0, question.find("%s")) + "photo@2x.png" + question.substr(question.find("%s") + 2);
  std::vector<Shown> shots;
  std::string box;
  Renderer::DrawnList rows, pickerRows;
  std::vector<std::pair<int, std::string>> items;
  std::vector<std::string> messageLines, messageCut;
  std::string message;
  auto list = [&](int id) {
    Renderer::DrawnList drawn;
    EXPECT_TRUE(OnUi(run, [&] { return renderer->ListDrawn(id, drawn); }));
    return drawn;
  };
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\nchoose 1047 " + folder + "\npress 1047\n"
           "expect text 1065 " + folder + "\nchoose 1047 " + longName + "\n",
       "choose 1047 photo@2x.png\npress 1047\nwait 159\nexpect text 1054 photo@2x.png\n",
       "press 1049\n",
       "box 115 cancel\nwait 154\nchoose 1047 R&D.txt\npress 1047\nwait 159\npress 1051\nwait 161\n",
       "cancel\nwait 159\npress 1052\nwait 154\nmenu 32818\nwait 171\n",
       "cancel\nwait 154\nmenu 32806\nbox 116 ok\nwait 151\nexpand 1034 MyStorage\n",
       "cancel\nwait 154\nok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t part, const std::string& next) {
        static const char* const names[] = {"names-folder", "names-file",    "names-delete",
                                            "names-send",   "names-picker", "names-folders"};
        if (part == 2) {
          EXPECT_TRUE(qxtest::waitUntil([&] { return OnUi(run, [&] { return !run.model.PendingBoxes().empty(); }); },
                                        kBound));
        }
        if (part == 0) rows = list(1047);
        if (part == 3) {
          EXPECT_TRUE(OnUi(run, [&] { return renderer->EditDrawn(1050, messageLines, messageCut); }));
          message = OnUi(run, [&] { return run.model.ActiveWindow()->Text(1050); });
        }
        if (part == 4) pickerRows = list(1047);
        if (part == 5) OnUi(run, [&] { return renderer->TreeDrawn(1034, items); });
        shots.push_back(Take(names[part], false));
        if (part == 2) box = OnUi(run, [&] { return renderer->BoxText(); });
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(shots.size(), 6u);
  const char* screens[] = {"folder", "File dialog", "Delete?", "send", "picker", "folder tree"};
  for (size_t i = 0; i < shots.size(); ++i) CheckShown(shots[i], screens[i]);
  // The title, the File dialog, the question, the send dialog, the path.
  EXPECT_EQ(TextOf(shots[0], 1065), folder);
  EXPECT_EQ(TextOf(shots[1], 1054), "photo@2x.png");
  EXPECT_EQ(box, asked);
  EXPECT_EQ(TextOf(shots[3], 1061), "File: R&D.txt");
  // The link it mails is drawn whole, in lines that end at the edit's edge.
  EXPECT_EQ(messageCut, std::vector<std::string>{}) << ::testing::PrintToString(messageLines);
  const std::string link = message.substr(message.rfind('\n') + 1);
  ASSERT_EQ(link.rfind("http://", 0), 0u) << message;
  std::string drawnText;
  for (const std::string& line : messageLines) drawnText += line;
  EXPECT_NE(drawnText.find(link), std::string::npos) << ::testing::PrintToString(messageLines);
  const std::string path = "\\My Documents\\MyStorage\\" + folder + "\\";
  EXPECT_TRUE(TextOf(shots[4], 1065) == path || ShortenedFrom(TextOf(shots[4], 1065), path)) << TextOf(shots[4], 1065);
  // The rows as drawn (a name whole, or shortened around an ellipsis),
  // and the long name whole in the strip under them while selected.
  auto names = [](const Renderer::DrawnList& drawn) {
    std::vector<std::string> out;
    for (const auto& row : drawn.rows) out.push_back(row.empty() ? std::string() : row[0]);
    return out;
  };
  const std::vector<std::string> expected = {"@home", "photo@2x.png", "photo@3x.png", longName, "R&D.txt"};
  std::vector<std::string> drawnNames = names(rows);
  ASSERT_EQ(drawnNames.size(), expected.size()) << ::testing::PrintToString(drawnNames);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_TRUE(drawnNames[i] == expected[i] || ShortenedFrom(drawnNames[i], expected[i])) << drawnNames[i];
  std::string whole;
  for (const std::string& line : rows.wholeLines) whole += line;
  EXPECT_EQ(whole, longName);
  std::vector<std::string> picked = names(pickerRows);
  for (size_t i = 0; i < picked.size() && i < expected.size(); ++i)
    EXPECT_TRUE(picked[i] == expected[i] || ShortenedFrom(picked[i], expected[i])) << picked[i];
  // The folder tree: MyStorage's folders by their names, the long one
  // shortened where it does not fit (CheckShown found no item cut).
  std::vector<std::string> labels;
  for (const auto& [handle, label] : items) labels.push_back(label);
  auto has = [&](const std::string& label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  EXPECT_TRUE(has("@home")) << ::testing::PrintToString(labels);
  EXPECT_TRUE(has(folder)) << ::testing::PrintToString(labels);
  EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](const std::string& l) { return ShortenedFrom(l, longFolder); }))
      << ::testing::PrintToString(labels);
}

}  // namespace

namespace {

// The file list at 240 pixels leaves the name its room: this year's
// dates are short ("12-16 11:45"), so names of 15 characters are drawn
// whole beside them, not cut to 7-9 ("acc…txt"); a file of another year
// has its date with the year whole. Nothing is cut at a column's edge.
TEST_F(Screens, ThisYearsShortDatesLeaveTheNameItsRoom) {
  run.StoreProfile([](dovemark::phone::ProfileRecord& p) { p[dovemark::phone::kAlin] = "N"; });
  const std::string storage = run.root.file("My Documents/MyStorage/");
  const std::vector<std::string> names = {"access.log.txt", "Research-02.pdf", "resume-2024.doc"};
  for (const std::string& name : names) qxtest::writeFile(storage + name, name);
  qxtest::writeFile(storage + "old-report.txt", "old");
  struct tm old {};
  old.tm_year = 2020 - 1900, old.tm_mon = 4, old.tm_mday = 1, old.tm_hour = 12, old.tm_isdst = -1;
  const struct timespec times[2] = {{std::mktime(&old), 0}, {std::mktime(&old), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (storage + "old-report.txt").c_str(), times, 0), 0);
  Renderer::DrawnList list;
  std::vector<std::string> cut;
  const ProgramResult r = run.Run(
      {"wait 102\nexpect enabled 1001 yes\npress 1002\nwait 154\n", "ok\nwait 102\nmenu 57665\nbox 109 ok\n"},
      [&](size_t, const std::string& next) {
        EXPECT_TRUE(OnUi(run, [&] { return renderer->ListDrawn(1047, list); }));
        cut = OnUi(run, [&] { return renderer->ListCellsCut(1047); });
        Take("dates", false);
        return next;
      });
  EXPECT_TRUE(r.scriptPassed) << r.failure << "\n" << r.transcript;
  ASSERT_EQ(run.model.Screen().width, 240);
  EXPECT_EQ(cut, std::vector<std::string>{});
  EXPECT_TRUE(list.fitsWidth);
  auto row = [&](const std::string& name) {
    for (const auto& cells : list.rows)
      if (!cells.empty() && cells[0] == name) return cells;
    return std::vector<std::string>{};
  };
  for (const std::string& name : names) {
    const std::vector<std::string> cells = row(name);
    ASSERT_EQ(cells.size(), 3u) << name << " is not drawn whole: " << ::testing::PrintToString(list.rows);
    EXPECT_EQ(cells[2].size(), 11u) << cells[2];  // "12-16 11:45"
  }
  const std::vector<std::string> cells = row("old-report.txt");
  ASSERT_EQ(cells.size(), 3u) << ::testing::PrintToString(list.rows);
  EXPECT_EQ(cells[2], "2020-05-01");
}

}  // namespace
