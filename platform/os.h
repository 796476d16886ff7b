// The few operating-system calls that differ between the systems the helper
// is built for, each behind one small function. The build picks the file
// that defines them by system (platform/CMakeLists.txt): os_linux.cpp here;
// a port writes its own, os_<system>.cpp, and nothing outside platform/
// changes. Beside each function, the call that does the same on the Mac.
//
// Plain functions of the calling thread; none keeps any state.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

// The effective user id of the process at the other end of the connected
// Unix-domain socket `fd`, as it was when that process connected. False
// when the system cannot say (not such a socket, an error).
//   Linux: getsockopt(SO_PEERCRED). Mac: getpeereid().
bool peerEffectiveUid(int fd, uid_t* uid);

// Keeps a write to `fd` after its peer has gone from raising SIGPIPE: the
// write fails instead, and the process's signal dispositions stay as they
// are. Called once per socket, before any sendWithoutSigpipe on it; what
// the setting gives back is ignored.
//   Linux: nothing to do, there is no such socket option (see
//   sendWithoutSigpipe). Mac: setsockopt(SO_NOSIGPIPE, 1).
void preventSigpipe(int fd);

// send() on a socket set up with preventSigpipe: what send returns, with no
// SIGPIPE when the peer has gone.
//   Linux: send(..., MSG_NOSIGNAL), which spares this one call. Mac: a plain
//   send(..., 0); the socket's SO_NOSIGPIPE does the rest.
ssize_t sendWithoutSigpipe(int fd, const void* data, size_t size);

// A pipe whose two ends are both closed on exec, made in one step so that
// no child started meanwhile by another thread inherits them. 0, or -1 with
// errno set, like pipe().
//   Linux: pipe2(O_CLOEXEC). Mac: pipe(), then fcntl(F_SETFD, FD_CLOEXEC)
//   on each end (the helper starts children from one thread only).
int makePipe(int fds[2]);

// The absolute path of the running program's own file, whatever the current
// directory and PATH were when it was started. Throws std::system_error when
// the system cannot say.
//   Linux: readlink("/proc/self/exe"). Mac: proc_pidpath(getpid(), ...), or
//   _NSGetExecutablePath followed by realpath.
std::string ownExecutablePath();

// The catchable signals that end a process by default on this system beyond
// those every POSIX system shares (SIGHUP, SIGINT, SIGQUIT, SIGTERM,
// SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGXFSZ; SIGPIPE
// aside), and without the fault signals, which a process cannot survive.
//   Linux: SIGIO (SIGPOLL), SIGPWR, SIGSTKFLT and every real-time signal the
//   C library leaves to programs. Mac: none: its SIGIO and SIGINFO are
//   discarded by default, and SIGEMT, an emulator trap, is a fault.
std::vector<int> systemTerminatingSignals();

// What stands behind the SMC calls of iokit.h, in words for people (the
// helper's status names it).
//   Linux: "simulated Mac": the SMC here is only ever our simulated machine.
//   Mac: "Mac SMC".
const char* smcMachineName();
