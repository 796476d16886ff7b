// The Linux face's charge_behaviour words: which the driver offers (its
// family's, families.h: none, "auto force-discharge", "auto
// inhibit-charge", "auto inhibit-charge inhibit-charge-awake" or "auto
// inhibit-charge force-discharge", force-discharge left out with
// --no-force-discharge), which the firmware takes (every word offered
// bar the --refuse words), what an inhibit word holds the model to, and
// how a list is shown with the active word in brackets ("[auto]
// inhibit-charge force-discharge"; the charge_types too). Pure; asked by the face's rendering
// (tree_render.cpp) and its writes (tree_writes.cpp). One thread, the
// face's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/power_supply_face.h"

namespace sim::linux_face {

constexpr const char* kBehaviour = "charge_behaviour";

// The words `battery` offers, in the kernel's order.
std::vector<std::string> offered(const PowerSupplyOptions& options,
                                 const std::string& battery = "BAT0");
// A word the kernel's power-supply core passes on to the driver: one it
// offers.
bool offers(const PowerSupplyOptions& options, const std::string& word,
            const std::string& battery = "BAT0");
// A word the firmware acts on.
bool takes(const PowerSupplyOptions& options, const std::string& word,
           const std::string& battery = "BAT0");
// The model's charge inhibit a word holds (none for auto and
// force-discharge).
ChargeInhibit inhibitOf(const std::string& word);

// `words` with `active` in brackets, one line.
template <typename Words>
std::string bracketed(const Words& words, const std::string& active) {
  std::string line;
  for (const auto& each : words) {
    const bool isActive = std::string_view(each) == active;
    if (!line.empty()) line += " ";
    if (isActive) line += "[";
    line += each;
    if (isActive) line += "]";
  }
  return line + "\n";
}

}  // namespace sim::linux_face
