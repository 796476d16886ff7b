// What a battery lets Varnelle do (Capabilities) and how Varnelle holds the
// charge there (ControlMode): the one vocabulary of the modes, their words
// on the wire and in state.json, and the one rule that picks a mode.
//
// The modes, richest first:
//   band        the charger's input switched off at the upper limit (the
//               machine runs from its battery while plugged in) and on at
//               the lower one: force-discharge, the Mac's SMC;
//   hold        charging inhibited at the upper limit (the charger runs the
//               machine, the battery rests) and let go below the lower one:
//               inhibit-charge or inhibit-charge-awake;
//   thresholds  the firmware's own start and end thresholds written from
//               the limits and watched (no switch at all);
//   chargeType  the firmware's limiting charge type selected (ideapad's
//               conservation mode, Long_Life): a fixed limit of the
//               firmware's, not the user's.
// Plain values; no hardware.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

// Which charge inhibit a battery offers.
enum class Inhibit {
  none,
  always,  // inhibit-charge: held awake and asleep until auto is written
  awake,   // inhibit-charge-awake: the firmware lifts it while asleep
};

// Which of the firmware's charge thresholds a battery offers.
enum class ThresholdKind { none, endOnly, startAndEnd };

// What one battery's drivers offer, as discovery read it. A battery with
// any of these is one Varnelle controls (any()).
struct Capabilities {
  // The charger's input off while plugged in (force-discharge; the SMC).
  bool inputSwitch = false;
  Inhibit inhibit = Inhibit::none;
  ThresholdKind thresholds = ThresholdKind::none;
  // charge_types as offered, in the driver's order ("Standard",
  // "Long_Life", …); empty where the battery has none.
  std::vector<std::string> chargeTypes;
  // The charge type that limits the charge, where chargeTypes offers one:
  // "Long_Life" (ideapad's conservation mode, samsung-laptop, Legion),
  // "Custom" (dell-laptop, whose thresholds hold only under it); empty
  // where none does.
  std::string limitingType;
  // Who provides each control, for the status ("thinkpad_acpi",
  // "cros-charge-control"); empty where unknown or not offered.
  std::string switchProvider;
  std::string inhibitProvider;
  std::string thresholdsProvider;
  std::string chargeTypesProvider;

  bool any() const {
    return inputSwitch || inhibit != Inhibit::none || thresholds != ThresholdKind::none ||
           !limitingType.empty();
  }
  bool operator==(const Capabilities&) const = default;
};

// One battery of the machine as the status shows it, a row each where a
// laptop has several (Hardware::batteries).
struct BatteryRow {
  std::string name;                // "BAT0"
  std::optional<int64_t> percent;  // absent when it could not be read
  Capabilities capabilities;
  bool operator==(const BatteryRow&) const = default;
};

enum class ControlMode { band, hold, thresholds, chargeType };

// The wire's and state.json's words: "band", "hold", "thresholds",
// "charge-type".
std::string_view modeWord(ControlMode mode);
// Exact words only; nullopt for anything else (and for "auto", which is
// the absence of a choice).
std::optional<ControlMode> modeFromWord(std::string_view word);

// Whether `caps` can carry `mode`: band needs the input switch, hold an
// inhibit, thresholds at least an end threshold, chargeType a limiting type.
bool offers(const Capabilities& caps, ControlMode mode);
// Every mode `caps` can carry, richest first.
std::vector<ControlMode> offered(const Capabilities& caps);

// The modes `caps` offers as their words, richest first: what a status's
// `offered` carries.
std::vector<std::string> offeredWords(const Capabilities& caps);
// What a machine offers, for people, from those words: "This battery offers
// only: band, thresholds"; with none, "This battery offers no control
// Varnelle can use". The daemon's refusal and the client's say it alike.
std::string offersText(const std::vector<std::string>& words);

// The mode a battery runs in: `chosen` when the user chose one and the
// battery offers it, else the richest offered; nullopt when it offers none.
// A choice the battery lacks is refused before it is stored
// (Controller::handle), so here it only falls back (an old choice, a
// battery that changed).
std::optional<ControlMode> chooseMode(const Capabilities& caps, std::optional<ControlMode> chosen);

}  // namespace varnelle
