// Zones and packet buffers: the layout constants, zone rules, the edge
// cases of the chain operations, and a randomised differential test of every
// chain operation against a flat byte vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "kern_fixture.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/zone.h"

namespace {

using namespace Kstn::System::Net;
using kern_test::pool_snapshot;
using bytes = std::vector<uint8_t>;

// The packet's bytes in chain order, for comparing with a flat model.
bytes flatten(const mbuf* m) {
    bytes out;
    for (; m; m = m->next) out.insert(out.end(), m->data, m->data + m->length);
    return out;
}

bytes pattern(size_t n, uint8_t seed = 0) {
    bytes b(n);
    // i * 7 alone repeats every 256 bytes; the i >> 8 term changes each later block, so data
    // copied from one block off is caught.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

int count_mbufs(const mbuf* m) {
    int n = 0;
    for (; m; m = m->next) ++n;
    return n;
}

// Every mbuf's data lies inside its logical data area.
void expect_well_formed(mbuf* chain) {
    for (mbuf* m = chain; m; m = m->next) {
        // An ASSERT here ends only this helper, so callers look at HasFatalFailure.
        ASSERT_GE(m->length, 0);
        ASSERT_GE(m->data, mbuf_area_start(m));
        ASSERT_LE(m->data + m->length, mbuf_area_end(m));
    }
}

// Each case must give back every mbuf, cluster and zone item it takes: TearDown compares every
// pool with the snapshot taken in SetUp.
class MbufTest : public ::testing::Test {
protected:
    void SetUp() override {
        kern_test::kernel_up();
        baseline_ = pool_snapshot::take();
    }
    void TearDown() override { EXPECT_EQ(pool_snapshot::take(), baseline_) << "pools not back at baseline"; }
    pool_snapshot baseline_;
};

TEST_F(MbufTest, LayoutConstants) {
    struct row {
        int length;
        int mbufs;
        int clusters;
        int first_data_offset;  // from the start of the first mbuf's area
    };
    // A header mbuf has 208 data bytes and starts data 16 in, so 192 fit in one and 200 or 208
    // spill into a second. From 209 bytes a cluster is used with data at 0; 3000 needs 2048 + 952,
    // two clusters.
    const row rows[] = {
        {1, 1, 0, 16},
        {100, 1, 0, 16},
        {192, 1, 0, 16},
        {200, 2, 0, 16},  // 16 of headroom leaves 192 in the first mbuf
        {208, 2, 0, 16},
        {209, 1, 1, 0},
        {1500, 1, 1, 0},
        {2048, 1, 1, 0},
        {3000, 2, 2, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.length);
        bytes data = pattern(static_cast<size_t>(r.length));
        // Measured as a difference, since clusters held elsewhere count in the same total.
        uint32_t clusters_before = mbstat.clusters_in_use.load();
        mbuf* m = mbuf_from_buffer(data.data(), r.length, 0, nullptr);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(count_mbufs(m), r.mbufs);
        EXPECT_EQ(mbstat.clusters_in_use.load() - clusters_before, static_cast<uint32_t>(r.clusters));
        EXPECT_EQ(m->data - mbuf_area_start(m), r.first_data_offset);
        EXPECT_EQ(mbuf_packet_header(m).total_length, r.length);
        EXPECT_EQ(flatten(m), data);
        mbuf_free_chain(m);
    }
    EXPECT_EQ(mbstat.record_size, 256u);
    EXPECT_EQ(mbstat.cluster_size, 2048u);
    EXPECT_EQ(mbstat.min_cluster, 209u);
    EXPECT_EQ(mbstat.plain_data, 232u);
    EXPECT_EQ(mbstat.header_data, 208u);

    // Prepending 20 bytes to a packet: the new head's data starts at 188.
    mbuf* m = mbuf_from_buffer(pattern(40).data(), 40, 0, nullptr);
    m = mbuf_prepend(m, 20, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(mbuf_has(m, MBUF_PACKET_HEADER));
    EXPECT_FALSE(mbuf_has(m->next, MBUF_PACKET_HEADER));
    EXPECT_EQ(m->data - mbuf_area_start(m), 188);
    mbuf_free_chain(m);

    // An offset moves the first byte further in; above 208 fails.
    m = mbuf_from_buffer(pattern(10).data(), 10, 8, nullptr);
    EXPECT_EQ(m->data - mbuf_area_start(m), 24);
    mbuf_free_chain(m);
    EXPECT_EQ(mbuf_from_buffer(pattern(10).data(), 10, 209, nullptr), nullptr);
    // A large offset leaves no room for the link header: the data still
    // starts at the offset and stays inside the area.
    m = mbuf_from_buffer(pattern(1).data(), 1, 200, nullptr);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->data - mbuf_area_start(m), 200);
    expect_well_formed(m);
    mbuf_free_chain(m);
    // A length of zero fails.
    EXPECT_EQ(mbuf_from_buffer(pattern(10).data(), 0, 0, nullptr), nullptr);
}

TEST_F(MbufTest, MbufZoneExhaustionAndLastFreedFirstUsed) {
    std::vector<mbuf*> all;
    while (mbuf* m = mbuf_get(MT_DATA, 0)) all.push_back(m);
    // The mbuf zone holds 4096 in all, counting what the baseline already had out.
    EXPECT_EQ(all.size() + baseline_.used("mbuf"), 4096u);
    EXPECT_EQ(mbuf_get(MT_DATA, 0), nullptr);
    mbuf* some = all[1234];
    // The item freed last is handed out next; mbuf_owning maps an address inside an mbuf's data
    // back to that mbuf.
    zone_free(&mbuf_zone, some);
    EXPECT_EQ(mbuf_get(MT_DATA, 0), some);
    EXPECT_EQ(mbuf_owning(some->body.plain.data + 100), some);
    for (mbuf* m : all) zone_free(&mbuf_zone, m);
}

TEST_F(MbufTest, ClusterComesBackAndIsNeverHandedOutTwice) {
    std::vector<mbuf*> all;
    while (mbuf* m = mbuf_get_cluster(MT_DATA, 0)) all.push_back(m);
    // The cluster zone holds 2048 buffers in all.
    ASSERT_EQ(all.size() + baseline_.used("mbuf_cluster"), 2048u);
    mbuf* m600 = nullptr;
    for (mbuf* m : all)
        if (zone_index_of(&cluster_zone, mbuf_ext(m).buffer) == 600) m600 = m;
    ASSERT_NE(m600, nullptr);
    uint8_t* buffer600 = mbuf_ext(m600).buffer;
    mbuf_free(m600);
    std::erase(all, m600);
    // The freed cluster is the next one handed out. Then no buffer may appear twice among all the
    // mbufs held.
    mbuf* again = mbuf_get_cluster(MT_DATA, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(mbuf_ext(again).buffer, buffer600);
    all.push_back(again);
    std::vector<uint8_t*> buffers;
    for (mbuf* m : all) buffers.push_back(mbuf_ext(m).buffer);
    std::sort(buffers.begin(), buffers.end());
    EXPECT_EQ(std::adjacent_find(buffers.begin(), buffers.end()), buffers.end());
    for (mbuf* m : all) mbuf_free(m);
}

TEST_F(MbufTest, ZoneRefusesDoubleFreeAndForeignAddresses) {
    zone z{};
    ASSERT_NE(zone_create("test", 48, nullptr, nullptr, &z), nullptr);
    // A zone has no items until a capacity is set.
    EXPECT_EQ(zone_alloc(&z, nullptr, 0), nullptr) << "capacity never set";
    ASSERT_TRUE(zone_set_capacity(&z, 4));
    void* a = zone_alloc(&z, nullptr, 0);
    void* b = zone_alloc(&z, nullptr, 0);
    ASSERT_TRUE(a && b);
    zone_free(&z, a);
    // A second free of the same item, an address outside the slab and one off an item boundary are
    // each refused and counted, and used stays at 1 (only b).
    zone_free(&z, a);  // double free: refused
    EXPECT_EQ(z.refused_frees.load(), 1u);
    int local = 0;
    zone_free(&z, &local);                         // outside the slab
    zone_free(&z, static_cast<uint8_t*>(b) + 1);  // off an item boundary
    EXPECT_EQ(z.refused_frees.load(), 3u);
    EXPECT_EQ(z.used, 1u);
    // Nothing is handed out twice: four distinct items remain possible.
    std::vector<void*> got{b};
    while (void* p = zone_alloc(&z, nullptr, ZONE_ZERO)) got.push_back(p);
    // The refused frees added nothing to the free items, so exactly four distinct items can be
    // held.
    EXPECT_EQ(got.size(), 4u);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
    zone_destroy(&z);
}

TEST_F(MbufTest, CopyEdgeCases) {
    bytes data = pattern(600);
    // Three mbufs: header (40), plain (200), cluster (360).
    mbuf* m = mbuf_from_buffer(data.data(), 40, 0, nullptr);
    mbuf* b = mbuf_get(MT_DATA, 0);
    std::memcpy(b->data, data.data() + 40, 200);
    b->length = 200;
    mbuf* c = mbuf_get_cluster(MT_DATA, 0);
    std::memcpy(c->data, data.data() + 240, 360);
    c->length = 360;
    m->next = b;
    b->next = c;
    mbuf_packet_header(m).total_length = 600;

    // Offset equal to the first mbuf's length starts in the second.
    mbuf* copy = mbuf_copy(m, 40, 10, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(flatten(copy), bytes(data.begin() + 40, data.begin() + 50));
    EXPECT_FALSE(mbuf_has(copy, MBUF_PACKET_HEADER));
    mbuf_free_chain(copy);

    uint32_t failures = mbstat.copy_failures.load();
    // Length 0, an offset past the 600 bytes and an offset of exactly 600 each fail and are
    // counted in copy_failures.
    EXPECT_EQ(mbuf_copy(m, 0, 0, 0), nullptr);
    EXPECT_EQ(mbuf_copy(m, 601, MBUF_COPY_ALL, 0), nullptr);  // offset past the chain
    EXPECT_EQ(mbuf_copy(m, 600, MBUF_COPY_ALL, 0), nullptr);  // nothing left to copy
    EXPECT_EQ(mbstat.copy_failures.load(), failures + 3);

    // A copy of the cluster part shares the cluster; freeing both chains
    // returns it once.
    uint32_t clusters = mbstat.clusters_in_use.load();
    copy = mbuf_copy(m, 0, MBUF_COPY_ALL, 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(flatten(copy), data);
    EXPECT_EQ(mbuf_packet_header(copy).total_length, 600);
    EXPECT_EQ(mbstat.clusters_in_use.load(), clusters);
    EXPECT_EQ(*mbuf_ext(c).reference_count, 2u);
    mbuf_free_chain(m);
    EXPECT_EQ(mbstat.clusters_in_use.load(), clusters);
    mbuf_free_chain(copy);
    EXPECT_EQ(mbstat.clusters_in_use.load(), clusters - 1);
}

TEST_F(MbufTest, CopyDataChecksTheChainLength) {
    bytes data = pattern(300);
    mbuf* m = mbuf_from_buffer(data.data(), 300, 0, nullptr);
    bytes out(300);
    EXPECT_EQ(mbuf_copy_data(m, 0, 300, out.data()), 0);
    EXPECT_EQ(out, data);
    // 200 + 101 runs one byte past the 300-byte chain; a past-the-end offset and a negative one
    // give the same non-zero code.
    EXPECT_EQ(mbuf_copy_data(m, 200, 101, out.data()), 22);
    EXPECT_EQ(mbuf_copy_data(m, 301, 0, out.data()), 22);
    EXPECT_EQ(mbuf_copy_data(m, -1, 1, out.data()), 22);
    mbuf_free_chain(m);
}

TEST_F(MbufTest, TrimAndPullUpEdgeCases) {
    bytes data = pattern(500);
    // Build a chain of plain pieces behind a header mbuf.
    auto build = [&] {
        mbuf* m = mbuf_from_buffer(data.data(), 100, 0, nullptr);
        mbuf* b = mbuf_get(MT_DATA, 0);
        std::memcpy(b->data, data.data() + 100, 150);
        b->length = 150;
        mbuf* c = mbuf_get(MT_DATA, 0);
        std::memcpy(c->data, data.data() + 250, 200);
        c->length = 200;
        m->next = b;
        b->next = c;
        mbuf_packet_header(m).total_length = 450;
        return m;
    };
    mbuf* m = build();
    // Trimming the tail by more than the total empties the packet, and only the header mbuf is
    // left.
    mbuf_trim(m, -(450 + 10));
    EXPECT_EQ(count_mbufs(m), 1);
    EXPECT_EQ(m->length, 0);
    EXPECT_EQ(mbuf_packet_header(m).total_length, 0);
    mbuf_free_chain(m);

    m = build();
    // Trimming the whole length from the head keeps all three mbufs, each emptied.
    mbuf_trim(m, 450);
    EXPECT_EQ(count_mbufs(m), 3);
    EXPECT_EQ(mbuf_chain_length(m), 0);
    EXPECT_EQ(mbuf_packet_header(m).total_length, 0);
    mbuf_free_chain(m);

    m = build();
    uint32_t failures = mbstat.pull_up_failures.load();
    // 209 is more than a header mbuf's 208 bytes; on failure the chain is freed, so it is not
    // freed here.
    EXPECT_EQ(mbuf_pull_up(m, 209), nullptr);  // the chain is freed
    EXPECT_EQ(mbstat.pull_up_failures.load(), failures + 1);

    m = build();
    EXPECT_EQ(mbuf_pull_up(m, 60), m);  // the first mbuf already holds them
    // Moves bytes from the second mbuf into the first until 180 are there; content and
    // total_length stay the same.
    mbuf* p = mbuf_pull_up(m, 180);
    ASSERT_NE(p, nullptr);
    EXPECT_GE(p->length, 180);
    EXPECT_EQ(flatten(p), bytes(data.begin(), data.begin() + 450));
    EXPECT_EQ(mbuf_packet_header(p).total_length, 450);
    mbuf_free_chain(p);

    m = build();
    // Fails, and the chain is freed with it.
    EXPECT_EQ(mbuf_pull_up(m, 208 + 1), nullptr);
}

TEST_F(MbufTest, PrependRefusesOversizedLengths) {
    mbuf* m = mbuf_from_buffer(pattern(10).data(), 10, 0, nullptr);
    // A header mbuf takes at most 208; the failed prepend frees the chain.
    EXPECT_EQ(mbuf_prepend(m, 209, 0), nullptr);  // freed with its chain
    mbuf* plain = mbuf_get(MT_DATA, 0);
    plain->length = 4;
    // A chain with no packet header can take a prepend of 232, the size of a plain mbuf's data,
    // but not 233, which frees it.
    mbuf* p = mbuf_prepend(plain, 232, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->length, 232);
    expect_well_formed(p);
    mbuf_free_chain(p);
    plain = mbuf_get(MT_DATA, 0);
    EXPECT_EQ(mbuf_prepend(plain, 233, 0), nullptr);
}

TEST_F(MbufTest, FailedSplitLeavesTheChainWhole) {
    bytes data = pattern(150);
    mbuf* m = mbuf_from_buffer(data.data(), 150, 0, nullptr);
    std::vector<mbuf*> hog;
    while (mbuf* x = mbuf_get(MT_DATA, 0)) hog.push_back(x);
    // The failed split must leave the bytes and the total as they were.
    EXPECT_EQ(mbuf_split(m, 50, 0), nullptr);
    EXPECT_EQ(flatten(m), data);
    EXPECT_EQ(mbuf_packet_header(m).total_length, 150);
    for (mbuf* x : hog) zone_free(&mbuf_zone, x);
    // Split at 50: the head keeps 50 and the tail gets a header of its own with 100. The head now
    // holds 50, so 51 is past its end.
    mbuf* tail = mbuf_split(m, 50, 0);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(mbuf_packet_header(m).total_length, 50);
    EXPECT_EQ(mbuf_packet_header(tail).total_length, 100);
    EXPECT_EQ(flatten(tail), bytes(data.begin() + 50, data.end()));
    EXPECT_EQ(mbuf_split(m, 51, 0), nullptr);  // past the chain
    mbuf_free_chain(m);
    mbuf_free_chain(tail);
}

TEST_F(MbufTest, PacketTagsCopyAndFree) {
    mbuf* m = mbuf_from_buffer(pattern(20).data(), 20, 0, nullptr);
    // Two 8-byte tags, each filled with its own id.
    for (uint16_t id : {27, 5}) {
        packet_tag* t = packet_tag_alloc(id, 8, 0);
        std::memset(t->data(), id, 8);
        packet_tag_prepend(m, t);
    }
    mbuf* copy = mbuf_copy(m, 0, MBUF_COPY_ALL, 0);
    ASSERT_NE(copy, nullptr);
    packet_tag* t = packet_tag_find(copy, 27);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data()[7], 27);
    // The copy has its own tag with the same data, not the original's.
    EXPECT_NE(t, packet_tag_find(m, 27));
    mbuf_free_chain(m);
    mbuf_free_chain(copy);  // tags are released with their mbufs (ASan checks)
}

// ---- Differential test -------------------------------------------------

struct pair_chain {
    // The chain under test.
    mbuf* m;
    // The bytes that chain must hold.
    bytes model;
};

// Keeps several chains beside flat models, applies random chain operations to one at a time, and
// after each step checks every chain against its model.
class Differential {
public:
    explicit Differential(uint32_t seed) : rng_(seed) {}

    void run(int steps) {
        for (int i = 0; i < steps; ++i) {
            step();
            // ASSERTs inside step and check return only from those functions, so the run stops
            // here.
            if (::testing::Test::HasFatalFailure()) return;
            // Every live chain stays intact, not only the one just touched.
            for (auto& c : chains_) {
                check(c);
                if (::testing::Test::HasFatalFailure()) return;
            }
        }
        // Frees the chains still held, so the pools are back at the fixture's baseline.
        for (auto& c : chains_) mbuf_free_chain(c.m);
        chains_.clear();
    }

private:
    // Both ends included.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    bytes random_bytes(int n) {
        bytes b(static_cast<size_t>(n));
        for (auto& x : b) x = static_cast<uint8_t>(rng_());
        return b;
    }

    // Lengths cluster near the limits: short, around the one-mbuf sizes of 192 to 232, up to one
    // cluster, and several clusters of 2048.
    int random_length() {
        switch (pick(0, 3)) {
            case 0: return pick(1, 40);
            case 1: return pick(150, 260);
            case 2: return pick(1, 1600);
            default: return pick(1900, 5000);
        }
    }

    void check(pair_chain& c) {
        ASSERT_EQ(flatten(c.m), c.model);
        ASSERT_TRUE(mbuf_has(c.m, MBUF_PACKET_HEADER));
        ASSERT_EQ(mbuf_packet_header(c.m).total_length, static_cast<int>(c.model.size()));
        expect_well_formed(c.m);
    }

    void drop(size_t i) {
        mbuf_free_chain(chains_[i].m);
        chains_.erase(chains_.begin() + static_cast<long>(i));
    }

    void step() {
        // Makes a new chain when fewer than two exist, or one time in five while fewer than twelve
        // exist; otherwise works on one chosen at random.
        if (chains_.size() < 2 || (chains_.size() < 12 && pick(0, 4) == 0)) {
            int n = random_length();
            // Up to 208, the largest offset mbuf_from_buffer accepts.
            int off = pick(0, 3) == 0 ? pick(0, 208) : 0;
            bytes b = random_bytes(n);
            mbuf* m = mbuf_from_buffer(b.data(), n, off, nullptr);
            if (!m) return;  // pools exhausted: fine, nothing held
            chains_.push_back({m, b});
            check(chains_.back());
            return;
        }
        size_t i = static_cast<size_t>(pick(0, static_cast<int>(chains_.size()) - 1));
        pair_chain& c = chains_[i];
        int total = static_cast<int>(c.model.size());
        int op = pick(0, 9);
        SCOPED_TRACE(::testing::Message() << "op " << op << " on a chain of " << total);
        switch (op) {
            case 0: {  // copy a range (or to the end)
                int off = pick(0, total + 2);
                bool all = pick(0, 2) == 0;
                int len = all ? MBUF_COPY_ALL : pick(0, total + 2);
                mbuf* copy = mbuf_copy(c.m, off, len, 0);
                // A copy succeeds when the offset is inside the packet and the length is at least
                // 1 or MBUF_COPY_ALL. A length past the end is cut at the end, e.g. total 10, off
                // 4, len 12 copies bytes 4..9.
                bool ok = off < total && (all || len >= 1);
                ASSERT_EQ(copy != nullptr, ok) << "off " << off << " len " << len << " total " << total;
                if (!copy) return;
                int end = all ? total : std::min(total, off + len);
                bytes expect(c.model.begin() + off, c.model.begin() + end);
                ASSERT_EQ(flatten(copy), expect);
                expect_well_formed(copy);
                // Only a copy from offset 0 has a packet header, so only such a copy is kept as a
                // new chain.
                if (off == 0) {
                    ASSERT_TRUE(mbuf_has(copy, MBUF_PACKET_HEADER));
                    ASSERT_EQ(mbuf_packet_header(copy).total_length, static_cast<int>(expect.size()));
                    chains_.push_back({copy, expect});
                } else {
                    mbuf_free_chain(copy);
                }
                return;
            }
            case 1: {  // copy into a flat buffer
                int off = pick(0, total + 1);
                int len = pick(0, total + 1);
                // One byte larger than len, so a zero length still has a valid pointer.
                bytes out(static_cast<size_t>(len) + 1);
                int r = mbuf_copy_data(c.m, off, len, out.data());
                ASSERT_EQ(r == 0, off + len <= total);
                if (r == 0) {
                    ASSERT_TRUE(std::equal(out.begin(), out.begin() + len, c.model.begin() + off));
                }
                return;
            }
            case 2: {  // prepend a new head, or room in place
                int len = pick(0, 232);
                bool room = pick(0, 1) == 0;
                mbuf* m = room ? mbuf_prepend_room(c.m, len, 0) : mbuf_prepend(c.m, len, 0);
                // mbuf_prepend over 208 fails and frees the chain, which is dropped from the list
                // here.
                if (!room && len > 208) {
                    ASSERT_EQ(m, nullptr);
                    c.m = nullptr;
                    chains_.erase(chains_.begin() + static_cast<long>(i));
                    return;
                }
                if (!m) {  // out of mbufs: the chain went with it
                    chains_.erase(chains_.begin() + static_cast<long>(i));
                    return;
                }
                c.m = m;
                bytes head = random_bytes(len);
                std::memcpy(m->data, head.data(), static_cast<size_t>(len));
                // mbuf_prepend_room updates total_length itself; after mbuf_prepend the caller
                // adds it.
                if (!room) mbuf_packet_header(m).total_length += len;
                c.model.insert(c.model.begin(), head.begin(), head.end());
                check(c);
                return;
            }
            case 3: {  // concatenate another chain
                size_t j = static_cast<size_t>(pick(0, static_cast<int>(chains_.size()) - 1));
                if (j == i) return;
                pair_chain& d = chains_[j];
                // The second chain's mbufs now belong to the first, whose total the test sets.
                // Erasing j shifts the list, so c is looked up again at i - 1 when j came before
                // it.
                mbuf_concatenate(c.m, d.m);
                c.model.insert(c.model.end(), d.model.begin(), d.model.end());
                mbuf_packet_header(c.m).total_length = static_cast<int>(c.model.size());
                d.m = nullptr;
                chains_.erase(chains_.begin() + static_cast<long>(j));
                pair_chain& cc = chains_[j < i ? i - 1 : i];
                check(cc);
                return;
            }
            case 4: {  // trim the head
                int n = pick(0, total + 3);
                mbuf_trim(c.m, n);
                // Trimming more than the total empties the chain.
                c.model.erase(c.model.begin(), c.model.begin() + std::min(n, total));
                check(c);
                return;
            }
            case 5: {  // trim the tail
                int n = pick(0, total + 3);
                mbuf_trim(c.m, -n);
                c.model.resize(static_cast<size_t>(std::max(total - n, 0)));
                check(c);
                return;
            }
            case 6: {  // pull up
                int len = pick(1, 230);
                mbuf* m = mbuf_pull_up(c.m, len);
                if (!m) {
                    // Failure is allowed only for a length above the packet or above 208, and then
                    // the chain is gone.
                    ASSERT_TRUE(len > total || len > 208) << "len " << len << " total " << total;
                    chains_.erase(chains_.begin() + static_cast<long>(i));
                    return;
                }
                // The first mbuf holds at least len bytes, or the whole packet if it is shorter.
                ASSERT_GE(m->length, std::min(len, total));
                c.m = m;
                check(c);
                return;
            }
            case 7: {  // split
                int off = pick(0, total + 2);
                mbuf* tail = mbuf_split(c.m, off, 0);
                // A split past the end returns null and changes nothing; one that runs out of
                // mbufs keeps the chain whole, as FailedSplitLeavesTheChainWhole expects.
                if (off > total) {
                    ASSERT_EQ(tail, nullptr);
                    check(c);
                    return;
                }
                if (!tail) {  // out of mbufs: the chain stays whole
                    check(c);
                    return;
                }
                bytes rest(c.model.begin() + off, c.model.end());
                c.model.resize(static_cast<size_t>(off));
                check(c);
                chains_.push_back({tail, rest});
                check(chains_.back());
                return;
            }
            case 8:
                drop(i);
                return;
            default: {  // ownership by slab index
                for (mbuf* m = c.m; m; m = m->next) {
                    // Only mbufs with data in their own record are checked: the last data byte
                    // must map back to that mbuf.
                    if (!mbuf_has(m, MBUF_EXTERNAL) && m->length > 0) {
                        ASSERT_EQ(mbuf_owning(m->data + m->length - 1), m);
                    }
                }
                return;
            }
        }
    }

    std::mt19937 rng_;
    std::vector<pair_chain> chains_;
};

TEST_F(MbufTest, DifferentialAgainstFlatModel) {
    // Each seed runs 4000 steps; the first fatal failure ends the case.
    for (uint32_t seed : {1u, 2u, 3u, 17u, 2026u, 0xC0FFEEu}) {
        SCOPED_TRACE(seed);
        Differential d(seed);
        d.run(4000);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
