/*
 * Holds every window, the stack of running modal loops, message boxes, the wait cursor count,
 * window timers and queued input, and tells observers after each change. Input runs in two passes
 * through Queue: the Apply method first runs with checking_ set to report a refusal at once
 * without changing anything, then a posted copy runs it for real on the dispatcher and sends
 * events to the window's handler. After any Send, windows are looked up again by handle, because a
 * handler may close its own window or others. Observer lists are copied before each loop so an
 * observer may add or remove observers while being called.
 */
#include "platform/ui/model.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "platform/text/utf.h"

namespace platform::ui {

UiModel::UiModel(const ResourceSource& resources, Dispatcher& dispatcher)
    : resources_(resources), dispatcher_(dispatcher) {}

UiModel::~UiModel() = default;

// Example: 240 x 320 gives min 240 < 480, so 2; 480 x 800 gives 4. Controls are scaled by s / 2,
// so 2 keeps template units and 4 doubles them.
int UiModel::ScreenScaleOf(ScreenSize screen) { return std::min(screen.width, screen.height) < 480 ? 2 : 4; }

int UiModel::ScreenScale() const { return ScreenScaleOf(screen_); }

void UiModel::SetScreen(ScreenSize screen) {
  // An unchanged screen returns here, so no window gets kResize.
  if (screen == screen_) return;
  screen_ = screen;
  // Every window is rescaled and the observers are told before any handler runs, so each resize
  // handler already sees the whole layout at the new size.
  std::vector<int> all;
  for (Window* w : Windows()) {
    ScaleControls(*w);
    UpdateClientSize(*w);
    all.push_back(w->Handle());
  }
  NotifyChanged();
  // By handle: a resize handler may close windows (and a new one may be
  // made where a closed one lay).
  for (int handle : all)
    if (Window* w = Find(handle)) Send(*w, UiEvent{EventKind::kResize, 0, w->ClientWidth(), w->ClientHeight()});
}

// Only the first min(template, window) controls are rescaled. Since s is 2 or 4, r * s / 2 is
// exact: x = 7 stays 7 at scale 2 and becomes 14 at scale 4.
void UiModel::ScaleControls(Window& window) {
  const DialogTemplate* tmpl = resources_.FindDialog(window.DialogId());
  if (!tmpl) return;
  const int s = ScreenScale();
  for (size_t i = 0; i < tmpl->controls.size() && i < window.controls_.size(); ++i) {
    const Rect& r = tmpl->controls[i].rect;
    window.controls_[i].rect = Rect{r.x * s / 2, r.y * s / 2, r.w * s / 2, r.h * s / 2};
  }
}

// Example at 240 x 320 (scale 2, caption 26, tab 20): a page gets 240 x 274, a modeless window the
// full 320, any other kind 294.
void UiModel::UpdateClientSize(Window& window) {
  int height = screen_.height;
  switch (window.Kind()) {
    case WindowKind::kModeless: break;
    case WindowKind::kPage: height -= CaptionHeight() + TabHeight(); break;
    default: height -= CaptionHeight(); break;
  }
  window.SetClientSize(screen_.width, height);
}

Window& UiModel::Create(int dialogId, WindowKind kind, Window* parent, IWindowHandler* handler) {
  DialogTemplate unnamed;
  const DialogTemplate* tmpl = resources_.FindDialog(dialogId);
  // An unknown id gets an empty template captioned "#" and the id, e.g. "#105".
  if (!tmpl) {
    unnamed.id = dialogId;
    unnamed.caption = "#" + std::to_string(dialogId);
    tmpl = &unnamed;
  }
  // Handles count up from 1 and are not given out again, which is what the handle lookups after
  // Send rely on.
  windows_.push_back(std::make_unique<Window>(*this, nextHandle_++, *tmpl, kind, parent, handler));
  Window& window = *windows_.back();
  ScaleControls(window);
  UpdateClientSize(window);
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnWindowOpened(window);
  NotifyChanged();
  return window;
}

// Adding a page does not change which page is shown.
void UiModel::AddPage(Window& sheet, Window& page) {
  sheet.pages_.push_back(&page);
  NotifyChanged();
}

void UiModel::Destroy(Window& window) {
  // A window already destroyed, or destroyed twice, is ignored.
  if (!Exists(&window)) return;
  // Pages go first, over a copy, because each nested Destroy erases itself from pages_.
  for (Window* page : std::vector<Window*>(window.pages_)) Destroy(*page);
  for (auto it = timers_.begin(); it != timers_.end();) {
    if (it->first.first == window.Handle()) {
      dispatcher_.CancelTimer(it->second);
      it = timers_.erase(it);
    } else {
      ++it;
    }
  }
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnWindowClosed(window);
  if (waitCursorTarget_ == &window) waitCursorTarget_ = nullptr;
  // Removing a page keeps the shown one: with pages A, B, C showing C (2), destroying B (1) leaves
  // C at 1; destroying the shown page at 0 leaves -1, none shown.
  if (Window* parent = window.Parent(); parent && Exists(parent)) {
    auto& pages = parent->pages_;
    auto it = std::find(pages.begin(), pages.end(), &window);
    if (it != pages.end()) {
      const int index = static_cast<int>(it - pages.begin());
      pages.erase(it);
      if (parent->activePage_ >= index) parent->activePage_ = std::max(-1, parent->activePage_ - 1);
    }
  }
  // The window is found here because Exists passed above.
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](auto& w) { return w.get() == &window; });
  std::unique_ptr<Window> owned = std::move(*it);
  windows_.erase(it);
  // A window whose RunModal is still on the stack is parked in zombies_ with kIdCancel unless it
  // had already ended; any other window is freed as owned leaves scope.
  if (owned->modalRunning) {
    // Its loop still reads it: ended now, freed when the loop returns.
    if (!owned->ended) owned->result = kIdCancel;
    owned->ended = true;
    zombies_.push_back(std::move(owned));
  }
  NotifyChanged();
}

