/*
 * Answers from a table of provider names, each with its own test of the end threshold, whether the
 * firmware discharges down to that end.
 */
#include "powersupply/families.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace varnelle {
namespace {

// macsmc_power.c: CHLS_MIN_END_THRESHOLD, CHWA_FIXED_END_THRESHOLD.
constexpr int64_t kChlsLowestEnd = 10;
constexpr int64_t kChwaEnd = 80;
constexpr int64_t kNoLimit = 100;

struct Family {
  std::string_view provider;
  bool (*bleedsTo)(int64_t end);
};

// An end of 80 passes the first test but not the second; 79 passes both, 100 neither.
constexpr std::array kFamilies = {
    Family{"cros-charge-control", [](int64_t end) { return end < kNoLimit; }},
    Family{"macsmc-power",
           [](int64_t end) { return end >= kChlsLowestEnd && end < kNoLimit && end != kChwaEnd; }},
};

}  // namespace

// One provider that matches is enough; an empty list gives false.
bool firmwareBleedsTo(const std::vector<std::string>& providers, int64_t end) {
  return std::any_of(providers.begin(), providers.end(), [end](const std::string& provider) {
    return std::any_of(kFamilies.begin(), kFamilies.end(), [&](const Family& family) {
      return family.provider == provider && family.bleedsTo(end);
    });
  });
}

}  // namespace varnelle
