// The console's "first page shown N ms after the start": the time from
// the program's start to the first window the person can see, drawn (by
// the window's renderer, or shown in the model when there is none). It
// counts nothing of what the person then does (the sign-up wizard's
// pages wait for input).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "platform/ui/dispatcher.h"
#include "platform/ui/model.h"

namespace dovemark::app {

class FirstPageClock : public platform::ui::IModelObserver {
 public:
  // framesDrawn: the renderer's count of frames on the screen, or empty
  // without a window; report gets the milliseconds, once.
  FirstPageClock(platform::ui::Dispatcher& dispatcher, std::chrono::steady_clock::time_point started,
                 std::function<uint64_t()> framesDrawn, std::function<void(int64_t ms)> report);

  void OnWindowOpened(const platform::ui::Window&) override;

 private:
  void Check(uint64_t framesBefore, int polls);

  platform::ui::Dispatcher& dispatcher_;
  const std::chrono::steady_clock::time_point started_;
  const std::function<uint64_t()> framesDrawn_;
  const std::function<void(int64_t)> report_;
  bool seen_ = false;  // user-interface thread only
};

}  // namespace dovemark::app
