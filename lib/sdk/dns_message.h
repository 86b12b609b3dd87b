// DNS messages of the tunnel resolver (RFC 1035): building a query,
// deciding whether a reply answers it, reading its address and pointer
// records, and the reverse names of addresses. No state and no I/O; every
// reader stays within the bytes it was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct addrinfo;

namespace Kstn::QX::Sdk::Dns {

// Message limits over UDP: a query and an accepted reply fit 512 bytes
// (the reply buffer has one byte more, so an overlong datagram shows).
constexpr size_t kMaxMessage = 512;
constexpr size_t kReplyBuffer = 513;
constexpr size_t kHeader = 12;
constexpr uint16_t kTypeA = 1, kTypePtr = 12, kTypeAaaa = 28;
constexpr uint16_t kClassIn = 1;
constexpr uint16_t kRecursionDesired = 0x0100;

// Writes a query for `name` (one trailing dot is dropped) into `out`
// (kMaxMessage bytes). Returns its length, or 0 when the name cannot be
// asked: empty, an empty label, a label over 63 bytes, a name over 255
// bytes on the wire.
size_t BuildQuery(const std::string& name, uint16_t type, uint16_t id, uint16_t flags, uint8_t* out);

// Whether `name` passes BuildQuery's checks.
bool NameAskable(const std::string& name);

// A reply answers the query when it is 12..512 bytes long, carries the
// query's id and repeats its question byte for byte.
bool Answers(const uint8_t* query, size_t queryLength, const uint8_t* reply, size_t replyLength);

// What ParseAnswer found.
struct Answer {
  addrinfo* added = nullptr;  // the nodes appended to the caller's list
  bool pointerFound = false;  // a pointer record's name was read
  std::string host;           // that name, labels joined by "."
};

// Walks the answer records of `reply` (its first `length` bytes) from
// `offset`. Address records of `family` (AF_INET: A, AF_INET6: AAAA) of
// class IN become nodes { family, port (network order), address } that
// are appended to *list unless an equal address already stands there;
// `list` may be NULL (nothing is made). The first pointer record of class
// IN ends the walk: its name goes to Answer::host and no node is
// appended. A record that runs past `length`, or an owner name that does,
// ends the walk; the records before it count.
Answer ParseAnswer(const uint8_t* reply, size_t length, size_t offset, int family, uint16_t port, addrinfo** list);

// "4.3.2.1.in-addr.arpa" for 1.2.3.4; for IPv6 the 32 nibbles of the 16
// bytes in reverse order, then "ip6.arpa".
std::string ReverseName(int family, const uint8_t* address);

// Frees a list of nodes made here or by the resolver (address blocks
// included).
void FreeNodes(addrinfo* list);

// A node { family, socket type, protocol, address, port } with its
// address block; family AF_INET (4 bytes) or AF_INET6 (16 bytes).
addrinfo* NewNode(int family, const void* address, uint16_t portNetwork, int socketType, int protocol);

}  // namespace Kstn::QX::Sdk::Dns
