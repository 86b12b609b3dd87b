#include "platform/ui/fltk/widgets.h"

#include <FL/Fl.H>
#include <FL/Fl_BMP_Image.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Choice.H>
#include <FL/Fl_GIF_Image.H>
#include <FL/Fl_Hold_Browser.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_JPEG_Image.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Round_Button.H>
#include <FL/Fl_Secret_Input.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Editor.H>
#include <FL/Fl_Tree.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <utility>

// Xlib names a constant InputFocus; the model has a method of that name.
#undef InputFocus

#include "platform/ui/fit_text.h"
#include "platform/ui/fltk/label_text.h"
#include "platform/ui/image_info.h"

namespace platform::ui::fltk {

namespace {

Fl_Color Rgb(uint32_t rgb) { return fl_rgb_color(uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb)); }

// A text's width in the current font, as FLTK draws it.
int Measure(const std::string& text) { return static_cast<int>(fl_width(text.c_str())); }

// An input that tells the model when it gains the keyboard focus. A
// one-line input leaves PgUp and PgDn to the window (they scroll a page).
template <typename Base>
class FocusInput : public Base {
 public:
  FocusInput(int x, int y, int w, int h, UiModel& model, int id, int& lastFocused)
      : Base(x, y, w, h), model_(model), id_(id), lastFocused_(lastFocused) {}
  int handle(int event) override {
    if (event == FL_FOCUS) {
      lastFocused_ = id_;
      model_.InputFocus(id_, nullptr);
    }
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Page_Up || Fl::event_key() == FL_Page_Down) &&
        Base::input_type() != FL_MULTILINE_INPUT)
      return 0;
    return Base::handle(event);
  }
  // Its cursor and selection lie at the text's own offsets: drawn as it stands.
  void draw() override {
    LogicalDrawing asItStands;
    Base::draw();
  }

 private:
  UiModel& model_;
  int id_;
  int& lastFocused_;
};

// A list whose Enter key reaches the model. A click opens a row (the
// phone's tap), so the second press of a double click is no click of its
// own: it would open whatever row the first one's opening put there.
// The arrows only move the selection (Panel::OnWidget tells a release of
// the mouse from a key).
//
// A name longer than its column is drawn shortened in the middle (its
// start and its extension kept), so that the other columns (a file's
// size and date) stay in view. While its row is selected, however it
// was selected (the arrows, a tap), the whole name shows in a line of
// its own at the bottom of the list's rectangle, the rows taking what is
// left above it: it covers no row, so every row stays where it can be
// read and a press on a row is always for that row.
class ListBrowser : public Fl_Hold_Browser {
 public:
  // FLTK draws a cell 3 pixels in from either edge of its column; a
  // fitted column keeps a little more (measures round down).
  // A row's icon takes its width and this gap from the first column.
  static constexpr int kCellMargins = 6, kSpare = 2, kIconGap = 2;
  // The whole name's line: FLTK draws a left-aligned label 3 pixels in
  // from either side of its frame; a little air above and below.
  static constexpr int kLabelInset = 6, kWholePad = 2;
  ListBrowser(int x, int y, int w, int h, UiModel& model, int id) : Fl_Hold_Browser(x, y, w, h), model_(model), id_(id) {
    // Made beside the list, in the same group, which owns it.
    whole_ = new Fl_Box(x, y + h, w, 1);
    whole_->box(FL_BORDER_BOX);
    whole_->color(Rgb(kWholeNameFill));
    whole_->labelcolor(FL_BLACK);
    whole_->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
    whole_->hide();
    // FLTK's own callback of the scroll bar only scrolls; the strip
    // follows the scroll too (its arrows repeat without an event here).
    scrollbar.callback(&OnScrollBar, this);
  }
  int handle(int event) override {
    const int taken = Take(event);
    Scrolled();  // the wheel, the scroll bar, a drag past the edge
    return taken;
  }
  int Take(int event) {
    if (event == FL_KEYDOWN && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      model_.InputKey(id_, kKeyEnter, nullptr);
      return 1;
    }
    // The keys that page move the selection with the page, as a file
    // browser's do: what is selected is what is seen.
    if (event == FL_KEYDOWN && size() > 0 && !Fl::event_state(FL_SHIFT | FL_CTRL | FL_ALT | FL_META)) {
      const int key = Fl::event_key();
      if (key == FL_Page_Down || key == FL_Page_Up || key == FL_Home || key == FL_End) {
        Page(key);
        return 1;
      }
    }
    // With no row selected, Down goes to the first row and Up to the last
    // (FLTK would step from the top row shown, past the first).
    if (event == FL_KEYDOWN && (Fl::event_key() == FL_Down || Fl::event_key() == FL_Up) && value() == 0 && size() > 0) {
      const int line = Fl::event_key() == FL_Down ? 1 : size();
      select(line);
      middleline(line);
      do_callback();
      return 1;
    }
    // Presses pair up: the one after an opening press within a double
    // click's time is its second half, and the one after that opens again
    // (a person double-clicking the row that came up under the pointer).
    if (event == FL_PUSH) {
      swallowing_ = Fl::event_clicks() > 0 && lastOpened_;
      lastOpened_ = !swallowing_;
    }
    if (swallowing_ && (event == FL_PUSH || event == FL_DRAG || event == FL_RELEASE)) {
      if (event == FL_RELEASE) swallowing_ = false;
      return 1;
    }
    return Fl_Hold_Browser::handle(event);
  }
  int RowHeight() { return size() ? item_height(item_first()) : 0; }

  // PgDn and PgUp: a page of rows (one of the rows seen kept), down or
  // up; Home and End: the first and the last row. The row selected is
  // brought into view at the page's edge, the rows scrolled by whole
  // rows (none cut at the top or the bottom).
  void Page(int key) {
    const int seen = RowsSeen(h());
    const int page = std::max(1, seen - 1), at = value();
    int line = 1;
    if (key == FL_Page_Down) line = at + page;
    if (key == FL_Page_Up) line = at - page;
    if (key == FL_End) line = size();
    line = std::clamp(line, 1, size());
    if (line == at) return;
    select(line);
    ShowLine(line, h());
    do_callback();
  }

  // The whole rows a list rowsHeight pixels tall shows (at least one).
  int RowsSeen(int rowsHeight) const {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    const int row = const_cast<ListBrowser*>(this)->RowHeight();
    return row > 0 ? std::max(1, (rowsHeight - (h() - H)) / row) : 1;
  }
  // The highest scroll position: the last row whole at the bottom of a
  // list rowsHeight pixels tall, the top row whole too.
  int LastPosition(int rowsHeight) {
    return std::max(0, size() - RowsSeen(rowsHeight)) * RowHeight();
  }
  // Scrolls by whole rows so that line lies wholly among the rows of a
  // list rowsHeight pixels tall: at the top when it lay above them, at
  // the bottom when below.
  void ShowLine(int line, int rowsHeight) {
    const int row = RowHeight();
    if (row <= 0 || line < 1 || line > size()) return;
    const int seen = RowsSeen(rowsHeight);
    int top = (position() + row - 1) / row;  // the first row seen whole
    if (line - 1 < top)
      top = line - 1;
    else if (line - 1 >= top + seen)
      top = line - seen;
    position(std::clamp(top * row, 0, LastPosition(rowsHeight)));
  }
  // The vertical scroll bar (window coordinates; empty while it is hidden).
  Rect ScrollBarArea() const {
    if (!scrollbar.visible()) return Rect{};
    return Rect{scrollbar.x(), scrollbar.y(), scrollbar.w(), scrollbar.h()};
  }

