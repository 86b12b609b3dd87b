/*
 * Gives message boxes their answers. QueueResponder checks each box against a thread-safe queue of
 * expected string ids and answers. It records every box and each mismatch, and wakes waiting
 * threads after each answer. InteractiveResponder parks the box on the model and runs a nested
 * dispatcher loop until an answer for its serial arrives or the model closes.
 */
#include "platform/ui/responders.h"

namespace platform::ui {

// CR and LF become spaces so a description stays on one transcript line. For example, textId 147,
// caption "Info" and text "An email\r\nwas sent" give "box 147 [Info] An email  was sent".
std::string DescribeBox(const BoxRequest& box) {
  std::string text = box.text;
  for (char& ch : text)
    if (ch == '\r' || ch == '\n') ch = ' ';
  return "box " + std::to_string(box.textId) + " [" + box.caption + "] " + text;
}

void QueueResponder::Expect(int textId, int answer) {
  std::lock_guard lock(mutex_);
  expected_.emplace_back(textId, answer);
}

void QueueResponder::OnUnexpected(std::function<void(const std::string&)> report) {
  std::lock_guard lock(mutex_);
  report_ = std::move(report);
}

int QueueResponder::Answer(UiModel&, const BoxRequest& box) {
  std::function<void(const std::string&)> report;
  std::string failure;
  int answer;
  {
    std::lock_guard lock(mutex_);
    seen_.push_back(box);
    // Both the string id and an answer valid for the box's buttons must match the front
    // expectation. Otherwise the box is refused.
    if (!expected_.empty() && expected_.front().first == box.textId && IsBoxAnswer(box.buttons, expected_.front().second)) {
      answer = expected_.front().second;
      expected_.pop_front();
    } else {
      // When the id matched but the answer was not offered, that expectation is consumed anyway,
      // so later boxes are compared with the next entry.
      const bool wrongAnswer = !expected_.empty() && expected_.front().first == box.textId;
      failure = (wrongAnswer ? "answer not among the buttons of " : "unexpected ") + DescribeBox(box) +
                (expected_.empty() ? std::string(" (none expected)")
                                   : " (expected box " + std::to_string(expected_.front().first) + ")");
      if (wrongAnswer) expected_.pop_front();
      unexpected_.push_back(failure);
      // The callback is copied under the lock and called after it is released. Because the mutex
      // is not recursive, a report that calls Unexpected() or Seen() does not deadlock.
      report = report_;
      answer = RefusingAnswer(box.buttons);
    }
  }
  // Wakes WaitAllAnswered and WaitSeen, which recheck their predicates under the mutex.
  cv_.notify_all();
  if (report) report(failure);
  return answer;
}

std::vector<std::string> QueueResponder::Unexpected() const {
  std::lock_guard lock(mutex_);
  return unexpected_;
}

std::vector<BoxRequest> QueueResponder::Seen() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

size_t QueueResponder::Remaining() const {
  std::lock_guard lock(mutex_);
  return expected_.size();
}

bool QueueResponder::WaitAllAnswered(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [this] { return expected_.empty(); });
}

bool QueueResponder::WaitSeen(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
}

int InteractiveResponder::Answer(UiModel& model, const BoxRequest& box) {
  // While parked, the box is visible through the model's pending list, where AnswerPendingBox can
  // answer it by serial.
  model.PushPending(&box);
  auto& answers = model.PendingAnswers();
  // Nested loop: the dispatcher keeps running other work until an answer keyed by this box's
  // serial exists, or the model starts closing.
  model.GetDispatcher().RunUntil([&] { return answers.count(box.serial) || model.Closing(); });
  auto it = answers.find(box.serial);
  // With no recorded answer (closing), the box gets the refusing answer for its buttons.
  const int answer = it != answers.end() ? it->second : RefusingAnswer(box.buttons);
  model.PopPending(&box);
  return answer;
}

}  // namespace platform::ui
