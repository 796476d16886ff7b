/*
 * Turns values into little-endian bytes and back, and moves length-prefixed frames over a socket
 * or out of a buffer. Writer appends to one string; Reader walks a payload with a position and a
 * failure flag that stays set, so a caller can read several fields in a row and check ok() once at
 * the end. Socket I/O in both directions goes through transfer(), which tries the call first and
 * waits in Deadline::await() only when the socket would block. One Deadline serves both the head
 * and the body of a frame, so they draw on the same remaining time.
 */
#include "iokit/wire.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pf::wire {
namespace {

// These numbers go on the wire: Writer::value and Reader::value must agree on them, and so must
// both ends of a connection.
enum Tag : uint8_t { kBool = 0, kInt = 1, kDouble = 2, kText = 3, kArray = 4, kDictionary = 5 };

// Takes unsigned bytes so that one of 0x80 or above is not sign-extended; 01 02 00 00 gives 1 + 2
// * 256 = 513.
uint32_t lengthOf(const unsigned char* b) {
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

}  // namespace

Writer& Writer::u8(uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}

Writer& Writer::u32(uint32_t v) {
  // Shifting, unlike copying memory, gives the same order on every host: 1000 goes out as e8 03 00
  // 00.
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}

Writer& Writer::bytes(const void* data, size_t size) {
  u32(static_cast<uint32_t>(size));
  out_.append(static_cast<const char*>(data), size);
  return *this;
}

Writer& Writer::value(const PropertyValue& v) {
  if (const bool* b = std::get_if<bool>(&v.value)) {
    u8(kBool).u8(*b ? 1 : 0);
  } else if (const int64_t* i = std::get_if<int64_t>(&v.value)) {
    u8(kInt).u64(static_cast<uint64_t>(*i));
  } else if (const double* d = std::get_if<double>(&v.value)) {
    uint64_t bits;
    // Copies the bit pattern instead of converting the number, so the reader gets back exactly the
    // same double.
    std::memcpy(&bits, d, sizeof bits);
    u8(kDouble).u64(bits);
  } else if (const std::string* s = std::get_if<std::string>(&v.value)) {
    u8(kText).text(*s);
  } else if (const PropertyArray* a = std::get_if<PropertyArray>(&v.value)) {
    u8(kArray).u32(static_cast<uint32_t>(a->size()));
    for (const PropertyValue& e : *a) value(e);
  } else if (const PropertyDictionary* dict = std::get_if<PropertyDictionary>(&v.value)) {
    u8(kDictionary).u8(dict->nonTextKeys ? 1 : 0).u32(static_cast<uint32_t>(dict->entries.size()));
    for (const auto& [key, e] : dict->entries) {
      text(key);
      value(e);
    }
  }
  return *this;
}

bool Reader::take(size_t n) {
  // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n could for a huge n.
  // take() only checks; the caller moves pos_.
  if (!ok_ || data_.size() - pos_ < n) {
    ok_ = false;
    return false;
  }
  return true;
}

uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return static_cast<uint8_t>(data_[pos_++]);
}