Window* UiModel::Find(int handle) const {
  for (auto& w : windows_)
    if (w->Handle() == handle) return w.get();
  return nullptr;
}

bool UiModel::Exists(const Window* window) const {
  return window && std::any_of(windows_.begin(), windows_.end(), [&](auto& w) { return w.get() == window; });
}

std::vector<Window*> UiModel::Windows() const {
  std::vector<Window*> out;
  for (auto& w : windows_) out.push_back(w.get());
  return out;
}

// The loop also ends when the model starts closing, and then the result is kIdCancel.
int UiModel::RunModal(Window& window) {
  window.modalRunning = true;
  window.ended = false;
  modal_.push_back(&window);
  NotifyChanged();
  dispatcher_.RunUntil([&] { return window.ended || Closing(); });
  // Erases this loop's own entry, which need not be the last one.
  modal_.erase(std::find(modal_.begin(), modal_.end(), &window));
  window.modalRunning = false;
  if (!window.ended) window.result = kIdCancel;
  const int result = window.result;
  // A window destroyed during its loop is freed here, after its result was read.
  zombies_.erase(std::remove_if(zombies_.begin(), zombies_.end(), [&](auto& w) { return w.get() == &window; }),
                 zombies_.end());
  NotifyChanged();
  return result;
}

void UiModel::EndModal(Window& window, int result) {
  window.result = result;
  window.ended = true;
  // Wakes the dispatcher so RunUntil checks its condition again.
  dispatcher_.Wake();
}

Window* UiModel::TopModal() const { return modal_.empty() ? nullptr : modal_.back(); }

Window* UiModel::ActiveWindow() const {
  Window* top = TopModal();
  // A sheet's input goes to its shown page, which may be null when no page is shown.
  if (top && top->Kind() == WindowKind::kSheet) return top->ActivePageWindow();
  return top;
}

Window* UiModel::MenuOwner() const {
  Window* active = ActiveWindow();
  // A page without a soft-key bar of its own shows its sheet's bar.
  if (active && active->MenuBar() == 0 && active->Kind() == WindowKind::kPage) return active->Parent();
  return active;
}

