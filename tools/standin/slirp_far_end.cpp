// libslirp far end: the owning thread, Ethernet framing, ARP and IPv6
// neighbour discovery.
#include "tools/standin/slirp_far_end.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <slirp/libslirp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/standin/forward_filter.h"
#include "tools/standin/neighbour_wire.h"
#include "tools/standin/refusal_answer.h"

namespace qxstandin {

namespace {

// EtherType values, written into and compared with bytes 12 and 13 of the Ethernet header; IPv6
// frames use kEtherTypeIpv6.
constexpr uint16_t kTypeIpv4 = 0x0800, kTypeArp = 0x0806;
// The node's MAC: the source of every frame built for slirp, and the address that the ARP and
// neighbour answers claim for the node.
const uint8_t kNodeMac[6] = {0x02, 0x00, 0x5e, 0x00, 0x00, 0x02};
// Upper bound on nodeAddresses6_, counting the link-local and configured entries; learnt addresses
// beyond it are ignored.
constexpr size_t kMaxNodeAddresses6 = 8;

// Monotonic nanoseconds; slirp's clock, and divided by 1000000 for the millisecond timer
// deadlines.
int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// One slirp timer. It is created by timerNew, deleted by timerFree or at the end of run, and
// listed by raw pointer in timers_; expireMs is absolute, on the nowNs clock in ms.
struct Timer {
  SlirpTimerCb callback;
  void* opaque;
  int64_t expireMs = -1;  // -1: not armed
};

// start runs on the caller's thread, deliver on the client's thread and on the owner thread, and
// run on the owner thread; mutex_ guards only what the two sides share.
class SlirpFarEnd : public FarEnd {
 public:
  explicit SlirpFarEnd(SlirpFarEndOptions options) : options_(std::move(options)) {}
  ~SlirpFarEnd() override { stop(); }

  // Builds the filter and refusal answers, checks the addresses, then starts the owner thread and
  // blocks until run reports whether slirp and every forward came up.
  bool start(ToClient toClient, std::string& error) override {
    // slirp's restricted mode drops every answer to a UDP host forward; with
    // one, the far end filters what the node sends instead.
    std::vector<uint16_t> udpPorts;
    // Ports are kept in network byte order (htons) for ForwardFilter.
    for (const auto& forward : options_.forwards)
      if (forward->udp()) udpPorts.push_back(htons(static_cast<uint16_t>(forward->nodePort())));
    if (!udpPorts.empty()) filter_ = std::make_unique<ForwardFilter>(std::move(udpPorts));
    // A web port the node refuses is answered as the node service would.
    std::vector<uint16_t> webPorts;
    // Only IPv4 TCP forwards to node port 80 or 8080 qualify; these ports stay in host order.
    for (const auto& forward : options_.forwards)
      if (!forward->udp() && !forward->ipv6() && (forward->nodePort() == 80 || forward->nodePort() == 8080))
        webPorts.push_back(static_cast<uint16_t>(forward->nodePort()));
    if (!webPorts.empty()) refusals_ = std::make_unique<RefusalAnswers>(std::move(webPorts));
    // A malformed address fails here without calling onError, unlike the out-of-network case
    // below.
    if (::inet_pton(AF_INET, options_.nodeAddress.c_str(), &node_) != 1) {
      error = "bad node address " + options_.nodeAddress;
      return false;
    }
    // slirp's network is 10.0.2.0/24; .2 and .3 are its own (host, name
    // server), .0 and .255 no host's.
    const uint32_t node = ntohl(node_.s_addr), last = node & 0xff;
    if ((node & 0xffffff00u) != 0x0a000200u || last == 0 || last == 2 || last == 3 || last == 255) {
      error = "the node's address " + options_.nodeAddress +
              " lies outside slirp's network 10.0.2.0/24 (give the tunnel account an address such as 10.0.2.15/24)";
      if (options_.onError) options_.onError("far end refused the session: " + error);
      return false;
    }
    // The link-local address from the node MAC is always the first entry, so solicitations for it
    // are answered even without a configured IPv6 address.
    nodeAddresses6_.push_back(linkLocalFromMac(nodeMac()));
    if (!options_.nodeAddress6.empty()) {
      Ipv6Address a{};
      if (::inet_pton(AF_INET6, options_.nodeAddress6.c_str(), a.data()) != 1) {
        error = "bad node address " + options_.nodeAddress6;
        return false;
      }
      nodeAddresses6_.push_back(a);
      // node6_ is set only here; attachForward refuses IPv6 forwards when nodeAddress6 is empty.
      std::memcpy(&node6_, a.data(), sizeof node6_);
    }
    // kick writes this eventfd and the loop polls it, so it must exist before the thread starts.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0) {
      error = "eventfd failed";
      return false;
    }
    // Set before the thread exists, because fromSlirp calls it on the owner thread.
    toClient_ = std::move(toClient);
    owner_ = std::thread([this] { run(); });
    std::unique_lock<std::mutex> lock(mutex_);
    // run sets initDone_ and initError_ together under mutex_, so both are read consistently here.
    started_.wait(lock, [this] { return initDone_; });
    if (!initError_.empty()) {
      error = initError_;
      lock.unlock();
      // run has already returned; stop joins it and closes the eventfd.
      stop();
      if (options_.onError) options_.onError("far end refused the session: " + error);
      return false;
    }
    return true;
  }

