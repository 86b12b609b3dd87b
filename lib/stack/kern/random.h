// The stack's random numbers and secrets, all from the platform's CSPRNG.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Kstn::System::Net {

// A uniformly distributed integer 0..65535: sequence-number steps, port
// starts, resolver identifiers, flow labels. Never for secrets.
int stack_random();
// Fills a secret (ISN key, SYN-cookie and SYN-cache secrets) whole from the
// CSPRNG.
void stack_secret(void* out, size_t length);

}  // namespace Kstn::System::Net
