// Blocking work (a camera capture, a player start) run beside the
// user-interface thread, which keeps drawing and handling posts in a
// nested loop while the sheet shows the wait cursor and takes no input.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "platform/ui/model.h"

namespace dovemark::screens {

// Runs work on a thread of its own and returns when it has ended. work
// should end soon once the model closes (ui.Closing()).
inline void RunBusy(platform::ui::UiModel& ui, const std::function<void()>& work) {
  std::atomic<bool> done{false};
  ui.BeginWaitCursor();
  std::thread worker([&] {
    work();
    done = true;
    ui.GetDispatcher().Post([] {});
  });
  ui.GetDispatcher().RunUntil([&] { return done.load(); });
  worker.join();
  ui.EndWaitCursor();
}

}  // namespace dovemark::screens