  // Shows rows of cells in a control height pixels tall: the columns
  // fitted (FitColumns), each name shortened to its column. rebuild: the
  // rows changed, else only the list's size (so the room of the names).
  void ShowRows(const std::vector<ListRow>& rows, size_t columns, int iconSize, bool rebuild, int height) {
    FitColumns(rows, columns, iconSize, height);
    fittedWidth = w();
    fittedHeight = height;
    newRows_ = true;
    if (rebuild) clear();
    names_.clear();
    fl_font(textfont(), textsize());
    for (size_t i = 0; i < rows.size(); ++i) {
      const ListRow& row = rows[i];
      const int iconWidth = row.icon == SmallIcon::kNone ? 0 : iconSize + kIconGap;
      std::string line;
      for (size_t k = 0; k < row.cells.size(); ++k)
        line += (k ? "\t" : "") + (k ? row.cells[k] : ShortenToWidth(row.cells[k], NameRoom(iconWidth), Measure));
      names_.push_back(row.cells.empty() ? std::string() : row.cells[0]);
      const int at = static_cast<int>(i) + 1;
      if (!rebuild) {
        text(at, line.c_str());
        continue;
      }
      add(line.c_str());
      if (Fl_Image* icon = SmallIconImage(row.icon, iconSize)) this->icon(at, icon);
    }
    redraw();
  }

  // Lays the list out in its control's rectangle (window coordinates):
  // the rows, and under them, while the selected row's name is drawn
  // shortened, its whole name in as many lines as it needs (up to half
  // the rectangle; a name longer still is shortened in the middle
  // there). A row just selected (or a list just placed) is brought into
  // view; after that the strip follows what the person sees: scrolled
  // out of view, the selected row has no strip until it is seen again.
  void Place(int X, int Y, int W, int H, bool shown) {
    const Rect area{X, Y, W, H};
    const bool moved = !(area == placed_) || shown != placedShown_ || value() != placedLine_ || newRows_;
    placed_ = area;
    placedShown_ = shown;
    placedLine_ = value();
    newRows_ = false;
    // Nothing of the list changed: the rows stay where the person
    // scrolled them (Scrolled has laid the strip out for that).
    if (moved) Lay(true);
  }

  // After the rows were scrolled by the person.
  void Scrolled() {
    if (position() != laidPosition_ && placed_.w > 0) Lay(false);
  }

  // The rows and the strip in the placed rectangle; follow: the selected
  // row is brought into view.
  void Lay(bool follow) {
    const auto [X, Y, W, H] = placed_;
    int line = placedShown_ ? ShortenedSelection() : 0;
    std::vector<std::string> wrapped;
    int height = 0;
    if (line) {
      fl_font(textfont(), textsize());
      wrapped = FitToLines(names_[static_cast<size_t>(line) - 1], W - Fl::box_dw(whole_->box()) - kLabelInset,
                           MostWholeLines(H), Measure)
                    .lines;
      height = static_cast<int>(wrapped.size()) * fl_height() + WholeFrame();
      // Scrolled by the person, the strip names the row whenever it is
      // seen: shown, it stays while the row is seen above it; hidden, it
      // comes back once the row is seen there, or anywhere in the list
      // while the person scrolls down towards it or is at the list's end
      // (the rows then move up to keep it above the strip). A row the
      // person scrolls down under the strip takes it away, and it stays
      // away until the row comes up again: the strip never fights the
      // scroll.
      const bool above = FullySeen(line, std::max(1, H - height)), seen = FullySeen(line, std::max(1, h()));
      const bool shown = whole_->visible() ? above
                                           : above || (seen && (position() > laidPosition_ || AtEnd()));
      if (!follow && !shown) {
        line = 0;
        height = 0;
      }
    }
    const int rowsHeight = std::max(1, H - height);
    const bool wasShown = whole_->visible() != 0;
    if (x() != X || y() != Y || w() != W || h() != rowsHeight) {
      resize(X, Y, W, rowsHeight);
      if (!follow && parent()) parent()->redraw();
    }
    if (!line) {
      if (wasShown) whole_->hide();
      EndAtTheLastRow(rowsHeight);
      return;
    }
    SetLabel(*whole_, JoinLines(wrapped));
    whole_->labelfont(textfont());
    whole_->labelsize(textsize());
    whole_->resize(X, Y + rowsHeight, W, height);
    if (!wasShown) whole_->show();
    whole_->redraw();
    if ((follow || !wasShown) && !FullySeen(line, rowsHeight)) ShowLine(line, rowsHeight);
    EndAtTheLastRow(rowsHeight);
  }

  // The rows end at the last one: never scrolled past it into blank
  // room (a list that shrank for the strip, rows read again).
  void EndAtTheLastRow(int rowsHeight) {
    if (position() > LastPosition(rowsHeight)) position(LastPosition(rowsHeight));
    laidPosition_ = position();
  }

  // The cells that their column cuts, as FLTK lays a row out: the first
  // column's width includes the row's icon, and the last column takes
  // what is left of the row, as far as the list scrolls sideways.
  std::vector<std::string> CutCells() {
    std::vector<std::string> cut;
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    const int row = std::max(W, full_width());
    fl_font(textfont(), textsize());
    for (int line = 1; line <= size(); ++line) {
      const std::string text = this->text(line) ? this->text(line) : "";
      const int iconWidth = icon(line) ? icon(line)->w() + kIconGap : 0;
      int left = 0;
      size_t k = 0;
      for (size_t at = 0; at <= text.size(); ++k) {
        const size_t end = std::min(text.find('\t', at), text.size());
        const std::string cell = text.substr(at, end - at);
        const bool rest = end == text.size() || k + 1 >= widths.size() || widths[k] == 0;
        const int width = rest ? row - left : widths[k];
        const int room = width - kCellMargins - (k == 0 ? iconWidth : 0);
        if (static_cast<int>(fl_width(cell.c_str())) > room) cut.push_back(cell);
        left += width;
        at = end + 1;
      }
    }
    return cut;
  }