  // Takes one IP packet, chooses its family from the version nibble, wraps it in Ethernet and
  // queues it for the owner thread. fromSlirp also calls it with refusal answers.
  void deliver(const std::uint8_t* data, std::size_t size) override {
    if (size == 0) return;
    const bool ipv6 = (data[0] >> 4) == 6;
    // 40 bytes is the fixed IPv6 header; its source (bytes 8 to 23) and destination (bytes 24 to
    // 39) are read below.
    if (ipv6 && size < 40) return;
    if (filter_ && !filter_->nodeMayPass(data, size)) return;
    if (refusals_ && !ipv6) {
      RefusalAnswers::Packets answers;
      // When refusals answer, the node's packet goes no further; each answer takes this same path
      // through deliver instead.
      if (refusals_->fromNode(data, size, answers)) {
        for (const auto& a : answers) deliver(a.data(), a.size());
        return;
      }
    }
    const uint16_t type = ipv6 ? kEtherTypeIpv6 : kTypeIpv4;
    // Layout: destination MAC at 0, node MAC at 6, EtherType at 12 and 13, packet from 14.
    std::vector<uint8_t> frame(14 + size);
    std::memcpy(frame.data() + 6, kNodeMac, 6);
    frame[12] = static_cast<uint8_t>(type >> 8);
    frame[13] = static_cast<uint8_t>(type & 0xff);
    std::memcpy(frame.data() + 14, data, size);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // data[24] is the first destination byte, and 0xff marks multicast; for example, ff02::1
      // gives 33:33:00:00:00:01.
      if (ipv6 && data[24] == 0xff) {
        // Multicast: 33:33 and the group's last four bytes.
        const uint8_t group[6] = {0x33, 0x33, data[36], data[37], data[38], data[39]};
        std::memcpy(frame.data(), group, 6);
      } else {
        // Unicast goes to the MAC last learnt from slirp's frames, or to the initial slirpMac_
        // before any frame has been seen.
        std::memcpy(frame.data(), slirpMac_, 6);
      }
      // Learning happens under mutex_ because fromSlirp copies the list on the owner thread.
      if (ipv6) learnNodeAddress6(data + 8);
      // With 1024 frames queued the frame is dropped without a kick; the address learnt above is
      // kept.
      if (input_.size() >= 1024) return;  // the link drops what it cannot hold
      input_.push_back(std::move(frame));
    }
    // The kick happens outside the lock, so the owner thread wakes from poll and drains input_.
    kick();
  }

