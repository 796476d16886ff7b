#include "hardware/sleep_restore.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "files/files.h"
#include "hardware/restore.h"

namespace varnelle {

RetryTime realRetryTime() {
  return RetryTime{
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

namespace {

// What a quiet attempt left off, in restore()'s words ("" when every switch
// is on): the other switches are named, the machine's own reads as it
// always has.
std::string stillOff(const std::vector<SwitchedBack>& found) {
  const bool named =
      std::any_of(found.begin(), found.end(), [](const SwitchedBack& at) { return !at.own; });
  std::string why;
  for (const SwitchedBack& at : found) {
    if (at.error.empty()) continue;
    if (!why.empty()) why += "; ";
    why += (named ? at.where + ": " : "") + at.error;
  }
  return why;
}

}  // namespace

bool restoreBeforeSleep(Hardware& hw, double bound, const RetryTime& time) {
  const double start = time.now();
  // The first attempt is restore() itself, with its line on failure; the
  // retries are quiet and one line sums them up. Every attempt covers every
  // switch the machine has: a second battery left in force-discharge drains
  // the machine as surely as the first.
  double began = start;
  if (restore(hw)) return true;
  double longest = time.now() - began;
  std::string lastError;
  int attempts = 1;
  for (;;) {
    const double now = time.now();
    if (!(now + kSleepRetryPause + longest - start <= bound)) break;
    time.pause(kSleepRetryPause);
    began = time.now();
    ++attempts;
    try {
      lastError = stillOff(hw.restoreInput());
    } catch (const std::exception& error) {
      lastError = describe(error);
    } catch (...) {
      lastError = "unknown error";
    }
    if (lastError.empty()) {
      log("Before sleep: input switched on after " + std::to_string(attempts) + " attempts");
      return true;
    }
    longest = std::max(longest, time.now() - began);
  }
  if (attempts > 1) {
    log("Before sleep: input still off after " + std::to_string(attempts) +
        " attempts: " + lastError);
  }
  return false;
}

}  // namespace varnelle
