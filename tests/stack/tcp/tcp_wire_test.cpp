// TCP option wire format: golden bytes for what the stack sends, parsing
// of what peers send (SYN-only options, SACK blocks, SACK-permitted
// ignored), and bad input that must never be read past or crash.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "lib/stack/tcp/tcp_wire.h"

using namespace Kstn::System::Net;

namespace {

// The buffer is prefilled with 0xee, so any byte not written stays visible. A negative return
// fails the case and yields an empty vector.
std::vector<uint8_t> build(const tcp_option_request& r) {
    std::vector<uint8_t> out(40, 0xee);
    int n = tcp_build_options(r, out.data(), static_cast<int>(out.size()));
    EXPECT_GE(n, 0);
    out.resize(n < 0 ? 0 : n);
    return out;
}

TEST(TcpWire, BuildGolden) {
    struct Case {
        const char* name;
        tcp_option_request request;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"syn: mss, wscale, timestamps",
         {.mss = true, .mss_value = 1460, .scale = true, .scale_value = 7, .timestamp = true,
          .timestamp_value = 0x01020304, .timestamp_echo = 0},
         {2, 4, 0x05, 0xb4, 1, 3, 3, 7, 1, 1, 8, 10, 1, 2, 3, 4, 0, 0, 0, 0}},
        {"syn with no_options: mss only", {.mss = true, .mss_value = 4012}, {2, 4, 0x0f, 0xac}},
        {"data: timestamps only",
         {.timestamp = true, .timestamp_value = 0xfffffff0, .timestamp_echo = 0x11223344},
         {1, 1, 8, 10, 0xff, 0xff, 0xff, 0xf0, 0x11, 0x22, 0x33, 0x44}},
        {"none", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(build(c.request), c.bytes);
        // The length computed ahead of time must equal what the builder actually writes.
        EXPECT_EQ(tcp_options_length(c.request), static_cast<int>(c.bytes.size()));
    }
    // Never more than the capacity.
    uint8_t small[8];
    // Eight bytes cannot hold all three options, so the builder returns -1 instead of writing past
    // the capacity.
    tcp_option_request all{.mss = true, .scale = true, .timestamp = true};
    EXPECT_EQ(tcp_build_options(all, small, sizeof small), -1);
}

TEST(TcpWire, ParseTable) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool syn;
        uint32_t present;
        uint16_t mss;
        uint8_t scale;
        uint32_t ts_value, ts_echo;
        int sack_count;
        // The parser's return value: 0 for well-formed input, 1 where the walk met a malformed
        // option.
        int bad;
    };
    // SACK-permitted sets nothing in present. An MSS of the wrong length is skipped, the walk
    // still reaches the timestamp, and 1 is returned.
    const Case cases[] = {
        {"linux syn: mss, sack-permitted, ts, nop, wscale 7",
         {2, 4, 5, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7}, true,
         TOF_MSS | TOF_SCALE | TOF_TIMESTAMP, 1460, 7, 1, 0, 0, 0},
        {"mss and wscale ignored off a syn", {2, 4, 5, 0xb4, 1, 3, 3, 7}, false, 0, 0, 0, 0, 0, 0, 0},
        {"wscale above 14 is limited", {3, 3, 20}, true, TOF_SCALE, 0, 14, 0, 0, 0, 0},
        {"eol ends the walk", {0, 2, 4, 5, 0xb4}, true, 0, 0, 0, 0, 0, 0, 0},
        {"sack blocks parsed",
         {1, 1, 5, 18, 0, 0, 0, 10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 40}, false, TOF_SACK, 0, 0, 0, 0, 2, 0},
        {"zero length stops", {2, 0, 2, 4, 5, 0xb4}, true, 0, 0, 0, 0, 0, 0, 1},
        {"length past the end stops", {8, 10, 0, 0, 0, 1}, false, 0, 0, 0, 0, 0, 0, 1},
        {"kind without length byte", {1, 1, 2}, true, 0, 0, 0, 0, 0, 0, 1},
        {"mss of the wrong length", {2, 5, 5, 0xb4, 0, 8, 10, 0, 0, 0, 9, 0, 0, 0, 8}, true, TOF_TIMESTAMP, 0, 0,
         9, 8, 0, 1},
        {"unknown kinds skipped", {30, 3, 0, 8, 10, 0, 0, 0, 2, 0, 0, 0, 3}, false, TOF_TIMESTAMP, 0, 0, 2, 3, 0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tcp_options o;
        // o is not initialised here, so the parser must set every checked field even when it stops
        // early.
        EXPECT_EQ(tcp_parse_options(c.bytes.data(), static_cast<int>(c.bytes.size()), c.syn, &o), c.bad);
        EXPECT_EQ(o.present, c.present);
        EXPECT_EQ(o.mss, c.mss);
        EXPECT_EQ(o.scale, c.scale);
        EXPECT_EQ(o.timestamp_value, c.ts_value);
        EXPECT_EQ(o.timestamp_echo, c.ts_echo);
        EXPECT_EQ(o.sack_count, c.sack_count);
    }
}

TEST(TcpWire, RoundTrip) {
    tcp_option_request r{.mss = true, .mss_value = 1448, .scale = true, .scale_value = 14, .timestamp = true,
                         .timestamp_value = 123456, .timestamp_echo = 654321};
    auto bytes = build(r);
    tcp_options o;
    ASSERT_EQ(tcp_parse_options(bytes.data(), static_cast<int>(bytes.size()), true, &o), 0);
    EXPECT_EQ(o.present, TOF_MSS | TOF_SCALE | TOF_TIMESTAMP);
    EXPECT_EQ(o.mss, 1448);
    EXPECT_EQ(o.scale, 14);
    EXPECT_EQ(o.timestamp_value, 123456u);
    EXPECT_EQ(o.timestamp_echo, 654321u);
}

// Random option blocks, each in an exactly sized heap buffer so that the
// sanitizer builds catch any read past the end.
TEST(TcpWire, RandomBytesNeverReadPastTheEnd) {
    // A fixed seed makes any failure reproducible.
    std::mt19937 rng(12345);  // test data only
    for (int i = 0; i < 20000; ++i) {
        // Lengths run from 0 to 40, the largest TCP option area.
        int n = static_cast<int>(rng() % 41);
        std::vector<uint8_t> bytes(static_cast<size_t>(n));
        // Most bytes are below 10, so known kinds and short lengths dominate and the parser goes
        // deep into option bodies.
        for (auto& b : bytes) b = static_cast<uint8_t>(rng() % 12 == 0 ? rng() : rng() % 10);
        // n alone bounds the read, and for any n above 0 the heap block is exactly n bytes.
        auto* exact = new uint8_t[n > 0 ? n : 1];
        std::copy(bytes.begin(), bytes.end(), exact);
        tcp_options o;
        // Alternating the SYN flag covers both the SYN-only and the ordinary option paths.
        tcp_parse_options(exact, n, (i & 1) != 0, &o);
        // Whatever the input, the SACK count and the shift stay within their limits.
        EXPECT_LE(o.sack_count, tcp_max_sack_blocks);
        EXPECT_LE(o.scale, 14);
        delete[] exact;
    }
}

}  // namespace
