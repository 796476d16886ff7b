// The battery's `charge_behaviour` attribute, the switch of a Linux
// laptop's charger input: "force-discharge" (the machine runs from its
// battery while the charger stays attached) is the input off, "auto" the
// input on. The kernel shows every value the driver takes, the active one
// in brackets ("[auto] inhibit-charge force-discharge",
// power_supply_charge_behaviour_show); a fake tree shows the bare word
// written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

inline constexpr const char* kBehaviour = "charge_behaviour";
inline constexpr const char* kInputOn = "auto";
inline constexpr const char* kInputOff = "force-discharge";

// The active value of a charge_behaviour text: the one word in brackets of
// the kernel's list ("auto [force-discharge]"), or a bare word alone (what
// a fake tree shows right after a write). Nothing for anything else.
std::optional<std::string> activeBehaviour(std::string_view text);
// Every value the text offers, brackets removed.
std::vector<std::string> offeredBehaviours(std::string_view text);
// Whether the text offers the switch: force-discharge among the values, or
// the bare "auto" a fake tree shows right after the input was switched on.
bool offersSwitch(std::string_view text);
// Whether the text offers a charge inhibit: inhibit-charge or
// inhibit-charge-awake among the values.
bool offersInhibit(std::string_view text);
// Whether `word` is one of the values the kernel knows for charge_behaviour
// (power_supply_charge_behaviour_text): auto, inhibit-charge,
// inhibit-charge-awake, force-discharge.
bool knownBehaviour(std::string_view word);

}  // namespace varnelle
