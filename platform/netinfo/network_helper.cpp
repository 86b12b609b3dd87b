/*
 * Chooses the host's local IPv4 address from the interface list and the default route, and runs
 * configured commands to dial, release and hang up links. NetworkHelper keeps the shared state:
 * the stored address and host name under a mutex, and atomic flags for connected, a dial in
 * progress and cancellation. Subclasses supply BringUp, Release and the lookups.
 * LinuxNetworkHelper's lookup reads getifaddrs and the route table file on every call and stores
 * its pick through StoreAddress.
 */
#include "platform/netinfo/network_helper.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "platform/process/run_command.h"

namespace platform::netinfo {

namespace {

bool IsLoopback(const InterfaceAddress& a) {
  // Loopback by interface flag or by a 127. address on any interface.
  return (a.flags & IFF_LOOPBACK) != 0 || a.address.rfind("127.", 0) == 0;
}

bool IsLinkLocal(const InterfaceAddress& a) { return a.address.rfind("169.254.", 0) == 0; }

// The first by interface name; the kernel's order within one interface.
std::string FirstByName(std::vector<InterfaceAddress> list) {
  if (list.empty()) return std::string();
  std::stable_sort(list.begin(), list.end(),
                   [](const InterfaceAddress& x, const InterfaceAddress& y) { return x.interface < y.interface; });
  return list.front().address;
}

std::string ReadWhole(const std::string& path) {
  // An unreadable file gives an empty text, and with it no default-route interface.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string PickLocalAddress(const std::vector<InterfaceAddress>& addresses, const std::string& defaultRouteInterface,
                             bool acceptLoopback) {
  std::vector<InterfaceAddress> usable, loopback;
  for (const InterfaceAddress& a : addresses) {
    // Down and 169.254 addresses are dropped before the loopback split, so they never count, not
    // even as a last resort.
    if ((a.flags & IFF_UP) == 0 || IsLinkLocal(a)) continue;
    (IsLoopback(a) ? loopback : usable).push_back(a);
  }
  if (!defaultRouteInterface.empty()) {
    for (const InterfaceAddress& a : usable)
      if (a.interface == defaultRouteInterface) return a.address;
  }
  if (!usable.empty()) return FirstByName(usable);
  return acceptLoopback ? FirstByName(loopback) : std::string();
}

std::string DefaultRouteInterface(const std::string& routeTable) {
  std::istringstream lines(routeTable);
  std::string line, best;
  long bestMetric = LONG_MAX;
  // Skips the table's heading line before the route entries are parsed.
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, mask;
    unsigned long flags = 0;
    long refCount = 0, use = 0, metric = 0;
    // Columns are interface, destination, gateway, flags in hex, reference count, use, metric and
    // mask; a line that does not parse is skipped.
    if (!(fields >> iface >> destination >> gateway >> std::hex >> flags >> std::dec >> refCount >> use >> metric >>
          mask))
      continue;
    constexpr unsigned long kRouteUp = 0x1;
    // Only a route whose destination and mask are both zero and whose up flag is set is a default
    // route.
    if (destination != "00000000" || mask != "00000000" || (flags & kRouteUp) == 0) continue;
    // Strictly lower wins, so the first of equal metrics stays; metrics 600 then 100 give the
    // second line's interface.
    if (metric < bestMetric) {
      bestMetric = metric;
      best = iface;
    }
  }
  return best;
}

int NetworkHelper::connectInternet() {
  // The exchange both tests and claims the in-progress flag, so a concurrent second caller gets 0
  // at once instead of dialing too; after CancelConnect every call gets 0.
  if (cancelled_.load() || connecting_.exchange(true)) return 0;
  const bool up = BringUp();
  connected_.store(up);
  connecting_.store(false);
  return up ? 1 : 0;
}

void NetworkHelper::releaseInternet() {
  Release();
  connected_.store(false);
}

std::string NetworkHelper::LocalAddress() const {
  std::lock_guard<std::mutex> g(lock_);
  return localAddress_;
}

std::string NetworkHelper::HostName() const {
  std::lock_guard<std::mutex> g(lock_);
  return hostName_;
}

void NetworkHelper::StoreAddress(const std::string& address) {
  std::lock_guard<std::mutex> g(lock_);
  localAddress_ = address;
}

void NetworkHelper::StoreHostName(const std::string& name) {
  std::lock_guard<std::mutex> g(lock_);
  hostName_ = name;
}

LinuxNetworkHelper::LinuxNetworkHelper(NetworkSettings settings, std::string routeTablePath)
    : settings_(std::move(settings)), routeTablePath_(std::move(routeTablePath)) {}

std::vector<InterfaceAddress> LinuxNetworkHelper::ListAddresses() {
  std::vector<InterfaceAddress> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || a->ifa_name == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
    out.push_back({a->ifa_name, text, a->ifa_flags});
  }
  freeifaddrs(list);
  return out;
}

int LinuxNetworkHelper::lookupLocalAddress() {
  char name[HOST_NAME_MAX + 1] = {};
  // The buffer is zero-filled and one byte less is passed, so the name stays terminated even when
  // truncated.
  if (gethostname(name, sizeof name - 1) == 0) StoreHostName(name);
  const std::string address =
      PickLocalAddress(ListAddresses(), DefaultRouteInterface(ReadWhole(routeTablePath_)), settings_.acceptLoopback);
  if (address.empty()) return 1;
  StoreAddress(address);
  return 0;
}

void LinuxNetworkHelper::Run(const std::vector<std::string>& command, const std::function<bool()>& giveUp) const {
  if (!command.empty()) process::RunCommand(command, settings_.commandLimit, giveUp);
}

bool LinuxNetworkHelper::BringUp() {
  // A dial that is still waiting when the program ends is given up.
  Run(settings_.connectCommand, [this] { return Cancelled(); });
  return lookupLocalAddress() == 0;
}

void LinuxNetworkHelper::Release() { Run(settings_.releaseCommand); }

void LinuxNetworkHelper::BacklightOff() { Run(settings_.backlightOffCommand); }

std::string LinuxNetworkHelper::RasInterface(const std::string& address) const {
  for (const InterfaceAddress& a : ListAddresses())
    if ((a.flags & IFF_POINTOPOINT) != 0 && a.address == address) return a.interface;
  return std::string();
}

int LinuxNetworkHelper::isRasAddress(const std::string& address) { return RasInterface(address).empty() ? 0 : 1; }

void LinuxNetworkHelper::hangUpRasAddress(const std::string& address) {
  const std::string iface = RasInterface(address);
  // Nothing runs unless the address sits on a point-to-point interface and a hang-up command is
  // configured.
  if (iface.empty() || settings_.hangUpCommand.empty()) return;
  std::vector<std::string> argv = settings_.hangUpCommand;
  for (std::string& arg : argv) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{address}", address}, {"{interface}", iface}}) {
      // Every occurrence in every argument is replaced, and the search resumes after the inserted
      // value, so a value containing the key is not expanded again; {"hangup", "{interface}"} for
      // ppp0 becomes {"hangup", "ppp0"}.
      for (size_t at = arg.find(key); at != std::string::npos; at = arg.find(key, at + value.size()))
        arg.replace(at, key.size(), value);
    }
  }
  Run(argv);
}

}  // namespace platform::netinfo
