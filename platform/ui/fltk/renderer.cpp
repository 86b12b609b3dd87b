#include "platform/ui/fltk/renderer.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Menu_Button.H>
#include <FL/Fl_Menu_Item.H>
#include <FL/Fl_PNG_Image.H>
#include <FL/Fl_Return_Button.H>
#include <FL/Fl_Scrollbar.H>
#include <FL/Fl_Shared_Image.H>
#include <FL/Fl_Tree.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#undef InputFocus

#include "platform/ui/fit_text.h"
#include "platform/ui/fltk/label_text.h"
#include "platform/ui/fltk/screenshot.h"
#include "platform/ui/fltk/widgets.h"

namespace platform::ui::fltk {

namespace {
// The model's scroll codes, and the line the scroll bar's arrows move.
constexpr int kScrollLineUp = 0, kScrollLineDown = 1, kScrollPageUp = 2, kScrollPageDown = 3, kScrollThumb = 4;
constexpr int kScrollLine = 24;
}  // namespace

bool DisplayNamed() {
  const char* name = std::getenv("DISPLAY");
  return name && *name;
}

namespace {

// The group of the shown window's controls. It draws and takes the mouse
// only between the tabs and the soft keys (a page taller than the screen
// scrolls under them); the wheel, PgUp and PgDn, and a keyboard focus
// moved onto a control out of view scroll a window that has a scroll bar,
// through the model's scroll input.
class ContentGroup : public Fl_Group {
 public:
  ContentGroup(int x, int y, int w, int h, Renderer::Impl& impl) : Fl_Group(x, y, w, h), impl_(impl) {}
  void draw() override;
  int handle(int event) override;

 private:
  Renderer::Impl& impl_;
  unsigned pushBuilds_ = 0;  // the panel's builds at the last press
};

// The phone window. Tab with nothing focused in it (a page just built,
// or a box just gone) gives the focus to its first control (Shift+Tab:
// its last), so the keys never go dead until a click.
class PhoneWindow : public FramedWindow {
 public:
  using FramedWindow::FramedWindow;
  // Takes the place the server has the window at as its own, moving
  // nothing (a move would be a request to a window manager).
  void Placed(int x, int y) {
    Fl_Widget::x(x);
    Fl_Widget::y(y);
  }
  int handle(int event) override {
    const int taken = FramedWindow::handle(event);
    if (taken || event != FL_SHORTCUT || Fl::event_key() != FL_Tab || contains(Fl::focus())) return taken;
    // The group's own focus step: forward from the first child, back from the last.
    return take_focus();
  }
};

// A page's tab: Enter switches to its page as Space does, as on any
// button-like control with the focus.
class TabButton : public Fl_Button {
 public:
  using Fl_Button::Fl_Button;
  int handle(int event) override {
    if (event == FL_KEYBOARD && Fl::focus() == this &&
        (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }
};

}  // namespace

struct Renderer::Impl {
  UiModel& model;
  RendererOptions options;
  FramedWindow* window = nullptr;
  ContentGroup* content = nullptr;
  Fl_Scrollbar* scrollBar = nullptr;
  int shownHandle = 0;  // the window whose controls the content shows
  Fl_Group* tabs = nullptr;
  Fl_Box* caption = nullptr;
  Fl_Button* ok = nullptr;
  Fl_Group* keys = nullptr;
  Fl_Button* leftKey = nullptr;
  Fl_Button* menuKey = nullptr;  // pops the menu up
  Fl_Button* rightKey = nullptr;
  Fl_Group* overlay = nullptr;
  std::unique_ptr<Panel> contentPanel, overlayPanel;
  Fl_Double_Window* boxWindow = nullptr;
  Fl_Box* boxText = nullptr;  // the shown box's message, in the lines it is drawn in
  FittedText boxFitted;       // and how its text was broken into them
  uint64_t shownBox = 0;       // the shown box's serial (0: none)
  // What had the keyboard focus in the phone window when the first box
  // came up: it has it again once the last box has gone.
  std::unique_ptr<Fl_Widget_Tracker> focusBeforeBox;
  // A dialog shown while a box was up (the box's answer ended the dialog
  // under it, and the next one came): the control its focus goes to is
  // chosen once the box has gone, in place of what had it before the box.
  int focusShownAfterBox = 0;
  // The control that had the focus when the shown window stopped taking
  // input (a busy action it started): it has the focus again once the
  // window takes input again.
  std::unique_ptr<Fl_Widget_Tracker> focusBeforeBusy;
  // What had the focus in a window when a dialog was shown over it: its
  // control (by id: the window's widgets are built anew when it is shown
  // again), or a part of the phone window (a soft key, the caption's ok).
  struct CoveredFocus {
    int handle = 0;
    int control = 0;
    std::unique_ptr<Fl_Widget_Tracker> part;
  };
  std::vector<CoveredFocus> covered;
  Fl_Box* notice = nullptr;  // the model's notice, over the empty content
  bool dirty = true;
  bool started = false;
  bool waitCursor = false;
  ScreenSize builtScreen{0, 0};
  std::string tabState, keyState;
  int iconShown = 0;  // the icon resource the window shows
  std::vector<std::unique_ptr<Fl_RGB_Image>> icons;
  std::deque<std::string> labels;  // menu texts live as long as the menu
  std::vector<Fl_Menu_Item> menu;
  int leftCommand = 0, rightCommand = 0;

  Impl(UiModel& m, RendererOptions o) : model(m), options(std::move(o)) {}

  int Scale() const { return model.ScreenScale(); }
  int Font() const { return 11 * Scale() / 2; }
  // The content's height above the soft keys.
  int VisibleHeight() const { return std::max(0, content->h() - model.MenuBarHeight()); }
  // The shown window's scroll bar, when it has one.
  const ScrollBar* Scroll() const;
  // A scroll code to the shown window (false when it does not scroll).
  bool ScrollBy(int code);
  // Scrolls the shown window so that a control's widget is in view.
  void EnsureVisible(const Fl_Widget* w);
  static void OnScrollBar(Fl_Widget*, void* data);
  // The widget of a part of the window.
  const Fl_Widget* PartWidget(Part part) const;

