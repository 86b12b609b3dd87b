// How long a request head may take to arrive, as arithmetic apart from any
// socket. The head may take the setting, and one second more for every
// kHeadBytesPerExtraSecond bytes that have come (a long head over a slow
// link is lawful), but never more than kHeadTimeoutMaxFactor times the
// setting: a client that keeps sending would otherwise hold one of the few
// connection slots for as long as it likes. Durations stay 64-bit all the
// way; nothing here narrows.
#pragma once

#include <chrono>
#include <cstddef>

namespace dovemark::server {

// The head's allowance once `received` bytes of it have come.
std::chrono::milliseconds HeadAllowance(std::chrono::milliseconds setting, size_t received);

// What is left of that allowance at `now` for a head begun at `start`,
// rounded up to whole milliseconds: 0 only once it has passed.
std::chrono::milliseconds HeadTimeLeft(std::chrono::milliseconds setting, size_t received,
                                       std::chrono::steady_clock::time_point start,
                                       std::chrono::steady_clock::time_point now);

}  // namespace dovemark::server
