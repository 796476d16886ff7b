// ControllerTestApi: how a test reaches into a Controller (controller.h),
// whose state is private to everything else. It names the controller's
// state by the names the tests use (`cycle`, `status`, `mismatchSince`, …),
// as references into the controller, and forwards its operations, so a test
// holds one of these where it held the controller. A friend of Controller;
// test-only (it lives under tests/support/ and no production target
// includes it).
#pragma once

#include "controller/controller.h"

namespace varnelle {

struct ControllerTestApi {
  explicit ControllerTestApi(Controller& c);

  void tick() { controller.tick(); }
  void handle(const Request& request) { controller.handle(request); }
  void recover(const std::exception& error) { controller.recover(error); }
  void sleep(bool sleeping, double retryBound = kFixedSleepRetryBound) {
    controller.sleep(sleeping, retryBound);
  }
  void save() { controller.save(); }

  Controller& controller;
  Cycle& cycle;
  const Status& status;
  std::optional<double>& mismatchSince;
  const std::string& lastMessage;
  const std::string& machine;
  bool& sleepNotices;
  const std::optional<std::string>& batteryAbsent;
  const Reach& batteryReach;
  RetryTime& retryTime;
  Backstop& backstop;
  ChargeTypeKeeper& chargeType;
  const bool& stepStatus;
};

}  // namespace varnelle