  void Build();
  void Layout();
  void Sync();
  void SyncTabs(const Window* top);
  void SyncKeys();
  void SyncBox();
  void RestoreFocus();
  // The keyboard focus to w, now or, while a box is up, once it has gone.
  void GiveFocus(Fl_Widget* w);
  void SetBusy(bool busy);
  // Before another window's controls replace the shown one's, and after.
  void KeepCoveredFocus(int wasShown, const Window* shown);
  void FocusShown(const Window* shown);
  // The focus to the control the dialog's logic chose, else to its first
  // control that takes it.
  void FocusChosenOrFirst(const Window& shown);
  void SyncNotice(const Window* shown);
  void SyncScrollBar(bool busy);
  void SyncIcon();
  void BuildMenu(const std::vector<MenuItem>& items, const Window& owner);
  static void OnOk(Fl_Widget*, void* data);
  static void OnClose(Fl_Widget*, void* data);
  static void OnKey(Fl_Widget*, void* data);
  static void OnMenu(Fl_Widget*, void* data);
  static void OnTab(Fl_Widget*, void* data);
};

void Renderer::Impl::OnOk(Fl_Widget*, void* data) { static_cast<Impl*>(data)->model.InputOk(nullptr); }

void Renderer::Impl::OnClose(Fl_Widget*, void* data) {
  auto* impl = static_cast<Impl*>(data);
  // Escape cancels a dialog, but the sheet's cancel ends the program at
  // once: a stray key must not stop the server, so there only the close
  // box (or Quit, which asks first) ends it.
  const Window* top = impl->model.TopModal();
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape && top && top->Kind() == WindowKind::kSheet) return;
  // The close box: the top window's cancel (for the sheet, its cancel
  // command, which the program takes as a request to quit).
  impl->model.InputCancel(nullptr);
}

void Renderer::Impl::OnKey(Fl_Widget* w, void* data) {
  auto* impl = static_cast<Impl*>(data);
  const int command = w == impl->leftKey ? impl->leftCommand : impl->rightCommand;
  if (command) impl->model.InputMenu(command, nullptr);
}

namespace {

// What a pop-up menu takes on the screen, by the measures FLTK draws it
// with (a little more, never less): its own width and height, the height
// of one item, and, with the menus its items open beside it, the whole
// width and the height below its top.
struct MenuExtent {
  int w = 0, h = 0, item = 0, allW = 0, allH = 0;
};

MenuExtent MeasureMenu(const Fl_Menu_Item* first) {
  constexpr int kBorder = 3, kLeading = 4, kSlack = 12;
  MenuExtent e;
  int n = 0;
  for (const Fl_Menu_Item* m = first; m && m->text; m = m->next(), ++n) {
    int h = 0;
    const int w = m->measure(&h, nullptr) + (m->submenu() ? h + 4 : 0);
    e.w = std::max(e.w, w);
    e.item = std::max(e.item, h + kLeading);
  }
  e.w += 2 * kBorder + kSlack;
  e.h = n * e.item + 2 * kBorder + kSlack;
  e.allW = e.w;
  e.allH = e.h;
  int index = 0;
  for (const Fl_Menu_Item* m = first; m && m->text; m = m->next(), ++index) {
    if (!m->submenu()) continue;
    const MenuExtent inner = MeasureMenu(m + 1);
    e.allW = std::max(e.allW, e.w + inner.allW);
    e.allH = std::max(e.allH, kBorder + index * e.item + inner.allH);
  }
  return e;
}

}  // namespace

void Renderer::Impl::OnMenu(Fl_Widget* w, void* data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->menu.size() < 2) return;
  // Opens upwards from the soft key, as the phone's menu does, and stays
  // inside the window with the menus it opens beside it: moved left and
  // up as far as they need (a menu cut at the window's edge cannot be
  // read).
  const MenuExtent e = MeasureMenu(impl->menu.data());
  const int right = impl->window->w(), bottom = impl->window->h();
  const int x = std::max(0, std::min(w->x(), right - e.allW));
  const int y = std::max(0, std::min(w->y() - e.h, bottom - e.allH));
  const Fl_Menu_Item* item = impl->menu.data()->popup(x, y);
  if (item && !item->submenu()) impl->model.InputMenu(static_cast<int>(item->argument()), nullptr);
}

const ScrollBar* Renderer::Impl::Scroll() const {
  const Window* w = shownHandle ? model.Find(shownHandle) : nullptr;
  return w && w->VScroll().Shown() ? &w->VScroll() : nullptr;
}

bool Renderer::Impl::ScrollBy(int code) {
  if (!Scroll()) return false;
  model.InputScroll(code, 0, nullptr);
  return true;
}

void Renderer::Impl::EnsureVisible(const Fl_Widget* w) {
  const ScrollBar* bar = Scroll();
  if (!bar || !w || w->parent() != content) return;
  const int top = w->y() - content->y(), bottom = top + w->h(), margin = 2 * Scale();
  int position = bar->position;
  if (top < 0)
    position += top - margin;
  else if (bottom > bar->page)
    position += std::min(top, bottom - bar->page + margin);
  else
    return;
  position = std::clamp(position, 0, bar->range - bar->page);
  if (position != bar->position) model.InputScroll(kScrollThumb, position, nullptr);
}

void Renderer::Impl::OnScrollBar(Fl_Widget*, void* data) {
  auto* impl = static_cast<Impl*>(data);
  const ScrollBar* bar = impl->Scroll();
  if (!bar) return;
  // The arrows move a line, which the window's logic measures itself.
  const int value = static_cast<int>(impl->scrollBar->value());
  if (value == bar->position + kScrollLine)
    impl->model.InputScroll(kScrollLineDown, 0, nullptr);
  else if (value == bar->position - kScrollLine)
    impl->model.InputScroll(kScrollLineUp, 0, nullptr);
  else
    impl->model.InputScroll(kScrollThumb, value, nullptr);
}

namespace {

void ContentGroup::draw() {
  fl_push_clip(x(), y(), w(), impl_.VisibleHeight());
  Fl_Group::draw();
  fl_pop_clip();
}

int ContentGroup::handle(int event) {
  switch (event) {
    case FL_PUSH:
    case FL_MOVE:
    case FL_MOUSEWHEEL:
    case FL_DND_ENTER:
    case FL_DND_DRAG:
    case FL_DND_RELEASE:
      // Controls scrolled under the tabs or the soft keys are not there.
      if (Fl::event_y() < y() || Fl::event_y() >= y() + impl_.VisibleHeight()) return 0;
      break;
    default: break;
  }
  if (event == FL_PUSH) {
    // The second press of a double click whose first press opened another
    // window lands on that window's controls: it is no press of its own.
    const unsigned builds = impl_.contentPanel->Builds();
    const bool stale = Fl::event_clicks() > 0 && builds != pushBuilds_;
    pushBuilds_ = builds;
    if (stale) return 1;
  }
  const Fl_Widget* before = Fl::focus();
  const int taken = Fl_Group::handle(event);
  if (Fl::focus() != before && (event == FL_KEYBOARD || event == FL_PUSH)) impl_.EnsureVisible(Fl::focus());
  if (taken) return taken;
  if (event == FL_MOUSEWHEEL && Fl::event_dy()) {
    bool scrolled = false;
    for (int i = 0; i < std::abs(Fl::event_dy()); ++i)
      scrolled = impl_.ScrollBy(Fl::event_dy() > 0 ? kScrollLineDown : kScrollLineUp) || scrolled;
    return scrolled;
  }
  if ((event == FL_KEYBOARD || event == FL_SHORTCUT) &&
      (Fl::event_key() == FL_Page_Down || Fl::event_key() == FL_Page_Up))
    return impl_.ScrollBy(Fl::event_key() == FL_Page_Down ? kScrollPageDown : kScrollPageUp);
  return 0;
}

}  // namespace

void Renderer::Impl::OnTab(Fl_Widget* w, void* data) {
  auto* impl = static_cast<Impl*>(data);
  for (int i = 0; i < impl->tabs->children(); ++i)
    if (impl->tabs->child(i) == w) impl->model.InputPage(i, nullptr);
}

void Renderer::Impl::Build() {
  const ScreenSize s = model.Screen();
  window = new PhoneWindow(s.width, s.height, options.title.c_str());
  window->callback(&Impl::OnClose, this);
  window->color(FL_WHITE);
  content = new ContentGroup(0, 0, s.width, s.height, *this);
  content->box(FL_FLAT_BOX);
  content->color(FL_WHITE);
  content->end();
  scrollBar = new Fl_Scrollbar(0, 0, 1, 1);
  scrollBar->type(FL_VERTICAL);
  scrollBar->linesize(kScrollLine);
  scrollBar->callback(&Impl::OnScrollBar, this);
  scrollBar->hide();
  notice = new Fl_Box(0, 0, 1, 1);
  notice->align(FL_ALIGN_CENTER | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  notice->hide();
  tabs = new Fl_Group(0, 0, s.width, 1);
  tabs->end();
  caption = new Fl_Box(0, 0, s.width, 1);
  caption->box(FL_FLAT_BOX);
  caption->color(fl_rgb_color(0x1F, 0x4E, 0x8C));
  caption->labelcolor(FL_WHITE);
  caption->labelfont(FL_HELVETICA_BOLD);
  caption->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  ok = new Fl_Button(0, 0, 1, 1, "ok");
  ok->callback(&Impl::OnOk, this);
  keys = new Fl_Group(0, 0, s.width, 1);
  keys->box(FL_FLAT_BOX);
  keys->color(fl_rgb_color(0x30, 0x30, 0x30));
  leftKey = new Fl_Button(0, 0, 1, 1);
  rightKey = new Fl_Button(0, 0, 1, 1);
  menuKey = new Fl_Button(0, 0, 1, 1, "Menu");
  for (Fl_Button* key : {leftKey, rightKey}) {
    key->box(FL_FLAT_BOX);
    key->color(keys->color());
    key->labelcolor(FL_WHITE);
    key->callback(&Impl::OnKey, this);
  }
  menuKey->box(FL_FLAT_BOX);
  menuKey->color(keys->color());
  menuKey->labelcolor(FL_WHITE);
  menuKey->callback(&Impl::OnMenu, this);
  keys->end();
  overlay = new Fl_Group(0, 0, s.width, s.height);
  overlay->box(FL_FLAT_BOX);
  overlay->color(FL_WHITE);
  overlay->end();
  overlay->hide();
  window->end();
  NoCurrentGroup();
  contentPanel = std::make_unique<Panel>(model, content, options.pixelBudget);
  overlayPanel = std::make_unique<Panel>(model, overlay, options.pixelBudget);
}

// Places the bands for the current screen: caption, tabs (a sheet only),
// content, and the soft keys over the content's bottom.
void Renderer::Impl::Layout() {
  const ScreenSize s = model.Screen();
  if (s == builtScreen) return;
  builtScreen = s;
  window->size(s.width, s.height);
  const int cap = model.CaptionHeight(), bar = model.MenuBarHeight(), font = Font();
  caption->resize(0, 0, s.width - 3 * cap / 2, cap);
  caption->labelsize(font + 1);
  ok->resize(s.width - 3 * cap / 2, 0, 3 * cap / 2, cap);
  ok->labelsize(font);
  keys->resize(0, s.height - bar, s.width, bar);
  leftKey->resize(0, s.height - bar, s.width / 2, bar);
  rightKey->resize(s.width / 2, s.height - bar, s.width / 2, bar);
  menuKey->resize(s.width / 2, s.height - bar, s.width / 2, bar);
  for (Fl_Widget* w : {static_cast<Fl_Widget*>(leftKey), static_cast<Fl_Widget*>(rightKey), static_cast<Fl_Widget*>(menuKey)})
    w->labelsize(font + 1);
  overlay->resize(0, 0, s.width, s.height);
  tabState.clear();
}

void Renderer::Impl::SyncTabs(const Window* top) {
  std::string state;
  const bool sheet = top && top->Kind() == WindowKind::kSheet;
  if (sheet) {
    state = std::to_string(top->ActivePage());
    for (Window* page : top->Pages()) state += "|" + page->Caption();
  }
  const int cap = model.CaptionHeight();
  const int contentTop = cap + (sheet ? model.TabHeight() : 0);
  if (content->y() != contentTop || content->h() != builtScreen.height - contentTop) {
    content->resize(0, contentTop, builtScreen.width, builtScreen.height - contentTop);
    contentPanel->Show(nullptr);  // rebuilt at the new origin
  }
  if (state == tabState) return;
  tabState = state;
  // The tab that had the focus has it again once the tabs are rebuilt.
  int focusedTab = -1;
  for (int i = 0; i < tabs->children(); ++i)
    if (tabs->child(i) == Fl::focus()) focusedTab = i;
  tabs->clear();
  if (!sheet || top->Pages().empty()) {
    tabs->hide();
    return;
  }
  tabs->resize(0, cap, builtScreen.width, model.TabHeight());
  tabs->begin();
  const int n = static_cast<int>(top->Pages().size());
  for (int i = 0; i < n; ++i) {
    const int x0 = builtScreen.width * i / n, x1 = builtScreen.width * (i + 1) / n;
    auto* tab = new TabButton(x0, cap, x1 - x0, model.TabHeight());
    SetLabel(*tab, top->Pages()[i]->Caption());
    tab->labelsize(Font());
    tab->box(i == top->ActivePage() ? FL_FLAT_BOX : FL_THIN_UP_BOX);
    tab->color(i == top->ActivePage() ? FL_WHITE : FL_LIGHT2);
    tab->labelfont(i == top->ActivePage() ? FL_HELVETICA_BOLD : FL_HELVETICA);
    tab->callback(&Impl::OnTab, this);
  }
  tabs->end();
  NoCurrentGroup();
  tabs->show();
  tabs->redraw();
  if (focusedTab >= 0 && focusedTab < n) tabs->child(focusedTab)->take_focus();
}

void Renderer::Impl::BuildMenu(const std::vector<MenuItem>& items, const Window& owner) {
  for (size_t i = 0; i < items.size(); ++i) {
    const MenuItem& item = items[i];
    if (item.separator()) {
      if (!menu.empty()) menu.back().flags |= FL_MENU_DIVIDER;
      continue;
    }
    labels.push_back(LabelFor(item.text, true));  // a menu item's label marks its shortcut
    Fl_Menu_Item entry;
    std::memset(&entry, 0, sizeof entry);
    entry.text = labels.back().c_str();
    entry.labelsize_ = static_cast<uchar>(Font() + 1);
    if (!item.items.empty()) {
      entry.flags = FL_SUBMENU;
      menu.push_back(entry);
      BuildMenu(item.items, owner);
      Fl_Menu_Item end;
      std::memset(&end, 0, sizeof end);
      menu.push_back(end);
      continue;
    }
    entry.user_data_ = reinterpret_cast<void*>(static_cast<intptr_t>(item.command));
    if (!owner.IsMenuItemEnabled(item.command)) entry.flags |= FL_MENU_INACTIVE;
    menu.push_back(entry);
  }
}

void Renderer::Impl::SyncKeys() {
  Window* owner = model.MenuOwner();
  const MenuBarTemplate* bar = owner ? model.Resources().FindMenuBar(owner->MenuBar()) : nullptr;
  std::string state = owner && bar ? std::to_string(owner->Handle()) + "/" + std::to_string(bar->id) : "";
  if (bar)
    for (const MenuItem& key : bar->keys) {
      std::vector<const MenuItem*> all{&key};
      for (size_t i = 0; i < all.size(); ++i) {
        for (const MenuItem& inner : all[i]->items) all.push_back(&inner);
        state += owner->IsMenuItemEnabled(all[i]->command) ? "+" : "-";
      }
    }
  if (state == keyState) return;
  keyState = state;
  leftCommand = rightCommand = 0;
  SetLabel(*leftKey, "");
  rightKey->hide();
  menuKey->hide();
  if (!bar) return;
  if (!bar->keys.empty()) {
    leftCommand = bar->keys[0].command;
    SetLabel(*leftKey, bar->keys[0].text);
  }
  if (bar->keys.size() > 1) {
    const MenuItem& right = bar->keys[1];
    if (right.items.empty()) {
      rightCommand = right.command;
      SetLabel(*rightKey, right.text);
      rightKey->show();
    } else {
      menu.clear();
      labels.clear();
      BuildMenu(right.items, *owner);
      Fl_Menu_Item end;
      std::memset(&end, 0, sizeof end);
      menu.push_back(end);
      SetLabel(*menuKey, right.text);
      menuKey->show();
    }
  }
  // A blank soft key does nothing: the focus passes it by.
  for (Fl_Button* key : {leftKey, rightKey}) {
    if (key->label() && *key->label())
      key->set_visible_focus();
    else
      key->clear_visible_focus();
  }
  keys->redraw();
}

namespace {
// A button of the box window, or (answer 0) its close box. The answer
// goes to the box the window was made for, never to one that came up
// after it before the window was rebuilt.
struct BoxAnswer {
  UiModel* model;
  uint64_t serial;
  int answer;
};
std::deque<BoxAnswer> boxAnswers;

void OnBoxButton(Fl_Widget*, void* data) {
  auto* a = static_cast<BoxAnswer*>(data);
  a->model->AnswerPendingBox(a->answer, a->serial);
}

void OnBoxClose(Fl_Widget*, void* data) {
  auto* a = static_cast<BoxAnswer*>(data);
  const auto& boxes = a->model->PendingBoxes();
  if (!boxes.empty()) a->model->AnswerPendingBox(RefusingAnswer(boxes.back()->buttons), a->serial);
}

std::vector<int> Buttons(BoxButtons buttons) {
  switch (buttons) {
    case BoxButtons::kOk: return {kIdOk};
    case BoxButtons::kOkCancel: return {kIdOk, kIdCancel};
    case BoxButtons::kYesNo: return {kIdYes, kIdNo};
    case BoxButtons::kRetryCancel: return {kIdRetry, kIdCancel};
  }
  return {kIdOk};
}

const char* ButtonText(int answer) {
  switch (answer) {
    case kIdOk: return "OK";
    case kIdCancel: return "Cancel";
    case kIdYes: return "Yes";
    case kIdNo: return "No";
    case kIdRetry: return "Retry";
  }
  return "?";
}
}  // namespace

void Renderer::Impl::GiveFocus(Fl_Widget* w) {
  if (!w) return;
  // A box has the keys while it is up (it is modal): w is what gets them
  // back once it has gone.
  if (boxWindow) {
    focusBeforeBox = std::make_unique<Fl_Widget_Tracker>(w);
    focusShownAfterBox = 0;
    return;
  }
  if (w->visible_r() && w->active_r()) w->take_focus();
}

// The content is made inactive while the shown window (or its sheet) is
// disabled, which takes the focus from the control that started the busy
// action; FLTK would later give it to the first part of the window that
// takes it (a tab, the caption's ok), where the next Space does something
// else. The control has it back once the window takes input again, unless
// the person moved it into the content meanwhile.
void Renderer::Impl::SetBusy(bool busy) {
  if (busy && content->active()) {
    if (content->contains(Fl::focus())) focusBeforeBusy = std::make_unique<Fl_Widget_Tracker>(Fl::focus());
    content->deactivate();
  } else if (!busy && !content->active()) {
    content->activate();
    Fl_Widget* w = focusBeforeBusy && focusBeforeBusy->exists() ? focusBeforeBusy->widget() : nullptr;
    focusBeforeBusy.reset();
    if (w && !content->contains(Fl::focus())) GiveFocus(w);
  }
}

void Renderer::Impl::KeepCoveredFocus(int wasShown, const Window* shown) {
  if (!wasShown || !shown || shown->Kind() != WindowKind::kDialog || !model.Find(wasShown)) return;
  CoveredFocus kept;
  kept.handle = wasShown;
  Fl_Widget* f = Fl::focus();
  if (!f && focusBeforeBusy && focusBeforeBusy->exists()) f = focusBeforeBusy->widget();
  for (const auto& [id, widget] : contentPanel->Widgets())
    if (widget == f) kept.control = id;
  if (!kept.control && f && window->contains(f) && !content->contains(f))
    kept.part = std::make_unique<Fl_Widget_Tracker>(f);
  std::erase_if(covered, [&](const CoveredFocus& c) { return c.handle == wasShown; });
  covered.push_back(std::move(kept));
}

// A window shown again after the dialog over it has gone gets the focus
// where it had it; a dialog just shown gets it on the control its logic
// chose, else on its first control that takes it (a list screen's list),
// as the phone's dialogs do.
void Renderer::Impl::FocusShown(const Window* shown) {
  std::erase_if(covered, [&](const CoveredFocus& c) { return !model.Find(c.handle); });
  if (!shown) return;
  const auto back =
      std::find_if(covered.begin(), covered.end(), [&](const CoveredFocus& c) { return c.handle == shown->Handle(); });
  if (back != covered.end()) {
    Fl_Widget* w = back->control ? contentPanel->WidgetOf(back->control)
                   : back->part && back->part->exists() ? back->part->widget()
                                                        : nullptr;
    covered.erase(back);
    GiveFocus(w);
    return;
  }
  if (shown->Kind() != WindowKind::kDialog || !content->active()) return;
  if (boxWindow) {
    focusShownAfterBox = shown->Handle();
    return;
  }
  FocusChosenOrFirst(*shown);
}

void Renderer::Impl::FocusChosenOrFirst(const Window& shown) {
  if (Fl_Widget* chosen = shown.Focus() ? contentPanel->WidgetOf(shown.Focus()) : nullptr)
    if (chosen->visible_r() && chosen->take_focus()) return;
  for (const auto& [id, widget] : contentPanel->Widgets())
    if (widget->visible_r() && widget->take_focus()) return;
}

// The notice lies over the content while no window is shown.
void Renderer::Impl::SyncNotice(const Window* shown) {
  const std::string& text = model.Notice();
  if (text.empty() || shown) {
    if (notice->visible()) notice->hide();
    return;
  }
  const int s = Scale();
  notice->resize(content->x() + 4 * s, content->y() + 4 * s, content->w() - 8 * s, VisibleHeight() - 8 * s);
  notice->labelsize(Font());
  SetLabel(*notice, DisplayText(text));
  if (!notice->visible()) notice->show();
}

void Renderer::Impl::RestoreFocus() {
  // The box's window took the focus with it, and FLTK gives the phone
  // window none back by itself. A dialog shown meanwhile gets it where it
  // would have had it without the box; else a widget that has gone, or
  // that can take no focus now, is left alone (Tab finds the first).
  Fl_Widget* w = focusBeforeBox && focusBeforeBox->exists() ? focusBeforeBox->widget() : nullptr;
  focusBeforeBox.reset();
  const int shownMeanwhile = std::exchange(focusShownAfterBox, 0);
  if (window->contains(Fl::focus())) return;
  if (shownMeanwhile && shownMeanwhile == shownHandle && content->active()) {
    if (const Window* shown = model.Find(shownMeanwhile)) FocusChosenOrFirst(*shown);
    return;
  }
  if (w && w->visible_r() && w->active_r()) w->take_focus();
}

void Renderer::Impl::SyncBox() {
  const BoxRequest* top = model.PendingBoxes().empty() ? nullptr : model.PendingBoxes().back();
  if ((top ? top->serial : 0) == shownBox) return;
  if (boxWindow) {
    boxWindow->hide();
    Fl::delete_widget(boxWindow);
    boxWindow = nullptr;
    boxText = nullptr;
    boxFitted = FittedText{};
  }
  if (top && !shownBox && window->contains(Fl::focus()))
    focusBeforeBox = std::make_unique<Fl_Widget_Tracker>(Fl::focus());
  shownBox = top ? top->serial : 0;
  boxAnswers.clear();
  if (!top) {
    RestoreFocus();
    return;
  }
  const int s = Scale(), font = Font();
  const int W = builtScreen.width - 8 * s, buttonH = 12 * s, frame = 12 * s + 8 * s + buttonH + 4 * s;
  // The message in lines of the text's width (FLTK draws a left-aligned
  // label 3 pixels in from either side), broken where a name it holds
  // offers a place, never cut at the box's edge: the box grows with it,
  // up to the phone window's height, and a message longer still is
  // shortened in the middle, keeping a name's start and end.
  fl_font(FL_HELVETICA, font);
  const int room = W - 8 * s - 6;
  const int most = std::max(1, (builtScreen.height - 8 * s - frame - 4 * s) / fl_height());
  const FittedText fitted = FitToLines(DisplayText(top->text), room, most,
                                       [](const std::string& t) { return static_cast<int>(fl_width(t.c_str())); });
  const std::string shown = JoinLines(fitted.lines);
  boxFitted = fitted;
  const int th = static_cast<int>(fitted.lines.size()) * fl_height();
  const int H = frame + th;
  // A top-level window of its own: made while a group of the main window
  // is current it would be a child of that window, which a modal loop
  // never lets the mouse or Enter reach.
  NoCurrentGroup();
  boxWindow = new Fl_Double_Window(window->x() + 4 * s, window->y() + (builtScreen.height - H) / 2, W, H);
  boxWindow->copy_label(top->caption.c_str());
  boxAnswers.push_back(BoxAnswer{&model, top->serial, 0});
  boxWindow->callback(&OnBoxClose, &boxAnswers.back());
  auto* head = new Fl_Box(0, 0, W, 10 * s);
  head->box(FL_FLAT_BOX);
  head->color(fl_rgb_color(0x1F, 0x4E, 0x8C));
  head->labelcolor(FL_WHITE);
  head->labelfont(FL_HELVETICA_BOLD);
  head->labelsize(font);
  const char* mark = top->icon == BoxIcon::kStop ? "\xE2\x9C\x96 " : top->icon == BoxIcon::kQuestion ? "? " : "";
  SetLabel(*head, mark + top->caption);
  head->align(FL_ALIGN_LEFT | FL_ALIGN_INSIDE);
  auto* text = new Fl_Box(4 * s, 12 * s, W - 8 * s, th + 4 * s);
  SetLabel(*text, shown);
  text->labelsize(font);
  text->align(FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE);
  boxText = text;
  const std::vector<int> answers = Buttons(top->buttons);
  const int bw = 30 * s, gap = 4 * s;
  int x = W - static_cast<int>(answers.size()) * (bw + gap);
  for (int answer : answers) {
    boxAnswers.push_back(BoxAnswer{&model, top->serial, answer});
    // The first button is the default one: Enter presses it. Escape (the
    // window's callback) gives the refusing answer.
    Fl_Button* button = answer == answers.front()
                            ? new Fl_Return_Button(x, H - buttonH - 4 * s, bw, buttonH, ButtonText(answer))
                            : new Fl_Button(x, H - buttonH - 4 * s, bw, buttonH, ButtonText(answer));
    button->labelsize(font);
    button->callback(&OnBoxButton, &boxAnswers.back());
    x += bw + gap;
  }
  boxWindow->end();
  NoCurrentGroup();
  boxWindow->set_modal();
  boxWindow->show();
}

// The program window's icon: the one a window of the model gives (the
// main page sets the program's), else the renderer's own.
void Renderer::Impl::SyncIcon() {
  int wanted = options.iconId;
  for (Window* w : model.Windows())
    if (w->Icon()) wanted = w->Icon();
  if (wanted == iconShown) return;
  const IconTemplate* icon = wanted ? model.Resources().FindIcon(wanted) : nullptr;
  if (wanted && !icon) return;
  iconShown = wanted;
  icons.clear();
  std::vector<const Fl_RGB_Image*> images;
  if (icon)
    for (const auto& png : icon->pngs) {
      auto image = std::make_unique<Fl_PNG_Image>(nullptr, png.data(), static_cast<int>(png.size()));
      if (image->fail()) continue;
      images.push_back(image.get());
      icons.push_back(std::move(image));
    }
  window->icons(images.data(), static_cast<int>(images.size()));
}

void Renderer::Impl::SyncScrollBar(bool busy) {
  const ScrollBar* bar = Scroll();
  if (!bar) {
    if (scrollBar->visible()) scrollBar->hide();
    return;
  }
  const int width = 4 * Scale();
  scrollBar->resize(content->x() + content->w() - width, content->y(), width, VisibleHeight());
  scrollBar->value(bar->position, bar->page, 0, bar->range);
  if (!scrollBar->visible()) scrollBar->show();
  if (busy && scrollBar->active()) scrollBar->deactivate();
  if (!busy && !scrollBar->active()) scrollBar->activate();
}

void Renderer::Impl::Sync() {
  dirty = false;
  Layout();
  Window* top = model.TopModal();
  Window* shown = model.ActiveWindow();
  if (!shown) {
    // Between modal loops: the last dialog or sheet still standing.
    for (Window* w : model.Windows())
      if (w->Kind() == WindowKind::kDialog || w->Kind() == WindowKind::kSheet) top = w;
    shown = top && top->Kind() == WindowKind::kSheet ? top->ActivePageWindow() : top;
  }
  const int wasShown = contentPanel->Handle();
  const bool otherWindow = (shown ? shown->Handle() : 0) != wasShown;
  if (otherWindow) KeepCoveredFocus(wasShown, shown);
  SetLabel(*caption, top ? top->Caption() : options.title);
  if (top) ok->show(); else ok->hide();
  SyncTabs(top);
  contentPanel->Show(shown);
  shownHandle = shown ? shown->Handle() : 0;
  const Fl_Color ground = shown && shown->Background() >= 0
                              ? fl_rgb_color(uchar(shown->Background() >> 16), uchar(shown->Background() >> 8),
                                             uchar(shown->Background()))
                              : FL_WHITE;
  if (content->color() != ground) content->color(ground);
  const Window* frame = shown && shown->Kind() == WindowKind::kPage ? shown->Parent() : shown;
  const bool busy = (shown && !shown->IsWindowEnabled()) || (frame && !frame->IsWindowEnabled());
  SetBusy(busy);
  if (otherWindow) FocusShown(shown);
  SyncNotice(shown);
  SyncScrollBar(busy);
  SyncIcon();
  waitCursor = model.WaitCursorCount() > 0;
  window->cursor(waitCursor ? FL_CURSOR_WAIT : FL_CURSOR_DEFAULT);
  SyncKeys();
  // The loading window lies over everything while it exists.
  Window* modeless = nullptr;
  for (Window* w : model.Windows())
    if (w->Kind() == WindowKind::kModeless) modeless = w;
  overlayPanel->Show(modeless);
  if (modeless && !overlay->visible()) overlay->show();
  if (!modeless && overlay->visible()) overlay->hide();
  window->redraw();
  SyncBox();
}

Renderer::Renderer(UiModel& model, RendererOptions options) : impl_(std::make_unique<Impl>(model, std::move(options))) {}

Renderer::~Renderer() {
  if (impl_->started) {
    impl_->model.GetDispatcher().SetPump(nullptr);
    impl_->model.RemoveObserver(this);
    if (impl_->boxWindow) delete impl_->boxWindow;
    impl_->window->hide();
    delete impl_->window;
  }
}

bool Renderer::Start(std::string& error) {
  if (impl_->started) return true;
  if (!DisplayNamed()) {
    error = "no display (DISPLAY is not set)";
    return false;
  }
  // The connection that answers is the one FLTK keeps, for the life of
  // the process (its fonts belong to it): a probe that closed again could
  // make a virtual server reset under us, and a second connection would
  // leave the fonts behind.
  if (!fl_display) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
      error = std::string("the X display ") + std::getenv("DISPLAY") + " does not answer";
      return false;
    }
    fl_open_display(display);
  }
  static std::once_flag locked;
  std::call_once(locked, [] { Fl::lock(); });  // once: lets other threads wake the loop
  fl_register_images();
  DrawInVisualOrder();  // FLTK 1.3 has no bidirectional text of its own
  Fl::scheme("gtk+");
  Fl::visual(FL_DOUBLE | FL_INDEX);
  impl_->Build();
  impl_->Layout();
  impl_->SyncIcon();  // on the window from its first mapping
  impl_->window->show();
  // The server may have put the window beside the place asked for (FLTK
  // keeps room on the screen for a border), and FLTK learns where only
  // from an event its loop takes later: until then every place worked
  // out from the window's (a box, a menu, a control's on the screen)
  // would be off by that much.
  int rootX = 0, rootY = 0;
  ::Window child = 0;
  if (XTranslateCoordinates(fl_display, fl_xid(impl_->window), RootWindow(fl_display, fl_screen), 0, 0, &rootX,
                            &rootY, &child) &&
      (rootX != impl_->window->x() || rootY != impl_->window->y()))
    static_cast<PhoneWindow*>(impl_->window)->Placed(rootX, rootY);
  impl_->started = true;
  impl_->model.AddObserver(this);
  impl_->model.GetDispatcher().SetPump(this);
  impl_->Sync();
  Fl::flush();
  return true;
}