bool UiModel::ActivatePage(Window& sheet, int index) {
  if (index < 0 || index >= static_cast<int>(sheet.pages_.size())) return false;
  // Choosing the page already shown succeeds without sending any events.
  if (index == sheet.activePage_) return true;
  if (Window* current = sheet.ActivePageWindow()) {
    const int sheetHandle = sheet.Handle();
    // The shown page's handler can veto leaving it by not taking kPageKill; a page without a
    // handler never vetoes.
    if (current->Handler() && !current->Handler()->HandleEvent(*current, UiEvent{EventKind::kPageKill}))
      return false;
    // The kPageKill handler may have closed the sheet, so the sheet is looked up again before it
    // is touched.
    if (!Find(sheetHandle)) return false;
  }
  sheet.activePage_ = index;
  NotifyChanged();
  Send(*sheet.pages_[index], UiEvent{EventKind::kPageActivate});
  return true;
}

bool UiModel::Send(Window& window, const UiEvent& event) {
  // Windows are known by their handles: the handler may close this one
  // (and open another where it lay).
  const int handle = window.Handle();
  bool taken = window.Handler() && window.Handler()->HandleEvent(window, event);
  // Find(handle) == &window ensures the window still exists and is not a new window at the same
  // address before the default Ok and Cancel handling ends its loop.
  if (!taken && Find(handle) == &window && window.modalRunning) {
    if (event.kind == EventKind::kOk) {
      EndModal(window, kIdOk);
      return true;
    }
    if (event.kind == EventKind::kCancel) {
      EndModal(window, kIdCancel);
      return true;
    }
  }
  return taken;
}

int UiModel::MessageBox(const BoxRequest& box) {
  // Off the user-interface thread, the box is forwarded and waits with a stop signal that is never
  // set.
  if (!dispatcher_.IsUiThread()) {
    StopSignal never;
    return MessageBoxFromThread(box, never);
  }
  if (Closing()) return RefusingAnswer(box.buttons);
  BoxRequest shown = box;
  // Serials start at 1 and increase, so a serial of 0 never names a box.
  shown.serial = ++boxSerial_;
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnBoxShown(shown);
  int answer = responder_ ? responder_->Answer(*this, shown) : RefusingAnswer(shown.buttons);
  // With no responder, or with an answer that is not one of the box's buttons, the box gets the
  // refusing answer for its buttons.
  if (!IsBoxAnswer(shown.buttons, answer)) answer = RefusingAnswer(shown.buttons);
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnBoxAnswered(shown, answer);
  return answer;
}

int UiModel::MessageBoxFromThread(const BoxRequest& box, const StopSignal& stop) {
  if (dispatcher_.IsUiThread()) return MessageBox(box);
  // The state is shared so the posted task and the stop callback still own it after this call
  // returns on stop while the box is still shown.
  struct Shared {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int answer = 0;
  };
  auto shared = std::make_shared<Shared>();
  dispatcher_.Post([this, shared, box] {
    const int answer = MessageBox(box);
    {
      std::lock_guard lock(shared->mutex);
      shared->done = true;
      shared->answer = answer;
    }
    shared->cv.notify_all();
  });
  stop.OnSet([shared] {
    // Taking the mutex before notifying means the notify cannot fall between the waiter's check of
    // IsSet and its wait.
    std::lock_guard lock(shared->mutex);
    shared->cv.notify_all();
  });
  std::unique_lock lock(shared->mutex);
  shared->cv.wait(lock, [&] { return shared->done || stop.IsSet(); });
  return shared->done ? shared->answer : RefusingAnswer(box.buttons);
}

void UiModel::PushPending(const BoxRequest* box) {
  pending_.push_back(box);
  NotifyChanged();
}

void UiModel::PopPending(const BoxRequest* box) {
  pending_.erase(std::remove(pending_.begin(), pending_.end(), box), pending_.end());
  // The box's stored answer is dropped with it, so a later box cannot find it.
  answers_.erase(box->serial);
  NotifyChanged();
}

bool UiModel::AnswerPendingBox(int answer, uint64_t serial) {
  if (pending_.empty()) return false;
  const BoxRequest* top = pending_.back();
  // Only the top box can be answered, and a nonzero serial must name it.
  if (serial != 0 && top->serial != serial) return false;
  // A box takes one answer: a second one is refused until PopPending clears it.
  if (!IsBoxAnswer(top->buttons, answer) || answers_.count(top->serial)) return false;
  answers_[top->serial] = answer;
  // The wake lets the interactive responder's nested loop see the answer.
  dispatcher_.Wake();
  return true;
}

