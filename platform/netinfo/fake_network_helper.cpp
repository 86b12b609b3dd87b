/*
 * Implements the test network helper: setters store what later lookups, connects and dial-up tests
 * see, and each overridden operation records itself under one mutex. The found address goes
 * through the base class's StoreAddress, which takes a lock of its own, so it is called after
 * lock_ is released.
 */
#include "platform/netinfo/fake_network_helper.h"

namespace platform::netinfo {

void FakeNetworkHelper::SetAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  address_ = address;
}

void FakeNetworkHelper::SetAddressAfterConnect(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  addressAfterConnect_ = address;
}

void FakeNetworkHelper::SetRasAddresses(std::set<std::string> addresses) {
  std::lock_guard<std::mutex> g(lock_);
  rasAddresses_ = std::move(addresses);
}

int FakeNetworkHelper::lookupLocalAddress() {
  std::string address;
  {
    std::lock_guard<std::mutex> g(lock_);
    ++lookups_;
    address = address_;
  }
  // An empty address means no usable one: 1 is returned and LocalAddress keeps the last stored
  // address.
  if (address.empty()) return 1;
  StoreAddress(address);
  return 0;
}

int FakeNetworkHelper::isRasAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  return rasAddresses_.count(address) != 0 ? 1 : 0;
}

void FakeNetworkHelper::hangUpRasAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  // Erasing makes a later isRasAddress on the same address answer 0, while the hang-up stays
  // recorded.
  rasAddresses_.erase(address);
  hangUps_.push_back(address);
}

bool FakeNetworkHelper::BringUp() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++connects_;
    // The address is switched first; the lookup below then counts one more lookup and decides the
    // result.
    if (!addressAfterConnect_.empty()) address_ = addressAfterConnect_;
  }
  return lookupLocalAddress() == 0;
}

void FakeNetworkHelper::Release() {
  std::lock_guard<std::mutex> g(lock_);
  ++releases_;
}

int FakeNetworkHelper::Lookups() const {
  std::lock_guard<std::mutex> g(lock_);
  return lookups_;
}

int FakeNetworkHelper::Connects() const {
  std::lock_guard<std::mutex> g(lock_);
  return connects_;
}

int FakeNetworkHelper::Releases() const {
  std::lock_guard<std::mutex> g(lock_);
  return releases_;
}

std::vector<std::string> FakeNetworkHelper::HangUps() const {
  std::lock_guard<std::mutex> g(lock_);
  return hangUps_;
}

}  // namespace platform::netinfo
