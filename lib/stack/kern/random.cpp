// Random values are drawn from the CSPRNG in small batches per thread so
// that the packet path does not make a system call for every port number.
#include "lib/stack/kern/random.h"

#include "platform/stackos/stackos.h"

namespace Kstn::System::Net {

namespace {

struct random_batch {
    uint16_t values[64];
    unsigned left = 0;
};

thread_local random_batch batch;

}  // namespace

int stack_random() {
    if (batch.left == 0) {
        stackos::strong_random(batch.values, sizeof batch.values);
        batch.left = 64;
    }
    return batch.values[--batch.left];
}

void stack_secret(void* out, size_t length) { stackos::strong_random(out, length); }

}  // namespace Kstn::System::Net
