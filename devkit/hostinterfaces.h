// The host's network interfaces as the device's uplinks, and a watch for their changes.
#pragma once

#include "types/networktypes.h"

namespace devkit {

// One uplink per interface, in interface-index order, with its IPv4 and IPv6 addresses. An
// uplink is free when it is up, running, has an address and is not a loopback.
types::List<types::NetworkUplink> ReadUplinks();

// A descriptor that becomes readable whenever the kernel reports a link or address change
// (rtnetlink), open for the life of the process; -1 when no netlink socket can be had.
int StartInterfaceWatch();
// Consumes the reports the descriptor holds (they only say that something changed).
void DrainInterfaceWatch(int fd);

}  // namespace devkit
