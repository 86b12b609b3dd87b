// SYN cookie generation and checking.
#include "lib/stack/tcp/tcp_syncookie.h"

#include <cstring>
#include <mutex>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/md5.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/tcp/tcp_debug.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_records.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

// Indexed by the 2-bit MSS code a cookie carries; entry 0 stands for "no MSS option" and is turned
// into the family's absent-MSS size when a cookie is checked.
const uint16_t syn_cookie_mss_table[4] = {0, 536, 1460, 8960};

namespace {

// One secret per slot; the cookie's low 5 bits name the slot, so the checker can find the secret
// that made it.
struct secret_slot {
    uint32_t words[4];
    uint32_t expiry;  // ticks
};
// Guarded by tcp_list_lock.
secret_slot secrets[syn_cookie_slots];

// Two slots per second of ticks, wrapped by the mask, so syn_cookie_slots must be a power of two.
uint32_t slot_of(uint32_t now) {
    return static_cast<uint32_t>((static_cast<uint64_t>(now) * 2 / hz) & (syn_cookie_slots - 1));
}

// IPv6 hashes both full 16-byte addresses and leaves the first 8 record bytes zero. IPv4 takes the
// last 4 bytes of each address into those 8 bytes. The 28-byte record then holds the 16-byte
// secret at offset 8 and both ports, in their stored byte order, at offsets 24 and 26.
void digest_of(const tcp_connection_key& key, const secret_slot& s, uint32_t out[4]) {
    md5_context c;
    md5_init(&c);
    if (key.ipv6) {
        md5_update(&c, key.local_address, 16);
        md5_update(&c, key.foreign_address, 16);
    }
    uint8_t record[28] = {};
    if (!key.ipv6) {
        std::memcpy(record, key.local_address + 12, 4);
        std::memcpy(record + 4, key.foreign_address + 12, 4);
    }
    std::memcpy(record + 8, s.words, 16);
    std::memcpy(record + 24, &key.local_port, 2);
    std::memcpy(record + 26, &key.foreign_port, 2);
    md5_update(&c, record, sizeof record);
    uint8_t digest[16];
    md5_final(digest, &c);
    std::memcpy(out, digest, 16);
}

}  // namespace

void syn_cookie_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The locks must exist before the guard below can take tcp_list_lock.
        tcp_locks_init();
        stack_lock_guard guard(&tcp_list_lock);
        // Every slot holds a random key from the start; all count as expired,
        // so each is refilled (with a fresh life) when first used and none
        // can validate before that.
        uint32_t now = stack_ticks();
        for (auto& s : secrets) {
            stack_secret(s.words, sizeof s.words);
            s.expiry = now - 1;
        }
    });
}

tcp_seq syn_cookie_generate(const tcp_connection_key& key, tcp_seq irs, uint16_t peer_mss, uint32_t* flow_out) {
    syn_cookie_init();
    stack_lock_guard guard(&tcp_list_lock);
    uint32_t now = stack_ticks();
    uint32_t slot = slot_of(now);
    secret_slot& s = secrets[slot];
    // A slot comes round again every 16 s. Its key is renewed at the first
    // use of each round, so every cookie gets (nearly) the full life rather
    // than the remainder of a key made a round earlier.
    if (static_cast<int32_t>(s.expiry - now) < syn_cookie_lifetime - syn_cookie_slot_ticks) {
        stack_secret(s.words, sizeof s.words);
        s.expiry = now + syn_cookie_lifetime;
    }
    uint32_t index = 0;
    // Picks the largest entry not above peer_mss. With peer_mss 1400, entry 3 and entry 2 are too
    // big and entry 1 (536) wins. An absent MSS (0) falls through to index 0.
    for (uint32_t i = 3; i >= 1; --i) {
        if (syn_cookie_mss_table[i] <= peer_mss) {
            index = i;
            break;
        }
    }
    uint32_t d[4];
    digest_of(key, s, d);
    if (flow_out) *flow_out = d[1];
    tcp_count(tcpstat.syncache_cookies_sent);
    // The low 5 bits of the digest are cleared so the slot lands there. The index goes in bits 5-6
    // under the digest, and everything is XORed with irs. Bits 7 and up stay pure digest, which is
    // what the checker verifies.
    return (d[0] & ~31u) ^ ((index * 32 + slot) ^ irs);
}

// Example: now 0x1003 with code 5 gives 0x1005, which is ahead of now, so 16 is taken off to give
// 0xFF5. Its low 4 bits are still 5.
uint32_t syn_cookie_timestamp(uint32_t now, uint32_t code) {
    uint32_t v = (now & ~syn_cookie_timestamp_mask) | (code & syn_cookie_timestamp_mask);
    if (seq_gt(v, now)) v -= syn_cookie_timestamp_mask + 1;
    return v;
}

bool syn_cookie_check(const tcp_connection_key& key, tcp_seq sequence, tcp_seq acknowledgement, bool has_timestamp,
                      uint32_t timestamp_value, uint32_t timestamp_echo, uint32_t listener_evicted_at,
                      syn_cookie_result* out) {
    syn_cookie_init();
    stack_lock_guard guard(&tcp_list_lock);
    uint32_t now = stack_ticks();
    // The ACK acknowledges the cookie plus one and the peer's sequence is irs plus one. XORing
    // both minus one undoes the irs XOR and leaves the digest bits, the index and the slot.
    uint32_t data = (acknowledgement - 1) ^ (sequence - 1);
    uint32_t slot = data & 31;
    const secret_slot& s = secrets[slot];
    if (tick_before(s.expiry, now)) {
        tcp_debug_line("now:%u, xxx:%u\n", now, s.expiry);
        return false;
    }
    // This refuses a cookie when the listener has an eviction time and more than
    // syn_cookie_lifetime ticks have passed since then. A listener that never evicted (0) is not
    // restricted.
    if (listener_evicted_at != 0 && now - listener_evicted_at > static_cast<uint32_t>(syn_cookie_lifetime)) {
        tcp_debug_line("now:%u, yyy:%u\n", now, listener_evicted_at);
        return false;
    }
    uint32_t d[4];
    digest_of(key, s, d);
    // XORing with the digest zeroes bits 7 and up for a genuine cookie. Bits 5-6 are then the
    // index, and the low 5 bits (the digest's own low bits XOR the slot) do not affect data >> 5.
    data ^= d[0];
    if (data & ~0x7fu) return false;
    *out = syn_cookie_result{};
    out->initial_receive_seq = sequence - 1;
    out->initial_send_seq = acknowledgement - 1;
    out->flow = d[1];
    uint16_t mss = syn_cookie_mss_table[data >> 5];
    out->peer_mss = mss != 0 ? mss : static_cast<uint16_t>(key.ipv6 ? tcp_absent_mss_ipv6 : tcp_absent_mss_ipv4);
    if (has_timestamp) {
        out->timestamps = true;
        out->recent_timestamp = timestamp_value;
        // The peer echoes the timestamp value built by syn_cookie_timestamp, so its low bits are
        // the shift code. A code of syn_cookie_no_scale, or any shift above tcp_max_window_shift,
        // leaves scaling off.
        uint32_t code = timestamp_echo & syn_cookie_timestamp_mask;
        if (code != syn_cookie_no_scale && code <= static_cast<uint32_t>(tcp_max_window_shift)) {
            out->scale = true;
            out->peer_scale = static_cast<uint8_t>(code);
        }
    }
    tcp_count(tcpstat.syncache_cookies_received);
    return true;
}

}  // namespace Kstn::System::Net
