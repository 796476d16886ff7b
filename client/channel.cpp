/*
 * Sends a request as one encoded line and decodes the answer into a status, keeping the raw text
 * beside it. When vn_request gives no positive length, ask() turns to diagnose(), which probes the
 * socket afresh: first the file, then a bare connection, then the caller's uid against the file's
 * owner. The first check that explains the silence picks the ChannelError, which diagnose()
 * returns and ask() throws.
 */
#include "client/channel.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "control/control_socket.h"
#include "platform/unix_socket.h"

namespace varnelle::client {
namespace {

std::string userName(uid_t uid) {
  if (passwd* pw = getpwuid(uid))
    return std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")";
  return "uid " + std::to_string(uid);
}

}  // namespace

ChannelError diagnose(const std::string& socketPath) {
  struct stat st {};
  if (::stat(socketPath.c_str(), &st) != 0) {
    // stat() needs search permission on the path's directories, not access to the socket itself,
    // so EACCES means a directory bars the way.
    if (errno == EACCES) {
      return ChannelError(Failure::permission,
                          "Permission denied: cannot reach " + socketPath + ".");
    }
    return ChannelError(Failure::notRunning,
                        "The Varnelle helper is not running (no socket at " + socketPath + ").");
  }
  // Try a plain connection to tell a refused user from a helper that is gone.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  unixAddress(socketPath, &address);
  int rc = fd < 0 ? -1 : ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  // Kept at once, because close() and the user lookup below may overwrite errno.
  int error = errno;
  if (fd >= 0) ::close(fd);
  std::string owner = userName(st.st_uid);
  if (rc != 0 && (error == EACCES || error == EPERM)) {
    return ChannelError(Failure::permission, "Permission denied: the Varnelle helper serves " +
                                                 owner + "; only that user and root may ask it.");
  }
  // A socket file left behind with no listener gives ECONNREFUSED and ends here.
  if (rc != 0) {
    return ChannelError(Failure::notRunning,
                        "The Varnelle helper is not running (nobody answers at " + socketPath +
                            ": " + std::strerror(error) + ").");
  }
  // Connecting worked, so somebody listens; a caller who is neither root nor the socket's owner
  // gets the permission reason.
  if (getuid() != 0 && getuid() != st.st_uid) {
    return ChannelError(Failure::permission, "No reply: the Varnelle helper serves " + owner +
                                                 "; only that user and root may ask it.");
  }
  return ChannelError(Failure::noReply,
                      "No reply from the Varnelle helper (it may be busy; try again).");
}

Reply ask(const Request& request, const std::string& socketPath) {
  Encoder encoder;
  std::string line = encoder.encode(request) + "\n";
  // Room for any status: the daemon's reply is one line of a few hundred
  // bytes, plus an error text it may quote.
  static char buffer[65536];
  int32_t length = vn_request(line.c_str(), buffer, sizeof buffer);
  if (length <= 0) throw diagnose(socketPath);
  Reply reply;
  reply.line.assign(buffer, static_cast<size_t>(length));
  while (!reply.line.empty() && reply.line.back() == '\n') reply.line.pop_back();
  try {
    reply.status = decode<Status>(reply.line);
  } catch (const DecodeError&) {
    throw ChannelError(Failure::noReply, "The Varnelle helper sent a reply that is not a status.");
  }
  return reply;
}

}  // namespace varnelle::client
