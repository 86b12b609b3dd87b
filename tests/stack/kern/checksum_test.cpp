// Internet checksum against a byte-wise reference, MD5 against the RFC 1321
// test suite, and the byte-order helpers against golden wire bytes. Test buffers sit flush against the end of their own
// allocation so that AddressSanitizer reports any read past the last byte.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kern_fixture.h"
#include "lib/stack/kern/byte_order.h"
#include "lib/stack/kern/checksum.h"
#include "lib/stack/kern/mbuf.h"
#include "lib/stack/kern/md5.h"

namespace {

using namespace Kstn::System::Net;

// Bytes placed so that the last one is the last byte of a heap block, and
// the first one at the requested address offset (mod 4).
class flush_buffer {
public:
    flush_buffer(const std::vector<uint8_t>& bytes, unsigned align) {
        // The block ends right after the data; its start is chosen so that
        // the data begins at the wanted offset within a word.
        size_t n = bytes.size();
        for (size_t pad = 0; pad < 8; ++pad) {
            block_.reset(new uint8_t[n + pad]);
            uint8_t* p = block_.get() + pad;
            if ((reinterpret_cast<uintptr_t>(p) & 3) == align) {
                data_ = p;
                break;
            }
        }
        if (n) std::memcpy(data_, bytes.data(), n);
    }
    const uint8_t* data() const { return data_; }

private:
    std::unique_ptr<uint8_t[]> block_;
    uint8_t* data_ = nullptr;
};

// RFC 1071 over 16-bit words in memory order (little-endian pairing), as the
// stack stores the value; a trailing odd byte is the low byte of its word.
uint16_t reference_checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += static_cast<uint32_t>(p[i] | p[i + 1] << 8);
    if (n & 1) sum += p[n - 1];
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>(v << 8 | v >> 8); }

TEST(Checksum, FlatBufferMatchesReferenceAtEveryAlignment) {
    std::mt19937 rng(7);
    for (int round = 0; round < 400; ++round) {
        size_t n = round < 80 ? static_cast<size_t>(round) : rng() % 1600;
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        uint16_t want = reference_checksum(bytes.data(), n);
        for (unsigned align = 0; align < 4; ++align) {
            flush_buffer buf(bytes, align);
            uint16_t got = static_cast<uint16_t>(~checksum_fold16(internet_checksum_buffer(buf.data(), static_cast<int>(n))));
            // A buffer at an odd address sums byte-swapped.
            EXPECT_EQ(got, (align & 1) ? swap16(want) : want) << "n " << n << " align " << align;
        }
    }
}

TEST(Checksum, ChainMatchesReferenceForSplitsSkipsAndOffsets) {
    kern_test::kernel_up();
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        size_t n = 1 + rng() % 3000;
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        // Build a chain of random piece sizes (1, 3, 7 and larger), each
        // piece at a random word offset inside its mbuf.
        mbuf* head = nullptr;
        mbuf** tail = &head;
        size_t at = 0;
        while (at < n) {
            static const size_t sizes[] = {1, 3, 7, 2, 64, 150, 200};
            size_t piece = std::min(n - at, sizes[rng() % 7]);
            mbuf* m = mbuf_get(MT_DATA, 0);
            ASSERT_NE(m, nullptr);
            m->data += rng() % 4;
            std::memcpy(m->data, bytes.data() + at, piece);
            m->length = static_cast<int>(piece);
            at += piece;
            *tail = m;
            tail = &m->next;
            if (rng() % 5 == 0) {  // an empty mbuf in between
                mbuf* e = mbuf_get(MT_DATA, 0);
                *tail = e;
                tail = &e->next;
            }
        }
        int skip = static_cast<int>(rng() % (n + 1));
        int end = skip + static_cast<int>(rng() % (n - static_cast<size_t>(skip) + 1));
        uint16_t want = reference_checksum(bytes.data() + skip, static_cast<size_t>(end - skip));
        EXPECT_EQ(internet_checksum_mbuf(head, end, skip), want) << "n " << n << " skip " << skip << " end " << end;
        mbuf_free_chain(head);
    }
}

TEST(Checksum, ChainOfOneThreeAndSevenBytes) {
    kern_test::kernel_up();
    const uint8_t data[11] = {0x45, 0x00, 0x00, 0x1c, 0xbe, 0xef, 0x40, 0x00, 0x40, 0x11, 0x99};
    mbuf* head = nullptr;
    mbuf** tail = &head;
    size_t at = 0;
    for (size_t piece : {1, 3, 7}) {
        mbuf* m = mbuf_get(MT_DATA, 0);
        std::memcpy(m->data, data + at, piece);
        m->length = static_cast<int>(piece);
        at += piece;
        *tail = m;
        tail = &m->next;
    }
    EXPECT_EQ(internet_checksum_mbuf(head, 11, 0), reference_checksum(data, 11));
    EXPECT_EQ(internet_checksum_mbuf(head, 5, 5), 0xFFFF) << "an empty range";
    mbuf_free_chain(head);
}

