// The platform stand-ins the service uses: the local address and its
// pick, the commands of the internet link and the backlight (the hang-up
// in a network namespace of the test's own; root), the wireless LAN
// probe, the device events (rtnetlink in such a namespace), the registry
// file and commands with a time limit.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/netinfo/device_events.h"
#include "platform/netinfo/fake_network_helper.h"
#include "platform/netinfo/network_helper.h"
#include "platform/netinfo/wireless_lan_probe.h"
#include "platform/process/run_command.h"
#include "platform/registry/registry.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using namespace platform::netinfo;

constexpr unsigned kUp = IFF_UP;

// Each case gives PickLocalAddress an address list, the default-route interface name and the
// loopback switch. The expected string is the pick, and an empty string means no usable address.
TEST(LocalAddress, PickRules) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::string defaultRoute;
    bool acceptLoopback;
    std::string expected;
  };
  // Both loopback entries are named "lo", so when loopback is accepted the list order alone
  // decides between them: {debianHost, lo} yields 127.0.1.1.
  const InterfaceAddress lo{"lo", "127.0.0.1", kUp | IFF_LOOPBACK};
  const InterfaceAddress debianHost{"lo", "127.0.1.1", kUp | IFF_LOOPBACK};
  const InterfaceAddress eth0{"eth0", "192.0.2.5", kUp};
  const InterfaceAddress eth0b{"eth0", "192.0.2.6", kUp};
  const InterfaceAddress wlan0{"wlan0", "198.51.100.7", kUp};
  const InterfaceAddress docker{"docker0", "172.17.0.1", kUp};
  const InterfaceAddress linkLocal{"eth1", "169.254.3.4", kUp};
  const InterfaceAddress down{"eth2", "203.0.113.9", 0};
  const Case cases[] = {
      {"only loopback", {lo, debianHost}, "", false, ""},
      {"only loopback, accepted", {debianHost, lo}, "", true, "127.0.1.1"},
      {"loopback accepted but a real address wins", {lo, eth0}, "", true, "192.0.2.5"},
      {"the default route's interface", {lo, docker, eth0, wlan0}, "wlan0", false, "198.51.100.7"},
      {"its first address", {eth0, eth0b}, "eth0", false, "192.0.2.5"},
      {"no default route: first by name", {lo, wlan0, eth0, docker}, "", false, "172.17.0.1"},
      {"default route on an interface without a usable address", {linkLocal, wlan0}, "eth1", false, "198.51.100.7"},
      {"link-local and down interfaces do not count", {lo, linkLocal, down}, "", false, ""},
  };
  // The streamed name labels the failing case, since a failure in a loop does not show which entry
  // it came from.
  for (const Case& c : cases)
    EXPECT_EQ(PickLocalAddress(c.addresses, c.defaultRoute, c.acceptLoopback), c.expected) << c.name;
}

// The text follows the /proc/net/route layout: a tab-separated header, then one row per route with
// hex Flags and a decimal Metric.
TEST(LocalAddress, DefaultRouteInterfaceFromTheRouteTable) {
  // The usb0 row has the lowest metric (1), but its Flags 0002 lack the up bit 0001, so it is
  // skipped. The up routes are wlan0 at metric 600 and eth0 at metric 100, so eth0 wins.
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0102A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
      "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "usb0\t00000000\t0103A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n";
  EXPECT_EQ(DefaultRouteInterface(table), "eth0");  // lowest metric among routes that are up
  // An empty table, or one with only a header, names no interface.
  EXPECT_EQ(DefaultRouteInterface(""), "");
  EXPECT_EQ(DefaultRouteInterface("Iface\tDestination\n"), "");
}