  // The rows as drawn, their cells apart.
  std::vector<std::vector<std::string>> DrawnRows() const {
    std::vector<std::vector<std::string>> rows;
    for (int line = 1; line <= size(); ++line) {
      const std::string text = this->text(line) ? this->text(line) : "";
      std::vector<std::string> cells;
      for (size_t at = 0; at <= text.size();) {
        const size_t end = std::min(text.find('\t', at), text.size());
        cells.push_back(text.substr(at, end - at));
        at = end + 1;
      }
      rows.push_back(std::move(cells));
    }
    return rows;
  }
  // Whether the rows fit the list's width (nothing to scroll sideways
  // for), and whether the sideways scroll bar shows.
  bool FitsWidth() {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    return full_width() <= W;
  }
  bool SidewaysBar() const { return hscrollbar.visible() != 0; }
  // Where the rows are drawn (window coordinates).
  Rect RowsArea() {
    Rect r;
    bbox(r.x, r.y, r.w, r.h);
    return r;
  }
  // The selected row's line (window coordinates; scrolled out of view it
  // lies outside RowsArea); false when no row is selected.
  bool SelectedRow(Rect& row) {
    const int line = value();
    if (line < 1 || line > size()) return false;
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    int top = Y - position();
    for (int i = 1; i < line; ++i) top += item_height(find_line(i));
    row = Rect{X, top, W, item_height(find_line(line))};
    return true;
  }
  // The whole name's line as placed (window coordinates) and the lines
  // its label shows; false while no selected row's name is shortened.
  bool Whole(Rect& area, std::vector<std::string>& shown) const {
    if (!whole_->visible()) return false;
    area = Rect{whole_->x(), whole_->y(), whole_->w(), whole_->h()};
    const std::string text = LabelShows(*whole_);
    shown.clear();
    for (size_t at = 0;;) {
      const size_t feed = text.find('\n', at);
      shown.push_back(text.substr(at, feed == std::string::npos ? std::string::npos : feed - at));
      if (feed == std::string::npos) break;
      at = feed + 1;
    }
    return true;
  }
  void hide() override {
    Fl_Hold_Browser::hide();
    whole_->hide();
  }

  std::vector<int> widths;
  // The list's width and its control's height when its columns were fitted.
  int fittedWidth = -1, fittedHeight = -1;

 private:
  int ScrollSize() const { return scrollbar_size() ? scrollbar_size() : Fl::scrollbar_size(); }
  // The rows' width inside the list's frame with no vertical scroll bar,
  // and the frame's height, as FLTK lays the rows out (bbox: a list
  // without a box of its own is drawn in a sunken frame, which takes room
  // too).
  int FullInner() const {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    return scrollbar.visible() ? W + ScrollSize() : W;
  }
  int FrameHeight() const {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    return h() - H - (hscrollbar.visible() ? ScrollSize() : 0);
  }
  // The rows' width less the room kept for a vertical scroll bar.
  int Inner() const { return FullInner() - barRoom_; }

  // The whole name's line in a control H pixels tall: its frame, and the
  // most lines it takes (half the control at most), in the list's font.
  static int WholeFrame() { return Fl::box_dh(FL_BORDER_BOX) + 2 * kWholePad; }
  static int MostWholeLines(int H) { return std::max(1, (H / 2 - WholeFrame()) / fl_height()); }

  // Column widths for rows of cells: every column after the first as wide
  // as its widest cell, the first (with the rows' icons) what is left of
  // the row; only where that leaves less than a third of the list (or
  // the widest name, when it is narrower) does the first column take
  // that much, and the row scroll sideways. The room of a vertical scroll
  // bar is kept where the rows may need one: where they are taller than
  // the rows' room with the whole-name line at its tallest, so that the
  // columns stay put as rows are selected. iconSize: the rows' icons;
  // height: the list's control.
  void FitColumns(const std::vector<ListRow>& rows, size_t columns, int iconSize, int height) {
    widths.assign(std::max<size_t>(columns, 1), 0);
    fl_font(textfont(), textsize());
    // A row is as tall as FLTK makes it: its text's line, or its icon
    // and a pixel above and below.
    int rowsHeight = 0;
    for (const ListRow& row : rows) rowsHeight += std::max(fl_height(), row.icon == SmallIcon::kNone ? 0 : iconSize + 2);
    const int least = height - (MostWholeLines(height) * fl_height() + WholeFrame()) - FrameHeight();
    barRoom_ = rowsHeight > least ? ScrollSize() : 0;
    if (columns > 1) {
      const int inner = Inner();
      int others = 0, names = 0;
      for (size_t k = 1; k < columns; ++k) {
        for (const ListRow& row : rows)
          if (k < row.cells.size()) widths[k] = std::max(widths[k], Measure(row.cells[k]) + kCellMargins + kSpare);
        others += widths[k];
      }
      for (const ListRow& row : rows)
        if (!row.cells.empty())
          names = std::max(names, Measure(row.cells[0]) + kCellMargins + kSpare +
                                      (row.icon == SmallIcon::kNone ? 0 : iconSize + kIconGap));
      widths[0] = std::max(inner - others, std::min(names, inner / 3));
    }
    // The last column is what is left of the row.
    widths.back() = 0;
    column_widths(widths.data());
  }

  // The room of a name beside an icon of iconWidth (with its gap).
  int NameRoom(int iconWidth) const {
    return (widths.size() > 1 ? widths[0] : Inner()) - kCellMargins - kSpare - iconWidth;
  }

  // Whether line lies wholly among the rows seen of a list rowsHeight
  // pixels tall, at the scroll position now.
  bool FullySeen(int line, int rowsHeight) {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    const int inner = rowsHeight - (h() - H);
    int top = 0;
    for (int i = 1; i < line; ++i) top += item_height(find_line(i));
    return top >= position() && top + item_height(find_line(line)) <= position() + inner;
  }
  // Whether the rows are scrolled as far down as they go.
  bool AtEnd() {
    int X = 0, Y = 0, W = 0, H = 0;
    bbox(X, Y, W, H);
    return position() + H >= full_height();
  }
  static void OnScrollBar(Fl_Widget* bar, void* data) {
    auto* list = static_cast<ListBrowser*>(data);
    list->position(static_cast<int>(static_cast<Fl_Scrollbar*>(bar)->value()));
    list->Scrolled();
  }

  // The selected line when its name is drawn shortened; 0 otherwise.
  int ShortenedSelection() const {
    const int line = value();
    if (line < 1 || line > size() || static_cast<size_t>(line) > names_.size()) return 0;
    const std::string drawn = text(line) ? text(line) : "";
    return drawn.substr(0, drawn.find('\t')) != names_[static_cast<size_t>(line) - 1] ? line : 0;
  }

  UiModel& model_;
  int id_;
  bool swallowing_ = false;  // the rest of a press that was no click
  bool lastOpened_ = false;  // the last press was taken as a click
  int barRoom_ = 0;                 // the room kept for a vertical scroll bar
  std::vector<std::string> names_;  // each row's first cell, whole
  Fl_Box* whole_;                   // the selected row's whole name
  Rect placed_;                     // the control's rectangle as last placed
  bool placedShown_ = false;
  int placedLine_ = -1;             // the selected line then
  int laidPosition_ = 0;            // the scroll position the strip was laid for
  bool newRows_ = false;            // rows shown since the list was placed
};

// A multi-line edit (see EditText). Each change the person makes reaches
// the model as the edit's whole text; Tab moves on as in the other
// controls. Read-only, it still moves, selects and copies.
struct TextAreaBuffer {
  Fl_Text_Buffer text;  // a base of its own: it outlives the display's use of it
};
class TextArea : private TextAreaBuffer, public Fl_Text_Editor {
 public:
  TextArea(int x, int y, int w, int h, UiModel& model, int id, int& lastFocused);
  ~TextArea() override;
  TextArea(const TextArea&) = delete;
  TextArea& operator=(const TextArea&) = delete;
  int handle(int event) override;
  // Its cursor and selection lie at the text's own offsets: drawn as it stands.
  void draw() override {
    LogicalDrawing asItStands;
    Fl_Text_Editor::draw();
  }
  std::string Value() const;
  // The model's text, shown from its start (no change reported).
  void Show(const std::string& value);
  // The person's edit: a text in place of the whole (reported).
  void Type(const std::string& value) { text.text(value.c_str()); }
  void ReadOnly(bool on) { readOnly_ = on; }
  bool ReadOnly() const { return readOnly_; }
  void Copy() { kf_copy(0, this); }
  void Cut() { kf_cut(0, this); }
  void Paste() { kf_paste(0, this); }

