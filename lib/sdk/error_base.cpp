// Per-thread tables of error codes, keyed by object serial.
#include "lib/sdk/error_base.h"

#include <atomic>
#include <type_traits>

namespace Kstn::QX {

namespace {

// Serial 0 marks a free slot.
std::atomic<uint64_t> nextSerial{1};

struct ThreadErrorSlots {
  uint64_t serial[kErrorSlotsPerThread];
  int code[kErrorSlotsPerThread];
  unsigned next;  // slot replaced when the table is full
};
static_assert(std::is_trivially_destructible_v<ThreadErrorSlots>);

// Zero-initialised per thread; no constructor, no destructor.
thread_local ThreadErrorSlots slots;

}  // namespace

QuexwayErrorBase::QuexwayErrorBase() : serial_(nextSerial.fetch_add(1, std::memory_order_relaxed)) {}

QuexwayErrorBase::~QuexwayErrorBase() {
  // The destroying thread's entry goes with the object; entries of other
  // threads stay until reused (their serial never matches again).
  SetLastError(0);
}

int QuexwayErrorBase::GetLastErrorCode() const {
  for (size_t i = 0; i < kErrorSlotsPerThread; ++i)
    if (slots.serial[i] == serial_) return slots.code[i];
  return 0;
}

void QuexwayErrorBase::SetLastError(int code) {
  size_t free = kErrorSlotsPerThread;
  for (size_t i = 0; i < kErrorSlotsPerThread; ++i) {
    if (slots.serial[i] == serial_) {
      if (code == 0) {
        slots.serial[i] = 0;
        slots.code[i] = 0;
      } else {
        slots.code[i] = code;
      }
      return;
    }
    if (slots.serial[i] == 0 && free == kErrorSlotsPerThread) free = i;
  }
  if (code == 0) return;
  if (free == kErrorSlotsPerThread) {
    free = slots.next;
    slots.next = (slots.next + 1) % kErrorSlotsPerThread;
  }
  slots.serial[free] = serial_;
  slots.code[free] = code;
}

}  // namespace Kstn::QX