void Renderer::Wait(std::optional<std::chrono::milliseconds> limit) {
  if (impl_->dirty) impl_->Sync();
  Fl::wait(limit ? std::max(0.0, limit->count() / 1000.0) : 1e20);
  if (impl_->dirty) impl_->Sync();
}

void Renderer::Wake() { Fl::awake(); }

void Renderer::OnChanged() { impl_->dirty = true; }

void Renderer::OnRaise() {
  if (!impl_->started) return;
  impl_->window->show();  // raises and de-iconifies
}

std::vector<std::pair<int, std::string>> Renderer::ShownTexts(bool overlay) {
  impl_->Sync();
  return overlay ? impl_->overlayPanel->Texts() : impl_->contentPanel->Texts();
}

std::vector<std::string> Renderer::LabelsCut(bool overlay) {
  impl_->Sync();
  Fl::flush();  // a tree's items are placed as it draws them
  if (overlay) return impl_->overlayPanel->CutLabels();
  std::vector<std::string> cut = impl_->contentPanel->CutLabels();
  if (const Fl_Box* text = impl_->boxText; text && text->label()) {
    // As for a text control: left-aligned inside, 3 pixels in from either side.
    const int roomW = text->w() - 6, roomH = text->h();
    int width = (text->align() & FL_ALIGN_WRAP) ? roomW : 0, height = 0;
    text->measure_label(width, height);
    if (width > roomW || height > roomH)
      cut.push_back("the box's text \"" + LabelShows(*text) + "\" needs " + std::to_string(width) + "x" +
                    std::to_string(height) + " pixels, the box gives it " + std::to_string(roomW) + "x" +
                    std::to_string(roomH));
  }
  return cut;
}

