// The simulated machine's wire protocol, shared by the remote transport
// (remote_transport.cpp), the server and the control command of `varnelle-sim`.
//
// Every message is one frame: a 4-byte little-endian payload length, then the
// payload. A request's payload starts with its Op byte; a reply carries no op
// (the asker knows what it asked). A connection that registered for power
// messages (kRegisterPower) turns into a notification channel: the server
// pushes kNotify frames on it and the client answers kAck frames.
//
// Request            | body                                  | reply
// kService           | class name                            | u8 present
// kOpen              | class name                            | i32 status
// kCall              | u32 selector, bytes input, u32 outCap  | i32 status, bytes output
// kProperties        | class name                            | i32 status, u8 has, [value]
// kPowerSources      | -                                     | u8 has, [value]
// kRegisterPower     | -                                     | i32 status (0 = registered)
// kControl           | JSON text                             | JSON text
// kNotify (pushed)   | u32 message type, u64 notification id | -
// kAck               | u64 notification id                   | -
//
// Strings and byte blocks are a u32 length and the bytes. Property values are
// tagged (bool, int64, double, string, array, dictionary) and nest at most
// kMaxDepth deep. A reader never trusts a length: frames above kMaxFrame and
// values that run past the payload are refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "iokit/iokit.h"

namespace pf::wire {

enum Op : uint8_t {
  kService = 1,
  kOpen = 2,
  kCall = 3,
  kProperties = 4,
  kPowerSources = 5,
  kRegisterPower = 6,
  kControl = 7,
  kNotify = 8,
  kAck = 9,
};

inline constexpr size_t kMaxFrame = 16u << 20;
inline constexpr int kMaxDepth = 16;

class Writer {
 public:
  Writer& u8(uint8_t v);
  Writer& u32(uint32_t v);
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& u64(uint64_t v);
  Writer& bytes(const void* data, size_t size);
  Writer& text(const std::string& s) { return bytes(s.data(), s.size()); }
  Writer& value(const PropertyValue& v);
  const std::string& payload() const { return out_; }

 private:
  std::string out_;
};

// Reads a payload front to back. Any read past the end (or a malformed
// value) makes ok() false and returns zero values from then on.
class Reader {
 public:
  explicit Reader(const std::string& payload) : data_(payload) {}
  uint8_t u8();
  uint32_t u32();
  int32_t i32() { return static_cast<int32_t>(u32()); }
  uint64_t u64();
  std::string bytes();
  PropertyValue value() { return value(0); }
  bool ok() const { return ok_; }
  bool atEnd() const { return pos_ == data_.size(); }

 private:
  PropertyValue value(int depth);
  bool take(size_t n);
  const std::string& data_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// The payload with its length prefix, ready to send.
std::string frame(const std::string& payload);
// Blocking whole-frame I/O on a connected socket; EINTR is retried, SIGPIPE
// never raised. False on any error, end of stream or oversized frame.
bool sendFrame(int fd, const std::string& payload);
bool receiveFrame(int fd, std::string* payload);

// A time limit shared by every step of one exchange (connecting, the whole
// request, the whole reply), so that no server, however slow or stuck, holds
// a caller longer than the limit in all.
//
// Only time in which the caller could run is counted: a process stopped by
// SIGSTOP (a simulated sleep stops every attached process) or a machine that
// was suspended would otherwise find its limit used up on waking and give up
// on a reply that is already waiting. Waits are cut into short slices, and a
// slice that took much longer than it may have counts only as long as it may.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit);

  enum class Wait { kReady, kTimedOut, kFailed };
  // Waits until `fd` shows one of `events` (poll flags; an error or hang-up
  // counts as ready, for the next read or write to report), at most as long
  // as is left. A descriptor that is ready is reported even when the limit
  // ran out while the process was stopped.
  Wait await(int fd, short events);
  // Lets up to `pause` pass (at most what is left). False once nothing is
  // left.
  bool pause(std::chrono::milliseconds pause);
  bool expired() const { return left_ <= std::chrono::nanoseconds::zero(); }

 private:
  // Polls `fd` (none when -1) for at most `most` and charges the time taken.
  int step(int fd, short events, short* revents, std::chrono::nanoseconds most);

  std::chrono::nanoseconds left_;
};

// Whole-frame I/O bounded by `deadline`, on a socket in either mode (every
// call is non-blocking). kFailed: an error, end of stream or oversized frame.
enum class Io { kDone, kFailed, kTimedOut };
Io sendFrame(int fd, const std::string& payload, Deadline& deadline);
Io receiveFrame(int fd, std::string* payload, Deadline& deadline);

// Splits complete frames off the front of a non-blocking reader's buffer.
// Returns the payload of the first complete frame and removes it, nothing
// when the buffer holds no complete frame yet; sets *bad when the buffer
// announces a frame above `limit`.
std::optional<std::string> takeFrame(std::string* buffer, bool* bad, size_t limit = kMaxFrame);

}  // namespace pf::wire
