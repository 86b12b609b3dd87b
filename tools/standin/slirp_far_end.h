// A far end that is libslirp, user-mode NAT without root: host port
// forwards on 127.0.0.1 and [::1] reach the node, for TCP and for UDP (for
// example 127.0.0.1:18080 -> node:8080; see host_forward.h). Restricted
// mode (nothing the node starts leaves, in either family), DNS and DHCP
// off; with UDP forwards the far end's own filter stands in for restricted
// mode (forward_filter.h), which would drop their answers. The node's
// address must lie inside slirp's network (10.0.2.0/24; the account's
// IPADDR, for instance 10.0.2.15/24);
// slirp's IPv6 network is fec0::/64, its own address there fec0::2.
// A connection to a web-port forward that the node refuses (its port 80
// while its Public mode is off) is answered with an HTTP 503 rather than
// reset (refusal_answer.h).
//
// slirp speaks Ethernet: the far end adds and strips Ethernet headers,
// answers ARP for the node's address, and sends one gratuitous ARP at
// start (slirp would otherwise hold the first SYN while it asks). It
// answers slirp's IPv6 neighbour solicitations for the node's addresses
// (its link-local address, the configured one, and every address the node
// has sent from) and keeps slirp's neighbour discovery off the tunnel.
// libslirp is single-threaded: one thread owns it, drives its timers and
// polling, and takes the client's packets from a queue.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/standin/far_end.h"
#include "tools/standin/host_forward.h"

namespace qxstandin {

struct SlirpFarEndOptions {
  std::string nodeAddress = "10.0.2.15";  // the node's address inside slirp's network
  // Host ports that reach the node; every session's far end takes them over.
  std::vector<std::shared_ptr<HostForward>> forwards;
  std::string nodeAddress6;               // the node's IPv6 address in fec0::/64, or empty
  // The far end's errors (a refused start, slirp's reports about the
  // node's packets), besides the session's transcript; called on the far
  // end's threads.
  std::function<void(const std::string&)> onError;
};

std::unique_ptr<FarEnd> makeSlirpFarEnd(const SlirpFarEndOptions& options);

// The options for one session: the forwards reach the address the session
// gave the node (its IPADDR, when that is an IPv4 address), whichever
// account logged in. An address outside slirp's network refuses the
// session, naming the address.
SlirpFarEndOptions slirpOptionsFor(const SlirpFarEndOptions& options, const SessionInfo& session);

}  // namespace qxstandin
