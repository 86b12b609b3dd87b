/*
 * Implements the routing tree as a binary trie over the key's bits, counted from the head's byte
 * offset. Add, lookup, delete and walk-from first turn a mask into a prefix length with
 * prefix_bits, then follow or build the path of that many bits from the head's top node. A node
 * holds at most one leaf. Deletes and failed allocations prune leafless, childless nodes back
 * toward the top. radix_match instead follows the key's bits to the end of its path, remembering
 * the deepest leaf it passed.
 */
#include "lib/stack/route/radix.h"

#include <algorithm>
#include <new>

#include "lib/stack/inet/ipv4_wire.h"
#include "lib/stack/kern/test_hooks.h"
#include "lib/stack/kern/load_lifetime.h"

namespace Kstn::System::Net {

// parent lets prune climb back up. leaf is null, or the route whose prefix ends at this node.
struct radix_trie_node {
    radix_trie_node* child[2];
    radix_trie_node* parent;
    radix_node* leaf;
};

namespace {

// Node allocations that tests make fail.
test_fault_plan node_faults;

const uint8_t* bytes(const socket_address* a) { return reinterpret_cast<const uint8_t*>(a); }

// Bit 0 is the high bit of the byte at the offset. Bytes past the key's length read as zero.
// Example: offset 4, bit 9 reads byte 5 shifted right by 6.
int key_bit(const socket_address* key, int offset_bytes, int bit) {
    int byte = offset_bytes + bit / 8;
    if (byte >= socket_address_length(key)) return 0;
    return (bytes(key)[byte] >> (7 - bit % 8)) & 1;
}

// Counts the leading one bits, so mask bytes ff ff f0 00 from the offset give 20. It stops at the
// first byte that is not ff, so bits after a gap are not seen. A null mask gives max_bits, the
// whole key.
int prefix_bits(const socket_address* mask, int offset_bytes, int max_bits) {
    if (!mask) return max_bits;
    int length = socket_address_length(mask);
    int bits = 0;
    for (int i = offset_bytes; i < length && bits < max_bits; ++i) {
        uint8_t b = bytes(mask)[i];
        if (b == 0xff) {
            bits += 8;
            continue;
        }
        while (b & 0x80) {
            ++bits;
            b = static_cast<uint8_t>(b << 1);
        }
        break;
    }
    return std::min(bits, max_bits);
}

// Never removes head->top, so the trie always has a root for match and walk.
void prune(radix_head* head, radix_trie_node* n) {
    while (n != head->top && !n->leaf && !n->child[0] && !n->child[1]) {
        radix_trie_node* p = n->parent;
        p->child[p->child[1] == n ? 1 : 0] = nullptr;
        tracked_delete(n);
        n = p;
    }
}

// The node of the key's first bits, or null. With create, the missing
// nodes on the way are made; when one cannot be, those made so far go
// again and the result is null.
radix_trie_node* find_node(radix_head* head, const socket_address* key, int bits, bool create) {
    radix_trie_node* n = head->top;
    for (int i = 0; i < bits; ++i) {
        int b = key_bit(key, head->offset_bytes, i);
        if (!n->child[b]) {
            if (!create) return nullptr;
            auto* c = node_faults.fails() ? nullptr : tracked_new<radix_trie_node>();
            if (!c) {
                // Any nodes made on this call have no leaf or other child, so pruning from n
                // removes them again.
                prune(head, n);
                return nullptr;
            }
            c->parent = n;
            n->child[b] = c;
        }
        n = n->child[b];
    }
    return n;
}

int walk(radix_trie_node* n, int (*f)(radix_node*, void*), void* argument) {
    if (!n) return 0;
    // Children first, so that f may delete the leaf it is given.
    radix_trie_node* c0 = n->child[0];
    radix_trie_node* c1 = n->child[1];
    radix_node* leaf = n->leaf;
    // A nonzero result from either subtree ends the whole walk. A null start node gives 0.
    if (int r = walk(c0, f, argument)) return r;
    if (int r = walk(c1, f, argument)) return r;
    if (leaf) return f(leaf, argument);
    return 0;
}

}  // namespace

void radix_fail_node_allocations_for_tests(int count, int skip) { node_faults.set(count, skip); }

int radix_head_init(radix_head** slot, int offset_bits, int max_key_length) {
    // An existing head is kept as it is and still counts as success.
    if (*slot) return 1;
    auto* h = tracked_new<radix_head>();
    if (!h) return 0;
    h->top = tracked_new<radix_trie_node>();
    if (!h->top || !stack_mutex_init(&h->mutex)) {
        tracked_delete(h->top);
        tracked_delete(h);
        return 0;
    }
    h->offset_bytes = offset_bits / 8;
    // Example: offset_bits 32 and max_key_length 16 give offset_bytes 4 and max_key_bits 96.
    h->max_key_bits = (max_key_length - h->offset_bytes) * 8;
    h->add = radix_add_route;
    h->match = radix_match;
    *slot = h;
    return 1;
}

radix_node* radix_add_route(const socket_address* key, const socket_address* mask, radix_head* head,
                            radix_node* node) {
    int bits = prefix_bits(mask, head->offset_bytes, head->max_key_bits);
    radix_trie_node* n = find_node(head, key, bits, true);
    if (!n) return nullptr;
    // Reached only when the path already existed, so a refused duplicate leaves no new nodes
    // behind.
    if (n->leaf) return nullptr;
    node->key = key;
    node->mask = mask;
    node->prefix_bits = bits;
    node->owner = n;
    n->leaf = node;
    return node;
}

radix_node* radix_lookup(const socket_address* key, const socket_address* mask, radix_head* head) {
    int bits = prefix_bits(mask, head->offset_bytes, head->max_key_bits);
    radix_trie_node* n = find_node(head, key, bits, false);
    return n ? n->leaf : nullptr;
}

radix_node* radix_delete(const socket_address* key, const socket_address* mask, radix_head* head) {
    int bits = prefix_bits(mask, head->offset_bytes, head->max_key_bits);
    radix_trie_node* n = find_node(head, key, bits, false);
    if (!n || !n->leaf) return nullptr;
    radix_node* leaf = n->leaf;
    n->leaf = nullptr;
    // owner is cleared because the leaf has left the tree. prune then drops the nodes that held
    // only this leaf.
    leaf->owner = nullptr;
    prune(head, n);
    return leaf;
}

radix_node* radix_match(const socket_address* key, radix_head* head) {
    radix_trie_node* n = head->top;
    // The top's leaf has a zero-length prefix and is the fallback for every key.
    radix_node* best = n->leaf;
    // The loop ends early when the path runs out.
    for (int i = 0; i < head->max_key_bits && n; ++i) {
        n = n->child[key_bit(key, head->offset_bytes, i)];
        if (n && n->leaf) best = n->leaf;
    }
    return best;
}

int radix_walk(radix_head* head, int (*f)(radix_node*, void*), void* argument) {
    return walk(head->top, f, argument);
}

int radix_walk_from(radix_head* head, const socket_address* key, const socket_address* mask,
                    int (*f)(radix_node*, void*), void* argument) {
    int bits = prefix_bits(mask, head->offset_bytes, head->max_key_bits);
    return walk(find_node(head, key, bits, false), f, argument);
}

// Scans every bit from the offset to the mask's end. Bytes ff 00 ff fail, because a one follows a
// zero.
bool radix_mask_is_prefix(const socket_address* mask, int offset_bytes) {
    bool zero_seen = false;
    for (int i = offset_bytes; i < socket_address_length(mask); ++i) {
        for (int b = 7; b >= 0; --b) {
            bool one = (bytes(mask)[i] >> b) & 1;
            if (one && zero_seen) return false;
            if (!one) zero_seen = true;
        }
    }
    return true;
}

bool radix_satisfies_leaf(const socket_address* key, const radix_node* leaf, radix_head* head) {
    // Compares only the leaf's first prefix_bits bits.
    for (int i = 0; i < leaf->prefix_bits; ++i)
        if (key_bit(key, head->offset_bytes, i) != key_bit(leaf->key, head->offset_bytes, i)) return false;
    return true;
}

// A null m stands for a host route, more specific than any mask. Nothing is more specific than a
// null n.
bool radix_refines(const socket_address* m, const socket_address* n) {
    if (!n) return false;
    if (!m) return true;
    int lm = socket_address_length(m), ln = socket_address_length(n);
    int length = std::max(lm, ln);
    bool more = false;
    // The first two bytes are skipped. (a & b) != b means m lacks one of n's bits. Example: m ff
    // ff 00 against n ff 00 00 gives true; equal masks give false.
    for (int i = 2; i < length; ++i) {
        uint8_t a = i < lm ? bytes(m)[i] : 0;
        uint8_t b = i < ln ? bytes(n)[i] : 0;
        if ((a & b) != b) return false;
        if (a != b) more = true;
    }
    return more;
}

}  // namespace Kstn::System::Net