bool Renderer::TypeInto(int id, const std::string& text) {
  impl_->Sync();
  Fl_Widget* w = impl_->contentPanel->WidgetOf(id);
  if (!w || impl_->contentPanel->KindOf(id) != ControlKind::kEdit || !w->active_r() || !w->visible_r()) return false;
  if (EditReadOnly(*w)) return false;
  TypeEdit(*w, text);
  return true;
}

bool Renderer::Click(int id) {
  impl_->Sync();
  Fl_Widget* w = impl_->contentPanel->WidgetOf(id);
  const ControlKind kind = impl_->contentPanel->KindOf(id);
  if (!w || !w->active_r() || !w->visible_r()) return false;
  if (kind != ControlKind::kButton && kind != ControlKind::kCheckBox && kind != ControlKind::kRadioButton) return false;
  if (kind != ControlKind::kButton) {
    auto* button = static_cast<Fl_Button*>(w);
    button->value(!button->value());
  }
  w->do_callback();
  return true;
}

std::string Renderer::NoticeText() const {
  return impl_->notice->visible() ? LabelShows(*impl_->notice) : "";
}

bool Renderer::BoxShown() const { return impl_->boxWindow && impl_->boxWindow->shown(); }

std::string Renderer::BoxText() const {
  return impl_->boxText ? Unbreak(LabelShows(*impl_->boxText), impl_->boxFitted) : "";
}