 private:
  static void OnModified(int pos, int inserted, int deleted, int restyled, const char* deletedText, void* data);

  UiModel& model_;
  int id_;
  int& lastFocused_;
  bool readOnly_ = false;
  bool showing_ = false;  // the model's text going in: no change of the person's
};

// A folder tree whose Left and Right keys go to the model (the logic
// decides what they open, close or select) and whose item with the
// keyboard focus follows the model's selection.
//
// A folder's name longer than the room right of where its item's label
// starts is drawn shortened in the middle (its start and its end kept),
// never cut at the tree's edge, selected or not.
class TreeWidget : public Fl_Tree {
 public:
  // A little air between a shortened name and the tree's edge.
  static constexpr int kLabelSpare = 2;
  TreeWidget(int x, int y, int w, int h, UiModel& model, int id) : Fl_Tree(x, y, w, h), model_(model), id_(id) {}
  int handle(int event) override {
    if (event == FL_KEYBOARD && (Fl::event_key() == FL_Left || Fl::event_key() == FL_Right)) {
      model_.InputKey(id_, Fl::event_key() == FL_Left ? kKeyLeft : kKeyRight, nullptr);
      return 1;
    }
    return Fl_Tree::handle(event);
  }
  // Adds an item for a folder named name (its whole name, shortened as
  // drawing needs).
  Fl_Tree_Item* AddItem(Fl_Tree_Item* parent, int handle, const std::string& name) {
    Fl_Tree_Item* item = add(parent, name.c_str());
    if (!item) return nullptr;
    item->user_data(reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    names_[handle] = name;
    return item;
  }
  void ClearItems() {
    if (root()) clear_children(root());
    names_.clear();
  }
  // Items are placed as they are drawn: the labels are fitted to where
  // they start, and drawn again where one changed.
  void draw() override {
    Fl_Tree::draw();
    if (FitLabels()) Fl_Tree::draw();
  }
  // The shown items' labels as drawn (handle, label), in order.
  std::vector<std::pair<int, std::string>> DrawnItems() {
    std::vector<std::pair<int, std::string>> out;
    for (Fl_Tree_Item* i = first(); i; i = next(i))
      if (i != root() && i->visible_r()) out.emplace_back(HandleOf(i), i->label() ? i->label() : "");
    return out;
  }
  // The shown items whose label needs more room than it has right of its
  // start (as last drawn), as CutLabels says them.
  std::vector<std::string> CutItems() {
    std::vector<std::string> cut;
    fl_font(item_labelfont(), item_labelsize());
    for (Fl_Tree_Item* i = first(); i; i = next(i)) {
      if (i == root() || !i->visible_r() || !i->label()) continue;
      const int needs = Measure(i->label()), room = Room(*i);
      if (needs > room)
        cut.push_back("tree " + std::to_string(id_) + " item \"" + i->label() + "\" needs " + std::to_string(needs) +
                      " pixels, the tree gives it " + std::to_string(room));
    }
    return cut;
  }

 private:
  static int HandleOf(const Fl_Tree_Item* item) {
    return static_cast<int>(reinterpret_cast<intptr_t>(item->user_data()));
  }
  // The room of an item's text: from where FLTK draws it (after the
  // item's icon and their margins, from where the item's label part
  // starts) to the tree's inner edge, before the scroll bar when it shows.
  int Room(const Fl_Tree_Item& item) const {
    int right = x() + w() - Fl::box_dx(box());
    if (_vscroll && _vscroll->visible()) right -= _vscroll->w();
    int left = item.label_x() + labelmarginleft();
    if (const Fl_Image* icon = item.usericon()) left += usericonmarginleft() + icon->w();
    return right - left - kLabelSpare;
  }
  // Each shown item's whole name, shortened where it does not fit; true
  // when a label changed.
  bool FitLabels() {
    bool changed = false;
    fl_font(item_labelfont(), item_labelsize());
    for (Fl_Tree_Item* i = first(); i; i = next(i)) {
      if (i == root() || !i->visible_r()) continue;
      const auto name = names_.find(HandleOf(i));
      if (name == names_.end()) continue;
      const std::string shown = ShortenToWidth(name->second, std::max(1, Room(*i)), Measure);
      if (!i->label() || shown != i->label()) {
        i->label(shown.c_str());
        changed = true;
      }
    }
    return changed;
  }

  UiModel& model_;
  int id_;
  std::map<int, std::string> names_;  // each item's whole name, by handle
};

// A push button. The default one answers Enter wherever the focus is,
// unless the focused control takes Enter itself (a multi-line edit, a
// list), and shows the return arrow. Which button is the default may
// change while the window is up (a wizard page's forward button).
class PushButton : public Fl_Return_Button {
 public:
  PushButton(int x, int y, int w, int h) : Fl_Return_Button(x, y, w, h) {}
  void SetDefault(bool on) {
    if (on == default_) return;
    default_ = on;
    redraw();
  }
  int handle(int event) override {
    if (!default_ && event == FL_SHORTCUT) return Fl_Button::handle(event);
    return Fl_Return_Button::handle(event);
  }

 protected:
  // A disabled default button shows no arrow: Enter does nothing then.
  void draw() override {
    if (default_ && active_r())
      Fl_Return_Button::draw();
    else
      Fl_Button::draw();
  }

 private:
  bool default_ = false;
};

// Where FLTK 1.3 draws the label of the widget made for a control, and
// whether it breaks the text into lines there: a text inside its box,
// left-aligned texts 3 pixels in from either side, the check box or radio
// circle (as tall as the font) and 2 pixels either side of it before the
// label of a check box or radio button, the return arrow beside the label
// of a default button. No room (w 0): the control draws no label.
struct LabelRoom {
  int w = 0, h = 0;
  bool wraps = false;
};

LabelRoom RoomOf(const Fl_Widget& w, const ControlState& c) {
  const int dx = Fl::box_dx(w.box()), dw = Fl::box_dw(w.box()), dh = Fl::box_dh(w.box());
  const bool wraps = (w.align() & FL_ALIGN_WRAP) != 0;
  switch (c.kind) {
    case ControlKind::kStatic:
    case ControlKind::kGroupBox: return {w.w() - dw - 6, w.h() - dh, wraps};
    case ControlKind::kCheckBox:
    case ControlKind::kRadioButton: {
      const int mark = dx + 2 + w.labelsize() + 2;
      return {w.w() - mark - dx, w.h(), wraps};
    }
    case ControlKind::kButton: {
      const int arrow = c.defaultButton ? std::min(w.h(), w.w() / 3) - 4 : 0;
      return {w.w() - dw - std::max(0, arrow), w.h() - dh, false};
    }
    default: return {};
  }
}

std::string TreeState(const ControlState& c) {
  std::string s = std::to_string(static_cast<int>(c.treeIcon)) + "\n";
  for (const TreeItem& t : c.tree)
    s += std::to_string(t.handle) + "/" + std::to_string(t.parent) + "/" + (t.expanded ? "+" : "-") + t.text + "\n";
  return s + "#" + std::to_string(c.selection);
}

}  // namespace