void UiModel::BeginWaitCursor() {
  // Only the 0 to 1 step posts, so the window change runs on the user-interface thread.
  if (waitCursor_.fetch_add(1) == 0) dispatcher_.Post([this] { ApplyWaitCursor(); });
}

void UiModel::EndWaitCursor() {
  int count = waitCursor_.load();
  // On failure compare_exchange_weak reloads count; the loop never takes the count below 0 and
  // leaves count holding the value before the decrement.
  while (count > 0 && !waitCursor_.compare_exchange_weak(count, count - 1)) {
  }
  // count == 1 means this call brought the count to 0. A call at 0 changes nothing.
  if (count == 1) dispatcher_.Post([this] { ApplyWaitCursor(); });
}

void UiModel::SetWaitCursorTarget(Window* window) {
  waitCursorTarget_ = window;
  ApplyWaitCursor();
}

void UiModel::ApplyWaitCursor() {
  // The target is disabled while the count is above 0 and enabled at 0.
  if (waitCursorTarget_ && Exists(waitCursorTarget_)) waitCursorTarget_->EnableWindow(waitCursor_.load() == 0);
  NotifyChanged();
}

void UiModel::SetTimer(Window& window, int timerId, int64_t ms) {
  // A running timer of the same id is replaced rather than doubled.
  KillTimer(window, timerId);
  const int handle = window.Handle();
  timers_[{handle, timerId}] = dispatcher_.AddTimer(ms, [this, handle, timerId, ms] {
    // The fired entry is removed first and then re-armed before Send, so a handler that calls
    // KillTimer stops the new one.
    timers_.erase({handle, timerId});
    // The window is found by its handle because it may have closed since the timer was set.
    Window* w = Find(handle);
    if (!w) return;
    SetTimer(*w, timerId, ms);  // periodic until killed
    Send(*w, UiEvent{EventKind::kTimer, 0, timerId});
  });
}

void UiModel::KillTimer(Window& window, int timerId) {
  auto it = timers_.find({window.Handle(), timerId});
  if (it == timers_.end()) return;
  dispatcher_.CancelTimer(it->second);
  timers_.erase(it);
}

bool UiModel::HasTimer(const Window& window, int timerId) const {
  return timers_.count({window.Handle(), timerId}) != 0;
}

// Always false; why may be null. Used in comma expressions that return nullptr.
bool UiModel::Refuse(std::string* why, const std::string& reason) {
  if (why) *why = reason;
  return false;
}

Window* UiModel::InputTarget(int id, ControlState** control, std::string* why, bool evenBusy) {
  // Checks run in order: closing, an open box, no active window, a busy window or its sheet
  // (unless evenBusy), then the control exists, is visible and is enabled.
  if (Closing()) return Refuse(why, "the program is closing"), nullptr;
  if (!pending_.empty()) return Refuse(why, "a message box is open"), nullptr;
  Window* window = ActiveWindow();
  if (!window) return Refuse(why, "no window takes input"), nullptr;
  const Window* frame = window->Kind() == WindowKind::kPage ? window->Parent() : window;
  if (!evenBusy && (!window->IsWindowEnabled() || (frame && !frame->IsWindowEnabled())))
    return Refuse(why, kBusyRefusal), nullptr;
  // A null control skips the control checks, so id is then not used.
  if (control) {
    ControlState* c = window->Find(id);
    if (!c) return Refuse(why, "dialog " + std::to_string(window->DialogId()) + " has no control " + std::to_string(id)), nullptr;
    if (!c->visible) return Refuse(why, "control " + std::to_string(id) + " is hidden"), nullptr;
    if (!c->enabled) return Refuse(why, "control " + std::to_string(id) + " is disabled"), nullptr;
    *control = c;
  }
  return window;
}