bool Renderer::ClickBoxButton(int answer) {
  impl_->Sync();
  if (!impl_->boxWindow) return false;
  for (BoxAnswer& a : boxAnswers)
    if (a.answer == answer) {
      OnBoxButton(nullptr, &a);
      return true;
    }
  return false;
}

namespace {
// A widget's rectangle on the screen (its window is a top-level one).
Rect OnScreen(const Fl_Widget* w) {
  const Fl_Window* top = w->top_window();
  const bool isTop = static_cast<const void*>(w) == static_cast<const void*>(top);
  return Rect{top->x_root() + (isTop ? 0 : w->x()), top->y_root() + (isTop ? 0 : w->y()), w->w(), w->h()};
}
}  // namespace

bool Renderer::ControlOnScreen(int id, Rect& where) {
  impl_->Sync();
  const Fl_Widget* w = impl_->contentPanel->WidgetOf(id);
  if (!w || !w->visible_r()) return false;
  where = OnScreen(w);
  return true;
}

bool Renderer::BoxButtonOnScreen(int answer, Rect& where) {
  impl_->Sync();
  if (!impl_->boxWindow) return false;
  for (int i = 0; i < impl_->boxWindow->children(); ++i) {
    const Fl_Widget* child = impl_->boxWindow->child(i);
    if (child->user_data() && static_cast<const BoxAnswer*>(child->user_data())->answer == answer &&
        child->callback() == &OnBoxButton) {
      where = OnScreen(child);
      return true;
    }
  }
  return false;
}

