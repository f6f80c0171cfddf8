// Uplinks from getifaddrs(3); changes from rtnetlink.
#include "devkit/hostinterfaces.h"

#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>

namespace devkit {

// Turns the flat list from getifaddrs, which has a node per interface and address, into one record
// per interface, and lets a caller wait for changes on a netlink socket. ReadUplinks takes a fresh
// snapshot on each call and keeps nothing between calls. StartInterfaceWatch opens the socket and
// DrainInterfaceWatch empties it without parsing the messages, so a caller learns the new state
// only by calling ReadUplinks again.
types::List<types::NetworkUplink> ReadUplinks() {
  struct Entry {
    types::NetworkUplink uplink;
    unsigned flags = 0;
  };
  std::map<unsigned, Entry> byIndex;
  struct ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::vector<types::NetworkUplink>{};
  for (struct ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    unsigned index = if_nametoindex(a->ifa_name);
    // Index 0 means the name no longer resolves, for example when the interface went away after
    // the list was taken.
    if (index == 0) continue;
    Entry& e = byIndex[index];
    e.uplink.IfName = a->ifa_name;
    e.flags = a->ifa_flags;
    if (!e.uplink.Addrs) e.uplink.Addrs.emplace();
    // Name, flags and an empty address list are already stored here, so an interface without
    // addresses is still reported, with Free false.
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      e.uplink.Addrs->push_back(types::IpAddr::FromBytes(reinterpret_cast<const uint8_t*>(&in->sin_addr), 4));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      e.uplink.Addrs->push_back(types::IpAddr::FromBytes(in6->sin6_addr.s6_addr, 16));
    }
  }
  freeifaddrs(list);
  std::vector<types::NetworkUplink> uplinks;
  for (auto& [index, e] : byIndex) {
    bool usable = (e.flags & IFF_UP) && (e.flags & IFF_RUNNING) && !(e.flags & IFF_LOOPBACK);
    e.uplink.Free = usable && !e.uplink.Addrs->empty();
    uplinks.push_back(std::move(e.uplink));
  }
  return uplinks;
}

int StartInterfaceWatch() {
  // SOCK_NONBLOCK is what ends the drain loop: on an empty queue recv fails with EAGAIN instead of
  // waiting.
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  struct sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void DrainInterfaceWatch(int fd) {
  char buf[8192];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A read error such as an overflow (ENOBUFS) also means that something changed: go on
    // reading until nothing is left.
    if (n < 0 && errno != EINTR && errno != ENOBUFS) return;
  }
}

}  // namespace devkit
