// Test support: run inside a private mount namespace with fresh tmpfs on /var/tmp and /run,
// so tests of code with fixed paths never touch the machine's own directories.
#pragma once

#include <string>

namespace testsupport {

// Enters the namespace (as root: a mount namespace; otherwise also a user namespace mapping the
// caller to root). Must run before any thread starts. Returns false with a reason on failure.
// The caller also becomes the reaper of what its children leave running (domain processes
// outlive vmrunner), and at its exit kills and reaps whatever of that is still there.
bool EnterPrivateNamespace(std::string* why);

// Kills and reaps every child of this process, those orphaned to it on the way, and every other
// process left in the private namespace it entered.
void KillChildren();

}  // namespace testsupport