TextArea::TextArea(int x, int y, int w, int h, UiModel& model, int id, int& lastFocused)
    : Fl_Text_Editor(x, y, w, h), model_(model), id_(id), lastFocused_(lastFocused) {
  buffer(&text);
  wrap_mode(WRAP_AT_BOUNDS, 0);
  when(FL_WHEN_NEVER);  // changes reach the model from the buffer
  text.add_modify_callback(&TextArea::OnModified, this);
}

TextArea::~TextArea() { text.remove_modify_callback(&TextArea::OnModified, this); }

int TextArea::handle(int event) {
  if (event == FL_FOCUS) {
    lastFocused_ = id_;
    model_.InputFocus(id_, nullptr);
  }
  // Tab goes on to the next control (the window's own focus step).
  if (event == FL_KEYBOARD && Fl::event_key() == FL_Tab) return 0;
  if (readOnly_) {
    // Moving, selecting and copying only.
    if (event == FL_PASTE || event == FL_DND_RELEASE || event == FL_DND_ENTER || event == FL_DND_DRAG) return 0;
    if (event == FL_KEYBOARD) {
      const int key = Fl::event_key();
      const bool command = Fl::event_state(FL_CTRL | FL_COMMAND) != 0;
      const bool moves = key == FL_Left || key == FL_Right || key == FL_Up || key == FL_Down || key == FL_Home ||
                         key == FL_End || key == FL_Page_Up || key == FL_Page_Down || key == FL_Tab;
      if (!moves && !(command && (key == 'c' || key == 'a'))) return key == FL_Escape || key == FL_Enter ? 0 : 1;
    }
  }
  return Fl_Text_Editor::handle(event);
}

std::string TextArea::Value() const {
  char* all = text.text();
  std::string value = all ? all : "";
  std::free(all);
  return value;
}

void TextArea::Show(const std::string& value) {
  showing_ = true;
  text.text(value.c_str());
  showing_ = false;
  insert_position(0);
  scroll(0, 0);
}

void TextArea::OnModified(int, int inserted, int deleted, int, const char*, void* data) {
  auto* area = static_cast<TextArea*>(data);
  if (area->showing_ || (inserted == 0 && deleted == 0)) return;
  area->model_.InputText(area->id_, area->Value(), nullptr);
}

Fl_Image* SmallIconImage(SmallIcon icon, int size) {
  if (icon == SmallIcon::kNone || size < 4) return nullptr;
  static std::map<std::pair<int, int>, std::unique_ptr<Fl_RGB_Image>> made;
  auto& image = made[{static_cast<int>(icon), size}];
  if (image) return image.get();
  // RGBA pixels, the ground clear.
  auto* pixels = new uchar[static_cast<size_t>(size) * size * 4]();
  auto put = [&](int x, int y, uint32_t rgb) {
    uchar* p = pixels + (static_cast<size_t>(y) * size + x) * 4;
    p[0] = uchar(rgb >> 16), p[1] = uchar(rgb >> 8), p[2] = uchar(rgb), p[3] = 255;
  };
  const int m = std::max(1, size / 8);  // margin
  if (icon == SmallIcon::kFolder) {
    const uint32_t fill = kFolderIconFill, edge = 0xA8862E;
    const int top = m + size / 5, tabRight = size / 2;
    for (int y = m; y < size - m; ++y)
      for (int x = m; x < size - m; ++x) {
        const bool tab = y < top && x < tabRight;
        if (y >= top || tab) {
          const bool border = x == m || x == size - m - 1 || y == size - m - 1 || y == m || (y == top && x >= tabRight);
          put(x, y, border ? edge : fill);
        }
      }
  } else {
    const uint32_t fill = kFileIconFill, edge = 0x7A7A7A;
    const int left = m + size / 8, right = size - m - size / 8, fold = size / 4;
    for (int y = m; y < size - m; ++y)
      for (int x = left; x < right; ++x) {
        const int intoFold = x - (right - fold) - (y - m);  // above the corner's diagonal
        if (intoFold > 0) continue;
        const bool border = x == left || x == right - 1 || y == m || y == size - m - 1 || intoFold == 0;
        put(x, y, border ? edge : fill);
      }
  }
  image = std::make_unique<Fl_RGB_Image>(pixels, size, size, 4);
  image->alloc_array = 1;  // the image frees the pixels
  return image.get();
}

std::string DisplayText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text)
    if (ch != '\r') out += ch;
  return out;
}

ImageBox::ImageBox(int x, int y, int w, int h, int64_t pixelBudget) : Fl_Box(x, y, w, h), budget_(pixelBudget) {
  box(FL_NO_BOX);
}

ImageBox::~ImageBox() {
  delete scaled_;
  delete original_;
}

void ImageBox::Reset(const std::string& path) {
  if (path == path_) return;
  delete scaled_;
  delete original_;
  scaled_ = original_ = nullptr;
  tried_ = false;
  path_ = path;
  redraw();
}

void ImageBox::SetImage(const std::string& path, const Rect& rect) {
  Reset(path);
  if (natural_ || !(rect == rect_)) {
    natural_ = false;
    rect_ = rect;
    redraw();
  }
}

void ImageBox::SetNatural(const std::string& path) {
  Reset(path);
  if (!natural_) {
    natural_ = true;
    redraw();
  }
}

void ImageBox::Load() {
  tried_ = true;
  if (path_.empty()) return;
  ImageInfo info;
  std::string error;
  // Nothing is decoded unless the header passes: a side of 0 or too many
  // pixels leaves the box empty.
  if (!ReadImageInfo(path_, info, error) || !CheckImageSize(info, budget_, error)) return;
  Fl_Image* image = nullptr;
  switch (info.format) {
    case ImageFormat::kPng: image = new Fl_PNG_Image(path_.c_str()); break;
    case ImageFormat::kJpeg: image = new Fl_JPEG_Image(path_.c_str()); break;
    case ImageFormat::kGif: image = new Fl_GIF_Image(path_.c_str()); break;
    case ImageFormat::kBmp: image = new Fl_BMP_Image(path_.c_str()); break;
    case ImageFormat::kUnknown: break;
  }
  if (image && (image->fail() || image->w() <= 0 || image->h() <= 0)) {
    delete image;
    image = nullptr;
  }
  original_ = image;
}

void ImageBox::draw() {
  if (!tried_) Load();
  if (!original_) return;
  fl_push_clip(x(), y(), w(), h());
  if (natural_) {
    original_->draw(x(), y());
  } else if (rect_.w > 0 && rect_.h > 0) {
    if (!scaled_) scaled_ = original_->copy(rect_.w, rect_.h);
    if (scaled_->w() == rect_.w && scaled_->h() == rect_.h) {
      scaled_->draw(x() + rect_.x, y() + rect_.y);
    } else {
      std::unique_ptr<Fl_Image> again(scaled_->copy(rect_.w, rect_.h));
      again->draw(x() + rect_.x, y() + rect_.y);
    }
  }
  fl_pop_clip();
}

