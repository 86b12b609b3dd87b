#include "tests/support/test_netns.h"

#include <unistd.h>

#include <atomic>

namespace qxtest {
namespace {

bool run(const std::vector<std::string>& argv) { return runCommand(argv).exitCode == 0; }

std::vector<std::string> linkUp(const std::string& device, int mtu) {
  if (mtu > 0) return {"ip", "link", "set", device, "mtu", std::to_string(mtu), "up"};
  return {"ip", "link", "set", device, "up"};
}

const std::vector<std::string> kIpv6Off = {"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"};
const std::vector<std::string> kIpv6OffDefault = {"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"};

}  // namespace

TunNamespace::TunNamespace(const std::string& prefix, const std::string& device,
                           const std::vector<std::vector<std::string>>& setUp)
    : device_(device) {
  static std::atomic<int> serial{0};
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  ok_ = run({"ip", "netns", "add", name_});
  for (const auto& command : setUp) ok_ = ok_ && exec(command);
}

TunNamespace::TunNamespace(const std::string& prefix, const std::string& device, int mtu)
    : TunNamespace(prefix, device,
                   {{"ip", "tuntap", "add", "mode", "tun", "name", device}, kIpv6Off, kIpv6OffDefault,
                    {"ip", "addr", "add", "198.19.0.1/32", "dev", device}, linkUp(device, mtu),
                    {"ip", "link", "set", "lo", "up"}, {"ip", "route", "add", "198.18.0.0/24", "dev", device}}) {}

TapNamespace::TapNamespace(const std::string& prefix, const std::string& device, const std::string& kernelAddress)
    : TunNamespace(prefix, device,
                   {{"ip", "tuntap", "add", "mode", "tap", "name", device}, kIpv6Off, kIpv6OffDefault,
                    {"ip", "addr", "add", kernelAddress, "dev", device}, linkUp(device, 0),
                    {"ip", "link", "set", "lo", "up"}}) {}

TunNamespace::~TunNamespace() { run({"ip", "netns", "del", name_}); }

bool TunNamespace::exec(std::vector<std::string> argv) { return inside(std::move(argv)).exitCode == 0; }

CommandResult TunNamespace::inside(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return runCommand(argv, limit);
}

}  // namespace qxtest
