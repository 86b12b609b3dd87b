// A far end that is libslirp, user-mode NAT without root: host port
// forwards on 127.0.0.1 reach the node (for example 127.0.0.1:18080 ->
// node:8080). Restricted mode (nothing the node starts leaves), DNS and
// DHCP off, no IPv6. The node's address must lie inside slirp's network
// (10.0.2.0/24; the account's IPADDR, for instance 10.0.2.15/24).
//
// slirp speaks Ethernet: the far end adds and strips Ethernet headers,
// answers ARP for the node's address, and sends one gratuitous ARP at
// start (slirp would otherwise hold the first SYN while it asks). libslirp
// is single-threaded: one thread owns it, drives its timers and polling,
// and takes the client's packets from a queue.
#pragma once

#include <memory>
#include <string>

#include "tools/standin/far_end.h"

namespace qxstandin {

struct SlirpFarEndOptions {
  std::string nodeAddress = "10.0.2.15";  // the node's address inside slirp's network
  int hostPort = 0;                       // 127.0.0.1:hostPort -> node:guestPort (0: no forward)
  int guestPort = 8080;
};

std::unique_ptr<FarEnd> makeSlirpFarEnd(const SlirpFarEndOptions& options);

}  // namespace qxstandin