void PictureBox::draw() {
  if (hasFile_) {
    ImageBox::draw();
    if (Decoded()) return;
  }
  if (!bitmap_) return;
  fl_push_clip(x(), y(), w(), h());
  const int bw = w();
  fl_rectf(x(), y(), bw, h(), Rgb(bitmap_->rgb));
  if (bitmap_->crossed) {
    fl_color(FL_DARK3);
    fl_line_style(FL_SOLID, std::max(1, h() / 10));
    fl_line(x() + bw / 2 - h() / 3, y() + h() / 5, x() + bw / 2 + h() / 3, y() + h() * 4 / 5);
    fl_line(x() + bw / 2 + h() / 3, y() + h() / 5, x() + bw / 2 - h() / 3, y() + h() * 4 / 5);
    fl_line_style(0);
  }
  if (!bitmap_->label.empty()) {
    fl_color(fl_contrast(FL_WHITE, Rgb(bitmap_->rgb)));
    fl_font(FL_HELVETICA_BOLD, std::max(8, h() * 3 / 5));
    fl_draw(bitmap_->label.c_str(), x(), y(), bw, h(), FL_ALIGN_CENTER);
  }
  fl_pop_clip();
}

int Panel::FontSize() const { return 11 * model_.ScreenScale() / 2; }

std::string EditText(const Fl_Widget& edit) {
  if (const auto* area = dynamic_cast<const TextArea*>(&edit)) return area->Value();
  const char* value = static_cast<const Fl_Input_&>(edit).value();
  return value ? value : "";
}

bool EditReadOnly(const Fl_Widget& edit) {
  if (const auto* area = dynamic_cast<const TextArea*>(&edit)) return area->ReadOnly();
  return static_cast<const Fl_Input_&>(edit).readonly() != 0;
}

void TypeEdit(Fl_Widget& edit, const std::string& text) {
  edit.take_focus();
  if (auto* area = dynamic_cast<TextArea*>(&edit)) {
    area->Type(text);
    return;
  }
  auto& input = static_cast<Fl_Input_&>(edit);
  input.value(text.c_str());
  input.do_callback();
}

void EditCommandOn(Fl_Widget& edit, EditCommand command) {
  const bool changes = !EditReadOnly(edit) && edit.active_r();
  if (auto* area = dynamic_cast<TextArea*>(&edit)) {
    switch (command) {
      case EditCommand::kCopy: area->Copy(); break;
      case EditCommand::kCut: changes ? area->Cut() : area->Copy(); break;  // a text that stays is only copied
      case EditCommand::kPaste: if (changes) area->Paste(); break;
    }
    return;
  }
  auto& input = static_cast<Fl_Input_&>(edit);
  const bool secret = input.input_type() == FL_SECRET_INPUT;
  switch (command) {
    case EditCommand::kCopy:
      if (!secret) input.copy(1);  // the selection, to the clipboard
      break;
    case EditCommand::kCut:
      // A password is never put on the clipboard, and a read-only text
      // stays: it is only copied.
      if (secret) break;
      input.copy(1);
      if (changes) input.cut();  // its change reaches the model
      break;
    case EditCommand::kPaste:
      if (changes) Fl::paste(input, 1);
      break;
  }
}

void Panel::FitName(Binding& b, const ControlState& c) {
  Fl_Widget* w = b.widget;
  const std::string text = DisplayText(c.text);
  const std::string key = text + '\0' + std::to_string(w->w()) + "x" + std::to_string(w->h()) + "/" +
                          std::to_string(w->labelsize());
  if (b.fittedName && key == b.nameKey) return;
  const LabelRoom room = RoomOf(*w, c);
  fl_font(w->labelfont(), w->labelsize());
  const FittedText fitted = FitToLines(text, std::max(1, room.w), std::max(1, room.h / fl_height()), Measure);
  SetLabel(*w, JoinLines(fitted.lines));
  b.fittedName = true;
  b.nameKey = key;
  b.nameFitted = fitted;
}

void Panel::OnWidget(Fl_Widget* widget, void* data) {
  auto* b = static_cast<Binding*>(data);
  UiModel& model = b->panel->model_;
  switch (b->kind) {
    case ControlKind::kEdit:
      model.InputText(b->id, static_cast<Fl_Input_*>(widget)->value(), nullptr);
      break;
    case ControlKind::kButton:
    case ControlKind::kCheckBox:
    case ControlKind::kRadioButton:
      model.InputClick(b->id, nullptr);
      break;
    case ControlKind::kDropDown:
      model.InputSelect(b->id, static_cast<Fl_Choice*>(widget)->value(), nullptr);
      break;
    case ControlKind::kListView: {
      auto* list = static_cast<Fl_Hold_Browser*>(widget);
      const int row = list->value() - 1;
      if (row < 0) break;
      model.InputSelect(b->id, row, nullptr);
      // Only the mouse's release is a click; a key that moved the
      // selection (an arrow, Space) opens nothing.
      if (Fl::event() == FL_RELEASE) model.InputClick(b->id, nullptr);
      break;
    }
    case ControlKind::kTree: {
      auto* tree = static_cast<Fl_Tree*>(widget);
      Fl_Tree_Item* item = tree->callback_item();
      if (!item) break;
      const int handle = static_cast<int>(reinterpret_cast<intptr_t>(item->user_data()));
      if (tree->callback_reason() == FL_TREE_REASON_SELECTED) model.InputSelect(b->id, handle, nullptr);
      if (tree->callback_reason() == FL_TREE_REASON_OPENED) model.InputExpand(b->id, handle, nullptr);
      if (tree->callback_reason() == FL_TREE_REASON_CLOSED) model.InputCollapse(b->id, handle, nullptr);
      break;
    }
    default: break;
  }
}

Fl_Widget* Panel::Make(const ControlState& c, Binding& b) {
  const int X = group_->x() + c.rect.x, Y = group_->y() + c.rect.y, W = std::max(1, c.rect.w),
            H = std::max(1, c.rect.h);
  const int font = FontSize();
  Fl_Widget* w = nullptr;
  switch (c.kind) {
    case ControlKind::kStatic: {
      auto* box = new Fl_Box(X, Y, W, H);
      box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
      w = box;
      break;
    }
    case ControlKind::kGroupBox: {
      auto* box = new Fl_Box(X, Y, W, H);
      box->box(FL_ENGRAVED_FRAME);
      box->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
      box->labelfont(FL_HELVETICA_BOLD);
      w = box;
      break;
    }
    case ControlKind::kButton: {
      auto* button = new PushButton(X, Y, W, H);
      button->SetDefault(c.defaultButton);
      w = button;
      break;
    }
    case ControlKind::kEdit: {
      if (c.multiLine) {
        auto* area = new TextArea(X, Y, W, H, model_, c.id, lastEdit_);
        area->textsize(font);
        w = area;
        break;
      }
      Fl_Input* input;
      if (c.password)
        input = new FocusInput<Fl_Secret_Input>(X, Y, W, H, model_, c.id, lastEdit_);
      else
        input = new FocusInput<Fl_Input>(X, Y, W, H, model_, c.id, lastEdit_);
      input->when(FL_WHEN_CHANGED);
      input->textsize(font);
      w = input;
      break;
    }
    case ControlKind::kCheckBox: {
      auto* check = new Fl_Check_Button(X, Y, W, H);
      check->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);  // a long label takes two lines
      w = check;
      break;
    }
    case ControlKind::kRadioButton: {
      auto* radio = new Fl_Round_Button(X, Y, W, H);
      radio->type(FL_TOGGLE_BUTTON);  // the model keeps the group
      w = radio;
      break;
    }
    case ControlKind::kDropDown: {
      auto* choice = new Fl_Choice(X, Y, W, H);
      choice->textsize(font);
      w = choice;
      break;
    }
    case ControlKind::kListView: {
      auto* list = new ListBrowser(X, Y, W, H, model_, c.id);
      list->format_char(0);
      list->column_char('\t');
      list->textsize(font);
      w = list;
      break;
    }
    case ControlKind::kTree: {
      auto* tree = new TreeWidget(X, Y, W, H, model_, c.id);
      tree->showroot(0);
      tree->item_labelsize(font);
      tree->when(FL_WHEN_CHANGED);
      w = tree;
      break;
    }
    case ControlKind::kPicture: w = new PictureBox(X, Y, W, H, budget_); break;
    case ControlKind::kImage: w = new ImageBox(X, Y, W, H, budget_); break;
  }
  w->labelsize(font);
  w->callback(&Panel::OnWidget, &b);
  return w;
}

