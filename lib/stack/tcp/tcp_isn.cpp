// Initial sequence numbers.
#include "lib/stack/tcp/tcp_isn.h"

#include <cstring>
#include <mutex>

#include "lib/stack/kern/clock.h"
#include "lib/stack/kern/md5.h"
#include "lib/stack/kern/random.h"
#include "lib/stack/tcp/tcp_globals.h"
#include "lib/stack/tcp/tcp_seq.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

namespace {

// Guarded by tcp_list_lock.
struct isn_state {
    bool secret_made;
    uint32_t secret_time;
    uint8_t secret[32];
    uint32_t offset;
    uint32_t previous_offset;
    uint32_t previous_time;  // tick of the last 10 ms step taken
    bool started;
};
isn_state isn{};

// The time-driven part of the offset, taken in whole 10 ms steps since the
// last one: each step raises the offset to at least the previous step's
// value + 10485, compared modulo 2^32 so it keeps advancing across the
// wrap. Done when a number is handed out rather than by a tick timer: the
// offset is read nowhere else, so a timer would only wake a thread 100
// times a second to no effect. tcp_list_lock held.
void catch_up(uint32_t now) {
    if (!isn.started) {
        isn.started = true;
        isn.previous_time = now;
        isn.previous_offset = isn.offset;
        return;
    }
    uint32_t steps = (now - isn.previous_time) / static_cast<uint32_t>(tcp_isn_tick_period);
    if (steps == 0) return;
    uint64_t growth = static_cast<uint64_t>(steps) * tcp_isn_tick_increment;
    uint32_t floor = isn.previous_offset + static_cast<uint32_t>(growth);
    if (growth >= 0x80000000ull || seq_gt(floor, isn.offset)) isn.offset = floor;
    isn.previous_offset = isn.offset;
    isn.previous_time += steps * static_cast<uint32_t>(tcp_isn_tick_period);
}

}  // namespace

uint32_t tcp_initial_sequence(const tcp_connection_key& key) {
    tcp_locks_init();
    stack_lock_guard guard(&tcp_list_lock);
    uint32_t now = stack_ticks();
    if (!isn.secret_made ||
        (tcp_isn_reseed_seconds >= 1 && now - isn.secret_time > static_cast<uint32_t>(tcp_isn_reseed_seconds * hz))) {
        stack_secret(isn.secret, sizeof isn.secret);
        isn.secret_time = now;
        isn.secret_made = true;
    }
    md5_context c;
    md5_init(&c);
    md5_update(&c, &key.foreign_port, 2);
    md5_update(&c, &key.local_port, 2);
    if (key.ipv6) {
        md5_update(&c, key.foreign_address, 16);
        md5_update(&c, key.local_address, 16);
    } else {
        md5_update(&c, key.foreign_address + 12, 4);
        md5_update(&c, key.local_address + 12, 4);
    }
    md5_update(&c, isn.secret, sizeof isn.secret);
    uint8_t digest[16];
    md5_final(digest, &c);
    catch_up(now);
    isn.offset += 4096 + (static_cast<uint32_t>(stack_random()) & 0xfff);
    uint32_t word;
    std::memcpy(&word, digest, 4);
    return word + isn.offset;
}

void tcp_initial_sequence_start() {
    static std::once_flag once;
    std::call_once(once, [] {
        tcp_locks_init();
        stack_lock_guard guard(&tcp_list_lock);
        if (!isn.secret_made) {
            stack_secret(isn.secret, sizeof isn.secret);
            isn.secret_time = stack_ticks();
            isn.secret_made = true;
        }
        catch_up(stack_ticks());
    });
}

uint32_t tcp_initial_sequence_offset() {
    tcp_locks_init();
    stack_lock_guard guard(&tcp_list_lock);
    catch_up(stack_ticks());
    return isn.offset;
}

void tcp_initial_sequence_set_offset(uint32_t offset) {
    tcp_locks_init();
    stack_lock_guard guard(&tcp_list_lock);
    catch_up(stack_ticks());
    isn.offset = offset;
    isn.previous_offset = offset;
}

}  // namespace Kstn::System::Net
