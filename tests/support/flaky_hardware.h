// A Hardware whose adapter writes fail a given number of times before they
// go through: an embedded controller that answers EIO for a moment. Wraps
// the real Hardware of a test (the machine model behind it), so that what
// does get written shows in the model. Header only: the tests that use it
// link the hardware layer already.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "hardware.h"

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

  bool adapter() override { return inner_->adapter(); }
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
