/*
 * Turns the kernel's rtnetlink link and IPv4 address messages, or events a test pushes, into
 * connected and disconnected events, and runs one thread that acts on them. The watcher's thread
 * loops in Run. It notes the current local address, then blocks in the source's Wait until at
 * least one event arrives or the stop eventfd turns readable. For each event it pauses and asks
 * the wireless LAN probe, then either releases the internet link and hangs up the remembered
 * address, or dials. Stop writes the stop eventfd, which ends every wait and pause, and handled_
 * counts the events acted on so tests can wait for them.
 */
#include "platform/netinfo/device_events.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

namespace platform::netinfo {

namespace {

constexpr size_t kReceiveBytes = 32768;

// Drops only an event equal to the one just appended: connected, connected, disconnected becomes
// connected, disconnected, while connected, disconnected, connected stays three events.
void AddUnlessRepeated(std::vector<DeviceEvent>& out, DeviceEvent e) {
  if (out.empty() || out.back() != e) out.push_back(e);
}

// Whether a route message's IPv4 address is a loopback one.
bool LoopbackAddress(const nlmsghdr* h) {
  const auto* message = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  int length = static_cast<int>(IFA_PAYLOAD(h));
  // Decides on the first local or peer address attribute of at least four bytes, where a first
  // byte of 127 means loopback; a message without such an attribute counts as not loopback.
  for (const rtattr* a = IFA_RTA(message); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && RTA_PAYLOAD(a) >= 4)
      return static_cast<const uint8_t*>(RTA_DATA(a))[0] == 127;
  }
  return false;
}

// True only when fd turns readable within timeoutMs; a timeout or a poll error gives false, and an
// interrupted poll starts over with the full timeout. With 0 it only tests, as Run does between
// events.
bool ReadableWithin(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    const int r = poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

}  // namespace

bool RtnetlinkEventSource::Open(std::string* error, const std::string& netnsPath) {
  // Binding to the link and IPv4 address groups makes the kernel send those changes; the socket is
  // non-blocking so Wait can drain it until recv fails. On any failure fd_ is left empty, and that
  // is what Open reports.
  auto openSocket = [this, error] {
    fd_.reset(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd_) {
      if (error) *error = std::string("netlink socket: ") + std::strerror(errno);
      return;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
    if (bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (error) *error = std::string("netlink bind: ") + std::strerror(errno);
      fd_.reset();
    }
  };
  if (netnsPath.empty()) {
    openSocket();
    return static_cast<bool>(fd_);
  }
  // The socket stays in the namespace it was made in; only a helper
  // thread enters that namespace.
  std::thread helper([&] {
    const unique_fd ns(open(netnsPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || setns(ns.get(), CLONE_NEWNET) != 0) {
      if (error) *error = netnsPath + ": " + std::strerror(errno);
      return;
    }
    openSocket();
  });
  helper.join();
  return static_cast<bool>(fd_);
}

void RtnetlinkEventSource::Classify(const void* data, size_t size, std::vector<std::pair<int, bool>>& running,
                                    std::vector<DeviceEvent>& out) {
  int length = static_cast<int>(size);
  // Walks every message in the datagram; NLMSG_OK stops at a truncated tail, and a message too
  // short for its header struct is skipped.
  for (auto* h = static_cast<const nlmsghdr*>(data); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
    switch (h->nlmsg_type) {
      case RTM_NEWLINK:
      case RTM_DELLINK: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) break;
        const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
        if ((link->ifi_flags & IFF_LOOPBACK) != 0) break;
        // Only a new-link message with IFF_RUNNING counts as running, and a deleted link counts as
        // not running. An event is made only on a change against the remembered state: index 3
        // recorded running, then a new-link message without IFF_RUNNING, gives one disconnected,
        // and a repeat of it gives none. An index seen for the first time is taken as not running
        // before.
        const bool now = h->nlmsg_type == RTM_NEWLINK && (link->ifi_flags & IFF_RUNNING) != 0;
        auto it = std::find_if(running.begin(), running.end(), [&](const auto& p) { return p.first == link->ifi_index; });
        const bool before = it != running.end() && it->second;
        if (it == running.end()) {
          running.emplace_back(link->ifi_index, now);
        } else {
          it->second = now;
        }
        // A deleted link's entry is dropped, so a later link with the same index starts from not
        // running.
        if (h->nlmsg_type == RTM_DELLINK && it != running.end()) running.erase(it);
        if (now != before) AddUnlessRepeated(out, now ? DeviceEvent::kNetworkConnected : DeviceEvent::kNetworkDisconnected);
        break;
      }
      case RTM_NEWADDR:
      case RTM_DELADDR: {
        if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) break;
        const auto* address = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
        // Address messages are compared with no state: every non-loopback IPv4 add or remove is an
        // event, merged only with an equal one just before it.
        if (address->ifa_family != AF_INET || LoopbackAddress(h)) break;
        AddUnlessRepeated(out, h->nlmsg_type == RTM_NEWADDR ? DeviceEvent::kNetworkConnected
                                                             : DeviceEvent::kNetworkDisconnected);
        break;
      }
      default:
        break;
    }
  }
}

