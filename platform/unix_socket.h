// The address of a Unix-domain socket at a file path: the one place where
// one is built, for the control socket (shim, client) and the simulator's
// socket (platform transport, varnelle-sim).
#pragma once

#include <sys/un.h>

#include <string>

// Fills `address` for `path`: the whole structure zero-filled, the family
// set, the path copied with its terminating NUL. Callers pass the size of
// the whole structure to bind and connect. False, with `address` zeroed,
// when the path is empty or does not fit.
bool unixAddress(const std::string& path, sockaddr_un* address);