std::string UiModel::FitInput(const ControlState& control, const std::string& text) {
  std::string fitted = text;
  if (!control.multiLine) fitted.erase(std::remove_if(fitted.begin(), fitted.end(), [](char ch) { return ch == '\r' || ch == '\n'; }), fitted.end());
  // maxLength counts UTF-16 units, and 0 or less means no limit. Example: maxLength 3 with "ab"
  // and one emoji (4 units) keeps 3; unit 2 is a high surrogate, so 2 are kept and the result is
  // "ab".
  if (control.maxLength > 0) {
    std::u16string wide = platform::text::Utf8ToUtf16(fitted);
    if (wide.size() > static_cast<size_t>(control.maxLength)) {
      size_t keep = control.maxLength;
      // Never half a surrogate pair.
      if (keep > 0 && wide[keep - 1] >= 0xD800 && wide[keep - 1] <= 0xDBFF) --keep;
      wide.resize(keep);
      fitted = platform::text::Utf16ToUtf8(wide);
    }
  }
  return fitted;
}

bool UiModel::Queue(const std::function<bool(std::string*)>& apply, std::string* why) {
  // The first pass only checks and reports a refusal through why at once; checking_ is cleared
  // again before anything is posted.
  checking_ = true;
  const bool ok = apply(why);
  checking_ = false;
  if (!ok) return false;
  // The posted pass checks the state as it is then; a refusal at that point goes to the failure
  // hook, if one is set.
  dispatcher_.Post([this, apply] {
    std::string reason;
    if (!apply(&reason) && inputFailure_) inputFailure_(reason);
  });
  return true;
}

bool UiModel::InputText(int id, const std::string& text, std::string* why) {
  return Queue([this, id, text](std::string* r) { return ApplyText(id, text, r); }, why);
}
bool UiModel::InputFocus(int id, std::string* why) {
  return Queue([this, id](std::string* r) { return ApplyFocus(id, r); }, why);
}
bool UiModel::InputClick(int id, std::string* why) {
  return Queue([this, id](std::string* r) { return ApplyClick(id, r); }, why);
}
bool UiModel::InputDoubleClick(int id, std::string* why) {
  return Queue([this, id](std::string* r) { return ApplyDoubleClick(id, r); }, why);
}
bool UiModel::InputCheck(int id, bool checked, std::string* why) {
  return Queue([this, id, checked](std::string* r) { return ApplyCheck(id, checked, r); }, why);
}
bool UiModel::InputSelect(int id, int index, std::string* why) {
  return Queue([this, id, index](std::string* r) { return ApplySelect(id, index, r); }, why);
}
bool UiModel::InputKey(int id, int key, std::string* why) {
  return Queue([this, id, key](std::string* r) { return ApplyKey(id, key, r); }, why);
}
bool UiModel::InputExpand(int id, int item, std::string* why) {
  return Queue([this, id, item](std::string* r) { return ApplyExpand(id, item, true, r); }, why);
}
bool UiModel::InputCollapse(int id, int item, std::string* why) {
  return Queue([this, id, item](std::string* r) { return ApplyExpand(id, item, false, r); }, why);
}
bool UiModel::InputMenu(int command, std::string* why) {
  return Queue([this, command](std::string* r) { return ApplyMenu(command, r); }, why);
}
bool UiModel::InputPage(int index, std::string* why) {
  return Queue([this, index](std::string* r) { return ApplyPage(index, r); }, why);
}
bool UiModel::InputOk(std::string* why) {
  return Queue([this](std::string* r) { return ApplyOk(r); }, why);
}
bool UiModel::InputCancel(std::string* why) {
  return Queue([this](std::string* r) { return ApplyCancel(r); }, why);
}

// Each Apply checks first and, on Queue's first pass (checking_), stops
// there without changing anything.

bool UiModel::ApplyFocus(int id, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (checking_) return true;
  // kSetFocus is sent only when the focus actually moves.
  if (w->Focus() != id) {
    w->SetFocus(id);
    Send(*w, UiEvent{EventKind::kSetFocus, id});
  }
  return true;
}

bool UiModel::ApplyText(int id, const std::string& text, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  // The kind and read-only checks run in both passes.
  if (c->kind != ControlKind::kEdit) return Refuse(why, "control " + std::to_string(id) + " is not an edit");
  if (c->readOnly) return Refuse(why, "control " + std::to_string(id) + " is read-only");
  if (checking_) return true;
  const int handle = w->Handle();
  // Focus moves first, with its event, as a person would click into the field before typing.
  if (!ApplyFocus(id, why)) return false;
  // The focus handler may have changed the window (or closed it, and
  // another may lie where it was).
  if (Find(handle) != w || !(c = w->Find(id))) return Refuse(why, "the window went away");
  w->SetText(id, FitInput(*c, text));
  Send(*w, UiEvent{EventKind::kTextChange, id});
  return true;
}

