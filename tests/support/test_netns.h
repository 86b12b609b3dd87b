// A network namespace with a TUN device in it: the Linux kernel's side of
// the tunnel in tests (needs root). The kernel holds 198.19.0.1 on the
// device and routes the stack's /24, 198.18.0.0/24, through it. IPv6 is off
// inside unless asked for: then the kernel also holds 2001:db8:ffff::1
// (outside the stack's /64) and routes 2001:db8:1::/64 through the device,
// without duplicate-address detection, and (unless `quiet` is off) without
// router advertisements or solicitations. The namespace, and everything in
// it, goes at destruction.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace qxtest {

struct Ipv6Setup {
  bool enabled = false;
  bool quiet = true;  // accept_ra and router_solicitations 0
};

class TunNamespace {
 public:
  // prefix names the namespace (the process id and a serial follow);
  // mtu 0 leaves the device's default.
  TunNamespace(const std::string& prefix, const std::string& device, int mtu = 0, Ipv6Setup ipv6 = {});
  ~TunNamespace();
  TunNamespace(const TunNamespace&) = delete;
  TunNamespace& operator=(const TunNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& device() const { return device_; }
  // Runs a command inside; true when it exits 0.
  bool exec(std::vector<std::string> argv);
  // Runs a command inside and returns its exit code and output.
  CommandResult inside(std::vector<std::string> argv, std::chrono::milliseconds limit = std::chrono::seconds(30));

 protected:
  // The namespace, then the commands run inside it, in order.
  TunNamespace(const std::string& prefix, const std::string& device,
               const std::vector<std::vector<std::string>>& setUp);

 private:
  std::string name_;
  std::string device_;
  bool ok_ = false;
};

// A network namespace with a TAP device in it: the kernel's side of hub
// mode, where frames carry Ethernet. The kernel holds `kernelAddress`
// (with its prefix, as "198.18.0.1/24") on the device; IPv6 is off inside.
class TapNamespace : public TunNamespace {
 public:
  TapNamespace(const std::string& prefix, const std::string& device, const std::string& kernelAddress);
};

}  // namespace qxtest