const Fl_Widget* Renderer::Impl::PartWidget(Part part) const {
  switch (part) {
    case Part::kCaptionOk: return ok;
    case Part::kLeftKey: return leftKey;
    case Part::kMenuKey: return menuKey;
    case Part::kRightKey: return rightKey;
    case Part::kScrollBar: return scrollBar;
    case Part::kContentView: return content;
  }
  return nullptr;
}

bool Renderer::PartOnScreen(Part part, Rect& where) {
  impl_->Sync();
  if (part == Part::kContentView) {
    where = OnScreen(impl_->content);
    where.h = impl_->VisibleHeight();
    return true;
  }
  const Fl_Widget* w = impl_->PartWidget(part);
  if (!w || !w->visible_r()) return false;
  where = OnScreen(w);
  return true;
}

bool Renderer::TabOnScreen(int index, Rect& where) {
  impl_->Sync();
  if (!impl_->tabs->visible() || index < 0 || index >= impl_->tabs->children()) return false;
  where = OnScreen(impl_->tabs->child(index));
  return true;
}

std::vector<Renderer::Placed> Renderer::ControlsOnScreen() {
  impl_->Sync();
  std::vector<Placed> out;
  for (const auto& [id, widget] : impl_->contentPanel->Widgets())
    out.push_back(Placed{id, OnScreen(widget), widget->visible() != 0});
  return out;
}

