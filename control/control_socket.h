// The control socket between the daemon's request service and the client:
// plain functions with integer results, like the shim's, over the operating
// system's sockets alone (os.h for the peer's uid and writes without
// SIGPIPE), so that the client links nothing of the IOKit stand-in or the
// system bus to send its one line. They never throw, log or allocate.
//
// All calls come from one thread per process (the main thread).
#pragma once

#include <cstdint>

inline constexpr const char* kSocketDirectory = "/var/run/Varnelle";
inline constexpr const char* kSocketPath = "/var/run/Varnelle/control.sock";

// How many connections may wait in the listening socket's queue: a
// desktop's worth of clients (a panel, scripts, `varnelle watch` in many
// terminals) asking at the same moment. The kernel caps it at its own
// somaxconn.
inline constexpr int kListenBacklog = 128;

// Listening socket at kSocketPath, owned by `uid` (group 0, mode 0600),
// queue kListenBacklog, non-blocking, in a directory of mode 0755 (set if it had another). -1 when
// the directory is not a root-owned real directory, group or others can write
// it, or a socket step fails; the socket's owner and mode are never set
// through a link.
int32_t vn_listen(uint32_t uid);
// Accepts one client whose effective uid is `uid` or 0 and reads its request
// line (newline included, then NUL) into `buffer`. -1 when nothing to serve;
// otherwise the connection, to be closed with vn_disconnect.
int32_t vn_accept(int32_t listener, uint32_t uid, char* buffer, int32_t capacity);
// vn_accept, and `*waiting` says whether a client was in the queue at all:
// false only when the queue was empty, so that a caller serving every
// waiting client knows a refused one (-1 with `*waiting` true) from the end.
int32_t vn_accept_next(int32_t listener, uint32_t uid, char* buffer, int32_t capacity,
                       bool* waiting);
// 2 s receive and send time-outs and no SIGPIPE on `fd`; results ignored.
void timeout(int32_t fd);
// One byte per read; at most capacity - 1 bytes including the newline. The
// line's length, or -1 (end of stream, error, time-out, no newline in time).
int32_t read_line(int32_t fd, char* buffer, int32_t capacity);
// 0 when the whole NUL-terminated text was written; -1 otherwise.
int32_t vn_send(int32_t fd, const char* text);
void vn_disconnect(int32_t fd);
// Client side: sends `text` (ending in a newline) and reads one reply line.
int32_t vn_request(const char* text, char* buffer, int32_t capacity);
