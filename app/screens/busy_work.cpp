#include "app/screens/busy_work.h"

#include <atomic>
#include <thread>

namespace dovemark::screens {

namespace {
using platform::ui::UiModel;
using platform::ui::Window;
using platform::ui::WindowKind;

// Whether the window's modal loop (a page's: its sheet's) has ended, or
// the window is gone.
bool Ended(const UiModel& ui, int handle) {
  const Window* w = ui.Find(handle);
  if (w && w->Kind() == WindowKind::kPage) w = w->Parent();
  return !w || !ui.Exists(w) || w->ended;
}
}  // namespace

bool RunBusy(UiModel& ui, const std::function<void()>& work, const BusyOptions& options) {
  const int owner = options.owner ? options.owner->Handle() : 0;
  // The window the work was asked from takes no input while it runs (the
  // sheet follows the wait cursor already).
  const bool disabled = options.owner && options.owner->IsWindowEnabled();
  if (disabled) options.owner->EnableWindow(false);
  auto abandoned = [&] { return ui.Closing() || (owner && Ended(ui, owner)); };
  std::atomic<bool> done{false};
  ui.BeginWaitCursor();
  std::thread worker([&] {
    work();
    done = true;
    ui.GetDispatcher().Post([] {});
  });
  ui.GetDispatcher().RunUntil([&] { return done.load() || abandoned(); });
  if (!done.load() && options.cancel) options.cancel();
  worker.join();
  ui.EndWaitCursor();
  if (disabled)
    if (Window* w = ui.Find(owner)) w->EnableWindow(true);
  return !abandoned();
}

}  // namespace dovemark::screens
