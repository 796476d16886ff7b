#include "VarnelleHelper/hardwaretest.h"

#include <cstdio>
#include <memory>

#include "backends/backends.h"
#include "files/files.h"
#include "hardware/restore.h"
#include "platform/child_process.h"

namespace varnelle {

bool testPreconditionMet(const Reading& reading) {
  return reading.physical && reading.externalUsable && reading.inputAbove(1000) &&
         reading.percent >= 20;
}

bool isBatterySample(const Reading& reading) {
  return reading.physical && !reading.adapterEnabled && !reading.externalUsable &&
         reading.currentMA < -100 && reading.inputBelow(500);
}

bool isExternalSample(const Reading& reading) {
  return reading.physical && reading.adapterEnabled && reading.externalUsable &&
         reading.inputAbove(1000);
}

std::string verdictFailure(int batterySamples, int externalSamples, int deadlineStatus) {
  if (batterySamples > 2 && externalSamples > 2 && deadlineStatus == 0) return "";
  return "Power-flow verification incomplete: battery samples=" + std::to_string(batterySamples) +
         ", AC samples=" + std::to_string(externalSamples);
}

namespace {

void printLine(const char* text) {
  std::fputs(text, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// One phase of the test: `count` samples, each a counted reading and a
// printed one a moment later. Returns how many counted readings passed.
int samplePhase(Hardware& hw, const Clock& clock, bool (*counts)(const Reading&)) {
  int samples = 0;
  for (int i = 0; i < kTestSamplesPerPhase; ++i) {
    clock.wait(kTestSamplePause);
    const Reading reading = hw.read();
    printReading(hw);
    if (counts(reading)) ++samples;
  }
  return samples;
}

}  // namespace

int hardwareTest(const std::vector<std::string>& args, const OpenMachine& open, const Clock& clock,
                 const std::function<std::string()>& deadlineProgram) {
  std::unique_ptr<Hardware> hw;
  std::unique_ptr<ChildProcess> deadline;
  try {
    hw = open().hardware;
    if (!testPreconditionMet(hw->read())) throw ControlError(kPreconditionFailed);
    // The helper's own file, never the name it was started by: root running
    // the test by a bare name from someone else's directory must not run a
    // file planted there.
    const std::string program = deadlineProgram();
    deadline = std::make_unique<ChildProcess>(program, args.empty() ? program : args.front(),
                                              "--deadline");
    // The text may be cut anywhere, even inside a UTF-8 sequence; only the
    // word matters, so the bytes are searched as they are.
    if (deadline->readAvailable().find("READY") == std::string::npos) {
      throw ControlError(kNotArmed);
    }
  } catch (const std::exception& error) {
    // Not armed: nothing has been switched, so there is nothing to restore.
    log("TEST FAILED: " + describe(error));
    return 1;
  }

  // Armed: from here every way out switches the input on first.
  try {
    printLine("BASELINE");
    printReading(*hw);

    hw->setAdapter(false);
    const int batterySamples = samplePhase(*hw, clock, isBatterySample);
    hw->setAdapter(true);
    const int externalSamples = samplePhase(*hw, clock, isExternalSample);

    // The deadline process ends on its own 15 s after arming; it is never
    // signalled.
    const int deadlineStatus = deadline->wait();
    const std::string failure = verdictFailure(batterySamples, externalSamples, deadlineStatus);
    if (!failure.empty()) throw ControlError(failure);

    printLine(kTestPassLine);
    restore(*hw);
    return 0;
  } catch (const std::exception& error) {
    restore(*hw);
    log("TEST FAILED: " + describe(error));
  } catch (...) {
    restore(*hw);
    log("TEST FAILED: unknown error");
  }
  return 1;
}

int runHardwareTest(const std::vector<std::string>& args) {
  return hardwareTest(args, openHardware);
}

}  // namespace varnelle
