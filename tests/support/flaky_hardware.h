// A Hardware whose adapter writes fail a given number of times before they
// go through: an embedded controller that answers EIO for a moment; and,
// where a test asks, a second switch that refuses for a while. Wraps
// the real Hardware of a test (the machine model behind it), so that what
// does get written shows in the model. Header only: the tests that use it
// link the hardware layer already.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hardware/hardware.h"

namespace support {

class FlakyHardware final : public varnelle::Hardware {
 public:
  explicit FlakyHardware(std::unique_ptr<varnelle::Hardware> inner) : inner_(std::move(inner)) {}

  // The next `count` calls of setAdapter fail with the error an EIO gives,
  // writing nothing.
  int failures = 0;
  // Every setAdapter call, failed ones included.
  int attempts = 0;
  // Called at each setAdapter call first: a test's clock may move on by the
  // time a slow driver takes.
  std::function<void()> during;

  // A second switch ("BAT1", as a laptop's second battery) that stays off
  // for the next `otherFailures` calls of restoreInput(), each telling
  // its refusal, then comes on: the machine's own switch may well be on.
  int otherFailures = 0;

  bool adapter() override { return inner_->adapter(); }
  std::vector<varnelle::SwitchedBack> restoreInput() override {
    std::vector<varnelle::SwitchedBack> found = Hardware::restoreInput();
    if (otherFailures > 0) {
      --otherFailures;
      found.push_back({"BAT1", false, "Adapter write/readback failed: 5"});
    }
    return found;
  }
  void setAdapter(bool enabled) override {
    ++attempts;
    if (during) during();
    if (failures > 0) {
      --failures;
      throw varnelle::ControlError("Adapter write/readback failed: 5");
    }
    inner_->setAdapter(enabled);
  }
  varnelle::Reading read() override { return inner_->read(); }
  std::string machine() const override { return inner_->machine(); }

 private:
  std::unique_ptr<varnelle::Hardware> inner_;
};

}  // namespace support
