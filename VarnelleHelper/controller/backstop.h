// Backstop: the battery firmware's own charge thresholds, kept at the user's
// limits while automation is on, so that the limit also holds where the
// daemon cannot act: while the machine sleeps (the input is always on then),
// is switched off, or the helper is stopped. The input switch stays the
// primary control; the thresholds never stand in for the guards, and a
// driver that refuses a value is something the user sees, never an error
// that stops automation.
//
// With automation on the firmware is asked to stop charging at the upper
// limit and to begin again only below lower + 1: drivers take "below start"
// against their own whole percentages, so a battery that has come down to
// the lower limit (where the cycle begins charging) is charged by the
// firmware too. Before the first change the thresholds found are kept in
// `thresholdsURL`; with automation off they are put back and the file goes.
//
// The Controller owns one and calls follow() once per control step, on its
// one thread; restoreThresholds() also serves `--restore-firmware`.
#pragma once

#include <optional>
#include <string>

#include "hardware.h"

namespace varnelle {

class Backstop {
 public:
  // One look: reads what the firmware holds and, when that is not what the
  // settings ask for, writes it (remembering the originals first). Writes
  // each wish once: a driver that snaps or turns a value down is shown, not
  // fought every second; a change made by someone else since is undone once.
  // Logs each write with what then holds. Never throws; whatever went wrong
  // is in `text`.
  void follow(Hardware& hw, const Settings& settings) noexcept;
  // After a wake or a start: ask again at the next look, since firmware may
  // forget its thresholds over a power cycle.
  void forget() noexcept;

  // What the firmware holds, as last read; absent where the battery offers
  // no thresholds or they could not be read.
  std::optional<ChargeThresholds> held;
  // The status line: "firmware holds 40–80 %", or why not.
  std::string text;

 private:
  std::optional<ChargeThresholds> asked_;  // what the driver was last asked for
  std::optional<ChargeThresholds> seen_;   // what it held at the last look
  std::string refusal_;                    // why the last write failed, or ""
};

// The thresholds automation asks of a battery that holds `now`: the upper
// limit as end and lower + 1 as start, each only where the battery has it.
ChargeThresholds thresholdsFor(const Settings& settings, const ChargeThresholds& now);

// "firmware holds 40–80 %" (start 41, end 80), "firmware stops charging at
// 80 %" (no start, or start 0, which drivers take as none), "firmware
// charges below 41 %" (no end).
std::string holdsText(const ChargeThresholds& held);

// The thresholds kept before the first change; nullopt when none are kept.
// A kept file that cannot be read is as good as none: the next change keeps
// what holds then.
std::optional<ChargeThresholds> keptThresholds();

// Puts back the thresholds kept in `thresholdsURL` and removes the file.
// Returns "" when there was nothing to put back or all went back; otherwise
// why not (the file then stays for the next attempt).
std::string restoreThresholds(Hardware& hw);

}  // namespace varnelle