TEST(Checksum, Ipv4HeaderAndPseudoHeader) {
    // 192.168.0.1 -> 192.168.0.199, a textbook header with checksum 0xb861.
    std::vector<uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                   0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
    for (unsigned align = 0; align < 4; ++align) {
        flush_buffer buf(header, align);
        EXPECT_EQ(ipv4_header_checksum(buf.data()), 0) << align;
    }
    header[10] = header[11] = 0;
    for (unsigned align = 0; align < 4; ++align) {
        flush_buffer buf(header, align);
        uint16_t c = ipv4_header_checksum(buf.data());
        EXPECT_EQ(c, 0x61b8) << "stored as b8 61 in memory, align " << align;
    }
    EXPECT_EQ(internet_checksum_pseudo_header(0xffffffff, 0xffffffff, 2), 2);  // 0x2_0000_0000 folds to 2
    EXPECT_EQ(internet_checksum_pseudo_header(0x0100a8c0, 0xc700a8c0, 0x11000000 + 0x1c00),
              checksum_fold16(uint64_t{0x0100a8c0} + 0xc700a8c0 + 0x11001c00));
}

std::string md5_hex(const std::string& s, size_t chunk) {
    md5_context c;
    md5_init(&c);
    for (size_t i = 0; i < s.size(); i += chunk) md5_update(&c, s.data() + i, std::min(chunk, s.size() - i));
    uint8_t d[16];
    md5_final(d, &c);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (uint8_t b : d) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

TEST(Md5, Rfc1321TestSuite) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto [text, digest] : vectors) {
        for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{1000}}) {
            EXPECT_EQ(md5_hex(text, chunk), digest) << '"' << text << "\" in pieces of " << chunk;
        }
    }
    md5_context c;
    md5_init(&c);
    md5_update(&c, "abc", 3);
    uint8_t d[16];
    md5_final(d, &c);
    md5_context zero{};
    EXPECT_EQ(std::memcmp(&c, &zero, sizeof c), 0) << "the context is wiped";
}

// Wire bytes are network order whatever the host's order and wherever the
// field lies; the value forms agree with the memory forms.
TEST(ByteOrder, GoldenBytesAtEveryAlignment) {
    const struct {
        uint32_t value;
        uint8_t bytes[4];
    } cases32[] = {{0, {0, 0, 0, 0}},
                   {0x01020304u, {1, 2, 3, 4}},
                   {0xc6120002u, {0xc6, 0x12, 0, 2}},
                   {0xffffffffu, {0xff, 0xff, 0xff, 0xff}},
                   {0x80000001u, {0x80, 0, 0, 1}}};
    const struct {
        uint16_t value;
        uint8_t bytes[2];
    } cases16[] = {{0, {0, 0}}, {0x0102, {1, 2}}, {1500, {0x05, 0xdc}}, {0xffff, {0xff, 0xff}}, {0x8001, {0x80, 1}}};
    for (int offset = 0; offset < 4; ++offset) {
        for (const auto& c : cases32) {
            uint8_t buffer[8] = {};
            store_be32(buffer + offset, c.value);
            EXPECT_EQ(std::memcmp(buffer + offset, c.bytes, 4), 0) << std::hex << c.value << " at " << offset;
            EXPECT_EQ(load_be32(c.bytes), c.value);
            EXPECT_EQ(load_be32(buffer + offset), c.value);
            uint32_t held;
            std::memcpy(&held, c.bytes, 4);
            EXPECT_EQ(be32_to_host(held), c.value);
            EXPECT_EQ(host_to_be32(c.value), held);
        }
        for (const auto& c : cases16) {
            uint8_t buffer[8] = {};
            store_be16(buffer + offset, c.value);
            EXPECT_EQ(std::memcmp(buffer + offset, c.bytes, 2), 0) << c.value << " at " << offset;
            EXPECT_EQ(load_be16(buffer + offset), c.value);
            uint16_t held;
            std::memcpy(&held, c.bytes, 2);
            EXPECT_EQ(be16_to_host(held), c.value);
            EXPECT_EQ(host_to_be16(c.value), held);
        }
    }
}

}  // namespace
