// Test-only failures of chosen allocations. A module keeps one record for
// the allocations it wants tests to be able to fail, asks it before each,
// and offers tests a call that arms it: of the next allocations asked
// about, `skip` pass and then `count` fail as if memory had run out.
#pragma once

#include <mutex>

namespace Kstn::System::Net {

class allocation_faults {
public:
    void arm(int count, int skip) {
        std::lock_guard<std::mutex> g(lock_);
        count_ = count;
        skip_ = skip;
    }
    // Whether this allocation is to fail.
    bool next() {
        std::lock_guard<std::mutex> g(lock_);
        if (skip_ > 0) {
            --skip_;
            return false;
        }
        if (count_ == 0) return false;
        --count_;
        return true;
    }

private:
    std::mutex lock_;
    int skip_ = 0;
    int count_ = 0;
};

}  // namespace Kstn::System::Net
