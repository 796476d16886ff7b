/*
 * Tries to get the input on within a time bound: one restore() first, then paced setAdapter(true)
 * calls until one succeeds or the next would not fit. All timing goes through the RetryTime passed
 * in, so a test can run the loop without waiting.
 */
#include "sleep_restore.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "files.h"
#include "restore.h"

namespace varnelle {

RetryTime realRetryTime() {
  return RetryTime{
      [] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
      },
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }};
}

bool restoreBeforeSleep(Hardware& hw, double bound, const RetryTime& time) {
  const double start = time.now();
  // The first attempt is restore() itself, with its line on failure; the
  // retries are quiet and one line sums them up.
  double began = start;
  if (restore(hw)) return true;
  double longest = time.now() - began;
  std::string lastError;
  int attempts = 1;
  for (;;) {
    const double now = time.now();
    // With a bound of 2.0 and attempts of 0.5 s, the checks give 1.2, 1.9 and then 2.6, so the
    // third attempt is the last. The negated <= also ends the loop when the bound is NaN.
    if (!(now + kSleepRetryPause + longest - start <= bound)) break;
    time.pause(kSleepRetryPause);
    began = time.now();
    ++attempts;
    try {
      hw.setAdapter(true);
      log("Before sleep: input switched on after " + std::to_string(attempts) + " attempts");
      return true;
    } catch (const std::exception& error) {
      lastError = describe(error);
    } catch (...) {
      lastError = "unknown error";
    }
    // Only failed attempts get here; a slower one makes the next check stricter.
    longest = std::max(longest, time.now() - began);
  }
  if (attempts > 1) {
    log("Before sleep: input still off after " + std::to_string(attempts) +
        " attempts: " + lastError);
  }
  return false;
}

}  // namespace varnelle
