// Labels under a virtual X server: what FLTK draws of the texts the
// renderer gives its widgets, noted as FLTK draws them. Runs under
// xvfb-run; without a display it skips.
#include <gtest/gtest.h>

// Before FLTK's headers, which bring Xlib's macros.
#include "platform/ui/fltk/label_text.h"
#include "platform/ui/fltk/renderer.h"
#include "platform/text/bidi.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Tree.H>

#include <initializer_list>
#include <string>
#include <vector>

namespace {

namespace fltk = platform::ui::fltk;

// What FLTK draws of a label is not its text: "@" starts a symbol, "&"
// marks a shortcut on buttons and menus. A text given through LabelFor is
// drawn as it stands on a box, a button, a check box and a drop-down's
// item; and what LabelShows reads from a label is what FLTK draws of it,
// for the labels given as they stand (the fault) as well. A list's rows
// (its format character off) and a tree's items are drawn as they stand.
TEST(Labels, ShowTheirTextAsItStandsAndAreReadAsFltkDrawsThem) {
  if (!fltk::DisplayNamed()) GTEST_SKIP() << "no X display: run under xvfb-run";
  const std::vector<std::string> texts = {
      "photo@2x.png", "@home", "me@home", "R&D.txt", "a@", "ab@", "@", "@@", "x@ y", "@home x", "&", "a&",
      "&&&x", "50%s off.txt", "voil\xC3\xA0 \xC3\xA7" "a", "two\nlines@2x", "a\n@b",
      // FLTK's own expansions: a tab to the next multiple of eight
      // characters (counted as characters, not bytes), a control byte as
      // "^" and its letter; a no-break space (U+00A0) drawn as it stands.
      "a\tb", "\t", "caf\xC3\xA9\tx", "two\tw\nthree\tx", "cr\rlf", "\x01\x1f\x7f", "no\xC2\xA0" "break",
      "&\t@@\x02"};
  Fl_Double_Window window(400, 300);
  auto* box = new Fl_Box(0, 0, 400, 40);
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* button = new Fl_Button(0, 40, 400, 40);
  auto* check = new Fl_Check_Button(0, 80, 400, 40);
  auto* choice = new Fl_Choice(50, 120, 350, 40);
  auto* list = new Fl_Hold_Browser(0, 160, 400, 60);
  list->format_char(0);
  auto* tree = new Fl_Tree(0, 220, 400, 80);
  tree->showroot(0);
  window.end();
  window.show();
  window.wait_for_expose();
  // What FLTK draws of widget's label, lines joined as LabelShows joins
  // them; the line under a shortcut's character is no text.
  auto drawn = [&](Fl_Widget* widget) {
    std::string text;
    for (const fltk::DrawnText& t : fltk::TextsDrawn(*widget))
      if (t.text != "_") text += (text.empty() ? "" : "\n") + t.text;
    return text;
  };
  EXPECT_TRUE(fltk::MarksShortcut(*button));
  EXPECT_TRUE(fltk::MarksShortcut(*check));
  EXPECT_FALSE(fltk::MarksShortcut(*box));
  // What FLTK's expansions make of text (a tab, a control byte).
  auto expanded = [](const std::string& text) { return fltk::LabelShows(fltk::LabelFor(text, false), false); };
  for (const std::string& text : texts) {
    for (Fl_Widget* w : std::initializer_list<Fl_Widget*>{box, button, check}) {
      w->copy_label(fltk::LabelFor(*w, text).c_str());
      EXPECT_EQ(drawn(w), expanded(text)) << "\"" << text << "\" given through LabelFor";
      EXPECT_EQ(fltk::LabelShows(*w), expanded(text));
      w->copy_label(text.c_str());
      EXPECT_EQ(drawn(w), fltk::LabelShows(*w)) << "\"" << text << "\" given as it stands";
    }
    if (text.find_first_of("\n\t\r\x01\x02\x1f\x7f") == std::string::npos) {
      list->clear();
      list->add(text.c_str());
      EXPECT_EQ(drawn(list), text) << "a list's row";
      tree->clear_children(tree->root());
      tree->add(tree->root(), text.c_str());
      EXPECT_EQ(drawn(tree), text) << "a tree's item";
    }
    // A menu item's label marks shortcuts.
    for (const std::string& label : {fltk::LabelFor(text, true), text}) {
      Fl_Menu_Item items[] = {{label.c_str(), 0, nullptr, nullptr, 0, 0, 0, 0, 0}, {nullptr, 0, nullptr, nullptr, 0, 0, 0, 0, 0}};
      choice->menu(items);
      choice->value(0);
      EXPECT_EQ(drawn(choice), fltk::LabelShows(label, true)) << "\"" << label << "\" on a menu item";
      if (label != text) {
        EXPECT_EQ(fltk::LabelShows(label, true), expanded(text));
      }
      choice->menu(nullptr);
    }
  }
  // The fault, as the names show without LabelFor.
  EXPECT_EQ(fltk::LabelShows("photo@2x.png", false), "photo");
  EXPECT_EQ(fltk::LabelShows("@home", false), "");
  EXPECT_EQ(fltk::LabelShows("R&D.txt", true), "RD.txt");
  // The expansions, as FLTK draws them.
  EXPECT_EQ(fltk::LabelShows("a\tb", false), "a       b");
  EXPECT_EQ(fltk::LabelShows("caf\xC3\xA9\tx", false), "caf\xC3\xA9    x");
  EXPECT_EQ(fltk::LabelShows("cr\rlf\x7f", false), "cr^Mlf^?");
}

// Right-to-left text is drawn in visual order: a Hebrew name's letters
// reversed into the order they are read from the right, digits and Latin
// runs kept, brackets mirrored, Arabic letters in their joined forms;
// left-to-right text, and text that is not UTF-8, as it stands.
TEST(Labels, RightToLeftTextIsDrawnInVisualOrder) {
  namespace text = platform::text;
  const struct {
    const char* what;
    std::string logical, visual;
  } cases[] = {
      {"Latin", "photo@2x.png", "photo@2x.png"},
      {"not UTF-8", "bad\xFF\xD7\x90.txt", "bad\xFF\xD7\x90.txt"},
      // shalom (shin lamed vav mem-final) in visual order: mem-final first.
      {"Hebrew", "\xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D", "\xD7\x9D\xD7\x95\xD7\x9C\xD7\xA9"},
      // A Hebrew name with its extension: the paragraph runs right to left
      // from its first letter; ".txt" stays whole at the left.
      {"Hebrew with an extension", "\xD7\x90\xD7\x91.txt", "txt.\xD7\x91\xD7\x90"},
      // A Latin name holding a Hebrew word and a number after it: the
      // word and the number read from the right, the rest as it stands.
      {"a Hebrew word in a Latin name", "notes \xD7\x90\xD7\x91 2024.txt", "notes 2024 \xD7\x91\xD7\x90.txt"},
      // Brackets in a right-to-left run are mirrored.
      {"brackets", "\xD7\x90(\xD7\x91)", "(\xD7\x91)\xD7\x90"},
      // Arabic "salam" (seen lam alef meem): joined forms, drawn from the
      // left: meem alone (alef joins nothing after it), the lam-alef
      // ligature joined to what comes before it, then initial seen.
      {"Arabic", "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\xEF\xBB\xA1\xEF\xBB\xBC\xEF\xBA\xB3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::VisualOrder(c.logical), c.visual) << c.what;
    EXPECT_EQ(text::HasRightToLeft(c.logical), c.logical != c.visual || std::string(c.what) == "not UTF-8") << c.what;
  }
}

// Drawn on the display, once the renderer has asked for visual order: a
// label, a list's row and a menu item with a Hebrew name show it in visual
// order; while an edit draws (LogicalDrawing), as it stands.
TEST(Labels, TheDisplayDrawsRightToLeftTextInVisualOrder) {
  if (!fltk::DisplayNamed()) GTEST_SKIP() << "no X display: run under xvfb-run";
  const std::string name = "\xD7\x90\xD7\x91.txt", visual = "txt.\xD7\x91\xD7\x90";
  Fl_Double_Window window(400, 200);
  auto* box = new Fl_Box(0, 0, 400, 40);
  box->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* list = new Fl_Hold_Browser(0, 40, 400, 60);
  list->format_char(0);
  window.end();
  window.show();
  window.wait_for_expose();
  fltk::DrawInVisualOrder();
  auto drawn = [&](Fl_Widget* widget) {
    std::string text;
    for (const fltk::DrawnText& t : fltk::TextsDrawn(*widget)) text += (text.empty() ? "" : "\n") + t.text;
    return text;
  };
  box->copy_label(fltk::LabelFor(*box, name).c_str());
  EXPECT_EQ(drawn(box), visual) << "a label";
  list->add(name.c_str());
  EXPECT_EQ(drawn(list), visual) << "a list's row";
  {
    fltk::LogicalDrawing asItStands;
    EXPECT_EQ(drawn(box), name) << "while an edit draws";
  }
  box->copy_label("photo@@2x.png");
  EXPECT_EQ(drawn(box), "photo@2x.png") << "left to right";
}

}  // namespace
