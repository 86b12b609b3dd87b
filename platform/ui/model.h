// The headless user-interface model: the source of truth for every window
// the program shows, and what tests and scripts drive. A renderer draws
// it and feeds the person's input back through the Input calls; a script
// driver does the same from a file; the logic never knows which.
//
// Threads: everything here runs on the dispatcher's thread, except the
// calls marked "any thread" (posts, the wait cursor, boxes raised by
// worker threads, a raise request).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/clock.h"
#include "platform/ui/dispatcher.h"
#include "platform/ui/resources.h"
#include "platform/ui/window.h"

namespace platform::ui {

// The phone's screen, a setting (240 x 320 unless configured), never the
// size of the display the renderer runs on.
struct ScreenSize {
  int width = 240;
  int height = 320;
  bool operator==(const ScreenSize&) const = default;
};

struct BoxRequest {
  std::string text;
  std::string caption;
  int textId = 0;  // the string-table id the text starts with (0: none)
  BoxButtons buttons = BoxButtons::kOk;
  BoxIcon icon = BoxIcon::kNone;
  int ownerHandle = 0;  // the owner window, 0 for none
  // Given by the model as the box is shown: each box's own, never reused.
  // The box's identity: two boxes in a row from one handler are raised
  // from the same stack frame, at the same address.
  uint64_t serial = 0;
};

// Answers message boxes: the person (through the renderer or a script)
// or a test's list of expected boxes.
class IBoxResponder {
 public:
  virtual ~IBoxResponder() = default;
  // On the user-interface thread; may run a nested loop until answered.
  virtual int Answer(UiModel& model, const BoxRequest& box) = 0;
};

// The edit commands of the "Edit" menus.
enum class EditCommand { kCopy, kCut, kPaste };

class IModelObserver {
 public:
  virtual ~IModelObserver() = default;
  // An edit command for the edit with the keyboard focus (control: the
  // model's focus, 0 for none). True when the observer did it itself,
  // on its window's edit, with the system's clipboard.
  virtual bool OnEditCommand(const Window& /*window*/, int /*control*/, EditCommand /*command*/) { return false; }
  virtual void OnChanged() {}  // something shown changed
  virtual void OnWindowOpened(const Window&) {}
  virtual void OnWindowClosed(const Window&) {}  // right before it goes
  virtual void OnBoxShown(const BoxRequest&) {}
  virtual void OnBoxAnswered(const BoxRequest&, int /*answer*/) {}
  virtual void OnRaise() {}  // a second start asked for the window
  virtual void OnIconify() {}  // the program goes to the background
};

class UiModel {
 public:
  UiModel(const ResourceSource& resources, Dispatcher& dispatcher);
  ~UiModel();
  UiModel(const UiModel&) = delete;
  UiModel& operator=(const UiModel&) = delete;

  const ResourceSource& Resources() const { return resources_; }
  Dispatcher& GetDispatcher() { return dispatcher_; }
  IClock& Clock() { return dispatcher_.Clock(); }
  std::string LoadString(int id) const { return resources_.LoadString(id); }

  // The phone's screen. Changing it resizes every window (kResize).
  ScreenSize Screen() const { return screen_; }
  void SetScreen(ScreenSize screen);
  // 2 when the shorter side is under 480 pixels, else 4.
  int ScreenScale() const;
  static int ScreenScaleOf(ScreenSize screen);
  // The phone window's bands (pixels): caption bar at the top, the tab
  // strip of a sheet below it, the soft-key bar over the client area's
  // bottom (as the phone's menu bar lies over the full-screen window).
  int CaptionHeight() const { return 13 * ScreenScale(); }
  int TabHeight() const { return 10 * ScreenScale(); }
  int MenuBarHeight() const { return 13 * ScreenScale(); }

  // Windows. Create builds the controls from the template (scaled to the
  // screen); an unknown template gives an empty window named by its id.
  Window& Create(int dialogId, WindowKind kind, Window* parent, IWindowHandler* handler);
  void Destroy(Window& window);  // with its pages
  Window* Find(int handle) const;
  bool Exists(const Window* window) const;
  // Windows in creation order (the later above the earlier).
  std::vector<Window*> Windows() const;
  void AddPage(Window& sheet, Window& page);

