// The simulator's wire format: values survive a round trip, and a reader
// refuses what runs past its payload instead of trusting a length.
#include "iokit/wire.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

namespace pf::wire {
namespace {

// Covers each kind of value, with contents that a careless conversion would spoil, inside a
// message that starts with an op byte and a status as real ones do.
TEST(Wire, ValuesRoundTrip) {
  PropertyDictionary inner;
  inner.entries["Watts"] = {int64_t{-96}};
  inner.nonTextKeys = true;
  PropertyDictionary d;
  d.entries["IsCharging"] = {true};
  d.entries["Voltage"] = {0.1237};
  // 8 + 1 + 7 = 16 characters with a zero byte in the middle; the explicit size keeps the literal
  // from ending there, and the check on 16 below shows that the wire does too.
  d.entries["Name"] = {std::string("Internal\0Battery", 16)};
  // INT64_MIN has only the sign bit set, so it tests the cast to unsigned and back.
  d.entries["List"] = {PropertyArray{{std::string("a")}, {int64_t{INT64_MIN}}}};
  d.entries["Adapter"] = {inner};

  std::string payload = Writer().u8(kProperties).i32(-536870160).value({d}).payload();
  Reader in(payload);
  EXPECT_EQ(in.u8(), kProperties);
  EXPECT_EQ(in.i32(), -536870160);
  PropertyValue back = in.value();
  EXPECT_TRUE(in.ok());
  EXPECT_TRUE(in.atEnd());
  const auto& e = std::get<PropertyDictionary>(back.value).entries;
  EXPECT_TRUE(std::get<bool>(e.at("IsCharging").value));
  EXPECT_EQ(std::get<double>(e.at("Voltage").value), 0.1237);
  EXPECT_EQ(std::get<std::string>(e.at("Name").value).size(), 16u);
  EXPECT_EQ(std::get<int64_t>(std::get<PropertyArray>(e.at("List").value)[1].value), INT64_MIN);
  const auto& adapter = std::get<PropertyDictionary>(e.at("Adapter").value);
  EXPECT_TRUE(adapter.nonTextKeys);
  EXPECT_EQ(std::get<int64_t>(adapter.entries.at("Watts").value), -96);
}

TEST(Wire, ReadersRefuseWhatRunsPastThePayload) {
  PropertyValue nested{PropertyArray{}};
  // Makes 18 levels, the empty array and 17 around it, so the reader meets depth 16 and refuses.
  // Writer sets no limit on depth, which is what lets the payload be built.
  for (int i = 0; i < kMaxDepth + 1; ++i) nested = PropertyValue{PropertyArray{nested}};
  // 13 bytes: tag and count (5), then tag, length and "abc" (8). Without the last byte the text
  // announces 3 bytes and finds 2.
  std::string whole = Writer().value({PropertyArray{{std::string("abc")}}}).payload();

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated value", whole.substr(0, whole.size() - 1)},
      {"array count beyond the payload", Writer().u8(4).u32(0x7fffffff).payload()},
      {"text length beyond the payload", Writer().u8(3).u32(1000).payload() + "ab"},
      {"unknown tag", std::string(1, '\x42')},
      {"nested too deep", Writer().value(nested).payload()},
  };
  for (const auto& [label, payload] : cases) {
    Reader in(payload);
    // The value is dropped, since a failed read still returns one; the flag is what counts.
    in.value();
    EXPECT_FALSE(in.ok()) << label;
  }
}

TEST(Wire, FramesAreSplitOnlyWhenWhole) {
  // The third frame is cut after its prefix and "wo", so its length is known but its body is not
  // complete.
  std::string buffer = frame("hello") + frame("") + frame("world").substr(0, 6);
  // Starts as true to show that takeFrame clears it.
  bool bad = true;
  EXPECT_EQ(takeFrame(&buffer, &bad), "hello");
  EXPECT_FALSE(bad);
  // An empty frame gives an empty string, which differs from nullopt, the sign that more bytes are
  // needed.
  EXPECT_EQ(takeFrame(&buffer, &bad), "");
  EXPECT_EQ(takeFrame(&buffer, &bad), std::nullopt) << "half a frame waits";
  buffer += "rld";
  EXPECT_EQ(takeFrame(&buffer, &bad), "world");
  EXPECT_TRUE(buffer.empty());

  // Only the prefix, one above the limit: it must be refused without waiting for a body.
  std::string huge = Writer().u32(kMaxFrame + 1).payload();
  EXPECT_EQ(takeFrame(&huge, &bad), std::nullopt);
  EXPECT_TRUE(bad);
}

// Frame I/O under a deadline ends in time whatever the peer does.
TEST(Wire, BoundedFrameReadsEndInTime) {
  // In order: a whole frame, a body that stops after 2 of 5 bytes, a prefix that stops after 2 of
  // 4, and a length that is refused as soon as it is read.
  const std::vector<std::pair<std::string, Io>> cases = {
      {frame("hello"), Io::kDone},
      {frame("hello").substr(0, 6), Io::kTimedOut},
      {std::string("\x05\x00", 2), Io::kTimedOut},
      {Writer().u32(kMaxFrame + 1).payload(), Io::kFailed},
  };
  for (const auto& [sent, expected] : cases) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // The peer stays open while the first read runs, so a short frame ends in a time-out and not
    // in end of stream.
    ASSERT_EQ(::send(pair[0], sent.data(), sent.size(), 0), static_cast<ssize_t>(sent.size()));
    std::string payload;
    Deadline deadline(std::chrono::milliseconds(200));
    EXPECT_EQ(receiveFrame(pair[1], &payload, deadline), expected) << sent.size();
    if (expected == Io::kDone) {
      EXPECT_EQ(payload, "hello");
    }
    ::close(pair[0]);
    // A new limit, because the first read may have used up the old one. Everything sent has been
    // consumed by now, so this read meets end of stream.
    Deadline after(std::chrono::milliseconds(200));
    EXPECT_NE(receiveFrame(pair[1], &payload, after), Io::kDone) << "the peer is gone";
    ::close(pair[1]);
  }
}

}  // namespace
}  // namespace pf::wire
