// The option kinds of a TCP option block as sent, for checks the stack's
// parser does not answer (it skips what it never honours, such as
// SACK-permitted). The walk stops at the end-of-list option and at a
// length below 2 or past the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/stack/tcp/tcp_wire.h"

namespace tcp_test {

inline bool carries_option(std::string_view block, uint8_t kind) {
    namespace net = Kstn::System::Net;
    size_t i = 0;
    while (i < block.size()) {
        const auto k = static_cast<uint8_t>(block[i]);
        if (k == net::tcp_option::end) return false;
        if (k == kind) return true;
        if (k == net::tcp_option::nop) {
            ++i;
            continue;
        }
        if (i + 1 >= block.size()) return false;
        const auto length = static_cast<uint8_t>(block[i + 1]);
        if (length < 2) return false;
        i += length;
    }
    return false;
}

}  // namespace tcp_test