bool Renderer::TreeItemOnScreen(int control, int item, Rect& row, Rect& label) {
  impl_->Sync();
  auto* tree = dynamic_cast<Fl_Tree*>(impl_->contentPanel->WidgetOf(control));
  if (!tree) return false;
  Fl::flush();  // a tree places its items as it draws them
  for (Fl_Tree_Item* i = tree->first(); i; i = tree->next(i)) {
    if (static_cast<int>(reinterpret_cast<intptr_t>(i->user_data())) != item || !i->visible_r()) continue;
    const Rect origin = OnScreen(tree->top_window());
    row = Rect{origin.x + i->x(), origin.y + i->y(), i->w(), i->h()};
    label = Rect{origin.x + i->label_x(), origin.y + i->label_y(), i->label_w(), i->label_h()};
    return true;
  }
  return false;
}

bool Renderer::TreeDrawn(int control, std::vector<std::pair<int, std::string>>& items) {
  impl_->Sync();
  Fl::flush();  // a tree places its items, and fits their names, as it draws them
  return impl_->contentPanel->TreeDrawn(control, items);
}

bool Renderer::EditDrawn(int control, std::vector<std::string>& lines, std::vector<std::string>& cut) {
  impl_->Sync();
  Fl_Widget* w = impl_->contentPanel->WidgetOf(control);
  if (!w || impl_->contentPanel->KindOf(control) != ControlKind::kEdit || !w->visible_r()) return false;
  lines.clear();
  cut.clear();
  const int left = w->x() + Fl::box_dx(w->box()), right = w->x() + w->w() - Fl::box_dx(w->box());
  for (const DrawnText& t : TextsDrawn(*w)) {
    lines.push_back(t.text);
    if (t.x < left || t.x + t.w > right) cut.push_back(t.text);
  }
  return true;
}