bool UiModel::ApplyClick(int id, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (checking_) return true;
  // A check box toggles; a radio button checks itself and clears the rest of its group.
  if (c->kind == ControlKind::kCheckBox) {
    w->SetCheck(id, !c->checked);
  } else if (c->kind == ControlKind::kRadioButton) {
    // The group: from its first button to the next group start.
    auto& all = w->controls_;
    const size_t at = static_cast<size_t>(c - all.data());
    size_t begin = at;
    while (begin > 0 && !all[begin].groupStart && all[begin - 1].kind == ControlKind::kRadioButton) --begin;
    for (size_t i = begin; i < all.size() && all[i].kind == ControlKind::kRadioButton; ++i) {
      if (i > begin && all[i].groupStart) break;
      w->SetCheck(all[i].id, i == at);
    }
  }
  if (c->kind == ControlKind::kButton || c->kind == ControlKind::kCheckBox || c->kind == ControlKind::kRadioButton)
    w->SetFocus(id);
  // kClick is sent after the state changed, so the handler sees the new check state.
  Send(*w, UiEvent{EventKind::kClick, id});
  return true;
}

bool UiModel::ApplyDoubleClick(int id, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (checking_) return true;
  Send(*w, UiEvent{EventKind::kDoubleClick, id});
  return true;
}

bool UiModel::ApplyCheck(int id, bool checked, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (c->kind != ControlKind::kCheckBox && c->kind != ControlKind::kRadioButton)
    return Refuse(why, "control " + std::to_string(id) + " is not a check box or radio button");
  // A checked radio button cannot be cleared directly.
  if (c->kind == ControlKind::kRadioButton && !checked && c->checked)
    return Refuse(why, "a radio button is cleared by choosing another");
  // Already in the asked state: success with no event.
  if (c->checked == checked) return true;
  // Otherwise it is a click, so it toggles or chooses in the group and sends kClick.
  return ApplyClick(id, why);
}

bool UiModel::ApplySelect(int id, int index, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  bool valid = false;
  switch (c->kind) {
    case ControlKind::kDropDown: valid = index >= 0 && index < static_cast<int>(c->items.size()); break;
    case ControlKind::kListView: valid = index >= 0 && index < static_cast<int>(c->rows.size()); break;
    // For a tree, index is the item to find, not a position.
    case ControlKind::kTree: valid = w->FindTreeItem(id, index) != nullptr; break;
    default: return Refuse(why, "control " + std::to_string(id) + " has no entries to choose");
  }
  if (!valid) return Refuse(why, "control " + std::to_string(id) + " has no entry " + std::to_string(index));
  if (checking_) return true;
  w->Select(id, index);
  Send(*w, UiEvent{EventKind::kSelChange, id, index});
  return true;
}

bool UiModel::ApplyKey(int id, int key, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (checking_) return true;
  // The focus moves here without a kSetFocus event.
  w->SetFocus(id);
  Send(*w, UiEvent{EventKind::kKey, id, key});
  return true;
}

bool UiModel::ApplyExpand(int id, int item, bool expand, std::string* why) {
  ControlState* c = nullptr;
  Window* w = InputTarget(id, &c, why);
  if (!w) return false;
  if (c->kind != ControlKind::kTree || !w->FindTreeItem(id, item))
    return Refuse(why, "control " + std::to_string(id) + " has no tree item " + std::to_string(item));
  if (checking_) return true;
  const int handle = w->Handle();
  // The handler sees kItemExpanding or kItemCollapsing first; the state changes only if the window
  // and item survive it.
  Send(*w, UiEvent{expand ? EventKind::kItemExpanding : EventKind::kItemCollapsing, id, item});
  if (Find(handle) == w && w->FindTreeItem(id, item)) w->SetExpanded(id, item, expand);
  return true;
}

