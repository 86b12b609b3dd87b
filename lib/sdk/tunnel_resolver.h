// TunnelResolver: the SDK's name and address look-ups through the tunnel.
// Queries go as SDK datagram sockets (bound to the tunnel address) to the
// name servers the tunnel server named at Connect; the raw replies stay
// in a cache of at most 257 names, dropped least recently used first.
//
// GetAddrInfo: arguments -> service port -> loopback list or address
//   literal (no query) -> name checks -> cache copy (cacheLock_) -> A
//   and/or AAAA query for what is not cached -> parse -> store
//   (cacheLock_).
// ExchangeQuery: own socket and selector -> send -> wait for a reply from
//   the server's address and port 53 that carries the query's id and
//   question; anything else is dropped and the wait goes on.
//
// The server list has its own lock (dnsLock_), never held together with
// cacheLock_; neither is held during a query.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "lib/sdk/dns_message.h"

namespace Kstn::QX::Sdk {

class QuexwaySdk;

class TunnelResolver {
 public:
  // Results (getaddrinfo error numbers in Windows Sockets numbering).
  static constexpr int kNoMemory = 8, kBadFlags = 10022, kSocketType = 10044, kFamily = 10047, kService = 10109,
                       kNoName = 11001, kNoServer = 11003, kNoData = 11004;
  // The cache keeps at most this many names.
  static constexpr size_t kCacheNames = 257;

  explicit TunnelResolver(QuexwaySdk& sdk) : sdk_(sdk) {}
  TunnelResolver(const TunnelResolver&) = delete;
  TunnelResolver& operator=(const TunnelResolver&) = delete;

  // Replaced by every Connect, in the order the tunnel server gave them.
  void SetServers(std::vector<std::string> servers);
  std::vector<std::string> Servers() const;

  int GetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result);
  int GetNameInfo(const sockaddr* address, char* host, int hostSize, char* service, int serviceSize, int flags);

  // Queries sent so far (every datagram that left for a server).
  uint64_t QueriesSent() const { return queriesSent_.load(); }
  size_t CachedNames() const;

 private:
  struct DnsCacheEntry {
    uint8_t aReply[Dns::kReplyBuffer] = {};
    int aQueryLength = 0;
    int aReplyLength = 0;  // 0: not asked, -1: failed, else the reply's length
    uint8_t aaaaReply[Dns::kReplyBuffer] = {};
    int aaaaQueryLength = 0;
    int aaaaReplyLength = 0;
    int64_t lastUse = 0;
  };
  struct CacheSlot {
    DnsCacheEntry entry;
    std::multimap<int64_t, std::string>::iterator age;
  };

  // Asks for one type unless the entry has it; parses what it has into
  // *list (socket type 0).
  void Lookup(const std::string& name, uint16_t type, int family, uint16_t port, uint8_t* reply, int& queryLength,
              int& replyLength, addrinfo** list);
  // The reply's length from the first server that answers, or -1.
  int QueryServers(const uint8_t* query, size_t length, uint8_t* reply);
  int ExchangeQuery(const uint8_t* query, size_t length, uint8_t* reply, const std::string& server);
  void Store(const std::string& name, const DnsCacheEntry& entry);

  QuexwaySdk& sdk_;

  mutable std::mutex dnsLock_;
  std::vector<std::string> servers_;  // guarded by dnsLock_

  mutable std::mutex cacheLock_;
  std::map<std::string, CacheSlot> nameCache_;       // guarded by cacheLock_
  std::multimap<int64_t, std::string> ageIndex_;     // guarded by cacheLock_; last use -> name

  std::atomic<uint64_t> queriesSent_{0};
};

// A numeric IPv4 or IPv6 address text: its family (AF_INET, AF_INET6) and
// bytes, or 0.
int NumericAddress(const char* text, uint8_t* out);

}  // namespace Kstn::QX::Sdk
