/*
 * Works out which charge controls a battery offers from its power-supply attributes, and which of
 * them several batteries share. readCapabilities probes one battery, and commonCapabilities
 * reduces several such results to what every one of them can do. capabilityKey collects what is on
 * offer in a form that can be compared, and describeNoControl puts the same attributes into words
 * for a message. Nothing here writes to a battery or keeps state between calls, so each result is
 * a snapshot of the reads it made.
 */
#include "powersupply/capabilities.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "powersupply/charge_behaviour.h"
#include "powersupply/discovery.h"
#include "text/driver_text.h"

namespace varnelle {
namespace {

constexpr const char* kStart = "charge_control_start_threshold";
constexpr const char* kEnd = "charge_control_end_threshold";
constexpr const char* kTypes = "charge_types";
// The words the kernel gives charge_behaviour's values
// (POWER_SUPPLY_CHARGE_BEHAVIOUR_* in power_supply_sysfs.c).
constexpr std::array<const char*, 4> kControlAttributes = {kBehaviour, kStart, kEnd, kTypes};

bool has(const std::vector<std::string>& words, std::string_view word) {
  return std::find(words.begin(), words.end(), word) != words.end();
}

std::string joinedProviders(const Attributes& attributes, const std::string& battery) {
  std::string joined;
  for (const std::string& provider : providers(attributes, battery)) {
    joined += (joined.empty() ? "" : ", ") + provider;
  }
  // quoted() shows an empty text as "" : none is no provider at all.
  return joined.empty() ? joined : text::quoted(joined, text::kQuotedNameLimit);
}

// The values charge_types offers, brackets removed; only plain type words
// (isChargeTypeWord) count.
std::vector<std::string> offeredTypes(std::string_view listed) {
  std::vector<std::string> types;
  for (std::string word : text::words(listed)) {
    // The size test leaves a bare "[]" as it is, and the type check below then drops it for its
    // brackets. "Standard [Custom]" gives Standard and Custom.
    if (word.size() > 2 && word.front() == '[' && word.back() == ']') {
      word = word.substr(1, word.size() - 2);
    }
    if (isChargeTypeWord(word)) types.push_back(word);
  }
  return types;
}

bool present(const Attributes& attributes, const std::string& battery, const char* attribute) {
  // Only ENOENT means absent. An attribute that exists but fails to read, say with EIO, still
  // counts as offered.
  return attributes.read(battery, attribute).error != ENOENT;
}

// Compares the enumerators' numeric values, so T must be declared from the poorest to the richest;
// reordering it would silently change the result.
template <typename T>
T poorer(T a, T b) {
  return static_cast<int>(a) < static_cast<int>(b) ? a : b;
}

// Spells the order out, so it does not depend on how Inhibit is declared: an inhibit that works
// only awake is worth less than one that always does.
int rank(Inhibit inhibit) {
  switch (inhibit) {
    case Inhibit::none:
      return 0;
    case Inhibit::awake:
      return 1;
    case Inhibit::always:
      return 2;
  }
  return 0;
}

// Joins the different non-empty values of one provider field in the order they first appear: "a",
// "b", "a" gives "a, b". Each value is compared whole, even if it already names several providers.
std::string commonProvider(const std::vector<Capabilities>& each,
                           std::string Capabilities::*field) {
  std::vector<std::string> distinct;
  for (const Capabilities& caps : each) {
    const std::string& one = caps.*field;
    if (!one.empty() && !has(distinct, one)) distinct.push_back(one);
  }
  std::string joined;
  for (const std::string& one : distinct) joined += (joined.empty() ? "" : ", ") + one;
  return joined;
}

}  // namespace

CapabilityKey capabilityKey(const Attributes& attributes, const std::string& battery) {
  CapabilityKey key;
  std::vector<std::string> names;
  // Lists the supply's own directory. If that fails, the key stays empty, and gone is set only for
  // the errors that mean the directory is not there; any other failure leaves it false.
  if (const int error = attributes.entries(battery, ".", &names); error != 0) {
    key.gone = error == ENOENT || error == ENOTDIR;
    return key;
  }
  // Walks the fixed list, not the directory, so the same set of attributes always gives the same
  // order in the key.
  for (const char* attribute : kControlAttributes) {
    if (has(names, attribute)) key.attributes.emplace_back(attribute);
  }
  key.providers = providers(attributes, battery);
  if (has(key.attributes, kBehaviour)) {
    const AttributeText behaviour = attributes.read(battery, kBehaviour);
    // Without a bracket the text marks no value as active. A failed read has an empty text and
    // ends here too, so behaviours stays empty and asBefore tells this from a list that was read.
    if (behaviour.text.find('[') == std::string::npos) {
      key.asBefore = true;
    } else {
      key.behaviours = offeredBehaviours(behaviour.text);
    }
  }
  if (has(key.attributes, kTypes)) {
    // The brackets are dropped, so switching the active type leaves the key alone: "[Custom]
    // Standard" and "Custom [Standard]" give the same types.
    key.types = offeredTypes(attributes.read(battery, kTypes).text);
  }
  return key;
}

Capabilities readCapabilities(const Attributes& attributes, const std::string& battery) {
  Capabilities caps;
  const std::string provider = joinedProviders(attributes, battery);

  if (const AttributeText behaviour = attributes.read(battery, kBehaviour); behaviour.error == 0) {
    const std::vector<std::string> offered = offeredBehaviours(behaviour.text);
    caps.inputSwitch = offersSwitch(behaviour.text);
    // The full inhibit is tested first, so a battery that offers both words is recorded as always.
    if (has(offered, kInhibitCharge)) {
      caps.inhibit = Inhibit::always;
    } else if (has(offered, kInhibitChargeAwake)) {
      caps.inhibit = Inhibit::awake;
    }
  }

  const bool end = present(attributes, battery, kEnd);
  const bool start = present(attributes, battery, kStart);
  // The end threshold decides: a start without an end leaves thresholds at none.
  if (end) caps.thresholds = start ? ThresholdKind::startAndEnd : ThresholdKind::endOnly;

  if (const AttributeText types = attributes.read(battery, kTypes); types.error == 0) {
    caps.chargeTypes = offeredTypes(types.text);
    // Runs only when charge_types could be read. A battery without that attribute keeps its
    // thresholds and needs no limiting type.
    if (caps.thresholds != ThresholdKind::none) {
      // dell-laptop: the thresholds hold under Custom alone.
      if (has(caps.chargeTypes, kCustomChargeType)) {
        caps.limitingType = kCustomChargeType;
      } else {
        caps.thresholds = ThresholdKind::none;
      }
    }
    // Custom, if chosen above, wins. The long-life type is taken only where no thresholds hold,
    // for example when the list lacks Custom and they were just withdrawn.
    if (caps.limitingType.empty() && has(caps.chargeTypes, kLongLifeChargeType)) {
      caps.limitingType = kLongLifeChargeType;
    }
  }

  // Must come after the charge types, which may have set thresholds back to none; a provider is
  // named only for a capability that remains.
  if (caps.inputSwitch) caps.switchProvider = provider;
  if (caps.inhibit != Inhibit::none) caps.inhibitProvider = provider;
  if (caps.thresholds != ThresholdKind::none) caps.thresholdsProvider = provider;
  if (!caps.chargeTypes.empty()) caps.chargeTypesProvider = provider;
  return caps;
}

// Meant for a battery found to have no usable control. One with none of the attributes gives its
// quoted name and "(no charge_behaviour, no thresholds, no charge_types)"; an unreadable attribute
// is shown with its errno number.
std::string describeNoControl(const Attributes& attributes, const std::string& battery) {
  const auto quotedName = [](std::string_view name) {
    return text::quoted(name, text::kQuotedNameLimit);
  };
  std::string out = quotedName(battery) + " (";
  const AttributeText behaviour = attributes.read(battery, kBehaviour);
  if (behaviour.error == 0) {
    out += "charge_behaviour: " + quotedName(behaviour.text);
  } else if (behaviour.error == ENOENT) {
    out += "no charge_behaviour";
  } else {
    out += "charge_behaviour unreadable: " + std::to_string(behaviour.error);
  }
  const AttributeText types = attributes.read(battery, kTypes);
  if (!present(attributes, battery, kEnd)) {
    out += ", no thresholds";
  } else if (types.error == 0) {
    // Said without looking for Custom in the list, so it holds only for a battery whose thresholds
    // readCapabilities withdrew.
    out += ", thresholds without a Custom charge type";
  }
  if (types.error == 0) {
    out += ", charge_types: " + quotedName(types.text);
  } else if (types.error == ENOENT) {
    out += ", no charge_types";
  } else {
    out += ", charge_types unreadable: " + std::to_string(types.error);
  }
  return out + ")";
}

Capabilities commonCapabilities(const std::vector<Capabilities>& each) {
  // front() below needs at least one element; no batteries means no capabilities.
  if (each.empty()) return {};
  Capabilities common = each.front();
  for (const Capabilities& caps : each) {
    common.inputSwitch = common.inputSwitch && caps.inputSwitch;
    if (rank(caps.inhibit) < rank(common.inhibit)) common.inhibit = caps.inhibit;
    common.thresholds = poorer(common.thresholds, caps.thresholds);
    // Keeps the first battery's order: Fast, Standard, Custom against Custom, Standard leaves
    // Standard, Custom.
    std::erase_if(common.chargeTypes,
                  [&](const std::string& type) { return !has(caps.chargeTypes, type); });
    // Once cleared it stays empty, since a later non-empty type differs from it again: Custom,
    // none, Custom ends as none.
    if (caps.limitingType != common.limitingType) common.limitingType.clear();
  }
  // Providers are joined only after the loop, when it is known what is shared. A capability that
  // one battery lacks gets no provider, even if the others name one.
  common.switchProvider =
      common.inputSwitch ? commonProvider(each, &Capabilities::switchProvider) : "";
  common.inhibitProvider =
      common.inhibit != Inhibit::none ? commonProvider(each, &Capabilities::inhibitProvider) : "";
  common.thresholdsProvider = common.thresholds != ThresholdKind::none
                                  ? commonProvider(each, &Capabilities::thresholdsProvider)
                                  : "";
  common.chargeTypesProvider =
      !common.chargeTypes.empty() ? commonProvider(each, &Capabilities::chargeTypesProvider) : "";
  return common;
}

}  // namespace varnelle
