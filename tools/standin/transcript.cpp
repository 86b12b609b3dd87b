/*
 * Keeps a timestamped, thread-safe log of one session behind a single mutex. add and markEnded
 * signal a condition variable, so waitFor and waitEnded can block until a matching entry or the
 * end appears. Each entry is stamped in milliseconds since the transcript was built. Entries
 * refused by the size limit are only counted in dropped_, which dump reports.
 */
#include "tools/standin/transcript.h"

#include "tools/standin/standin_limits.h"

namespace qxstandin {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::Event: return "event";
    case Kind::Command: return "command";
    case Kind::Reply: return "reply";
    case Kind::FrameIn: return "frame-in";
    case Kind::FrameOut: return "frame-out";
    case Kind::Violation: return "violation";
  }
  // Reached only for a value outside the listed kinds.
  return "?";
}

Transcript::Transcript(int number) : number_(number), start_(std::chrono::steady_clock::now()) {}

void Transcript::add(int conn, Kind kind, std::string text, bool bulk) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Bulk entries stop at 20000 kept entries and others at 40000, while violations always pass.
    // Example: at 20000 entries a frame is counted in dropped_, but a command is still kept.
    const size_t limit = bulk ? limits::kMaxTranscriptEntries : 2 * limits::kMaxTranscriptEntries;
    if (entries_.size() >= limit && kind != Kind::Violation) {
      ++dropped_;
      return;
    }
    entries_.push_back(Entry{ms, conn, kind, std::move(text)});
  }
  // Waiters are woken after the lock is released.
  changed_.notify_all();
}

bool Transcript::keepsBulk() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Uses the same threshold as the bulk limit in add.
  return entries_.size() < limits::kMaxTranscriptEntries;
}

void Transcript::setAccount(const std::string& account) {
  std::lock_guard<std::mutex> lock(mu_);
  account_ = account;
}

void Transcript::markEnded() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  changed_.notify_all();
}

std::string Transcript::account() const {
  std::lock_guard<std::mutex> lock(mu_);
  return account_;
}

bool Transcript::ended() const {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

std::vector<Entry> Transcript::entries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_;
}

std::vector<std::string> Transcript::texts(Kind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& e : entries_)
    if (e.kind == kind) out.push_back(e.text);
  return out;
}

std::size_t Transcript::count(Kind kind, std::string_view needle) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::size_t n = 0;
  for (const auto& e : entries_)
    if (e.kind == kind && (needle.empty() || e.text.find(needle) != std::string::npos)) ++n;
  return n;
}

bool Transcript::waitFor(Kind kind, std::string_view needle, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  auto has = [&] {
    for (const auto& e : entries_)
      if (e.kind == kind && (needle.empty() || e.text.find(needle) != std::string::npos)) return true;
    return false;
  };
  // The predicate rescans every entry on each wake, so an entry added before the call also counts.
  return changed_.wait_for(lock, limit, has);
}

bool Transcript::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, limit, [&] { return ended_; });
}

std::string Transcript::dump() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  for (const auto& e : entries_) {
    out += "+" + std::to_string(e.ms) + "ms ";
    // Connection 0 gets three spaces, which keeps the columns aligned with "c1 ".
    out += e.conn ? "c" + std::to_string(e.conn) + " " : std::string("   ");
    out += kindName(e.kind);
    out += " " + e.text + "\n";
  }
  if (dropped_) out += "(" + std::to_string(dropped_) + " more entries not kept)\n";
  return out;
}

}  // namespace qxstandin