uint32_t Reader::u32() {
  if (!take(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t{static_cast<uint8_t>(data_[pos_++])} << (8 * i);
  return v;
}

uint64_t Reader::u64() {
  if (!take(8)) return 0;
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= uint64_t{static_cast<uint8_t>(data_[pos_++])} << (8 * i);
  return v;
}

std::string Reader::bytes() {
  uint32_t n = u32();
  // If reading the length failed, n is 0, and take(0) still refuses because ok_ is already false.
  if (!take(n)) return {};
  std::string s = data_.substr(pos_, n);
  pos_ += n;
  return s;
}

PropertyValue Reader::value(int depth) {
  // The outermost value has depth 0, so depths 0 to 15 are read and a value at depth 16 is
  // refused. This bounds the recursion whatever the payload says.
  if (depth >= kMaxDepth) {
    ok_ = false;
    return {};
  }
  // On an exhausted payload u8() gives 0, which is kBool, so the result looks like an ordinary
  // false. Only ok() tells the two apart.
  switch (u8()) {
    case kBool:
      return {u8() != 0};
    case kInt:
      return {static_cast<int64_t>(u64())};
    case kDouble: {
      uint64_t bits = u64();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return {d};
    }
    case kText:
      return {bytes()};
    case kArray: {
      uint32_t n = u32();
      PropertyArray a;
      // Each element takes at least two bytes: a count beyond what is left
      // is a lie, not a reason to reserve memory.
      if (n > (data_.size() - pos_) / 2) ok_ = false;
      for (uint32_t i = 0; i < n && ok_; ++i) a.push_back(value(depth + 1));
      return {std::move(a)};
    }
    case kDictionary: {
      PropertyDictionary d;
      d.nonTextKeys = u8() != 0;
      uint32_t n = u32();
      // An entry takes at least six bytes: four for the key's length and two for the smallest
      // value. With 20 bytes left, a count of 4 is refused.
      if (n > (data_.size() - pos_) / 6) ok_ = false;
      for (uint32_t i = 0; i < n && ok_; ++i) {
        // The key needs a statement of its own: an assignment evaluates its right side first, so
        // bytes() inside the brackets would run after the value was read.
        std::string key = bytes();
        d.entries[key] = value(depth + 1);
      }
      return {std::move(d)};
    }
    default:
      ok_ = false;
      return {};
  }
}

std::string frame(const std::string& payload) {
  std::string out;
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  out += payload;
  return out;
}

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Waits are cut into slices this long; a slice may overrun by kSlack (a
// loaded machine's scheduling) before the overrun is taken for a stop.
constexpr milliseconds kSlice{100};
constexpr milliseconds kSlack{250};

// Meant for a wait that did not end in kReady; transfer() checks that before it asks.
Io outcome(Deadline::Wait wait) {
  return wait == Deadline::Wait::kTimedOut ? Io::kTimedOut : Io::kFailed;
}

enum class Way { kSend, kReceive };

// Sends or receives all `size` bytes at `data`, retrying EINTR. With a
// deadline every call is non-blocking and the waits in between are bounded
// by it; without one the calls block, and one that still would wait (a
// socket with a time limit of its own) fails.
Io transfer(Way way, int fd, char* data, size_t size, Deadline* deadline) {
  const int flags = deadline != nullptr ? MSG_DONTWAIT : 0;
  // A size of 0 is done without a call. An empty payload depends on this, since recv() for no
  // bytes returns 0 and would pass for end of stream.
  while (size > 0) {
    ssize_t n = way == Way::kSend ? ::send(fd, data, size, flags | MSG_NOSIGNAL)
                                  : ::recv(fd, data, size, flags);
    if (n > 0) {
      data += n;
      size -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Waiting comes only after a call found nothing to do, so bytes that are already there are
    // taken even when the limit has run out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && deadline != nullptr) {
      Deadline::Wait wait = deadline->await(fd, way == Way::kSend ? POLLOUT : POLLIN);
      if (wait != Deadline::Wait::kReady) return outcome(wait);
      continue;
    }
    return Io::kFailed;  // end of stream or an error
  }
  return Io::kDone;
}

// A whole frame, bounded by `deadline` when there is one.
Io sendWhole(int fd, const std::string& payload, Deadline* deadline) {
  // Checked before framing, which also keeps the size within the 32-bit prefix.
  if (payload.size() > kMaxFrame) return Io::kFailed;
  std::string out = frame(payload);
  return transfer(Way::kSend, fd, out.data(), out.size(), deadline);
}

Io receiveWhole(int fd, std::string* payload, Deadline* deadline) {
  unsigned char head[4];
  Io io = transfer(Way::kReceive, fd, reinterpret_cast<char*>(head), 4, deadline);
  if (io != Io::kDone) return io;
  uint32_t n = lengthOf(head);
  // Refused before the buffer is sized, so four bytes from the peer cannot make this end allocate
  // up to 4 GiB.
  if (n > kMaxFrame) return Io::kFailed;
  // From here on *payload has its full size, so after a failure or time-out it may hold a partial
  // body padded with zeros.
  payload->assign(n, '\0');
  return transfer(Way::kReceive, fd, payload->data(), n, deadline);
}

}  // namespace

bool sendFrame(int fd, const std::string& payload) {
  return sendWhole(fd, payload, nullptr) == Io::kDone;
}

bool receiveFrame(int fd, std::string* payload) {
  return receiveWhole(fd, payload, nullptr) == Io::kDone;
}

Io sendFrame(int fd, const std::string& payload, Deadline& deadline) {
  return sendWhole(fd, payload, &deadline);
}

Io receiveFrame(int fd, std::string* payload, Deadline& deadline) {
  return receiveWhole(fd, payload, &deadline);
}

Deadline::Deadline(milliseconds limit) : left_(limit) {}

int Deadline::step(int fd, short events, short* revents, nanoseconds most) {
  nanoseconds slice = std::clamp(std::min(left_, most), nanoseconds::zero(), nanoseconds(kSlice));
  // Rounded up, since poll() counts whole milliseconds: a remainder of 0.4 ms would otherwise
  // become 0 and make the caller spin.
  auto timeout = std::chrono::ceil<milliseconds>(slice);
  pollfd p{fd, events, 0};
  auto before = std::chrono::steady_clock::now();
  int ready = ::poll(&p, fd >= 0 ? 1 : 0, static_cast<int>(timeout.count()));
  int error = errno;
  if (revents != nullptr) *revents = p.revents;
  nanoseconds spent = std::chrono::steady_clock::now() - before;
  // Charges the real time, but at most the slice plus kSlack. A process stopped for 4 s within a
  // 100 ms slice loses 350 ms, so a limit of 2000 ms still has 1650 ms left.
  left_ -= std::min(spent, nanoseconds(timeout + kSlack));
  // Put back because await() reads errno after this returns, to tell EINTR from a real error.
  errno = error;
  return ready;
}

Deadline::Wait Deadline::await(int fd, short events) {
  while (true) {
    short revents = 0;
    int ready = step(fd, events, &revents, left_);
    if (ready > 0) return (revents & POLLNVAL) ? Wait::kFailed : Wait::kReady;
    if (ready < 0 && errno != EINTR) return Wait::kFailed;
    // Tested only after a poll that found nothing. With no time left the slice is 0, so the
    // descriptor still gets one last look.
    if (ready == 0 && expired()) return Wait::kTimedOut;
  }
}

bool Deadline::pause(milliseconds pause) {
  if (expired()) return false;
  // With no descriptor poll() just sleeps. It is a single step, so one call passes about kSlice at
  // most, even for a longer pause.
  step(-1, 0, nullptr, pause);
  return !expired();
}

std::optional<std::string> takeFrame(std::string* buffer, bool* bad, size_t limit) {
  *bad = false;
  if (buffer->size() < 4) return std::nullopt;
  uint32_t n = lengthOf(reinterpret_cast<const unsigned char*>(buffer->data()));
  // Judged from the prefix alone, before the body has come; otherwise the caller would go on
  // buffering a frame it must refuse. The buffer is left as it was.
  if (n > limit) {
    *bad = true;
    return std::nullopt;
  }
  // The size is at least 4 here, so subtracting is sound. Nothing is removed until the whole body
  // is present.
  if (buffer->size() - 4 < n) return std::nullopt;
  std::string payload = buffer->substr(4, n);
  buffer->erase(0, 4 + size_t{n});
  return payload;
}

}  // namespace pf::wire
