// Texts given to FLTK as labels, and what FLTK draws of a label.
//
// FLTK 1.3 does not draw a label's text as it stands: a label that starts
// with "@" begins with a symbol (up to its first blank), a lone "@" later
// on ends the text (what follows it is a symbol's name), and "@@" draws
// one "@". Where the label marks a shortcut (buttons, check boxes, menu
// items), a lone "&" underlines the character after it and is not drawn,
// and "&&" draws one "&". So "photo@2x.png" would show as "photo",
// "@home" as nothing, "R&D.txt" on a button as "RD.txt".
//
// Every text of the model (a file's or folder's name among them) that
// becomes a label goes through LabelFor, and every check of what a label
// shows reads it back through LabelShows. List rows (the format character
// off), tree items, edits and window titles are drawn as they stand.
#pragma once

#include <string>
#include <vector>

class Fl_Widget;

namespace platform::ui::fltk {

// Whether the widget's label marks a shortcut with "&" (FLTK's buttons
// and menus do; boxes do not).
bool MarksShortcut(const Fl_Widget& widget);

// The label that shows text as it stands, in a label that marks shortcuts
// (shortcuts) or not.
std::string LabelFor(const std::string& text, bool shortcuts);
// The label for text on widget (whether it marks shortcuts, from the widget).
std::string LabelFor(const Fl_Widget& widget, const std::string& text);

// What FLTK draws of label, its symbols and shortcut marks left out and
// its lines joined with "\n" (the text, not the symbols): a tab drawn as
// the blanks to the next multiple of eight characters of its line, and a
// control byte as "^" and its letter ("^M" for a CR, "^?" for DEL).
std::string LabelShows(const std::string& label, bool shortcuts);
// The same for the widget's own label ("" without one).
std::string LabelShows(const Fl_Widget& widget);

// Sets text as the widget's label (a copy) unless it shows it already.
void SetLabel(Fl_Widget& widget, const std::string& text);

// Every text FLTK draws goes through the display's graphics driver. Once
// this is called (the renderer does at its start), a line of text is drawn
// in visual order (platform::text::VisualOrder): a right-to-left name
// reads as it should, Arabic letters joined where the font has their
// forms. Measuring is left alone: the same characters, the same width.
void DrawInVisualOrder();
// While one lives, texts are drawn as they stand: an edit places its
// cursor and selection by the text's own order.
class LogicalDrawing {
 public:
  LogicalDrawing();
  ~LogicalDrawing();
  LogicalDrawing(const LogicalDrawing&) = delete;
  LogicalDrawing& operator=(const LogicalDrawing&) = delete;
};

// A text FLTK drew: where it starts (window coordinates, its base line)
// and how wide it is in the font it was drawn in.
struct DrawnText {
  std::string text;
  int x = 0, y = 0, w = 0;
};
// Draws the widget now (its window shown) and returns every text FLTK drew
// for it, in the order drawn: what a person sees, symbols left out.
std::vector<DrawnText> TextsDrawn(Fl_Widget& widget);

}  // namespace platform::ui::fltk
