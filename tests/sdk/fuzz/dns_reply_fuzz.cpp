// Fuzz target: a datagram that comes back to the resolver's query socket,
// taken the way the resolver takes it: accepted or not against the query
// it asked, then its answer records read for A, AAAA or PTR.
//
// Input: byte 0 picks the query type (A, AAAA, PTR, by value mod 3) and,
// in its bit 2, whether the caller's list already holds a node; the rest
// is the datagram (cut to the 513 bytes a receive takes). The query is
// rebuilt from the datagram's own id and question name when that name
// reads as plain labels, so that seeds from real replies are accepted;
// otherwise a fixed question is asked.
//
// Invariants: an accepted reply is 12..512 bytes with the query's id and
// question; the nodes made are of the asked family with its address
// length and the port given, never two with one address, never more than
// the answer count, and none equal to the caller's; a pointer name fits
// 255 bytes; a second reading gives the same result.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "lib/sdk/dns_message.h"
#include "support/fuzz_support.h"

namespace {

using namespace Kstn::QX::Sdk;

// The question name of a reply as text, when it is plain labels.
bool QuestionName(const uint8_t* m, size_t length, std::string& name) {
  size_t at = Dns::kHeader;
  while (at < length && m[at] != 0) {
    const size_t label = m[at];
    if (label > 63 || at + 1 + label > length) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(m + at + 1), label);
    at += 1 + label;
  }
  return at < length && !name.empty();
}

std::vector<std::string> Addresses(const addrinfo* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->ai_next) {
    const auto* a = reinterpret_cast<const uint8_t*>(list->ai_addr);
    if (list->ai_family == AF_INET)
      out.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in*>(a)->sin_addr), 4);
    else
      out.emplace_back(reinterpret_cast<const char*>(&reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr), 16);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint16_t types[3] = {Dns::kTypeA, Dns::kTypeAaaa, Dns::kTypePtr};
  const uint16_t type = types[data[0] % 3];
  const bool callerList = data[0] & 4;
  // The reply in a buffer of its own size, so that a read past it shows.
  const size_t length = std::min<size_t>(size - 1, Dns::kReplyBuffer);
  std::vector<uint8_t> reply(data + 1, data + 1 + length);

  std::string name;
  if (!QuestionName(reply.data(), reply.size(), name) || !Dns::NameAskable(name)) name = "peer.test";
  const uint16_t id = reply.size() >= 2 ? static_cast<uint16_t>(reply[0] << 8 | reply[1]) : 0;
  uint8_t query[Dns::kMaxMessage];
  const size_t queryLength = Dns::BuildQuery(name, type, id, Dns::kRecursionDesired, query);
  QX_FUZZ_CHECK(queryLength > Dns::kHeader && queryLength <= Dns::kMaxMessage);

  const bool accepted = Dns::Answers(query, queryLength, reply.data(), reply.size());
  if (accepted) {
    QX_FUZZ_CHECK(reply.size() >= queryLength && reply.size() <= Dns::kMaxMessage);
    QX_FUZZ_CHECK(std::memcmp(reply.data(), query, 2) == 0);
  }
  // Read it at the answer section of the query, as the resolver does, and
  // (for what was not accepted) from the question, to walk odd offsets.
  const size_t offset = accepted ? queryLength : Dns::kHeader;
  const int family = type == Dns::kTypeAaaa ? AF_INET6 : AF_INET;
  const size_t addressLength = family == AF_INET ? 4 : 16;
  const unsigned answers = reply.size() >= 8 ? static_cast<unsigned>(reply[6] << 8 | reply[7]) : 0;

  if (type == Dns::kTypePtr) {
    const Dns::Answer a = Dns::ParseAnswer(reply.data(), reply.size(), offset, family, 0, nullptr);
    QX_FUZZ_CHECK(a.added == nullptr);
    if (a.pointerFound) QX_FUZZ_CHECK(a.host.size() <= 253);
    else QX_FUZZ_CHECK(a.host.empty());
    const Dns::Answer again = Dns::ParseAnswer(reply.data(), reply.size(), offset, family, 0, nullptr);
    QX_FUZZ_CHECK(again.pointerFound == a.pointerFound && again.host == a.host);
    return 0;
  }

  addrinfo* list = nullptr;
  uint8_t callerAddress[16] = {198, 18, 0, 10};
  if (callerList) list = Dns::NewNode(family, callerAddress, htons(80), 0, 0);
  const Dns::Answer a = Dns::ParseAnswer(reply.data(), reply.size(), offset, family, htons(80), &list);
  const std::vector<std::string> all = Addresses(list);
  const std::vector<std::string> added = Addresses(a.added);
  QX_FUZZ_CHECK(added.size() <= answers);
  QX_FUZZ_CHECK(all.size() == added.size() + (callerList ? 1 : 0));
  QX_FUZZ_CHECK(std::set<std::string>(all.begin(), all.end()).size() == all.size());
  for (const addrinfo* n = a.added; n != nullptr; n = n->ai_next) {
    QX_FUZZ_CHECK(n->ai_family == family);
    QX_FUZZ_CHECK(n->ai_addrlen == (family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)));
    QX_FUZZ_CHECK(n->ai_protocol == (family == AF_INET ? 0 : IPPROTO_IPV6));
    QX_FUZZ_CHECK(reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_port == htons(80));
    QX_FUZZ_CHECK(n->ai_canonname == nullptr);
  }
  for (const std::string& address : added) QX_FUZZ_CHECK(address.size() == addressLength);
  if (a.pointerFound) QX_FUZZ_CHECK(a.added == nullptr);

  addrinfo* second = callerList ? Dns::NewNode(family, callerAddress, htons(80), 0, 0) : nullptr;
  const std::vector<std::string> again =
      Addresses(Dns::ParseAnswer(reply.data(), reply.size(), offset, family, htons(80), &second).added);
  QX_FUZZ_CHECK(again == added);
  Dns::FreeNodes(second);
  Dns::FreeNodes(list);
  return 0;
}
