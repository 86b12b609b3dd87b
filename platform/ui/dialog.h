// The logic side of a window, in the shape the screens are written in: a
// dialog class with its initialisation, OK and cancel, a message map of
// handlers by event and control id, modal and modeless life, and message
// boxes owned by the dialog. Property pages add activation and leaving,
// the property sheet holds the pages and shows one at a time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/model.h"

namespace platform::ui {

class Dialog : public IWindowHandler {
 public:
  Dialog(UiModel& model, int dialogId);
  ~Dialog() override;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  // Creates the window, initialises it, runs its modal loop and destroys
  // it; the result of EndDialog (kIdCancel when the model closed).
  int DoModal();
  // A window that stays after the call; the model keeps it until
  // DestroyWindow.
  void CreateModeless(WindowKind kind = WindowKind::kModeless);
  void DestroyWindow();
  void EndDialog(int result);

  // The window while it exists, else nullptr.
  Window* Wnd() const;
  UiModel& Ui() const { return model_; }
  int DialogId() const { return dialogId_; }

  // A box owned by this dialog; the text starts with string textId when
  // one is given (for the responders, which match boxes by it).
  int MessageBox(const std::string& text, const std::string& caption, BoxButtons buttons, BoxIcon icon,
                 int textId = 0);
  int MessageBoxId(int textId, int captionId, BoxButtons buttons, BoxIcon icon);

  bool HandleEvent(Window& window, const UiEvent& event) override;

 protected:
  // After the window's controls exist; the window's size is known.
  virtual bool OnInitDialog() { return true; }
  virtual void OnOK() { EndDialog(kIdOk); }
  virtual void OnCancel() { EndDialog(kIdCancel); }
  virtual void OnSize(int /*width*/, int /*height*/) {}
  virtual void OnTimer(int /*timerId*/) {}
  // Called before the window goes.
  virtual void OnDestroy() {}

  // Message map. OnCommand: a click of a button or a menu command with
  // this id. OnEvent: any event kind on a control (0: the window).
  void OnCommand(int id, std::function<void()> handler);
  void OnEvent(EventKind kind, int id, std::function<void(const UiEvent&)> handler);

  // Copy, cut and paste, given the commands' ids, go to the edit with the
  // keyboard focus. In a window they act on its selection with the
  // system's clipboard (the window does them). Without one: copy puts the
  // whole text aside (never a password's), cut also empties it, paste
  // appends what was put aside (cut to the edit's maximum). An edit that
  // changes gets its change event.
  void MapEditCommands(int copy, int cut, int paste);

  // Shorthands on the window (nothing happens without one).
  std::string GetText(int id) const;
  void SetText(int id, const std::string& text);
  void Enable(int id, bool enabled);
  void Show(int id, bool visible);
  bool IsChecked(int id) const;
  void SetCheck(int id, bool checked);

  // Used by pages to make their window a child of the sheet's.
  virtual void Create(WindowKind kind, Window* parent);

 private:
  void Edit(EditCommand action);

  UiModel& model_;
  int dialogId_;
  int handle_ = 0;
  std::map<int, std::function<void()>> commands_;
  std::map<std::pair<EventKind, int>, std::function<void(const UiEvent&)>> events_;

  friend class PropertySheet;
};

class PropertyPage : public Dialog {
 public:
  using Dialog::Dialog;
  bool HandleEvent(Window& window, const UiEvent& event) override;
  bool Initialised() const { return initialised_; }

 protected:
  // Each time the page becomes the shown one (after OnInitDialog the
  // first time). The sheet's OK asks every initialised page's OnApply.
  virtual bool OnSetActive() { return true; }
  virtual bool OnKillActive() { return true; }
  virtual bool OnApply() { return true; }
  // The pages' own OK and cancel do nothing; the sheet's decide.
  void OnOK() override {}
  void OnCancel() override {}

 private:
  bool initialised_ = false;
  friend class PropertySheet;
};

class PropertySheet : public IWindowHandler {
 public:
  PropertySheet(UiModel& model, int dialogId);
  ~PropertySheet() override;

  void AddPage(PropertyPage* page);
  // Creates the sheet and its pages, makes the sheet the wait cursor's
  // target, shows the first page, runs the modal loop and destroys
  // everything; the result of EndDialog.
  int DoModal();
  void EndDialog(int result);
  void DestroyWindow();
  Window* Wnd() const;
  UiModel& Ui() const { return model_; }
  const std::vector<PropertyPage*>& Pages() const { return pages_; }

  bool HandleEvent(Window& window, const UiEvent& event) override;

 protected:
  // Called with the sheet's window before the first page is shown.
  virtual void OnCreated() {}
  // The sheet's OK: every initialised page's OnApply, then the end.
  virtual void OnOK();
  // The sheet's cancel (the close box).
  virtual void OnCancel() { EndDialog(kIdCancel); }
  // Menu commands that no page took.
  virtual bool OnCommand(int /*command*/) { return false; }

 private:
  UiModel& model_;
  int dialogId_;
  int handle_ = 0;
  std::vector<PropertyPage*> pages_;
};

}  // namespace platform::ui
