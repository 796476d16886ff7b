// Tests of the control socket, whose path is fixed: each test runs in a
// mount namespace of its own with an empty tmpfs over /run, so the host's
// /run is never touched, and goes back to the original namespace at its
// end. That needs root: without it the test skips.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace support {

// A fixture base. A fixture with a SetUp of its own calls
// PrivateRunTest::SetUp() first and returns when IsSkipped() or
// HasFatalFailure(); its TearDown calls PrivateRunTest::TearDown() last.
class PrivateRunTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

 private:
  int original_ = -1;  // the namespace to go back to
};

// A connected stream socket to the Unix socket at `path`, or -1.
int connectTo(const std::string& path);

// Everything read from `fd` up to the end of stream, or until `seconds` of
// silence.
std::string readToEnd(int fd, int seconds);

}  // namespace support
