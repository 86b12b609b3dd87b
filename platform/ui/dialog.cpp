/*
 * Dialog knows its Window in UiModel only by handle and looks it up again through Wnd() on every
 * use. Calls made after the window is gone, including from handlers that destroyed it, therefore
 * do nothing. HandleEvent tries OnEvent handlers keyed by (kind, control) first, then OnCommand
 * handlers by id, then the virtual hooks. A PropertyPage runs its initialisation lazily on first
 * activation. PropertySheet creates the sheet window and one page window per added page, runs them
 * modally, and destroys the pages before the sheet.
 */
#include "platform/ui/dialog.h"

namespace platform::ui {

Dialog::Dialog(UiModel& model, int dialogId) : model_(model), dialogId_(dialogId) {}

Dialog::~Dialog() {
  if (Window* w = Wnd()) {
    // The handler is cleared before Destroy, so the model no longer points at this object while
    // the window goes.
    w->SetHandler(nullptr);
    model_.Destroy(*w);
  }
}

// A handle of 0 means no window.
Window* Dialog::Wnd() const { return handle_ ? model_.Find(handle_) : nullptr; }

void Dialog::Create(WindowKind kind, Window* parent) {
  Window& w = model_.Create(dialogId_, kind, parent, this);
  handle_ = w.Handle();
}

int Dialog::DoModal() {
  Create(WindowKind::kDialog, nullptr);
  OnInitDialog();
  Window* w = Wnd();
  if (w) OnSize(w->ClientWidth(), w->ClientHeight());
  int result = kIdCancel;
  // The window is looked up again because OnInitDialog or OnSize may have ended or destroyed it.
  // An ended window skips the modal loop and keeps its stored result.
  if ((w = Wnd()) && !w->ended) {
    result = model_.RunModal(*w);
  } else if (w) {
    result = w->result;  // ended during its initialisation
  }
  DestroyWindow();
  return result;
}

void Dialog::CreateModeless(WindowKind kind) {
  Create(kind, nullptr);
  OnInitDialog();
  if (Window* w = Wnd()) OnSize(w->ClientWidth(), w->ClientHeight());
}

void Dialog::DestroyWindow() {
  Window* w = Wnd();
  if (!w) return;
  // OnDestroy runs while the window still exists. It may destroy the window itself, hence the
  // fresh lookup below.
  OnDestroy();
  if ((w = Wnd())) {
    w->SetHandler(nullptr);
    model_.Destroy(*w);
  }
  // Clearing the handle makes every later call a no-op.
  handle_ = 0;
}

void Dialog::EndDialog(int result) {
  if (Window* w = Wnd()) model_.EndModal(*w, result);
}

int Dialog::MessageBox(const std::string& text, const std::string& caption, BoxButtons buttons, BoxIcon icon,
                       int textId) {
  BoxRequest box;
  box.text = text;
  box.caption = caption;
  box.textId = textId;
  box.buttons = buttons;
  box.icon = icon;
  // The owner handle is 0 when the dialog has no window.
  box.ownerHandle = handle_;
  return model_.MessageBox(box);
}

int Dialog::MessageBoxId(int textId, int captionId, BoxButtons buttons, BoxIcon icon) {
  return MessageBox(model_.LoadString(textId), model_.LoadString(captionId), buttons, icon, textId);
}

void Dialog::OnCommand(int id, std::function<void()> handler) { commands_[id] = std::move(handler); }

void Dialog::OnEvent(EventKind kind, int id, std::function<void(const UiEvent&)> handler) {
  events_[{kind, id}] = std::move(handler);
}

bool Dialog::HandleEvent(Window& window, const UiEvent& event) {
  (void)window;
  // A specific handler wins over commands and built-in behaviour: an OnEvent for (kClick, kIdOk)
  // replaces OnOK.
  if (auto it = events_.find({event.kind, event.control}); it != events_.end()) {
    it->second(event);
    return true;
  }
  switch (event.kind) {
    case EventKind::kClick:
    case EventKind::kMenu: {
      // Menu events carry their id in value; clicks carry it in control.
      const int id = event.kind == EventKind::kMenu ? event.value : event.control;
      if (auto it = commands_.find(id); it != commands_.end()) {
        it->second();
        return true;
      }
      // Buttons with the ids of OK and cancel act as them.
      if (event.kind == EventKind::kClick && id == kIdOk) return OnOK(), true;
      if (event.kind == EventKind::kClick && id == kIdCancel) return OnCancel(), true;
      return false;
    }
    case EventKind::kOk: OnOK(); return true;
    case EventKind::kCancel: OnCancel(); return true;
    case EventKind::kResize: OnSize(event.value, event.value2); return true;
    case EventKind::kTimer: OnTimer(event.value); return true;
    default: return false;
  }
}

void Dialog::MapEditCommands(int copy, int cut, int paste) {
  OnCommand(copy, [this] { Edit(EditCommand::kCopy); });
  OnCommand(cut, [this] { Edit(EditCommand::kCut); });
  OnCommand(paste, [this] { Edit(EditCommand::kPaste); });
}

void Dialog::Edit(EditCommand action) {
  Window* w = Wnd();
  if (!w) return;
  // The model is offered the command first, with the focused control's id or 0. Only when it
  // declines are edit controls handled here.
  ControlState* c = w->Find(w->Focus());
  if (model_.OfferEditCommand(*w, c ? c->id : 0, action)) return;
  if (!c || c->kind != ControlKind::kEdit) return;
  const int id = c->id;
  std::string& clipboard = model_.Clipboard();
  if (action != EditCommand::kPaste) {
    // Password fields are never copied or cut.
    if (c->password) return;
    clipboard = c->text;
    // Cutting from a read-only or disabled control only copies. For example, cutting an editable
    // "abc" sets the clipboard to "abc", empties the field and sends a text change.
    if (action == EditCommand::kCopy || c->readOnly || !c->enabled) return;
    w->SetText(id, "");
  } else {
    if (c->readOnly || !c->enabled) return;
    // Paste appends the clipboard to the end of the text, passed through FitInput for the control.
    w->SetText(id, UiModel::FitInput(*c, c->text + clipboard));
  }
  // The change is sent as an event, so handlers see it as if it were typed.
  model_.Send(*w, UiEvent{EventKind::kTextChange, id});
}

std::string Dialog::GetText(int id) const {
  Window* w = Wnd();
  return w ? w->Text(id) : std::string();
}

void Dialog::SetText(int id, const std::string& text) {
  if (Window* w = Wnd()) w->SetText(id, text);
}

void Dialog::Enable(int id, bool enabled) {
  if (Window* w = Wnd()) w->Enable(id, enabled);
}

void Dialog::Show(int id, bool visible) {
  if (Window* w = Wnd()) w->Show(id, visible);
}

bool Dialog::IsChecked(int id) const {
  Window* w = Wnd();
  return w && w->IsChecked(id);
}

void Dialog::SetCheck(int id, bool checked) {
  if (Window* w = Wnd()) w->SetCheck(id, checked);
}

bool PropertyPage::HandleEvent(Window& window, const UiEvent& event) {
  switch (event.kind) {
    case EventKind::kPageActivate:
      // The first activation runs OnInitDialog and the initial OnSize once. Every activation then
      // runs OnSetActive.
      if (!initialised_) {
        initialised_ = true;
        OnInitDialog();
        if (Window* w = Wnd()) OnSize(w->ClientWidth(), w->ClientHeight());
      }
      OnSetActive();
      return true;
    // OnKillActive's answer becomes the event's handled result.
    case EventKind::kPageKill: return OnKillActive();
    default: return Dialog::HandleEvent(window, event);
  }
}

PropertySheet::PropertySheet(UiModel& model, int dialogId) : model_(model), dialogId_(dialogId) {}

PropertySheet::~PropertySheet() { DestroyWindow(); }

Window* PropertySheet::Wnd() const { return handle_ ? model_.Find(handle_) : nullptr; }

void PropertySheet::AddPage(PropertyPage* page) { pages_.push_back(page); }

int PropertySheet::DoModal() {
  Window& sheet = model_.Create(dialogId_, WindowKind::kSheet, nullptr, this);
  handle_ = sheet.Handle();
  for (PropertyPage* page : pages_) {
    // Each page is created as a child of the sheet and registered with it.
    page->Create(WindowKind::kPage, &sheet);
    model_.AddPage(sheet, *page->Wnd());
  }
  // The sheet is the main window: the wait cursor disables it.
  model_.SetWaitCursorTarget(&sheet);
  OnCreated();
  Window* w = Wnd();
  // Activating page 0 is what first initialises that page.
  if (w && !pages_.empty()) model_.ActivatePage(*w, 0);
  int result = kIdCancel;
  // As in Dialog::DoModal, a sheet ended during OnCreated or the first activation skips the modal
  // loop.
  if ((w = Wnd()) && !w->ended) result = model_.RunModal(*w);
  else if (w) result = w->result;
  DestroyWindow();
  return result;
}

void PropertySheet::EndDialog(int result) {
  if (Window* w = Wnd()) model_.EndModal(*w, result);
}

void PropertySheet::DestroyWindow() {
  Window* w = Wnd();
  if (!w) return;
  // Pages go first, each through its own DestroyWindow, so each gets OnDestroy.
  for (PropertyPage* page : pages_)
    if (page->Wnd()) page->DestroyWindow();
  if ((w = Wnd())) {
    w->SetHandler(nullptr);
    model_.Destroy(*w);
  }
  handle_ = 0;
}

void PropertySheet::OnOK() {
  for (PropertyPage* page : pages_)
    if (page->Initialised() && !page->OnApply()) return;
  EndDialog(kIdOk);
}

bool PropertySheet::HandleEvent(Window& window, const UiEvent& event) {
  (void)window;
  switch (event.kind) {
    case EventKind::kOk: OnOK(); return true;
    case EventKind::kCancel: OnCancel(); return true;
    // Menu choices go to the virtual OnCommand(int), whose answer is returned. Other events are
    // left unhandled.
    case EventKind::kMenu: return OnCommand(event.value);
    default: return false;
  }
}

}  // namespace platform::ui
