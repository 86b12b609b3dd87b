// The gadget and settings pages, the file manager, the send dialog and
// the folder selector drawn under a virtual X server, each shot to a PNG
// and checked like the other screens: size, colours, the model's texts in
// the widgets and ink where they lie, rows and folders in the list and
// the tree.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/ui/fltk/widgets.h"
#include "tests/screens/render_fixture.h"

namespace {

using namespace screensx;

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
  // "24-03-05 14:"): a name too long for its column is drawn shortened.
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

}  // namespace
