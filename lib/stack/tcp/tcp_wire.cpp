// TCP option parsing and building.
#include "lib/stack/tcp/tcp_wire.h"

#include "lib/stack/kern/byte_order.h"
#include "lib/stack/tcp/tcp_tunables.h"

namespace Kstn::System::Net {

// out is reset first, so it holds only this block's options. End stops the walk and NOP takes one
// byte. Any other kind is kind, length, value. A bad length byte returns at once with what was
// parsed so far. A wrong fixed length adds one to bad, and the walk skips it by its stated length.
// Example: an MSS option of length 3 counts 1, and parsing goes on 3 bytes later.
int tcp_parse_options(const uint8_t* bytes, int length, bool syn, tcp_options* out) {
    *out = tcp_options{};
    int bad = 0;
    int i = 0;
    while (i < length) {
        uint8_t kind = bytes[i];
        if (kind == tcp_option::end) break;
        if (kind == tcp_option::nop) {
            ++i;
            continue;
        }
        // The kind is the last byte, so there is no length byte to read.
        if (i + 1 >= length) return bad + 1;
        int optlen = bytes[i + 1];
        // Requiring at least 2 makes i advance on every pass, and the upper bound keeps the value
        // inside the block.
        if (optlen < 2 || optlen > length - i) return bad + 1;
        const uint8_t* p = bytes + i + 2;
        switch (kind) {
        case tcp_option::mss:
            if (optlen != 4) {
                ++bad;
            } else if (syn) {
                out->present |= TOF_MSS;
                out->mss = load_be16(p);
            }
            break;
        case tcp_option::window_scale:
            if (optlen != 3) {
                ++bad;
            } else if (syn) {
                out->present |= TOF_SCALE;
                // A shift above the maximum is clamped to it, not rejected.
                out->scale = p[0] > tcp_max_window_shift ? tcp_max_window_shift : p[0];
            }
            break;
        case tcp_option::timestamp:
            if (optlen != 10) {
                ++bad;
            } else {
                out->present |= TOF_TIMESTAMP;
                out->timestamp_value = load_be32(p);
                out->timestamp_echo = load_be32(p + 4);
            }
            break;
        case tcp_option::sack:
            // A valid SACK option is 2 plus 8 bytes per block with at least one block; optlen 34
            // gives 4 blocks. Blocks beyond tcp_max_sack_blocks are dropped, though TOF_SACK is
            // still set.
            if ((optlen - 2) % 8 != 0 || optlen == 2) {
                ++bad;
            } else if (!syn) {
                out->present |= TOF_SACK;
                int n = (optlen - 2) / 8;
                for (int k = 0; k < n && out->sack_count < tcp_max_sack_blocks; ++k) {
                    out->sack[out->sack_count++] = {load_be32(p + 8 * k), load_be32(p + 8 * k + 4)};
                }
            }
            break;
        default:
            // SACK-permitted and unknown kinds are skipped.
            break;
        }
        i += optlen;
    }
    return bad;
}

// MSS takes 4 bytes, NOP plus window scale 4, and two NOPs plus timestamp 12; all three give 20.
int tcp_options_length(const tcp_option_request& r) {
    int n = (r.mss ? 4 : 0) + (r.scale ? 4 : 0) + (r.timestamp ? 12 : 0);
    return (n + 3) & ~3;
}

// Size is checked against both capacity and the 40-byte option space before anything is written,
// so on -1 out is untouched. The leading NOPs place the scale option and the timestamp values on
// 4-byte boundaries.
int tcp_build_options(const tcp_option_request& r, uint8_t* out, int capacity) {
    int total = tcp_options_length(r);
    if (total > capacity || total > tcp_max_options) return -1;
    int i = 0;
    if (r.mss) {
        out[i++] = tcp_option::mss;
        out[i++] = 4;
        store_be16(out + i, r.mss_value);
        i += 2;
    }
    if (r.scale) {
        out[i++] = tcp_option::nop;
        out[i++] = tcp_option::window_scale;
        out[i++] = 3;
        out[i++] = r.scale_value;
    }
    if (r.timestamp) {
        out[i++] = tcp_option::nop;
        out[i++] = tcp_option::nop;
        out[i++] = tcp_option::timestamp;
        out[i++] = 10;
        store_be32(out + i, r.timestamp_value);
        store_be32(out + i + 4, r.timestamp_echo);
        i += 8;
    }
    while (i < total) out[i++] = tcp_option::end;
    return total;
}

}  // namespace Kstn::System::Net
