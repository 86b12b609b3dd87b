// squid 5 as an authenticating CONNECT proxy on a free port of 127.0.0.1,
// for user "u" with password "p". As root squid drops to user "proxy", so
// its folder is handed to that user. Stopped (and its shared-memory files
// removed) at destruction.
#pragma once

#include <cstdint>
#include <string>

#include "tests/support/test_support.h"

namespace qxtest {

enum class SquidAuth {
  basic,
  digest,
  negotiate,  // a scheme our client cannot answer
  // Digest offered first (its password file holds "digest-only" for u),
  // then Basic with "p": only a client that picks Basic gets in with "p".
  digestAndBasic,
};

class Squid {
 public:
  // extraRules: squid.conf lines placed after the "authed" acl and before
  // the access rules that require it (for example a deny for some ports).
  explicit Squid(SquidAuth auth, const std::string& extraRules = std::string());
  ~Squid();
  Squid(const Squid&) = delete;
  Squid& operator=(const Squid&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  std::string log() const;
  std::string accessLog() const;

 private:
  bool answers();

  TempDir dir_;
  int port_ = 0;
  std::string name_;
  Child child_;
  bool ready_ = false;
};

}  // namespace qxtest