// This runs against the real host. Accepting loopback lets it pass on a machine with nothing but
// loopback. A return of 0 is success here, and the fake shows a non-zero return when there is no
// address.
TEST(LocalAddress, TheHostHasOneWithLoopbackAccepted) {
  NetworkSettings settings;
  settings.acceptLoopback = true;
  LinuxNetworkHelper helper(settings);
  ASSERT_EQ(helper.lookupLocalAddress(), 0);
  EXPECT_FALSE(helper.LocalAddress().empty());
  EXPECT_FALSE(helper.HostName().empty());
  // The pick is stable: the idle checker compares it every second.
  const std::string first = helper.LocalAddress();
  // Five repeated lookups must give the same string, since a changing pick would look like a new
  // connection to the idle checker.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(helper.lookupLocalAddress(), 0);
    EXPECT_EQ(helper.LocalAddress(), first);
  }
}

TEST(InternetLink, ASecondConnectWhileOneRunsGetsZeroAtOnce) {
  NetworkSettings settings;
  settings.acceptLoopback = true;
  qxtest::TempDir dir("dial");
  const std::string started = dir.file("started");
  // The marker file shows that the command has started. exec then replaces the shell with sleep,
  // so the command stays running until it is cancelled.
  settings.connectCommand = {"sh", "-c", "touch '" + started + "'; exec sleep 30"};
  LinuxNetworkHelper helper(settings);
  std::atomic<int> first{-1};
  // The -1 start value shows whether the dialing thread has returned yet.
  std::thread dialing([&] { first.store(helper.connectInternet()); });
  // The first call runs its command; the second is refused meanwhile.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // Waits up to 30 seconds, checking every 20 ms, for the marker, so the second call is sure to
  // overlap the first.
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::exists(started));
  // While the first dial is still running, a second call returns 0 without waiting. The check on
  // the next line confirms that the first dial has not finished.
  EXPECT_EQ(helper.connectInternet(), 0);
  EXPECT_EQ(first.load(), -1);
  // Cancelling ends the running command, and join waits for the first call's result.
  helper.CancelConnect();
  dialing.join();
  // Stopped early, it still counts as connected when an address exists.
  EXPECT_EQ(first.load(), 1);
  EXPECT_TRUE(helper.Connected());
  helper.releaseInternet();
  EXPECT_FALSE(helper.Connected());
  // The cancel stays in force, so later connects return 0 instead of running the command again.
  EXPECT_EQ(helper.connectInternet(), 0) << "after CancelConnect nothing dials";
}

// With no connectCommand, connecting only needs an address, and accepting loopback supplies one,
// hence the 1.
TEST(InternetLink, ReleaseAndBacklightRunTheirCommandsWithoutAShell) {
  qxtest::TempDir dir("release");
  NetworkSettings settings;
  settings.acceptLoopback = true;
  // An argument list: the ";" is part of the file's name, never a second command.
  settings.releaseCommand = {"touch", dir.file("released; touch shell")};
  // With sh -c, the first argument after the script becomes $0, so the backlight file's path
  // reaches the script as "$0".
  settings.backlightOffCommand = {"sh", "-c", "echo off > \"$0\"", dir.file("backlight")};
  LinuxNetworkHelper helper(settings);
  ASSERT_EQ(helper.connectInternet(), 1);
  helper.releaseInternet();
  EXPECT_FALSE(helper.Connected());
  EXPECT_TRUE(std::filesystem::exists(dir.file("released; touch shell")));
  EXPECT_FALSE(std::filesystem::exists(dir.file("shell")));
  // Releasing the link must not also run the backlight command. That file appears only after
  // BacklightOff.
  EXPECT_FALSE(std::filesystem::exists(dir.file("backlight")));
  helper.BacklightOff();
  EXPECT_EQ(qxtest::readFile(dir.file("backlight")), "off\n");

  // Without commands both do nothing but forget the connection.
  NetworkSettings none;
  none.acceptLoopback = true;
  LinuxNetworkHelper plain(none);
  ASSERT_EQ(plain.connectInternet(), 1);
  plain.releaseInternet();
  plain.BacklightOff();
  EXPECT_FALSE(plain.Connected());
}

