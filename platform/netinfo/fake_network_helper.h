// A network helper whose address and links the tests set: the address the
// next lookup finds (none: ""), what connectInternet brings up, which
// addresses are dial-up links; it counts the calls and records every
// hang-up with its address (a hung-up link stops being dial-up).
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/netinfo/network_helper.h"

namespace platform::netinfo {

class FakeNetworkHelper : public NetworkHelper {
 public:
  explicit FakeNetworkHelper(std::string address = "192.0.2.10") : address_(std::move(address)) {}

  // The address lookups find from now on ("" for none).
  void SetAddress(const std::string& address);
  // The address a connectInternet makes appear ("" leaves things as they are).
  void SetAddressAfterConnect(const std::string& address);
  void SetRasAddresses(std::set<std::string> addresses);

  int lookupLocalAddress() override;
  int isRasAddress(const std::string& address) override;
  void hangUpRasAddress(const std::string& address) override;

  int Lookups() const;
  int Connects() const;
  int Releases() const;
  std::vector<std::string> HangUps() const;

 protected:
  bool BringUp() override;
  void Release() override;

 private:
  mutable std::mutex lock_;
  std::string address_;                 // guarded by lock_
  std::string addressAfterConnect_;     // guarded by lock_
  std::set<std::string> rasAddresses_;  // guarded by lock_
  int lookups_ = 0, connects_ = 0, releases_ = 0;  // guarded by lock_
  std::vector<std::string> hangUps_;    // guarded by lock_
};

}  // namespace platform::netinfo
