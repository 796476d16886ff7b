// The modes' pure policies, a table of cases each: the power-flow check in
// every mode (power_flow.h), hold's view of a step (hold.h), the firmware
// band's (firmware_band.h) and the charge type's look (charge_type.h).
#include <gtest/gtest.h>

#include <string>

#include "policy/charge_type.h"
#include "policy/firmware_band.h"
#include "policy/hold.h"
#include "policy/power_flow.h"

namespace varnelle {
namespace {

// A reading at 80 % with the charger online; `current` and `charging` as
// the case says, the input power unmeasured (a Linux power supply) unless
// given.
Reading plugged(int64_t current, bool charging, std::optional<int64_t> inputMW = std::nullopt,
                std::optional<bool> inhibited = std::nullopt) {
  // Positional initialisers: 80 is the percent, and physical and externalUsable are both true, so
  // a case varies only current, charging flag, input power and inhibit state. An absent input
  // power is not the same as 0, which counts as measured.
  Reading reading{80, true, true, charging, current, true, inputMW, 0};
  reading.inhibited = inhibited;
  return reading;
}

TEST(PowerFlowTest, EachModeKnowsWhatItsRequestLooksLike) {
  // No charger at all: every "on" request accepts this reading, since there is no input to prove,
  // while an inhibit request must reject it.
  Reading unplugged{60, false, true, false, -900, false, std::nullopt, 0};
  // The charger is physically present but unusable, the battery gives 900 mA and the measured
  // input is 0: all four conditions offMatches() asks for.
  Reading offBand{85, true, false, false, -900, false, 0, 0};
  struct Case {
    const char* name;
    ControlMode mode;
    bool requestedOn;
    Reading reading;
    bool matches;
  };
  // The hold rows pin both arms of the resting test. Currents of -100 and 100 mA lie inside the
  // resting range, and the second passes although the charging flag is set. 400 mA lies outside it
  // and passes only because the flag is clear; 1500 mA with the flag set fails both arms. -300 mA
  // fails as well, because a clear flag excuses a positive current but not a real discharge. The
  // last hold row is at rest and still fails, as the driver's own false outranks the current.
  const Case cases[] = {
      {"band on, charging", ControlMode::band, true, plugged(1500, true, 45000), true},
      {"band on, no input power", ControlMode::band, true, plugged(1500, true, 0), false},
      {"band on, unplugged", ControlMode::band, true, unplugged, true},
      {"band off, discharging", ControlMode::band, false, offBand, true},
      {"band off, still fed", ControlMode::band, false, plugged(1500, true, 45000), false},
      {"band off, resting is no input off", ControlMode::band, false, plugged(0, false), false},
      {"hold on, charging", ControlMode::hold, true, plugged(1500, true), true},
      {"hold on, unplugged", ControlMode::hold, true, unplugged, true},
      {"hold inhibited, at rest", ControlMode::hold, false, plugged(0, false, {}, true), true},
      {"hold inhibited, gauge noise", ControlMode::hold, false, plugged(-100, false), true},
      {"hold inhibited, trickle", ControlMode::hold, false, plugged(100, true), true},
      {"hold inhibited, Not charging with a stale current", ControlMode::hold, false,
       plugged(400, false), true},
      {"hold inhibited, still charging", ControlMode::hold, false, plugged(1500, true), false},
      {"hold inhibited, discharging", ControlMode::hold, false, plugged(-300, false), false},
      {"hold inhibited, unplugged", ControlMode::hold, false, unplugged, false},
      {"hold inhibited, no input power measured", ControlMode::hold, false, plugged(0, false, 0),
       false},
      {"hold inhibited, the driver shows auto", ControlMode::hold, false,
       plugged(0, false, {}, false), false},
      {"thresholds switch nothing", ControlMode::thresholds, false, plugged(1500, true), true},
      {"charge type switches nothing", ControlMode::chargeType, true, unplugged, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(powerFlowMatches(c.mode, c.requestedOn, c.reading), c.matches) << c.name;
  }
  // At or above an end the firmware bleeds down to, a discharging battery
  // with the input on is the firmware's; below it, an input left off.
  Reading bleeding{81, true, true, false, -400, false, std::nullopt, 0};
  // externalUsable is false here, so the match rests on the percent alone: 81 reaches the end of
  // 80 and stands in for a usable input, 79 does not. The unmeasured input power does not block
  // the match.
  EXPECT_TRUE(powerFlowMatches(ControlMode::band, true, bleeding, 80));
  bleeding.percent = 79;
  EXPECT_FALSE(powerFlowMatches(ControlMode::band, true, bleeding, 80));
}

TEST(HoldPolicyTest, HeldAtTheUpperLimitAndHonestAboveIt) {
  Cycle cycle;
  cycle.settings = Settings{true, 80, 50, true};
  struct Case {
    int64_t percent;
    int64_t current;
    bool inhibit;
    HoldView view;
  };
  // Without the inhibit the current decides, not the charging flag: 100 mA sets the flag below and
  // still counts as not gaining. With the inhibit the percent decides against the upper limit of
  // 80: 79 and 80 are both holding, since a small drop under the limit is normal while charging is
  // held, and 81 is already above.
  const Case cases[] = {
      {60, 1500, false, HoldView::charging},  {60, 0, false, HoldView::notGaining},
      {60, 100, false, HoldView::notGaining}, {80, 0, true, HoldView::holding},
      {79, 0, true, HoldView::holding},       {81, 0, true, HoldView::holdingAbove},
      {100, 0, true, HoldView::holdingAbove},
  };
  for (const Case& c : cases) {
    Reading reading = plugged(c.current, c.current > 0);
    // plugged() fixes the percent at 80, so each case has to overwrite it.
    reading.percent = c.percent;
    EXPECT_EQ(holdView(cycle, reading, c.inhibit), c.view)
        << c.percent << " % at " << c.current << " mA, inhibit " << c.inhibit;
  }
}

TEST(FirmwareBandPolicyTest, TheFirmwareHoldingOrNot) {
  const ChargeThresholds band{51, 80};
  const ChargeThresholds endOnly{std::nullopt, 80};
  struct Case {
    const char* name;
    std::optional<ChargeThresholds> held;
    int64_t percent;
    bool charging;
    FirmwareBandView view;
  };
  // The end is compared with the requested 80 first: an absent reading, an absent end or an end of
  // 100 gives notAtLimits whatever the battery does. A missing start is no mismatch, as the
  // end-only row shows. Once the end agrees, charging at 82 is tolerated and at 83 is not, so the
  // margin is two points. At 90 the charging flag makes the difference: stopped there means only
  // that the charge was already higher.
  const Case cases[] = {
      {"charging below the end", band, 70, true, FirmwareBandView::holding},
      {"stopped at the end", band, 80, false, FirmwareBandView::holding},
      {"end only, at the end", endOnly, 80, false, FirmwareBandView::holding},
      {"overshoot within the margin", band, 82, true, FirmwareBandView::holding},
      {"charging past the margin", band, 83, true, FirmwareBandView::notHolding},
      {"above the end, stopped", band, 90, false, FirmwareBandView::above},
      {"no thresholds read", std::nullopt, 70, true, FirmwareBandView::notAtLimits},
      {"an end the driver did not take", ChargeThresholds{51, 100}, 90, true,
       FirmwareBandView::notAtLimits},
      {"no end at all", ChargeThresholds{51, std::nullopt}, 90, true,
       FirmwareBandView::notAtLimits},
  };
  for (const Case& c : cases) {
    Reading reading = plugged(c.charging ? 1500 : 0, c.charging);
    reading.percent = c.percent;
    EXPECT_EQ(firmwareBandView(c.held, 80, reading), c.view) << c.name;
  }
}

TEST(ChargeTypePolicyTest, EachWishWrittenOnceAndTheOriginalPutBack) {
  const std::string lim = "Long_Life";
  // Typed optionals, so the rows can use one name both for an absent value in a look and for an
  // absent target in a step.
  const std::optional<std::string> none;
  const std::optional<std::string> standard = "Standard";
  struct Case {
    const char* name;
    ChargeTypeLook look;
    ChargeTypeStep step;
  };
  // A look reads: wanted on, limiting type, kept original, type now, type last asked for, type
  // seen after asking. A step reads: target, write it, keep the original first, drop the record.
  // Asking for Long_Life and still seeing Standard is a refusal, so nothing is written again;
  // having seen Long_Life and now finding Fast is an outside change, so it is. Long_Life found
  // before anything was kept is not recorded as an original, which is why switching off then has
  // no target and leaves the type alone.
  const Case cases[] = {
      {"on: the first write keeps the original first",
       {true, lim, none, "Standard", none, none},
       {lim, true, true, false}},
      {"on: already limiting", {true, lim, standard, lim, lim, lim}, {lim, false, false, false}},
      {"on: limiting found, nothing to keep",
       {true, lim, none, lim, none, none},
       {lim, false, false, false}},
      {"on: refused once, not asked again",
       {true, lim, standard, "Standard", lim, "Standard"},
       {lim, false, false, false}},
      {"on: someone else put it back",
       {true, lim, standard, "Fast", lim, lim},
       {lim, true, false, false}},
      {"off: the original put back",
       {false, lim, standard, lim, lim, lim},
       {standard, true, false, false}},
      {"off: back, the record goes",
       {false, lim, standard, "Standard", standard, "Standard"},
       {standard, false, false, true}},
      {"off: refused once, not asked again",
       {false, lim, standard, lim, standard, lim},
       {standard, false, false, false}},
      {"off: nothing kept, nothing changed",
       {false, lim, none, lim, none, none},
       {none, false, false, false}},
      {"on: no limiting type",
       {true, "", none, "Standard", none, none},
       {none, false, false, false}},
  };
  // Whole steps are compared, so an extra write or a record dropped too early fails just like a
  // missing one.
  for (const Case& c : cases) EXPECT_EQ(chargeTypeStep(c.look), c.step) << c.name;
}

}  // namespace
}  // namespace varnelle
