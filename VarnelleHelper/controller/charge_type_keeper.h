// ChargeTypeKeeper: the battery's charge type in charge-type mode (the
// firmware's limiting type, policy/charge_type.h), as the Backstop is the
// thresholds'. With automation on it selects the limiting type; before the
// first change the type found is kept in the store's `thresholdsURL` (the
// `chargeType` beside any original thresholds kept there, on the disk before
// anything is written, under the Backstop's rules: a kept file that cannot be
// believed stops every change). With automation off the kept type is put
// back, with any thresholds kept beside it (restoreThresholds), and the
// record goes.
//
// A type the driver refuses (an errno, or a write that changes nothing) is
// shown in `text`, never written again every step: each wish is written
// once, again only when someone else changed the type since the last look,
// after another wish (automation off and on again), or after forget() (a
// wake, a battery that came back, where firmware may have reset it).
//
// The Controller owns one and calls follow() once per step in charge-type
// mode, on its one thread.
#pragma once

#include <optional>
#include <string>

#include "files/state_store.h"
#include "hardware/hardware.h"

namespace varnelle {

class ChargeTypeKeeper {
 public:
  // Keeps the original in `store`, which must outlive the keeper.
  explicit ChargeTypeKeeper(const StateStore& store) : store_(store) {}
  ChargeTypeKeeper(const ChargeTypeKeeper&) = delete;
  ChargeTypeKeeper& operator=(const ChargeTypeKeeper&) = delete;

  // One look: reads the type, writes the one `settings` asks for where the
  // policy says so (limiting: Capabilities::limitingType). Logs each write
  // with what then holds. Never throws; what went wrong is in `text`.
  void follow(Hardware& hw, const Settings& settings, const std::string& limiting) noexcept;
  // After a wake or a return: every wish may be written once again.
  void forget() noexcept;

  // What the driver showed at the last look; absent where it offers no
  // charge types or they could not be read.
  std::optional<std::string> active;
  // Why the last write did not take, or "".
  std::string refusal;
  // The status line: "charge type Long_Life (the firmware's own limit)",
  // "charge type Standard — the driver refused Long_Life: ...", or why not.
  std::string text;

 private:
  const StateStore& store_;
  std::optional<std::string> asked_;  // the last type written
  std::optional<std::string> seen_;   // what the driver showed at the last look
  bool putBackTried_ = false;         // the originals were put back once since automation went off
};

}  // namespace varnelle