TEST(InternetLink, FakeHelperSwitches) {
  // The fake starts with an empty address, so lookup fails and the first connect returns 0. After
  // SetAddressAfterConnect, a connect gains that address and returns 1, and Connects() counts both
  // calls.
  FakeNetworkHelper fake("");
  EXPECT_NE(fake.lookupLocalAddress(), 0);
  EXPECT_EQ(fake.connectInternet(), 0);
  fake.SetAddressAfterConnect("192.0.2.99");
  EXPECT_EQ(fake.connectInternet(), 1);
  EXPECT_EQ(fake.LocalAddress(), "192.0.2.99");
  EXPECT_EQ(fake.Connects(), 2);
  // Only the listed addresses count as dial-up. Hanging one up removes it from that set and
  // records it in HangUps().
  fake.SetRasAddresses({"10.64.0.2"});
  EXPECT_EQ(fake.isRasAddress("10.64.0.2"), 1);
  EXPECT_EQ(fake.isRasAddress("10.64.0.3"), 0);
  fake.hangUpRasAddress("10.64.0.2");
  EXPECT_EQ(fake.isRasAddress("10.64.0.2"), 0);
  EXPECT_EQ(fake.HangUps(), std::vector<std::string>{"10.64.0.2"});
}

TEST(RunCommand, ExitStatusLimitAndMissingProgram) {
  // Each result reports whether the program started, its exit code, whether it was stopped at the
  // limit, and an error text.
  EXPECT_TRUE(platform::process::RunCommand({"true"}, 10s).Succeeded());
  auto failed = platform::process::RunCommand({"sh", "-c", "exit 3"}, 10s);
  EXPECT_TRUE(failed.started);
  EXPECT_EQ(failed.exitCode, 3);
  // A program that cannot be started leaves started false, and the error text names the path. An
  // empty argument list also never starts.
  auto missing = platform::process::RunCommand({"/nonexistent/dial-up"}, 10s);
  EXPECT_FALSE(missing.started);
  EXPECT_NE(missing.error.find("/nonexistent/dial-up"), std::string::npos);
  EXPECT_FALSE(platform::process::RunCommand({}, 10s).started);

  // A command over its limit is stopped with what it started.
  qxtest::TempDir dir("runcommand");
  const std::string pidFile = dir.file("child.pid");
  // The shell puts sleep in the background, writes its pid to the file and waits for it. The 300
  // ms limit therefore expires while a grandchild is still alive.
  auto stopped = platform::process::RunCommand({"sh", "-c", "sleep 60 & echo $! > " + pidFile + "; wait"}, 300ms);
  EXPECT_TRUE(stopped.stopped);
  EXPECT_EQ(stopped.exitCode, -1);
  // The grandchild's pid comes from the file that the shell wrote. A value that is not positive
  // means the file was never filled in.
  const pid_t grandchild = std::atoi(qxtest::readFile(pidFile).c_str());
  ASSERT_GT(grandchild, 0);
  // Reaped by init once killed; gone from the process table or a zombie.
  const auto end = std::chrono::steady_clock::now() + 30s;
  // kill with signal 0 only tests whether the pid exists, and it still succeeds for a zombie. The
  // loop ends when the process is gone, is a zombie, or after 30 seconds.
  while (kill(grandchild, 0) == 0 && std::chrono::steady_clock::now() < end) {
    const std::string stat = qxtest::readFile("/proc/" + std::to_string(grandchild) + "/stat");
    // In /proc/<pid>/stat the state letter follows the ")" that closes the command name, and "Z"
    // marks a zombie.
    if (stat.find(") Z") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  const std::string stat = qxtest::readFile("/proc/" + std::to_string(grandchild) + "/stat");
  // An empty read is taken to mean that the process entry has gone. Either outcome shows that the
  // sleep was killed together with its shell.
  EXPECT_TRUE(stat.empty() || stat.find(") Z") != std::string::npos) << stat;
}

TEST(WirelessLan, ProbeReadsTheClassFolder) {
  qxtest::TempDir dir("wlan");
  // The probe is given a folder laid out like /sys/class/net: one subfolder per interface. An
  // interface counts as wireless when it has a "wireless" or "phy80211" entry.
  WirelessLanProbe probe(dir.path());
  std::filesystem::create_directories(dir.path() + "/eth0");
  std::filesystem::create_directories(dir.path() + "/lo");
  EXPECT_EQ(probe.HasWirelessLan(), 0);
  std::filesystem::create_directories(dir.path() + "/wlan0/wireless");
  EXPECT_EQ(probe.HasWirelessLan(), 1);
  std::filesystem::remove_all(dir.path() + "/wlan0");
  std::filesystem::create_directories(dir.path() + "/wlp2s0");
  // The phy80211 entry is a symlink, as in sysfs. Its target only has to exist.
  std::filesystem::create_directory_symlink(dir.path() + "/eth0", dir.path() + "/wlp2s0/phy80211");
  EXPECT_EQ(probe.HasWirelessLan(), 1);
  // A folder that does not exist reports no wireless LAN rather than failing.
  EXPECT_EQ(WirelessLanProbe(dir.path() + "/missing").HasWirelessLan(), 0);
}

TEST(DeviceEvents, EachEventKeepsOneLinkInUse) {
  struct Case {
    const char* name;
    DeviceEvent event;
    bool wireless;
    int releases, connects;
    std::vector<std::string> hangUps;
  };
  // The counts and hang-ups expected after one event: a connect with a wireless LAN drops the
  // dial-up link, and a disconnect with no wireless LAN dials.
  const Case cases[] = {
      {"connected with a wireless LAN: drop the dial-up link", DeviceEvent::kNetworkConnected, true, 1, 0,
       {"10.64.0.2"}},
      {"connected without one: nothing", DeviceEvent::kNetworkConnected, false, 0, 0, {}},
      {"disconnected without one: dial", DeviceEvent::kNetworkDisconnected, false, 0, 1, {}},
      {"disconnected with one left: nothing", DeviceEvent::kNetworkDisconnected, true, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qxtest::TempDir dir("events");
    if (c.wireless) std::filesystem::create_directories(dir.path() + "/wlan0/wireless");
    WirelessLanProbe probe(dir.path());
    // The address before the event is the dial-up link's.
    FakeNetworkHelper network("10.64.0.2");
    ASSERT_EQ(network.lookupLocalAddress(), 0);
    network.SetRasAddresses({"10.64.0.2"});
    auto source = std::make_unique<FakeDeviceEventSource>();
    FakeDeviceEventSource* events = source.get();
    // The connects made when the wait cursor went up and when it went down.
    std::vector<int> cursor;
    // The zero pauses let each event be handled at once. Each callback records the connect count
    // at that moment, so {0, 1} means the cursor went up before the dial and down after it.
    DeviceEventWatcher watcher(network, probe, std::move(source), {0ms, 0ms},
                               {[&] { cursor.push_back(network.Connects()); },
                                [&] { cursor.push_back(network.Connects()); }});
    ASSERT_TRUE(watcher.Start());
    // The wireless LAN's address arrives with the event.
    network.SetAddress("192.168.1.20");
    events->Push(c.event);
    // Blocks until one event has been handled, or fails after 30 seconds. The counts are only
    // checked after this.
    ASSERT_TRUE(watcher.WaitHandled(1, 30s));
    EXPECT_EQ(network.Releases(), c.releases);
    EXPECT_EQ(network.Connects(), c.connects);
    EXPECT_EQ(network.HangUps(), c.hangUps);
    // A dial shows the wait cursor around it, as the service's dials do.
    EXPECT_EQ(cursor, c.connects ? (std::vector<int>{0, 1}) : std::vector<int>());
  }
}

TEST(DeviceEvents, StopEndsThePauseAndTheWait) {
  qxtest::TempDir dir("events");
  WirelessLanProbe probe(dir.path());
  FakeNetworkHelper network;
  auto source = std::make_unique<FakeDeviceEventSource>();
  FakeDeviceEventSource* events = source.get();
  // An hour's pause: only a stop ends it.
  DeviceEventWatcher watcher(network, probe, std::move(source), {3600s, 3600s});
  ASSERT_TRUE(watcher.Start());
  events->Push(DeviceEvent::kNetworkDisconnected);
  // This only gives the watcher's thread a chance to take the event. Stop must return whether or
  // not it has.
  std::this_thread::yield();
  watcher.Stop();
  EXPECT_EQ(network.Connects(), 0);

  // With no event ever pushed, Stop has to end a wait on an empty source.
  DeviceEventWatcher waiting(network, probe, std::make_unique<FakeDeviceEventSource>());
  ASSERT_TRUE(waiting.Start());
  waiting.Stop();
}

// A network namespace of the test's own (root), removed at the end.
class Netns {
 public:
  // The pid and a per-process serial number keep the names of namespaces from concurrent tests and
  // repeated constructions apart. ok_ records whether "ip netns add" succeeded.
  Netns() : name_("qxsvc-" + std::to_string(getpid()) + "-" + std::to_string(serial_++)) {
    ok_ = qxtest::runCommand({"ip", "netns", "add", name_}).exitCode == 0;
  }
  // Deletion is attempted even when creation failed, and its result is ignored.
  ~Netns() { qxtest::runCommand({"ip", "netns", "del", name_}); }
  bool ok() const { return ok_; }
  // The file that "ip netns" keeps for a named namespace, which setns can open.
  std::string Path() const { return "/var/run/netns/" + name_; }
  const std::string& Name() const { return name_; }
  // The arguments are taken by value so "ip -n <name>" can be put in front. A failure is both
  // reported as a test failure, with the command output, and returned.
  bool Ip(std::vector<std::string> args) {
    args.insert(args.begin(), {"ip", "-n", name_});
    auto r = qxtest::runCommand(args);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return r.exitCode == 0;
  }
  // Runs body on a thread inside the namespace.
  void Inside(const std::function<void()>& body) {
    // setns affects only the calling thread, so a fresh thread is used and the test's own thread
    // stays in its namespace. The join keeps the reference captures valid.
    std::thread t([&] {
      const int fd = open(Path().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      // An ASSERT failure here returns from the lambda, so body is skipped when the namespace
      // cannot be entered.
      ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
      close(fd);
      body();
    });
    t.join();
  }

 private:
  // Shared by every Netns in the process, and atomic so parallel constructions get distinct
  // numbers.
  static inline std::atomic<int> serial_{0};
  std::string name_;
  bool ok_ = false;
};

TEST(LocalAddress, InANamespaceOfInterfaces) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
  // The thread's own view of the route table.
  LinuxNetworkHelper helper({}, "/proc/thread-self/net/route");
  // The default settings do not accept loopback, so a namespace with only lo gives a non-zero
  // lookup.
  ns.Inside([&] { EXPECT_NE(helper.lookupLocalAddress(), 0) << "loopback only"; });

  // Both veth ends stay in this namespace. Each gets its own address, and at first only b0 is up.
  ASSERT_TRUE(ns.Ip({"link", "add", "a0", "type", "veth", "peer", "name", "b0"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "198.18.7.2/24", "dev", "b0"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "198.18.8.2/24", "dev", "a0"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "b0", "up"}));
  ns.Inside([&] {
    EXPECT_EQ(helper.lookupLocalAddress(), 0);
    EXPECT_EQ(helper.LocalAddress(), "198.18.7.2") << "a0 is down";
  });
  ASSERT_TRUE(ns.Ip({"link", "set", "a0", "up"}));
  ns.Inside([&] {
    EXPECT_EQ(helper.lookupLocalAddress(), 0);
    EXPECT_EQ(helper.LocalAddress(), "198.18.8.2") << "first by name";
  });
  ASSERT_TRUE(ns.Ip({"route", "add", "default", "via", "198.18.7.1", "dev", "b0"}));
  ns.Inside([&] {
    EXPECT_EQ(helper.lookupLocalAddress(), 0);
    EXPECT_EQ(helper.LocalAddress(), "198.18.7.2") << "the default route's interface";
  });
  // A point-to-point link is the dial-up one.
  ASSERT_TRUE(ns.Ip({"tuntap", "add", "mode", "tun", "name", "ppp7"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "10.64.0.2", "peer", "10.64.0.1", "dev", "ppp7"}));
  ns.Inside([&] {
    EXPECT_EQ(helper.isRasAddress("10.64.0.2"), 1);
    EXPECT_EQ(helper.isRasAddress("198.18.7.2"), 0);
    EXPECT_EQ(helper.isRasAddress("10.64.0.3"), 0);
  });
}

TEST(InternetLink, HangUpNamesTheDialUpLinkInItsCommand) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  Netns ns;
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.Ip({"link", "add", "e0", "type", "veth", "peer", "name", "e1"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "198.18.7.2/24", "dev", "e0"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "e0", "up"}));
  ASSERT_TRUE(ns.Ip({"tuntap", "add", "mode", "tun", "name", "ppp7"}));
  ASSERT_TRUE(ns.Ip({"addr", "add", "10.64.0.2", "peer", "10.64.0.1", "dev", "ppp7"}));
  qxtest::TempDir dir("hangup");
  const std::string out = dir.file("argv");
  NetworkSettings settings;
  // Each argument on a line of its own; every occurrence is replaced.
  settings.hangUpCommand = {"sh", "-c", "printf '%s\\n' \"$@\" > '" + out + "'", "hang-up",
                            "{interface}", "addr={address}", "{address}/{interface}/{address}", "{other}"};
  // The same per-thread route path as above, so each lookup sees the namespace that Inside
  // entered.
  LinuxNetworkHelper helper(settings, "/proc/thread-self/net/route");
  ns.Inside([&] {
    helper.hangUpRasAddress("198.18.7.2");  // not a dial-up link
    helper.hangUpRasAddress("10.64.0.3");   // nobody's
  });
  // Neither call matched a point-to-point address, so the command never ran and wrote nothing.
  EXPECT_FALSE(std::filesystem::exists(out));
  ns.Inside([&] { helper.hangUpRasAddress("10.64.0.2"); });
  // "hang-up" became $0 and is not printed. Each {interface} and {address} is replaced, even
  // several in one argument, and the unknown {other} passes through unchanged.
  EXPECT_EQ(qxtest::readFile(out), "ppp7\naddr=10.64.0.2\n10.64.0.2/ppp7/10.64.0.2\n{other}\n");
}

TEST(DeviceEvents, RtnetlinkLinkAndAddressChanges) {
  if (!qxtest::isRoot()) GTEST_SKIP() << "needs root for a network namespace";
  Netns ns;
  ASSERT_TRUE(ns.ok());
  auto source = std::make_unique<RtnetlinkEventSource>();
  std::string error;
  // The netlink socket is opened inside the namespace at that path, so only that namespace's
  // changes arrive.
  ASSERT_TRUE(source->Open(&error, ns.Path())) << error;
  // An eventfd that is never written, passed to Wait as its second descriptor, so each wait ends
  // only on netlink traffic.
  const int never = eventfd(0, EFD_CLOEXEC);
  // Each call blocks until the source delivers the next batch of events and returns that batch.
  auto next = [&] {
    std::vector<DeviceEvent> events;
    EXPECT_TRUE(source->Wait(never, events));
    return events;
  };
  using E = DeviceEvent;
  // A link whose peer is up in another namespace: only d0's changes are
  // seen, and d0 runs as soon as it is up.
  Netns peer;
  ASSERT_TRUE(peer.ok());
  // p0 is created directly in the peer namespace, so its own changes never reach this socket.
  ASSERT_TRUE(ns.Ip({"link", "add", "d0", "type", "veth", "peer", "name", "p0", "netns", peer.Name()}));
  ASSERT_TRUE(peer.Ip({"link", "set", "p0", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "d0", "up"}));
  EXPECT_EQ(next(), std::vector<E>{E::kNetworkConnected}) << "the link runs";
  ASSERT_TRUE(ns.Ip({"addr", "add", "198.18.9.2/24", "dev", "d0"}));
  EXPECT_EQ(next(), std::vector<E>{E::kNetworkConnected}) << "an address";
  ASSERT_TRUE(ns.Ip({"addr", "del", "198.18.9.2/24", "dev", "d0"}));
  EXPECT_EQ(next(), std::vector<E>{E::kNetworkDisconnected}) << "the address gone";
  ASSERT_TRUE(ns.Ip({"link", "set", "d0", "down"}));
  EXPECT_EQ(next(), std::vector<E>{E::kNetworkDisconnected}) << "the link stopped";
  // Loopback changes are not the network's.
  ASSERT_TRUE(ns.Ip({"link", "set", "lo", "up"}));
  ASSERT_TRUE(ns.Ip({"link", "set", "d0", "up"}));
  EXPECT_EQ(next(), std::vector<E>{E::kNetworkConnected});
  close(never);
}

TEST(Registry, WritesOnlyUnderAnExistingKeyOfASoundFile) {
  qxtest::TempDir dir("registry");
  const std::string file = dir.file("registry.txt");
  const std::string key = "HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Vantiqel";
  platform::registry::Registry registry(file);

  // Setting a value under a missing key fails without creating the file.
  EXPECT_FALSE(registry.SetDword(key, "msearch", 0));
  EXPECT_FALSE(std::filesystem::exists(file)) << "no key, no file";

  ASSERT_TRUE(registry.CreateKey("HKEY_LOCAL_MACHINE\\Software\\Other"));
  ASSERT_TRUE(registry.CreateKey(key));
  // Key lookup ignores case.
  EXPECT_TRUE(registry.KeyExists("hkey_local_machine\\software\\kestrane\\vantiqel"));
  ASSERT_TRUE(registry.SetDword(key, "msearch", 0));
  // Value names also ignore case: MSEARCH overwrites msearch, and the stored line keeps the first
  // spelling, with eight lowercase hex digits.
  ASSERT_TRUE(registry.SetDword(key, "MSEARCH", 0x1234abcd));
  EXPECT_EQ(registry.GetDword(key, "msearch"), 0x1234abcdu);
  // A key without the value gives nullopt rather than 0.
  EXPECT_EQ(registry.GetDword("HKEY_LOCAL_MACHINE\\Software\\Other", "msearch"), std::nullopt);
  EXPECT_EQ(qxtest::readFile(file),
            "[HKEY_LOCAL_MACHINE\\Software\\Other]\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Kestrane\\Vantiqel]\n"
            "msearch=dword:1234abcd\n");

  // Damaged files are never rewritten.
  const std::string damaged[] = {
      "[" + key + "]\nmsearch=dword:xyz\n",
      "[" + key + "]\nmsearch\n",
      "msearch=dword:00000000\n[" + key + "]\n",
      "[" + key + "\nmsearch=dword:0\n",
      "[" + key + "]\nmsearch=binary:00\n",
      "[" + key + "]\nmsearch=dword:123456789\n",
  };
  // For each damaged text, both writes must refuse and leave the bytes exactly as they were.
  for (const std::string& text : damaged) {
    qxtest::writeFile(file, text);
    EXPECT_FALSE(registry.SetDword(key, "msearch", 7)) << text;
    EXPECT_FALSE(registry.CreateKey("HKEY_LOCAL_MACHINE\\Software\\New")) << text;
    EXPECT_EQ(qxtest::readFile(file), text);
  }
  // Comments, blank lines and text values survive a write.
  const std::string sound = "# kept\n\n[" + key + "]\nname=sz:a = b: c\n";
  qxtest::writeFile(file, sound);
  ASSERT_TRUE(registry.SetDword(key, "msearch", 1));
  // The new value is appended after the key's existing lines, padded to eight digits. The sz value
  // is split only at its first "=", so it survives unchanged.
  EXPECT_EQ(qxtest::readFile(file), sound + "msearch=dword:00000001\n");
}

}  // namespace