void Panel::Show(const Window* window) {
  if (!window) {
    if (handle_) {
      KeepListPositions();
      group_->clear();
      bindings_.clear();
      handle_ = 0;
      controls_ = 0;
    }
    return;
  }
  if (window->Handle() != handle_ || window->Controls().size() != controls_ || !(model_.Screen() == screen_)) {
    KeepListPositions();
    group_->clear();
    bindings_.clear();
    lastEdit_ = 0;
    group_->begin();
    for (const ControlState& c : window->Controls()) {
      Binding& b = bindings_.emplace_back();
      b.panel = this;
      b.id = c.id;
      b.kind = c.kind;
      b.widget = Make(c, b);
      if (const auto kept = listPositions_.find({window->Handle(), c.id}); kept != listPositions_.end()) {
        if (c.kind == ControlKind::kListView) b.keptPosition = kept->second;
        listPositions_.erase(kept);
      }
    }
    group_->end();
    NoCurrentGroup();
    handle_ = window->Handle();
    ++builds_;
    controls_ = window->Controls().size();
    screen_ = model_.Screen();
  }
  Update(*window);
}

void Panel::KeepListPositions() {
  for (const Binding& b : bindings_)
    if (b.kind == ControlKind::kListView) listPositions_[{handle_, b.id}] = static_cast<ListBrowser*>(b.widget)->position();
}

std::vector<std::pair<int, std::string>> Panel::Texts() const {
  std::vector<std::pair<int, std::string>> out;
  for (const Binding& b : bindings_) {
    const Fl_Widget* w = b.widget;
    if (!w->visible()) continue;
    std::string text;
    switch (b.kind) {
      case ControlKind::kEdit: text = EditText(*w); break;
      case ControlKind::kDropDown: {
        auto* choice = static_cast<const Fl_Choice*>(w);
        const Fl_Menu_Item* item = choice->mvalue();
        text = item && item->label() ? LabelShows(item->label(), true) : "";
        break;
      }
      case ControlKind::kPicture:
      case ControlKind::kImage:
      case ControlKind::kListView:
      case ControlKind::kTree: break;
      default:
        // What the label shows; a name's text without the breaks it was
        // drawn with.
        text = b.fittedName ? Unbreak(LabelShows(*w), b.nameFitted) : LabelShows(*w);
        break;
    }
    out.emplace_back(b.id, text);
  }
  return out;
}

Fl_Widget* Panel::WidgetOf(int id) const {
  for (const Binding& b : bindings_)
    if (b.id == id && id > 0) return b.widget;
  return nullptr;
}

std::vector<std::pair<int, Fl_Widget*>> Panel::Widgets() const {
  std::vector<std::pair<int, Fl_Widget*>> out;
  for (const Binding& b : bindings_) out.emplace_back(b.id, b.widget);
  return out;
}

std::vector<std::string> Panel::CutLabels() const {
  std::vector<std::string> cut;
  const Window* window = model_.Find(handle_);
  if (!window) return cut;
  const auto& controls = window->Controls();
  for (size_t i = 0; i < controls.size() && i < bindings_.size(); ++i) {
    const ControlState& c = controls[i];
    const Fl_Widget& w = *bindings_[i].widget;
    if (c.kind == ControlKind::kTree && c.visible) {
      // A folder's name beside its item, as last drawn.
      for (std::string& item : static_cast<TreeWidget*>(bindings_[i].widget)->CutItems()) cut.push_back(std::move(item));
      continue;
    }
    const LabelRoom room = RoomOf(w, c);
    if (!c.visible || !w.label() || !*w.label() || room.w <= 0) continue;
    // The widget's own measure: its font, broken into lines at the width
    // it has (none: one line), its shortcut mark read as drawing reads it.
    int width = room.wraps ? room.w : 0, height = 0;
    fl_draw_shortcut = MarksShortcut(w) ? 1 : 0;
    w.measure_label(width, height);
    fl_draw_shortcut = 0;
    if (width <= room.w && height <= room.h) continue;
    cut.push_back("control " + std::to_string(c.id) + " \"" + LabelShows(w) + "\" needs " + std::to_string(width) +
                  "x" + std::to_string(height) + " pixels, its " + ControlKindName(c.kind) + " gives it " +
                  std::to_string(room.w) + "x" + std::to_string(room.h));
  }
  return cut;
}

std::vector<std::string> Panel::ListCutCells(int id) const {
  for (const Binding& b : bindings_)
    if (b.id == id && b.kind == ControlKind::kListView) return static_cast<ListBrowser*>(b.widget)->CutCells();
  return {};
}

bool Panel::ListDrawn(int id, Renderer::DrawnList& out) const {
  for (const Binding& b : bindings_) {
    if (b.id != id || b.kind != ControlKind::kListView) continue;
    auto* list = static_cast<ListBrowser*>(b.widget);
    out.rows = list->DrawnRows();
    out.fitsWidth = list->FitsWidth();
    out.sidewaysBar = list->SidewaysBar();
    out.rowsArea = list->RowsArea();
    out.selectedRow = Rect{};
    list->SelectedRow(out.selectedRow);
    out.scrollBar = list->ScrollBarArea();
    out.whole = Rect{};
    out.wholeLines.clear();
    list->Whole(out.whole, out.wholeLines);
    return true;
  }
  return false;
}

bool Panel::TreeDrawn(int id, std::vector<std::pair<int, std::string>>& items) const {
  for (const Binding& b : bindings_)
    if (b.id == id && b.kind == ControlKind::kTree) {
      items = static_cast<TreeWidget*>(b.widget)->DrawnItems();
      return true;
    }
  return false;
}

int Panel::ListRowHeight(int id) const {
  for (const Binding& b : bindings_)
    if (b.id == id && b.kind == ControlKind::kListView) return static_cast<ListBrowser*>(b.widget)->RowHeight();
  return 0;
}

ControlKind Panel::KindOf(int id) const {
  for (const Binding& b : bindings_)
    if (b.id == id) return b.kind;
  return ControlKind::kStatic;
}

