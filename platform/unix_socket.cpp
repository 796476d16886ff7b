/*
 * Builds Unix-domain socket addresses, refusing an overlong path rather than truncating it.
 */
#include "platform/unix_socket.h"

#include <sys/socket.h>

#include <cstring>

bool unixAddress(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  // `>=` keeps room for the NUL: a 108-byte sun_path takes 107 characters.
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  address->sun_family = AF_UNIX;
  std::memcpy(address->sun_path, path.c_str(), path.size() + 1);
  return true;
}
