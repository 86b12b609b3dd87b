/*
 * Creates a network namespace with a TUN or TAP device in it and tears it down again, all by
 * running the ip and sysctl commands. The constructor adds the namespace, then runs each set-up
 * command inside it through "ip netns exec", in order. tunSetUp and the TapNamespace constructor
 * build those command lists. The destructor deletes the namespace.
 */
#include "tests/support/test_netns.h"

#include <unistd.h>

#include <atomic>

namespace qxtest {
namespace {

// This runs in the test's own namespace; commands meant for the namespace go through exec or
// inside instead.
bool run(const std::vector<std::string>& argv) { return runCommand(argv).exitCode == 0; }

std::vector<std::string> linkUp(const std::string& device, int mtu) {
  // With mtu 1400 this is "ip link set tun0 mtu 1400 up"; with 0 the device keeps its default MTU.
  if (mtu > 0) return {"ip", "link", "set", device, "mtu", std::to_string(mtu), "up"};
  return {"ip", "link", "set", device, "up"};
}

const std::vector<std::string> kIpv6Off = {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"};
const std::vector<std::string> kIpv6OffDefault = {"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"};

// The IPv6 switches come first, before the device exists, so that the "default" scope applies to
// the device when it is created. The addresses and route follow link up, and the IPv6 address and
// route come last.
std::vector<std::vector<std::string>> tunSetUp(const std::string& device, int mtu, Ipv6Setup ipv6) {
  std::vector<std::vector<std::string>> commands;
  if (ipv6.enabled) {
    // "all" covers interfaces that already exist and "default" covers ones made later, so both
    // scopes are set.
    for (const char* scope : {"all", "default"}) {
      const std::string base = std::string("net.ipv6.conf.") + scope + ".";
      commands.push_back({"sysctl", "-q", "-w", base + "disable_ipv6=0"});
      if (ipv6.quiet) {
        commands.push_back({"sysctl", "-q", "-w", base + "accept_ra=0"});
        commands.push_back({"sysctl", "-q", "-w", base + "router_solicitations=0"});
      }
    }
  } else {
    commands.push_back(kIpv6Off);
    commands.push_back(kIpv6OffDefault);
  }
  const std::vector<std::vector<std::string>> link = {
      {"ip", "tuntap", "add", "mode", "tun", "name", device}, {"ip", "addr", "add", "198.19.0.1/32", "dev", device},
      linkUp(device, mtu), {"ip", "link", "set", "lo", "up"}, {"ip", "route", "add", "198.18.0.0/24", "dev", device}};
  commands.insert(commands.end(), link.begin(), link.end());
  if (ipv6.enabled) {
    // nodad makes the address usable at once, without waiting for duplicate-address detection.
    commands.push_back({"ip", "-6", "addr", "add", "2001:db8:ffff::1/128", "dev", device, "nodad"});
    commands.push_back({"ip", "-6", "route", "add", "2001:db8:1::/64", "dev", device});
  }
  return commands;
}

}  // namespace

TunNamespace::TunNamespace(const std::string& prefix, const std::string& device,
                           const std::vector<std::vector<std::string>>& setUp)
    : device_(device) {
  // The serial keeps namespace names unique within one process. For example, prefix "qx" and pid
  // 1234 give "qx-1234-0", then "qx-1234-1".
  static std::atomic<int> serial{0};
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  ok_ = run({"ip", "netns", "add", name_});
  // The && short-circuits: after the first failure, the later commands are not run and ok_ stays
  // false.
  for (const auto& command : setUp) ok_ = ok_ && exec(command);
}

TunNamespace::TunNamespace(const std::string& prefix, const std::string& device, int mtu, Ipv6Setup ipv6)
    : TunNamespace(prefix, device, tunSetUp(device, mtu, ipv6)) {}

TapNamespace::TapNamespace(const std::string& prefix, const std::string& device, const std::string& kernelAddress)
    : TunNamespace(prefix, device,
                   {{"ip", "tuntap", "add", "mode", "tap", "name", device}, kIpv6Off, kIpv6OffDefault,
                    {"ip", "addr", "add", kernelAddress, "dev", device}, linkUp(device, 0),
                    {"ip", "link", "set", "lo", "up"}}) {}

// The namespace is deleted even when set-up failed; a failed "ip netns add" just makes this delete
// fail too.
TunNamespace::~TunNamespace() { run({"ip", "netns", "del", name_}); }

bool TunNamespace::exec(std::vector<std::string> argv) { return inside(std::move(argv)).exitCode == 0; }

CommandResult TunNamespace::inside(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  // The command is prefixed with "ip netns exec <name>", so it runs with the namespace's devices
  // and routes.
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return runCommand(argv, limit);
}

}  // namespace qxtest
