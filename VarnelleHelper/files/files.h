// The helper's file primitives: durable and atomic replacement, reads of the
// process's own files, time files, the state directory's trust check, the
// log, and the shared JSON encoder. Which files live where is StateStore's
// (state_store.h); every function here takes its path.
//
// The two time files, `lease` (daemon) and `watchdog` (recovery watchdog),
// are the only channel between those two processes: one JSON number each,
// replaced whole and atomically; 0 stands for no time and is always stale.
// Every file here is replaced durably as well: on the disk before it takes
// the old one's place, so a crash or power cut leaves the old content or
// the new one, never an empty file.
//
// Those files are only worth anything while nobody but root can write the
// directory that holds them: checkStateDirectory() says whether that is so,
// and both the daemon and the recovery watchdog ask before they trust them.
#pragma once

#include <optional>
#include <string>

#include "policy/json.h"

namespace varnelle {

inline constexpr const char* kStateDirectory = "/Library/Application Support/Varnelle";

extern Encoder encoder;

// Encodes `value` with `encoder` and replaces the file at `path` atomically
// and durably: a temporary file in the same directory, synced (fsync), then
// renamed into place, then the directory synced. Returns once the new
// content would survive a power cut. Throws EncodeError or
// std::system_error; on a failure before the rename the old content stays,
// and no temporary file is left behind. A failure to sync the directory is
// thrown too, with the new content already in place but not yet sure to
// last. Time files (a plain number: `lease`, `watchdog`) are replaced
// atomically but not synced: written every second or two, a sync each time
// would keep a laptop's disk awake, and one that a power cut leaves empty
// reads as 0, always stale, which fails towards charging.
template <class T>
void write(const T& value, const std::string& path);

// Why the lease, the heartbeat and state.json in the state directory at
// `path` must not be trusted, as a sentence for the status and the log; or
// nullopt when they may be. Trusted is a real directory (not a link to one,
// which is not followed) owned by the user this process runs as and
// writable by nobody else: no group or other write bit. The helper runs as
// root, so in production that means owned by root; comparing with the
// effective user rather than with 0 lets the unit tests run as an ordinary
// developer in their own temporary directories. A directory that is missing
// or cannot be examined is not trusted either. One lstat: cheap enough for
// every control step, so a later chown or chmod is seen within a second.
// Throws nothing but std::bad_alloc.
std::optional<std::string> checkStateDirectory(const std::string& path);

// What readOwnFile found at a path: the whole content, nothing there at all,
// or something there that is not to be believed.
struct FileRead {
  enum class Outcome { read, missing, refused };
  Outcome outcome = Outcome::missing;
  std::string content;  // read: every byte, NULs included
  // refused: why, as words that follow the path in a sentence: "is a
  // symbolic link", "has 2 links", "is owned by uid 1000, not root", ...
  std::string refusal;
};

// The whole content of `path` when it is this process's own file and
// nothing else: a regular file, not a symbolic link (which is not
// followed), with no second name (a hard link), owned by the process's
// effective user. Missing is only "no such file" (ENOENT); a file that is
// there but is anything else (a directory, a FIFO, a device, a link,
// another user's) or cannot be opened or read is refused with the reason.
// The owner matters: a file planted while the directory was someone else's
// stays writable by its owner after the directory is root's again, and a
// link planted then can lead to any file of root's (a clock in /sys that
// always holds the current time), so only our own files are believed.
// Opening never waits (a FIFO without a writer would block the caller for
// good). Throws nothing but std::bad_alloc.
FileRead readOwnFile(const std::string& path);

// readOwnFile's content, or nullopt for anything but a file read whole.
// Never throws.
std::optional<std::string> readFile(const std::string& path);

// The number in a time file; 0 for a missing, empty or unreadable file, or
// one that holds anything but a single JSON number (every byte counts: a
// number followed by a NUL and more is unreadable). Never throws.
double readTime(const std::string& path);

// One line "YYYY-MM-DDTHH:MM:SSZ message\n" to standard error in one write.
// The message is made safe for a line-oriented log first: whatever a file
// or a request put into it, one message is one line. Line feed, carriage
// return and tab become the two characters "\n", "\r" and "\t"; every other
// control byte (0x00-0x1F, 0x7F) becomes "\xHH" with two upper-case hex
// digits. Everything else, UTF-8 text such as "—" or "≤" included, passes
// unchanged. A backslash stays a single backslash: the escapes are there so
// a reader sees what was in the text and no line can be forged, not so the
// text can be decoded again, and doubling every backslash would garble the
// paths and JSON fragments that errors quote. The time is the system clock's
// (logLine). Never throws.
void log(const std::string& message);

// The line log() writes for `message` at `now`, in whole seconds.
std::string logLine(const std::string& message, double now);

// The description of any error as logs and statuses show it: a
// ControlError's message alone; otherwise the platform's own text.
std::string describe(const std::exception& error);

}  // namespace varnelle