  // Can be called twice, and the destructor calls it: the second call finds no joinable thread and
  // wake_ already at -1. stopping_ is set before the kick, so the woken loop exits.
  void stop() override {
    stopping_ = true;
    if (owner_.joinable()) {
      kick();
      owner_.join();
    }
    if (wake_ >= 0) ::close(wake_);
    wake_ = -1;
  }

 private:
  // Each write adds to the eventfd counter, and any nonzero value wakes poll; a failed write is
  // ignored.
  void kick() {
    const uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
  }

  // The owner thread's body. It creates slirp, attaches the forwards and reports to start. Each
  // loop turn drops lost forwards, feeds queued frames, fires due timers, polls the eventfd and
  // slirp's sockets, and lets slirp handle what is ready.
  void run() {
    SlirpConfig config{};
    config.version = 4;
    // Restricted mode only without a UDP filter; with one, ForwardFilter stands in for it.
    config.restricted = filter_ ? 0 : 1;
    config.in_enabled = true;
    ::inet_pton(AF_INET, "10.0.2.0", &config.vnetwork);
    ::inet_pton(AF_INET, "255.255.255.0", &config.vnetmask);
    ::inet_pton(AF_INET, "10.0.2.2", &config.vhost);
    ::inet_pton(AF_INET, "10.0.2.100", &config.vdhcp_start);
    ::inet_pton(AF_INET, "10.0.2.3", &config.vnameserver);
    // IPv6 too: restricted mode holds for it as for IPv4 (nothing the node
    // starts leaves), and its DNS stays off with the IPv4 one.
    config.in6_enabled = true;
    ::inet_pton(AF_INET6, "fec0::", &config.vprefix_addr6);
    config.vprefix_len = 64;
    ::inet_pton(AF_INET6, "fec0::2", &config.vhost6);
    ::inet_pton(AF_INET6, "fec0::3", &config.vnameserver6);
    config.disable_dns = true;
    config.disable_dhcp = true;
    SlirpCb callbacks{};
    callbacks.send_packet = &SlirpFarEnd::sendPacket;
    callbacks.guest_error = [](const char* message, void* opaque) {
      auto* self = static_cast<SlirpFarEnd*>(opaque);
      if (self->options_.onError) self->options_.onError(std::string("slirp: ") + message);
    };
    callbacks.clock_get_ns = [](void*) -> int64_t { return nowNs(); };
    callbacks.timer_new = &SlirpFarEnd::timerNew;
    callbacks.timer_free = &SlirpFarEnd::timerFree;
    callbacks.timer_mod = &SlirpFarEnd::timerMod;
    // The descriptors are gathered afresh on each turn through slirp_pollfds_fill, so registration
    // needs no bookkeeping.
    callbacks.register_poll_fd = [](int, void*) {};
    callbacks.unregister_poll_fd = [](int, void*) {};
    // slirp asks to be serviced through the same eventfd as deliver.
    callbacks.notify = [](void* opaque) { static_cast<SlirpFarEnd*>(opaque)->kick(); };
    Slirp* slirp = slirp_new(&config, &callbacks, this);
    std::string error;
    if (slirp == nullptr) error = "slirp_new failed";
    // Attaching stops at the first forward that fails; error keeps its message.
    for (const auto& forward : options_.forwards) {
      if (!error.empty()) break;
      attachForward(slirp, forward, error);
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      initError_ = error;
      initDone_ = true;
    }
    started_.notify_all();
    // On failure, the forwards attached so far are released and slirp is freed; slirp_ stays null.
    if (!error.empty()) {
      releaseForwards();
      if (slirp != nullptr) slirp_cleanup(slirp);
      return;
    }
    // slirp_ is set only now, and sendArp and the neighbour answers pass it to slirp_input.
    slirp_ = slirp;
    sendGratuitousArp();
    while (!stopping_) {
      letGoOfLostForwards(slirp);
      std::deque<std::vector<uint8_t>> frames;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Swapping takes the whole queue in one step, so deliver is not blocked while slirp_input
        // runs.
        frames.swap(input_);
      }
      for (auto& f : frames) slirp_input(slirp, f.data(), static_cast<int>(f.size()));
      fireTimers();
      // slirp may lower the timeout, then the next timer lowers it further, and the result is
      // capped at 100 ms so stopping_ is checked often. Example: a timer due in 30 ms makes poll
      // wait 30 ms.
      uint32_t timeout = 100;
      // Entry 0 is always the eventfd; addPoll appends slirp's descriptors after it.
      polls_.assign(1, pollfd{wake_, POLLIN, 0});
      slirp_pollfds_fill(slirp, &timeout, &SlirpFarEnd::addPoll, this);
      const int64_t nextTimer = nextTimerMs();
      if (nextTimer >= 0) timeout = std::min<uint32_t>(timeout, static_cast<uint32_t>(nextTimer));
      const int n = ::poll(polls_.data(), polls_.size(), static_cast<int>(std::min<uint32_t>(timeout, 100)));
      // Draining the counter lets the next poll block again.
      if (polls_[0].revents & POLLIN) {
        uint64_t value;
        (void)!::read(wake_, &value, sizeof value);
      }
      // A failed poll is reported to slirp as a select error.
      slirp_pollfds_poll(slirp, n < 0 ? 1 : 0, &SlirpFarEnd::getRevents, this);
    }
    // Forwards are released before slirp_cleanup, and timers that cleanup did not free are deleted
    // after it.
    releaseForwards();
    slirp_ = nullptr;
    slirp_cleanup(slirp);
    for (Timer* t : timers_) delete t;
    timers_.clear();
  }

  // --- Host forwards (owner thread only). slirp opens a socket of its own
  // for a forward (here on any free port: a listener for TCP, a bound
  // socket for UDP); its descriptor is then made to refer to the stand-in's
  // socket, from which slirp accepts (or reads) as from its own.
  void attachForward(Slirp* slirp, const std::shared_ptr<HostForward>& forward, std::string& error) {
    // Finds slirp's new socket by comparing its listeners or datagram sockets before and after
    // adding the forward; host port 0 lets slirp choose any free port.
    const bool udp = forward->udp();
    const std::vector<int> before = slirpSockets(slirp, udp);
    int added_forward;
    if (forward->ipv6()) {
      if (options_.nodeAddress6.empty()) {
        error = "cannot forward " + forward->hostName() + ": the node has no IPv6 address";
        return;
      }
      sockaddr_in6 host = loopback6(0), guest = loopback6(forward->nodePort());
      guest.sin6_addr = node6_;
      added_forward = slirp_add_hostxfwd(slirp, reinterpret_cast<sockaddr*>(&host), sizeof host,
                                         reinterpret_cast<sockaddr*>(&guest), sizeof guest,
                                         SLIRP_HOSTFWD_V6ONLY | (udp ? SLIRP_HOSTFWD_UDP : 0));
    } else {
      added_forward = slirp_add_hostfwd(slirp, udp ? 1 : 0, loopback(), 0, node_, forward->nodePort());
    }
    if (added_forward != 0) {
      error = "cannot forward " + forward->hostName();
      return;
    }
    int added = -1;
    for (int fd : slirpSockets(slirp, udp))
      if (std::find(before.begin(), before.end(), fd) == before.end()) added = fd;
    // dup3 closes slirp's descriptor at that number and makes it refer to the forward's socket.
    if (added < 0 || ::dup3(forward->fd(), added, O_CLOEXEC) < 0) {
      error = "cannot hand " + forward->hostName() + " to slirp";
      return;
    }
    // take is given kick as its callback; its token is kept for holds, letGo and release.
    attached_.push_back({forward, forward->take([this] { kick(); })});
  }

  // slirp's listeners, or (udp) its datagram sockets.
  std::vector<int> slirpSockets(Slirp* slirp, bool udp) {
    polls_.clear();
    // The timeout is only a placeholder; just the descriptors are used.
    uint32_t timeout = 0;
    slirp_pollfds_fill(slirp, &timeout, &SlirpFarEnd::addPoll, this);
    std::vector<int> out;
    for (const pollfd& p : polls_) {
      int value = 0;
      socklen_t size = sizeof value;
      if (udp) {
        if (::getsockopt(p.fd, SOL_SOCKET, SO_TYPE, &value, &size) == 0 && value == SOCK_DGRAM) out.push_back(p.fd);
      } else if (::getsockopt(p.fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value) {
        out.push_back(p.fd);
      }
    }
    return out;
  }

  // A later session took a forward over: slirp stops accepting from it
  // (slirp finds its socket by the address, which is now the forward's).
  void letGoOfLostForwards(Slirp* slirp) {
    for (auto& a : attached_) {
      // A forward is handled once: after letGo its token is 0 and it is skipped.
      if (a.token == 0 || a.forward->holds(a.token)) continue;
      const bool udp = a.forward->udp();
      if (a.forward->ipv6()) {
        sockaddr_in6 host = loopback6(a.forward->hostPort());
        slirp_remove_hostxfwd(slirp, reinterpret_cast<sockaddr*>(&host), sizeof host,
                              SLIRP_HOSTFWD_V6ONLY | (udp ? SLIRP_HOSTFWD_UDP : 0));
      } else {
        // slirp finds the forward by loopback address and host port, not by descriptor.
        slirp_remove_hostfwd(slirp, udp ? 1 : 0, loopback(), a.forward->hostPort());
      }
      a.forward->letGo(a.token);
      a.token = 0;
    }
  }

  void releaseForwards() {
    for (auto& a : attached_) a.forward->release(a.token);
    attached_.clear();
  }

  static in_addr loopback() {
    in_addr a{};
    a.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }

  // The port is stored in network byte order; 0 means any port.
  static sockaddr_in6 loopback6(int port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    return a;
  }

  // --- Timers (owner thread only).
  static void* timerNew(SlirpTimerCb callback, void* cbOpaque, void* opaque) {
    auto* self = static_cast<SlirpFarEnd*>(opaque);
    auto* t = new Timer{callback, cbOpaque};
    self->timers_.push_back(t);
    return t;
  }
  static void timerFree(void* timer, void* opaque) {
    auto* self = static_cast<SlirpFarEnd*>(opaque);
    // Removal from timers_ is what lets fireTimers skip a timer freed by an earlier callback.
    self->timers_.remove(static_cast<Timer*>(timer));
    delete static_cast<Timer*>(timer);
  }
  static void timerMod(void* timer, int64_t expireMs, void*) { static_cast<Timer*>(timer)->expireMs = expireMs; }

  void fireTimers() {
    // Due timers are collected first because callbacks may change timers_ while it is walked.
    const int64_t now = nowNs() / 1000000;
    std::vector<Timer*> due;
    for (Timer* t : timers_)
      if (t->expireMs >= 0 && t->expireMs <= now) due.push_back(t);
    for (Timer* t : due) {
      // A callback may free or re-arm timers; fire only those still listed.
      if (std::find(timers_.begin(), timers_.end(), t) == timers_.end()) continue;
      // Disarming before the call keeps any re-arm the callback makes.
      t->expireMs = -1;
      t->callback(t->opaque);
    }
  }

  // Returns the smallest remaining time among armed timers, with overdue timers counted as 0, or
  // -1 when none is armed. Example: timers due at now+30 and now-5 give 0.
  int64_t nextTimerMs() const {
    const int64_t now = nowNs() / 1000000;
    int64_t next = -1;
    for (const Timer* t : timers_)
      if (t->expireMs >= 0) next = next < 0 ? std::max<int64_t>(0, t->expireMs - now)
                                            : std::min(next, std::max<int64_t>(0, t->expireMs - now));
    return next;
  }

  // --- Polling (owner thread only).
  static int addPoll(int fd, int events, void* opaque) {
    auto* self = static_cast<SlirpFarEnd*>(opaque);
    short e = 0;
    if (events & SLIRP_POLL_IN) e |= POLLIN;
    if (events & SLIRP_POLL_OUT) e |= POLLOUT;
    if (events & SLIRP_POLL_PRI) e |= POLLPRI;
    self->polls_.push_back(pollfd{fd, e, 0});
    return static_cast<int>(self->polls_.size() - 1);
  }
  static int getRevents(int index, void* opaque) {
    auto* self = static_cast<SlirpFarEnd*>(opaque);
    // An index outside polls_ reports no events.
    if (index < 0 || static_cast<size_t>(index) >= self->polls_.size()) return 0;
    const short r = self->polls_[static_cast<size_t>(index)].revents;
    int out = 0;
    if (r & POLLIN) out |= SLIRP_POLL_IN;
    if (r & POLLOUT) out |= SLIRP_POLL_OUT;
    if (r & POLLPRI) out |= SLIRP_POLL_PRI;
    if (r & POLLERR) out |= SLIRP_POLL_ERR;
    if (r & POLLHUP) out |= SLIRP_POLL_HUP;
    return out;
  }

  // --- Frames from slirp (owner thread).
  static ssize_t sendPacket(const void* buffer, size_t length, void* opaque) {
    static_cast<SlirpFarEnd*>(opaque)->fromSlirp(static_cast<const uint8_t*>(buffer), length);
    return static_cast<ssize_t>(length);
  }

  // Runs on the owner thread inside slirp's calls. The client receives the packet without its
  // 14-byte Ethernet header; neighbour discovery other than solicitations, and ARP, never reach
  // the client.
  void fromSlirp(const uint8_t* frame, size_t length) {
    if (length < 14) return;
    // EtherType is big-endian.
    const uint16_t type = static_cast<uint16_t>(frame[12] << 8 | frame[13]);
    if (type == kTypeIpv4) {
      learnSlirpMac(frame + 6);
      if (refusals_) {
        RefusalAnswers::Packets answers;
        if (refusals_->fromSlirp(frame + 14, length - 14, answers)) {
          // Queued as the node's packets: slirp is not entered again from
          // inside its own call.
          for (const auto& a : answers) deliver(a.data(), a.size());
          return;
        }
      }
      if (filter_) filter_->fromSlirp(frame + 14, length - 14);
      toClient_(frame + 14, length - 14, false);
    } else if (type == kEtherTypeIpv6) {
      // 0 means not neighbour discovery; 135 is an ICMPv6 neighbour solicitation.
      const int discovery = neighbourDiscoveryType(frame, length);
      if (discovery == 0) {
        learnSlirpMac(frame + 6);
        if (filter_) filter_->fromSlirp(frame + 14, length - 14);
        toClient_(frame + 14, length - 14, false);
      } else if (discovery == 135) {
        std::vector<Ipv6Address> targets;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // The copy is taken under mutex_ because deliver appends to the list from the client
          // thread.
          targets = nodeAddresses6_;
        }
        const std::vector<uint8_t> answer = answerNeighbourSolicitation(frame, length, targets, nodeMac());
        // An empty answer sends nothing back to slirp.
        if (!answer.empty()) {
          learnSlirpMac(frame + 6);
          slirp_input(slirp_, answer.data(), static_cast<int>(answer.size()));
        }
      }
      // slirp's router advertisements and the rest of its neighbour
      // discovery stay on this link: the tunnel is point to point.
    } else if (type == kTypeArp && length >= 42) {
      const uint8_t* arp = frame + 14;
      const uint16_t op = static_cast<uint16_t>(arp[6] << 8 | arp[7]);
      if (op == 1 && std::memcmp(arp + 24, &node_, 4) == 0) {
        learnSlirpMac(arp + 8);
        sendArp(2, arp + 8, arp + 14);
      }
    }
  }

  static MacAddress nodeMac() {
    MacAddress m;
    std::memcpy(m.data(), kNodeMac, 6);
    return m;
  }

  // mutex_ held. A unicast source address of the node's becomes one that
  // neighbour solicitations are answered for.
  void learnNodeAddress6(const uint8_t* source) {
    Ipv6Address a;
    std::memcpy(a.data(), source, 16);
    if (a[0] == 0xff || std::all_of(a.begin(), a.end(), [](uint8_t b) { return b == 0; })) return;
    if (std::find(nodeAddresses6_.begin(), nodeAddresses6_.end(), a) != nodeAddresses6_.end()) return;
    if (nodeAddresses6_.size() < kMaxNodeAddresses6) nodeAddresses6_.push_back(a);
  }

  // Called on the owner thread; deliver reads slirpMac_ under the same lock.
  void learnSlirpMac(const uint8_t* mac) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::memcpy(slirpMac_, mac, 6);
  }

  // An ARP packet from the node: op 1 request, 2 reply.
  void sendArp(uint16_t op, const uint8_t* targetMac, const uint8_t* targetIp) {
    uint8_t f[42] = {};
    std::memcpy(f, op == 2 ? targetMac : reinterpret_cast<const uint8_t*>("\xff\xff\xff\xff\xff\xff"), 6);
    std::memcpy(f + 6, kNodeMac, 6);
    f[12] = kTypeArp >> 8;
    f[13] = kTypeArp & 0xff;
    uint8_t* a = f + 14;
    a[1] = 1;     // Ethernet
    a[2] = 0x08;  // IPv4
    a[4] = 6;
    a[5] = 4;
    a[7] = static_cast<uint8_t>(op);
    std::memcpy(a + 8, kNodeMac, 6);
    std::memcpy(a + 14, &node_, 4);
    std::memcpy(a + 18, targetMac, 6);
    std::memcpy(a + 24, targetIp, 4);
    slirp_input(slirp_, f, sizeof f);
  }

  // A request whose target is the node's own address, with a zero target MAC.
  void sendGratuitousArp() {
    const uint8_t zero[6] = {};
    sendArp(1, zero, reinterpret_cast<const uint8_t*>(&node_));
  }

  SlirpFarEndOptions options_;
  std::unique_ptr<ForwardFilter> filter_;  // set before the threads start; only with UDP forwards
  std::unique_ptr<RefusalAnswers> refusals_;  // set before the threads start; only with web-port forwards
  // In network order from inet_pton, compared byte for byte with ARP fields.
  in_addr node_{};
  in6_addr node6_{};  // the node's IPv6 address in slirp's network, when it has one
  ToClient toClient_;
  int wake_ = -1;
  // Atomic because stop writes it from another thread while run reads it.
  std::atomic<bool> stopping_{false};
  std::thread owner_;
  std::mutex mutex_;
  std::condition_variable started_;
  bool initDone_ = false;                    // guarded by mutex_
  std::string initError_;                    // guarded by mutex_
  std::deque<std::vector<uint8_t>> input_;   // guarded by mutex_
  uint8_t slirpMac_[6] = {0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};  // guarded by mutex_; learnt from slirp's frames
  std::vector<Ipv6Address> nodeAddresses6_;  // guarded by mutex_ once started
  // Owner thread only.
  struct Attached {
    std::shared_ptr<HostForward> forward;
    std::uint64_t token = 0;  // 0 once a later session took the forward over
  };
  // One entry per successfully attached forward.
  std::vector<Attached> attached_;
  Slirp* slirp_ = nullptr;
  std::list<Timer*> timers_;
  // Scratch space for slirpSockets and the loop; its indices are what addPoll returns to slirp.
  std::vector<pollfd> polls_;
};

}  // namespace

// Nothing in the options is checked until start.
std::unique_ptr<FarEnd> makeSlirpFarEnd(const SlirpFarEndOptions& options) {
  return std::make_unique<SlirpFarEnd>(options);
}

SlirpFarEndOptions slirpOptionsFor(const SlirpFarEndOptions& options, const SessionInfo& session) {
  SlirpFarEndOptions out = options;
  const std::string address = session.ipAddr.substr(0, session.ipAddr.find('/'));
  in_addr a{};
  if (::inet_pton(AF_INET, address.c_str(), &a) == 1) out.nodeAddress = address;
  return out;
}

}  // namespace qxstandin