  // Modal loops: RunModal nests the dispatcher until EndModal, or until
  // the model closes (then kIdCancel).
  int RunModal(Window& window);
  void EndModal(Window& window, int result);
  // The innermost running modal window (the sheet itself, not its page).
  Window* TopModal() const;
  // Where input goes: the top modal window, or its shown page.
  Window* ActiveWindow() const;
  // The window whose soft keys are shown: the active window, or the
  // sheet when its page has no bar of its own.
  Window* MenuOwner() const;
  // Shows page index of a sheet: the shown page may refuse to be left.
  bool ActivatePage(Window& sheet, int index);

  // Calls the window's logic. Returns whether it was taken; kOk and
  // kCancel not taken end a modal window.
  bool Send(Window& window, const UiEvent& event);

  // Message boxes. On the user-interface thread: shows it (observers and
  // the responder get it with its serial) and returns the answer. From another thread: the box goes to the user-interface
  // thread and the caller waits for the answer; stop (quitting) ends the
  // wait with the refusing answer. A closing model refuses every box.
  int MessageBox(const BoxRequest& box);
  int MessageBoxFromThread(const BoxRequest& box, const StopSignal& stop);
  void SetResponder(IBoxResponder* responder) { responder_ = responder; }
  IBoxResponder* Responder() const { return responder_; }
  // Boxes waiting for the person (interactive responders); the last is
  // the one on top.
  const std::vector<const BoxRequest*>& PendingBoxes() const { return pending_; }
  void PushPending(const BoxRequest* box);
  void PopPending(const BoxRequest* box);
  // Answers the box on top; false when there is none, the answer is not
  // one of its buttons, or serial (when not 0) names another box (an
  // answer given to a box that has gone meanwhile).
  bool AnswerPendingBox(int answer, uint64_t serial = 0);
  // Set by AnswerPendingBox for the interactive responder, by serial.
  std::map<uint64_t, int>& PendingAnswers() { return answers_; }

  // The wait cursor (any thread): while the count is above 0 the window
  // given to SetWaitCursorTarget (the sheet) is disabled.
  void BeginWaitCursor();
  void EndWaitCursor();
  int WaitCursorCount() const { return waitCursor_.load(); }
  void SetWaitCursorTarget(Window* window);

  // Window timers: periodic until killed; a timer of the same id is
  // replaced. They fire kTimer with the timer id.
  void SetTimer(Window& window, int timerId, int64_t ms);
  void KillTimer(Window& window, int timerId);
  bool HasTimer(const Window& window, int timerId) const;

  // The person's input to the active window (renderer, script driver),
  // queued as the phone queues input: each call checks the input at once
  // (false with the reason: unknown, hidden or disabled control, a busy
  // sheet (except for the soft keys, ok and the close box), a box in the
  // way, the model closing) and posts it; the logic
  // sees it when the dispatcher runs it. An input that can no longer be
  // given by then goes to the failure hook. Text past a control's maximum
  // is cut; CR and LF are dropped from a one-line field.
  bool InputText(int id, const std::string& text, std::string* why);
  bool InputFocus(int id, std::string* why);
  bool InputClick(int id, std::string* why);
  bool InputDoubleClick(int id, std::string* why);
  bool InputCheck(int id, bool checked, std::string* why);
  bool InputSelect(int id, int index, std::string* why);
  bool InputKey(int id, int key, std::string* why);
  bool InputExpand(int id, int item, std::string* why);
  bool InputCollapse(int id, int item, std::string* why);
  bool InputMenu(int command, std::string* why);
  bool InputPage(int index, std::string* why);
  bool InputOk(std::string* why);
  bool InputCancel(std::string* why);
  // The vertical scroll bar of the active window (scroll codes: 0 line
  // up, 1 line down, 2 page up, 3 page down, 4 to the thumb position).
  bool InputScroll(int code, int position, std::string* why);
  // A resize of the phone window (rotation): new screen, windows resized.
  bool InputResize(ScreenSize screen, std::string* why);
  void SetInputFailureHook(std::function<void(const std::string&)> hook) { inputFailure_ = std::move(hook); }
  // The reason given for input to a window under the wait cursor. Such
  // input changes nothing, also when it is refused only as it runs.
  static constexpr const char* kBusyRefusal = "the window is busy (wait cursor)";