int Renderer::ListRowHeight(int control) {
  impl_->Sync();
  return impl_->contentPanel->ListRowHeight(control);
}

std::vector<std::string> Renderer::ListCellsCut(int control) {
  impl_->Sync();
  Fl::flush();  // the list's scroll bar follows its rows as it draws
  return impl_->contentPanel->ListCutCells(control);
}

bool Renderer::ListDrawn(int control, DrawnList& out) {
  impl_->Sync();
  Fl::flush();  // the whole name's line is placed as the list draws
  if (!impl_->contentPanel->ListDrawn(control, out)) return false;
  const Rect origin = OnScreen(impl_->contentPanel->WidgetOf(control)->top_window());
  for (Rect* r : {&out.rowsArea, &out.selectedRow, &out.scrollBar, &out.whole})
    if (r->w > 0) {
      r->x += origin.x;
      r->y += origin.y;
    }
  return true;
}

int Renderer::FocusedControl() const {
  for (const auto& [id, widget] : impl_->contentPanel->Widgets())
    if (widget == Fl::focus()) return id;
  return 0;
}

bool Renderer::PartFocused(Part part) const {
  const Fl_Widget* w = impl_->PartWidget(part);
  return w && Fl::focus() == w;
}

const void* Renderer::FocusedWidget() const { return Fl::focus(); }

int Renderer::FocusedTab() const {
  for (int i = 0; i < impl_->tabs->children(); ++i)
    if (impl_->tabs->child(i) == Fl::focus()) return i;
  return -1;
}

bool Renderer::WaitCursorShown() const { return impl_->waitCursor; }

unsigned long Renderer::WindowXid() const { return impl_->started && impl_->window->shown() ? fl_xid(impl_->window) : 0; }

unsigned long Renderer::BoxXid() const {
  return impl_->boxWindow && impl_->boxWindow->shown() ? fl_xid(impl_->boxWindow) : 0;
}

bool Renderer::OnEditCommand(const Window& window, int control, EditCommand command) {
  if (!impl_->started) return false;
  impl_->Sync();
  if (window.Handle() != impl_->contentPanel->Handle()) return false;
  // The edit the person is in, or was in before the menu took the focus;
  // else the one the model says has the focus.
  Panel& panel = *impl_->contentPanel;
  Fl_Widget* target = nullptr;
  for (const auto& [id, widget] : panel.Widgets())
    if (widget == Fl::focus() && panel.KindOf(id) == ControlKind::kEdit) target = widget;
  if (!target && panel.LastFocusedEdit()) target = panel.WidgetOf(panel.LastFocusedEdit());
  if (!target && panel.KindOf(control) == ControlKind::kEdit) target = panel.WidgetOf(control);
  if (!target) return true;  // no edit has the focus: nothing to do
  EditCommandOn(*target, command);
  // The claim on the clipboard (or the request for its text) reaches the
  // server before the command counts as done, not at the loop's next
  // turn: a paste in another program right after the copy gets this text.
  XSync(fl_display, False);
  return true;
}

void Renderer::OnIconify() {
  if (impl_->started) impl_->window->iconize();
}

uint64_t Renderer::FramesDrawn() const { return impl_->started ? impl_->window->FramesDrawn() : 0; }

bool Renderer::Screenshot(const std::string& path, std::string& error) {
  if (!impl_->started) {
    error = "the renderer has not started";
    return false;
  }
  impl_->Sync();
  return WriteWindowPng(impl_->window, path, error);
}

}  // namespace platform::ui::fltk
