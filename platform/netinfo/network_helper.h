// The host's network as the service sees it: whether it has a usable
// local IPv4 address (and which), bringing the internet link up when it
// has none, and the dial-up link's address test and hang-up.
//
// The address comes from the interfaces (getifaddrs), never from a host
// name lookup (Debian maps the host name to 127.0.1.1). Loopback,
// link-local (169.254/16) and down interfaces do not count. The pick is
// deterministic, because the service compares the address text every
// second: the first address of the default route's interface, else the
// first address of the first interface by name. Loopback counts only when
// the setting allows it and nothing else exists.
//
// Bringing the link up, releasing it, hanging a dial-up link up and
// turning the display's backlight off are configured commands (an
// argument list, never a shell, with a time limit); without one,
// "connected" means that a usable address exists, and nothing ever takes
// a host interface down or touches the display.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform::netinfo {

struct NetworkSettings {
  bool acceptLoopback = false;
  // Run by connectInternet before it looks for an address again.
  std::vector<std::string> connectCommand;
  // Run by releaseInternet: the link connectInternet brought up is no
  // longer needed.
  std::vector<std::string> releaseCommand;
  // Run by hangUpRasAddress for a point-to-point interface; "{address}"
  // and "{interface}" in an argument are replaced.
  std::vector<std::string> hangUpCommand;
  // Run by BacklightOff.
  std::vector<std::string> backlightOffCommand;
  std::chrono::milliseconds commandLimit{60000};
};

// One IPv4 address of an interface, as getifaddrs lists it.
struct InterfaceAddress {
  std::string interface;
  std::string address;  // dotted text
  unsigned flags = 0;   // IFF_UP, IFF_LOOPBACK, IFF_POINTOPOINT, ...
};

// The address the rules above pick ("" for none).
std::string PickLocalAddress(const std::vector<InterfaceAddress>& addresses, const std::string& defaultRouteInterface,
                             bool acceptLoopback);

// The interface of the default IPv4 route in a /proc/net/route text (the
// lowest metric wins), or "".
std::string DefaultRouteInterface(const std::string& routeTable);

// The results keep the phone's meanings, which differ from one operation
// to the next: lookupLocalAddress answers 0 for yes, connectInternet and
// isRasAddress 1 for yes. Callers compare them explicitly (!= 0, == 1).
class NetworkHelper {
 public:
  virtual ~NetworkHelper() = default;

  // 0 when there is a usable local address (then LocalAddress() holds
  // it), non-zero when not (LocalAddress() keeps the last one found).
  virtual int lookupLocalAddress() = 0;
  // 1 connected, 0 not; 0 at once while another call runs or after
  // CancelConnect.
  int connectInternet();
  void releaseInternet();
  // 1 when a point-to-point (dial-up) interface has that address.
  virtual int isRasAddress(const std::string& address) = 0;
  virtual void hangUpRasAddress(const std::string& address) = 0;
  // Turns the display's backlight off.
  virtual void BacklightOff() {}

  // Stops a connectInternet in progress and refuses later ones (the
  // program is ending).
  void CancelConnect() { cancelled_.store(true); }

  std::string LocalAddress() const;
  std::string HostName() const;
  bool Connected() const { return connected_.load(); }

 protected:
  // Brings the link up; true when it is.
  virtual bool BringUp() = 0;
  virtual void Release() {}
  bool Cancelled() const { return cancelled_.load(); }
  void StoreAddress(const std::string& address);
  void StoreHostName(const std::string& name);

 private:
  mutable std::mutex lock_;
  std::string localAddress_;  // guarded by lock_
  std::string hostName_;      // guarded by lock_
  std::atomic<bool> connected_{false};
  std::atomic<bool> connecting_{false};
  std::atomic<bool> cancelled_{false};
};

// The host's own interfaces.
class LinuxNetworkHelper : public NetworkHelper {
 public:
  explicit LinuxNetworkHelper(NetworkSettings settings = {}, std::string routeTablePath = "/proc/net/route");

  int lookupLocalAddress() override;
  int isRasAddress(const std::string& address) override;
  void hangUpRasAddress(const std::string& address) override;
  void BacklightOff() override;

  // Every IPv4 address of every interface, in the kernel's order.
  static std::vector<InterfaceAddress> ListAddresses();

 protected:
  bool BringUp() override;
  void Release() override;

 private:
  // Runs a configured command (nothing when none is configured).
  void Run(const std::vector<std::string>& command, const std::function<bool()>& giveUp = {}) const;
  // The point-to-point interface holding the address, or "".
  std::string RasInterface(const std::string& address) const;

  NetworkSettings settings_;
  std::string routeTablePath_;
};

}  // namespace platform::netinfo
