// The routing table's tree: longest-prefix match over socket-address keys.
//
// Keys are socket addresses compared bit by bit from the head's offset to
// the end of the key (shorter keys compare as if padded with zeros). A
// netmask selects a prefix: the leading one bits of the mask from the
// offset (a host route has no mask and covers the whole key). The tree is a
// binary trie of prefixes; each node may carry one leaf per prefix, and a
// match walks down the key's bits remembering the deepest leaf it passed.
//
// A binary trie rather than a Patricia tree with a tree of masks: every
// mask the stack makes is a prefix (class and prefix-length masks, and the
// route table refuses others), for which both find the same longest match;
// and the trie's nodes are bounded by the routes the route zone allows.
#pragma once

#include <cstdint>

#include "lib/stack/kern/lock.h"

namespace Kstn::System::Net {

struct socket_address;
struct radix_trie_node;

struct radix_node {
    const socket_address* key;
    const socket_address* mask;  // null: host route
    int prefix_bits;
    radix_trie_node* owner;  // while in the tree
};

struct radix_head {
    radix_trie_node* top;
    int offset_bytes;
    int max_key_bits;
    // The family's operations: radix_add_route and radix_match, or its
    // hooks around them; close runs when a route in the tree is held by
    // the tree alone again (IPv4's marks it for expiry). Set once.
    radix_node* (*add)(const socket_address* key, const socket_address* mask, radix_head* head, radix_node* node);
    radix_node* (*match)(const socket_address* key, radix_head* head);
    void (*close)(radix_node* node, radix_head* head);
    stack_mutex mutex;
};

// A new head for keys compared from offset_bits. 1 when made or already
// there, 0 when memory ran out.
int radix_head_init(radix_head** slot, int offset_bits, int max_key_length);

// The leaf for key/mask (node filled in), or null when the same key and
// mask exist already or a node of the tree cannot be made (then nothing
// of the add stays in the tree; radix_lookup tells the two apart).
radix_node* radix_add_route(const socket_address* key, const socket_address* mask, radix_head* head,
                            radix_node* node);
// Removes and returns the leaf of exactly key/mask, or null.
radix_node* radix_delete(const socket_address* key, const socket_address* mask, radix_head* head);
// Longest-prefix match, or null.
radix_node* radix_match(const socket_address* key, radix_head* head);
// Exact key and mask, or null.
radix_node* radix_lookup(const socket_address* key, const socket_address* mask, radix_head* head);
// Calls f on every leaf, stopping at the first nonzero result (returned).
int radix_walk(radix_head* head, int (*f)(radix_node* node, void* argument), void* argument);
// The same for the leaves at and below the prefix key/mask.
int radix_walk_from(radix_head* head, const socket_address* key, const socket_address* mask,
                    int (*f)(radix_node* node, void* argument), void* argument);
// Whether the mask is a prefix (its one bits all lead), from the offset.
bool radix_mask_is_prefix(const socket_address* mask, int offset_bytes);
// Whether the key lies under the leaf's prefix.
bool radix_satisfies_leaf(const socket_address* key, const radix_node* leaf, radix_head* head);
// Whether mask m is strictly more specific than mask n.
bool radix_refines(const socket_address* m, const socket_address* n);
// Tests: of the next node allocations, skip pass and the count after them
// fail as if memory had run out.
void radix_fail_node_allocations_for_tests(int count, int skip = 0);

}  // namespace Kstn::System::Net