bool RtnetlinkEventSource::Wait(int stopFd, std::vector<DeviceEvent>& out) {
  if (!fd_) return false;
  std::vector<char> buffer(kReceiveBytes);
  const size_t before = out.size();
  // Loops until this call has appended something, so a datagram whose messages change nothing,
  // such as a link flag other than running, sends it back to poll.
  while (out.size() == before) {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    // Waits with no timeout on the socket and the stop eventfd; stop wins even when both are
    // ready.
    const int r = poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (p[1].revents & POLLIN) != 0) return false;
    // Drains every queued datagram before polling again, so one call can return a batch; on the
    // non-blocking socket the drain ends when recv reports no more data or any other error.
    for (;;) {
      const ssize_t n = recv(fd_.get(), buffer.data(), buffer.size(), 0);
      if (n > 0) {
        Classify(buffer.data(), static_cast<size_t>(n), running_, out);
        continue;
      }
      // ENOBUFS: the kernel dropped messages meanwhile; later ones still come.
      if (n < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
      break;
    }
  }
  return true;
}

FakeDeviceEventSource::FakeDeviceEventSource() : wakeFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The event is queued under the lock before the eventfd is bumped, so a Wait woken by the bump
// finds it.
void FakeDeviceEventSource::Push(DeviceEvent event) {
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(event);
  }
  const uint64_t one = 1;
  (void)!write(wakeFd_.get(), &one, sizeof one);
}

// Hands out one event per call. The queue is checked before polling, so events pushed before Wait
// need no wakeup; the eventfd counter is read only to clear it before looking again.
bool FakeDeviceEventSource::Wait(int stopFd, std::vector<DeviceEvent>& out) {
  for (;;) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (!queue_.empty()) {
        out.push_back(queue_.front());
        queue_.pop_front();
        return true;
      }
    }
    pollfd p[2] = {{wakeFd_.get(), POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return false;
    if ((p[1].revents & POLLIN) != 0) return false;
    uint64_t count = 0;
    (void)!read(wakeFd_.get(), &count, sizeof count);
  }
}

DeviceEventWatcher::DeviceEventWatcher(NetworkHelper& network, const WirelessLanProbe& probe,
                                       std::unique_ptr<DeviceEventSource> source, DeviceEventTimings timings,
                                       WaitCursorHooks cursor)
    : network_(network),
      probe_(probe),
      source_(std::move(source)),
      timings_(timings),
      cursor_(std::move(cursor)),
      stopFd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DeviceEventWatcher::~DeviceEventWatcher() { Stop(); }

// Fails when the stop eventfd or the source is missing; the thread then runs Run until Stop or a
// source failure.
bool DeviceEventWatcher::Start() {
  if (!stopFd_ || !source_) return false;
  return thread_.Start(thread::StackRole::kDeviceEvents, [this] { Run(); });
}

// The stop eventfd is written and never read, so it stays readable: every later Wait, Pause and
// ReadableWithin ends at once, which lets the join return promptly.
void DeviceEventWatcher::Stop() {
  if (stopFd_) {
    const uint64_t one = 1;
    (void)!write(stopFd_.get(), &one, sizeof one);
  }
  thread_.Join();
}

bool DeviceEventWatcher::WaitHandled(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> g(handledLock_);
  // Run raises the count under handledLock_, so checking it under the same lock cannot miss a
  // notify.
  return handledChanged_.wait_for(g, limit, [&] { return handled_.load() >= n; });
}

bool DeviceEventWatcher::Pause(std::chrono::milliseconds d) {
  // Sleeps by polling the stop eventfd: true when the whole duration passed, false as soon as Stop
  // has been called.
  return !ReadableWithin(stopFd_.get(), static_cast<int>(d.count()));
}

void DeviceEventWatcher::Act(DeviceEvent event, const std::string& remembered) {
  // Waits timings_.settle (2000 ms by default) before the probe is asked; a stop during any pause
  // ends Act with no further calls.
  if (!Pause(timings_.settle)) return;
  if (event == DeviceEvent::kNetworkConnected) {
    // Moved to the wireless LAN: the dial-up link is no longer needed.
    if (probe_.HasWirelessLan() == 0) return;
    network_.releaseInternet();
    if (!Pause(timings_.releaseGap)) return;
    // The address read before the event arrived is hung up, after releaseInternet and a releaseGap
    // pause.
    network_.hangUpRasAddress(remembered);
  } else if (probe_.HasWirelessLan() == 0) {
    // The wireless LAN is gone: bring the dial-up link up.
    if (cursor_.begin) cursor_.begin();
    network_.connectInternet();
    if (cursor_.end) cursor_.end();
  }
}

void DeviceEventWatcher::Run() {
  for (;;) {
    // Read before waiting, so it is the address from before these events; Act passes it to the
    // hang-up.
    const std::string remembered = network_.LocalAddress();
    std::vector<DeviceEvent> events;
    if (!source_->Wait(stopFd_.get(), events)) return;
    for (DeviceEvent e : events) {
      // Checks for stop between events, so the rest of a batch is not worked through after Stop.
      if (ReadableWithin(stopFd_.get(), 0)) return;
      Act(e, remembered);
      {
        std::lock_guard<std::mutex> g(handledLock_);
        handled_.fetch_add(1);
      }
      handledChanged_.notify_all();
    }
  }
}

std::unique_ptr<DeviceEventWatcher> WatchDeviceEvents(NetworkHelper& network, const WirelessLanProbe& probe,
                                                      std::string* error, WaitCursorHooks cursor) {
  // The rtnetlink source in the process's own namespace with default timings; a failed Open has
  // already filled error.
  auto source = std::make_unique<RtnetlinkEventSource>();
  if (!source->Open(error)) return nullptr;
  auto watcher = std::make_unique<DeviceEventWatcher>(network, probe, std::move(source), DeviceEventTimings{},
                                                      std::move(cursor));
  if (!watcher->Start()) {
    if (error) *error = "cannot start the device-event thread";
    return nullptr;
  }
  return watcher;
}

}  // namespace platform::netinfo
