// What happened in one session or one broker exchange, in order: the
// commands and replies, frame headers, events and protocol violations.
// Digests and passwords never enter it. Tests read it while the session
// runs and may wait for an entry to appear.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qxstandin {

enum class Kind { Event, Command, Reply, FrameIn, FrameOut, Violation };
const char* kindName(Kind kind);

struct Entry {
  std::int64_t ms = 0;  // since the transcript began
  int conn = 0;         // 1 or 2 (session connections), 0 none
  Kind kind = Kind::Event;
  std::string text;
};

class Transcript {
 public:
  explicit Transcript(int number);

  // Data frames (bulk) are the flood the entry limit is for: past it they
  // are counted, not kept, while other entries still are, up to twice the
  // limit; violations are always kept.
  void add(int conn, Kind kind, std::string text, bool bulk = false);
  // Whether a bulk entry would still be kept (spares describing it).
  bool keepsBulk() const;
  void setAccount(const std::string& account);
  void markEnded();

  int number() const { return number_; }
  std::string account() const;
  bool ended() const;
  std::vector<Entry> entries() const;
  std::vector<std::string> texts(Kind kind) const;
  // Entries of this kind whose text contains needle (all of the kind when empty).
  std::size_t count(Kind kind, std::string_view needle = {}) const;
  bool contains(Kind kind, std::string_view needle) const { return count(kind, needle) > 0; }
  bool waitFor(Kind kind, std::string_view needle, std::chrono::milliseconds limit) const;
  bool waitEnded(std::chrono::milliseconds limit) const;
  // One line an entry: "+12ms c1 command USER alice".
  std::string dump() const;

 private:
  const int number_;
  const std::chrono::steady_clock::time_point start_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Entry> entries_;  // guarded by mu_
  std::size_t dropped_ = 0;     // guarded by mu_
  std::string account_;         // guarded by mu_
  bool ended_ = false;          // guarded by mu_
};

}  // namespace qxstandin