void Panel::Update(const Window& window) {
  const auto& controls = window.Controls();
  for (size_t i = 0; i < controls.size() && i < bindings_.size(); ++i) UpdateOne(bindings_[i], controls[i]);
}

void Panel::UpdateOne(Binding& b, const ControlState& c) {
  Fl_Widget* w = b.widget;
  const int X = group_->x() + c.rect.x, Y = group_->y() + c.rect.y, W = std::max(1, c.rect.w),
            H = std::max(1, c.rect.h);
  // A list lays its rows and its whole-name line out itself.
  if (c.kind != ControlKind::kListView && (w->x() != X || w->y() != Y || w->w() != W || w->h() != H))
    w->resize(X, Y, W, H);
  if (c.visible && !w->visible()) w->show();
  if (!c.visible && w->visible()) w->hide();
  if (c.enabled && !w->active()) w->activate();
  if (!c.enabled && w->active()) w->deactivate();
  switch (c.kind) {
    case ControlKind::kStatic:
    case ControlKind::kGroupBox:
    case ControlKind::kButton:
    case ControlKind::kCheckBox:
    case ControlKind::kRadioButton:
      if (c.nameText) {
        FitName(b, c);
      } else {
        SetLabel(*w, DisplayText(c.text));
      }
      if (c.kind == ControlKind::kCheckBox || c.kind == ControlKind::kRadioButton)
        static_cast<Fl_Button*>(w)->value(c.checked ? 1 : 0);
      if (c.kind == ControlKind::kButton) static_cast<PushButton*>(w)->SetDefault(c.defaultButton);
      break;
    case ControlKind::kEdit: {
      if (auto* area = dynamic_cast<TextArea*>(w)) {
        // Only what the model changed goes back into the widget, so
        // typing keeps its cursor. The phone's CR LF shows as line
        // breaks, from the first line on.
        if (c.text != b.lastText) {
          if (const std::string shown = DisplayText(c.text); shown != area->Value()) area->Show(shown);
          b.lastText = c.text;
        }
        area->ReadOnly(c.readOnly);
        break;
      }
      auto* input = static_cast<Fl_Input_*>(w);
      if (c.text != b.lastText) {
        if (c.text != input->value()) input->value(c.text.c_str());
        b.lastText = c.text;
      }
      input->readonly(c.readOnly ? 1 : 0);
      break;
    }
    case ControlKind::kDropDown: {
      auto* choice = static_cast<Fl_Choice*>(w);
      if (c.items != b.lastItems) {
        // Built as the menu is: add() would split a text at "|", read
        // what follows a tab as a shortcut and "/" as a submenu's path.
        choice->menu(nullptr);
        b.menuItems.clear();
        b.itemLabels.clear();
        for (const std::string& item : c.items) {
          b.itemLabels.push_back(LabelFor(item, true));  // an item's label marks its shortcut
          Fl_Menu_Item entry;
          std::memset(&entry, 0, sizeof entry);
          entry.text = b.itemLabels.back().c_str();
          entry.labelsize_ = static_cast<uchar>(choice->textsize());
          b.menuItems.push_back(entry);
        }
        Fl_Menu_Item end;
        std::memset(&end, 0, sizeof end);
        b.menuItems.push_back(end);
        choice->menu(b.menuItems.data());
        b.lastItems = c.items;
      }
      if (choice->value() != c.selection) {
        if (c.selection >= 0 && c.selection < static_cast<int>(c.items.size()))
          choice->value(c.selection);
        else
          choice->value(static_cast<const Fl_Menu_Item*>(nullptr));
      }
      break;
    }
    case ControlKind::kListView: {
      auto* list = static_cast<ListBrowser*>(w);
      // The width first: the columns are fitted to it.
      if (list->x() != X || list->y() != Y || list->w() != W) list->resize(X, Y, W, list->h());
      // The rows as drawn: a folder of as many entries as the last one
      // still needs its own rows.
      std::vector<std::string> lines;
      std::vector<SmallIcon> icons;
      for (const ListRow& row : c.rows) {
        std::string line;
        for (size_t k = 0; k < row.cells.size(); ++k) line += (k ? "\t" : "") + row.cells[k];
        lines.push_back(std::move(line));
        icons.push_back(row.icon);
      }
      const bool rowsChanged =
          lines != b.lastRowTexts || icons != b.lastIcons || c.columns != b.lastItems || b.lastRows != c.rows.size();
      int position = -1;  // where the rows stay, once read again
      if (rowsChanged || list->w() != list->fittedWidth || H != list->fittedHeight) {
        const int before = b.keptPosition >= 0 ? b.keptPosition : list->position();
        b.keptPosition = -1;
        // The rows' small icons: 9 x scale pixels, as the phone's list has them.
        list->ShowRows(c.rows, c.columns.size(), 9 * model_.ScreenScale(), rowsChanged, H);
        // A list read again in place (a row selected in it) stays where
        // the person had it; another folder's list starts at its top.
        if (rowsChanged) position = c.selection >= 0 ? before : 0;
        b.lastRows = c.rows.size();
        b.lastRowTexts = std::move(lines);
        b.lastIcons = std::move(icons);
        b.lastItems = c.columns;
      }
      if (list->value() != c.selection + 1) list->value(c.selection + 1);
      // After the selection, which FLTK scrolls into view from where it
      // last drew the rows.
      if (position >= 0) list->position(position);
      list->Place(X, Y, W, H, c.visible);
      break;
    }
    case ControlKind::kTree: {
      auto* tree = static_cast<Fl_Tree*>(w);
      const std::string state = TreeState(c);
      if (state != b.lastTree) {
        auto* fitted = static_cast<TreeWidget*>(tree);
        fitted->ClearItems();
        std::map<int, Fl_Tree_Item*> items;
        for (const TreeItem& t : c.tree) {
          Fl_Tree_Item* parent = t.parent ? items[t.parent] : tree->root();
          if (!parent) continue;
          Fl_Tree_Item* item = fitted->AddItem(parent, t.handle, t.text);
          if (!item) continue;
          // The image list's icon, 8 x scale pixels.
          item->usericon(SmallIconImage(c.treeIcon, 8 * model_.ScreenScale()));
          items[t.handle] = item;
        }
        for (const TreeItem& t : c.tree)
          if (items[t.handle]) {
            if (t.expanded)
              items[t.handle]->open();
            else
              items[t.handle]->close();
          }
        if (c.selection && items[c.selection]) {
          tree->select(items[c.selection], 0);
          tree->set_item_focus(items[c.selection]);  // the keys go on from the selected item
        }
        b.lastTree = state;
        tree->redraw();
      }
      break;
    }
    case ControlKind::kPicture: {
      auto* picture = static_cast<PictureBox*>(w);
      picture->SetBitmap(c.bitmapId ? model_.Resources().FindBitmap(c.bitmapId) : nullptr);
      picture->hasFile_ = !c.imagePath.empty();
      if (picture->hasFile_) picture->SetNatural(c.imagePath);
      picture->redraw();
      break;
    }
    case ControlKind::kImage:
      static_cast<ImageBox*>(w)->SetImage(c.imagePath, c.imageRect);
      break;
  }
}

}  // namespace platform::ui::fltk
