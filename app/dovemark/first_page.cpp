#include "app/dovemark/first_page.h"

namespace dovemark::app {

namespace {
// How often the renderer's frame count is looked at, and for how long
// (a display that never draws gives no line rather than a wrong one).
constexpr int64_t kPollMs = 5;
constexpr int kMaxPolls = 12000;
}  // namespace

FirstPageClock::FirstPageClock(platform::ui::Dispatcher& dispatcher, std::chrono::steady_clock::time_point started,
                               std::function<uint64_t()> framesDrawn, std::function<void(int64_t ms)> report)
    : dispatcher_(dispatcher), started_(started), framesDrawn_(std::move(framesDrawn)), report_(std::move(report)) {}

void FirstPageClock::OnWindowOpened(const platform::ui::Window&) {
  if (seen_) return;
  seen_ = true;
  Check(framesDrawn_ ? framesDrawn_() : 0, 0);
}

void FirstPageClock::Check(uint64_t framesBefore, int polls) {
  if (framesDrawn_ && framesDrawn_() <= framesBefore) {
    if (polls < kMaxPolls) dispatcher_.AddTimer(kPollMs, [this, framesBefore, polls] { Check(framesBefore, polls + 1); });
    return;
  }
  report_(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
}

}  // namespace dovemark::app