  // The text an edit takes from input: cut to its maximum, CR and LF
  // dropped in a one-line field.
  static std::string FitInput(const ControlState& control, const std::string& text);

  // The text that copy and cut put aside and paste inserts, while no
  // window does it with the system's clipboard.
  std::string& Clipboard() { return clipboard_; }
  // Offers an edit command to the observers (the window); true when one
  // did it.
  bool OfferEditCommand(const Window& window, int control, EditCommand command);

  void AddObserver(IModelObserver* observer);
  void RemoveObserver(IModelObserver* observer);
  void NotifyChanged();
  // Any thread.
  void RequestRaise();
  // The main window goes to the background (user-interface thread).
  void RequestIconify();

  // From now on no input reaches the windows, modal loops end and every
  // box gets its refusing answer (the orderly stop).
  void BeginClosing();
  bool Closing() const { return closing_.load(); }
  // A line the phone window shows in its content while no window of the
  // program is up, as the orderly stop says what it still waits for;
  // empty: none.
  void SetNotice(const std::string& text);
  const std::string& Notice() const { return notice_; }

 private:
  // evenBusy: the soft keys, the caption's ok and the close box are not
  // the window's own controls and still work under the wait cursor (as
  // the phone's menu bar stays usable while the sheet is disabled).
  Window* InputTarget(int id, ControlState** control, std::string* why, bool evenBusy = false);
  // Checks now, then posts apply (which checks again).
  bool Queue(const std::function<bool(std::string*)>& apply, std::string* why);
  bool ApplyText(int id, const std::string& text, std::string* why);
  bool ApplyFocus(int id, std::string* why);
  bool ApplyClick(int id, std::string* why);
  bool ApplyDoubleClick(int id, std::string* why);
  bool ApplyCheck(int id, bool checked, std::string* why);
  bool ApplySelect(int id, int index, std::string* why);
  bool ApplyKey(int id, int key, std::string* why);
  bool ApplyExpand(int id, int item, bool expand, std::string* why);
  bool ApplyMenu(int command, std::string* why);
  bool ApplyPage(int index, std::string* why);
  bool ApplyOk(std::string* why);
  bool ApplyCancel(std::string* why);
  bool ApplyScroll(int code, int position, std::string* why);
  bool Refuse(std::string* why, const std::string& reason);
  void ApplyWaitCursor();
  void ScaleControls(Window& window);
  void UpdateClientSize(Window& window);

  const ResourceSource& resources_;
  Dispatcher& dispatcher_;
  ScreenSize screen_;
  std::vector<std::unique_ptr<Window>> windows_;
  std::vector<Window*> modal_;
  std::vector<std::unique_ptr<Window>> zombies_;  // destroyed while their modal loop runs
  int nextHandle_ = 1;
  IBoxResponder* responder_ = nullptr;
  std::vector<const BoxRequest*> pending_;
  std::map<uint64_t, int> answers_;  // by box serial
  uint64_t boxSerial_ = 0;  // the last serial given
  std::atomic<int> waitCursor_{0};
  Window* waitCursorTarget_ = nullptr;
  std::map<std::pair<int, int>, int> timers_;  // (window, timer id) -> dispatcher timer
  std::vector<IModelObserver*> observers_;
  std::atomic<bool> closing_{false};
  std::function<void(const std::string&)> inputFailure_;
  std::string clipboard_;
  std::string notice_;
  bool checking_ = false;  // Queue's first pass: check without applying
};

}  // namespace platform::ui
