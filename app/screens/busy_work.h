// Blocking work (an account request, a camera capture, a player start)
// run beside the user-interface thread, which meanwhile keeps drawing and
// handling posts in a nested loop: the wait cursor shows, the sheet (the
// wait cursor's target) and the window the work was asked from take no
// input, and their soft keys, ok and close box still work, so the person
// can always quit. The caller applies the result on the user-interface
// thread once RunBusy has returned.
//
// The wait ends early when the program begins to close or the window the
// work was asked from has ended (its dialog quit, closed or gone back):
// the work is cancelled, its thread joined, and RunBusy says so; the
// caller then applies nothing and shows nothing.
#pragma once

#include <functional>

#include "platform/ui/model.h"

namespace dovemark::screens {

struct BusyOptions {
  // The window the work was asked from (a page stands for its sheet);
  // nullptr: only the program's end ends the wait early.
  platform::ui::Window* owner = nullptr;
  // Makes the work end soon (cancels its request); called before the
  // worker is joined when the wait ends early. Work without one should
  // end soon once the model closes (ui.Closing()).
  std::function<void()> cancel;
};

// Runs work on a thread of its own and returns once that thread has
// ended: true when the work ran to its end with its window still there
// and the program not closing (its result is to be applied), else false.
bool RunBusy(platform::ui::UiModel& ui, const std::function<void()>& work, const BusyOptions& options = {});

}  // namespace dovemark::screens
