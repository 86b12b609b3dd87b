// What the stack's fuzz targets share besides their client
// (discard_client.h): the check that every packet buffer is back at its
// baseline after an input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "lib/stack/kern/mbuf.h"

namespace stack_fuzz {

struct buffer_baseline {
    uint32_t mbufs = 0, clusters = 0;
    void take() {
        mbufs = Kstn::System::Net::mbstat.mbufs_in_use.load();
        clusters = Kstn::System::Net::mbstat.clusters_in_use.load();
    }
    // Aborts (the fuzzer's failure) when the buffers are off the baseline.
    void check() const {
        uint32_t m = Kstn::System::Net::mbstat.mbufs_in_use.load();
        uint32_t c = Kstn::System::Net::mbstat.clusters_in_use.load();
        if (m == mbufs && c == clusters) return;
        std::fprintf(stderr, "buffers off baseline: mbufs %u (baseline %u), clusters %u (baseline %u)\n", m, mbufs,
                     c, clusters);
        std::abort();
    }
};

}  // namespace stack_fuzz
