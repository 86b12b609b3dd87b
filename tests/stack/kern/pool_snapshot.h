// What every pool of the stack has handed out, from the zone registry: the
// items out of each zone (keyed by name and address, so that two zones of
// one name stay apart) and the packet-buffer counters kept beside the mbuf
// and cluster zones. A fixture takes one before a case and expects the
// same after it. The host cache is left out: it keeps what it learned about
// a peer for an hour by design.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <ostream>
#include <string>
#include <thread>

#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace kern_test {

struct pool_snapshot {
    std::map<std::string, uint32_t> zones;  // "name@address" -> items out
    uint32_t mbufs = 0, clusters = 0;

    static pool_snapshot take() {
        using namespace Kstn::System::Net;
        pool_snapshot p;
        zone* all[64];
        int n = std::min(zone_list(all, 64), 64);
        for (int i = 0; i < n; ++i) {
            if (std::strcmp(all[i]->name, "hostcache") == 0) continue;
            char key[96];
            std::snprintf(key, sizeof key, "%s@%p", all[i]->name, static_cast<void*>(all[i]));
            p.zones[key] = zone_used(all[i]);
        }
        p.mbufs = mbstat.mbufs_in_use.load();
        p.clusters = mbstat.clusters_in_use.load();
        return p;
    }

    // Items out of the zones of this name.
    uint32_t used(const char* name) const {
        uint32_t sum = 0;
        const std::string prefix = std::string(name) + "@";
        for (const auto& [key, count] : zones)
            if (key.compare(0, prefix.size(), prefix) == 0) sum += count;
        return sum;
    }

    // A zone made after the other snapshot counts there as having had
    // nothing out.
    bool operator==(const pool_snapshot& o) const {
        auto covered = [](const std::map<std::string, uint32_t>& a, const std::map<std::string, uint32_t>& b) {
            for (const auto& [key, count] : a) {
                auto it = b.find(key);
                if (count != (it == b.end() ? 0u : it->second)) return false;
            }
            return true;
        };
        return mbufs == o.mbufs && clusters == o.clusters && covered(zones, o.zones) && covered(o.zones, zones);
    }

    // Nothing more out than in the other snapshot: for a baseline that may
    // have caught a packet the kernel sent on its own (a router
    // solicitation as a link came up) while it was passing through.
    bool within(const pool_snapshot& baseline) const {
        for (const auto& [key, count] : zones) {
            auto it = baseline.zones.find(key);
            if (count > (it == baseline.zones.end() ? 0u : it->second)) return false;
        }
        return mbufs <= baseline.mbufs && clusters <= baseline.clusters;
    }
};

inline void PrintTo(const pool_snapshot& p, std::ostream* os) {
    *os << "{mbufs " << p.mbufs << ", clusters " << p.clusters;
    for (const auto& [key, count] : p.zones)
        if (count) *os << ", " << key.substr(0, key.find('@')) << " " << count;
    *os << "}";
}

// For fixtures whose case starts and ends with the same pools in use.
// `drain` runs whatever lets queued work finish (reassembly queues, the
// input queues). settle_pools waits for a quiet moment before the baseline
// is taken; wait_for_pools waits (bounded) for the baseline at the end,
// since some records go back only once a timer handler has ended.
template <typename Drain>
void settle_pools(Drain drain) {
    for (int i = 0; i < 200; ++i) {
        drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        auto now = pool_snapshot::take();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (now == pool_snapshot::take()) return;
    }
}

template <typename Drain>
bool wait_for_pools(const pool_snapshot& baseline, Drain drain) {
    for (int i = 0; i < 1000; ++i) {
        drain();
        if (pool_snapshot::take() == baseline) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pool_snapshot::take() == baseline;
}

}  // namespace kern_test
