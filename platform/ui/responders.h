// The two ways a message box gets its answer.
//
// QueueResponder (tests): a list of the boxes expected, by the string id
// their text starts with, each with its answer. A box that is not the
// next one expected is a failure: it is reported and gets the refusing
// answer (Cancel or No), so nothing waits for an answer that never comes.
//
// InteractiveResponder (the renderer, scripts): the box waits, shown, in
// a nested loop until the person answers it (UiModel::AnswerPendingBox)
// or the model closes (the refusing answer).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ui/model.h"

namespace platform::ui {

class QueueResponder : public IBoxResponder {
 public:
  // Any thread.
  void Expect(int textId, int answer);
  int Answer(UiModel& model, const BoxRequest& box) override;

  // Called for every unexpected box, with a description.
  void OnUnexpected(std::function<void(const std::string&)> report);
  std::vector<std::string> Unexpected() const;
  std::vector<BoxRequest> Seen() const;
  size_t Remaining() const;
  // Waits (real time) until every expected box has been answered.
  bool WaitAllAnswered(std::chrono::milliseconds limit) const;
  // Waits until at least n boxes were seen.
  bool WaitSeen(size_t n, std::chrono::milliseconds limit) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::pair<int, int>> expected_;
  std::vector<std::string> unexpected_;
  std::vector<BoxRequest> seen_;
  std::function<void(const std::string&)> report_;
};

class InteractiveResponder : public IBoxResponder {
 public:
  int Answer(UiModel& model, const BoxRequest& box) override;
};

// "box 147 [Info] An email ..." for transcripts and failures.
std::string DescribeBox(const BoxRequest& box);

}  // namespace platform::ui
