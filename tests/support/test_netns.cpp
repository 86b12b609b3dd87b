#include "tests/support/test_netns.h"

#include <unistd.h>

#include <atomic>

namespace qxtest {
namespace {

bool run(const std::vector<std::string>& argv) { return runCommand(argv).exitCode == 0; }

}  // namespace

TunNamespace::TunNamespace(const std::string& prefix, const std::string& device, int mtu) : device_(device) {
  static std::atomic<int> serial{0};
  name_ = prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
  std::vector<std::string> up = {"ip", "link", "set", device, "up"};
  if (mtu > 0) up = {"ip", "link", "set", device, "mtu", std::to_string(mtu), "up"};
  ok_ = run({"ip", "netns", "add", name_}) && exec({"ip", "tuntap", "add", "mode", "tun", "name", device}) &&
        exec({"sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1"}) &&
        exec({"sysctl", "-q", "-w", "net.ipv6.conf.default.disable_ipv6=1"}) &&
        exec({"ip", "addr", "add", "198.19.0.1/32", "dev", device}) && exec(up) &&
        exec({"ip", "link", "set", "lo", "up"}) && exec({"ip", "route", "add", "198.18.0.0/24", "dev", device});
}

TunNamespace::~TunNamespace() { run({"ip", "netns", "del", name_}); }

bool TunNamespace::exec(std::vector<std::string> argv) { return inside(std::move(argv)).exitCode == 0; }

CommandResult TunNamespace::inside(std::vector<std::string> argv, std::chrono::milliseconds limit) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return runCommand(argv, limit);
}

}  // namespace qxtest
