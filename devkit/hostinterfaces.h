// The host's network interfaces as the device's uplinks, and a watch for their changes.
#pragma once

#include <thread>

#include "types/networktypes.h"
#include "watch/queue.h"

namespace devkit {

// One uplink per interface, in interface-index order, with its IPv4 and IPv6 addresses. An
// uplink is free when it is up, running, has an address and is not a loopback.
types::List<types::NetworkUplink> ReadUplinks();

// Sends "interfaces changed" on `changes` whenever the kernel reports a link or address change
// (rtnetlink). Runs for the life of the process; returns false when no netlink socket can be had.
bool StartInterfaceWatch(watch::LineQueue& changes);

}  // namespace devkit