bool UiModel::ApplyMenu(int command, std::string* why) {
  // Soft keys work under the wait cursor (evenBusy).
  if (!InputTarget(0, nullptr, why, /*evenBusy=*/true)) return false;
  Window* owner = MenuOwner();
  const MenuBarTemplate* bar = owner ? resources_.FindMenuBar(owner->MenuBar()) : nullptr;
  if (!bar || !FindMenuItem(*bar, command))
    return Refuse(why, "the soft keys shown have no command " + std::to_string(command));
  if (!owner->IsMenuItemEnabled(command)) return Refuse(why, "command " + std::to_string(command) + " is greyed");
  if (checking_) return true;
  Window* sheet = owner->Kind() == WindowKind::kPage ? owner->Parent() : nullptr;
  const int sheetHandle = sheet ? sheet->Handle() : 0;
  // A page's command its handler does not take is offered to its sheet, if the sheet still exists.
  if (!Send(*owner, UiEvent{EventKind::kMenu, 0, command}) && sheet && Find(sheetHandle) == sheet)
    Send(*sheet, UiEvent{EventKind::kMenu, 0, command});
  return true;
}

bool UiModel::ApplyPage(int index, std::string* why) {
  if (!InputTarget(0, nullptr, why)) return false;
  Window* top = TopModal();
  if (!top || top->Kind() != WindowKind::kSheet) return Refuse(why, "no property sheet is shown");
  if (index < 0 || index >= static_cast<int>(top->Pages().size()))
    return Refuse(why, "the sheet has no page " + std::to_string(index));
  if (checking_) return true;
  // The shown page may still veto; the input counts as given either way.
  ActivatePage(*top, index);
  return true;
}

bool UiModel::ApplyOk(std::string* why) {
  // A successful InputTarget means an active window, hence a running modal window, so TopModal is
  // not null here.
  if (!InputTarget(0, nullptr, why, /*evenBusy=*/true)) return false;
  if (checking_) return true;
  // Ok goes to the modal window itself (the sheet), not its page.
  Send(*TopModal(), UiEvent{EventKind::kOk});
  return true;
}

bool UiModel::ApplyCancel(std::string* why) {
  if (!InputTarget(0, nullptr, why, /*evenBusy=*/true)) return false;
  if (checking_) return true;
  Send(*TopModal(), UiEvent{EventKind::kCancel});
  return true;
}

bool UiModel::InputScroll(int code, int position, std::string* why) {
  return Queue([this, code, position](std::string* r) { return ApplyScroll(code, position, r); }, why);
}

bool UiModel::ApplyScroll(int code, int position, std::string* why) {
  Window* w = InputTarget(0, nullptr, why);
  if (!w) return false;
  if (checking_) return true;
  // The scroll code and position go as the event's third and fourth values.
  Send(*w, UiEvent{EventKind::kVScroll, 0, code, position});
  return true;
}

// Unlike the other inputs, a resize is applied at once, not posted.
bool UiModel::InputResize(ScreenSize screen, std::string* why) {
  if (Closing()) return Refuse(why, "the program is closing");
  if (screen.width <= 0 || screen.height <= 0) return Refuse(why, "a screen needs two positive sides");
  SetScreen(screen);
  return true;
}

bool UiModel::OfferEditCommand(const Window& window, int control, EditCommand command) {
  // The first observer that handles the command stops the offer.
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_))
    if (o->OnEditCommand(window, control, command)) return true;
  return false;
}

void UiModel::AddObserver(IModelObserver* observer) { observers_.push_back(observer); }

void UiModel::RemoveObserver(IModelObserver* observer) {
  observers_.erase(std::remove(observers_.begin(), observers_.end(), observer), observers_.end());
}

void UiModel::NotifyChanged() {
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnChanged();
}

void UiModel::RequestRaise() {
  // Posted so any thread may ask, and observers run on the user-interface thread.
  dispatcher_.Post([this] {
    for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnRaise();
  });
}

void UiModel::RequestIconify() {
  for (IModelObserver* o : std::vector<IModelObserver*>(observers_)) o->OnIconify();
}

void UiModel::BeginClosing() {
  // Wakes the dispatcher so running modal loops see Closing and end.
  closing_ = true;
  dispatcher_.Wake();
}

void UiModel::SetNotice(const std::string& text) {
  // An unchanged notice tells no observer.
  if (text == notice_) return;
  notice_ = text;
  NotifyChanged();
}

}  // namespace platform::ui
