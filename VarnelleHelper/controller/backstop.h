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
// the store's `thresholdsURL` (on the disk before any threshold is written); with
// automation off they are put back and the file goes.
//
// That file is the only record of what the firmware held before Varnelle:
// once anything was changed, the firmware holds Varnelle's own values. So a
// kept file that is there but cannot be believed (empty after a crash,
// unreadable, not two percentages with start at most end, a link, or not
// root's) is an error: nothing is written to the firmware on its word, it is
// never replaced, and the status, the log and `--restore-firmware` say why
// until a person mends or removes it.
//
// Where the machine has several batteries with thresholds of their own (a
// ThinkPad's BAT0 and BAT1: thinkpad_acpi keeps a pair per battery,
// tpacpi_battery_store), each battery's are kept: the first's as the pair
// of a machine of one battery (the file's bytes the same there) with its
// supply name beside, each other's under its own (Hardware::thresholdsEach());
// one first seen after the file was written is added to it before anything
// is written to it, unless it holds just what the first holds then. Putting
// back writes each its own, on it alone (Hardware::setThresholdsOf()); a
// file that names only the others (the first kept while it was the only
// one) puts the first's back through setThresholds(), as before, and then
// each other's. A battery kept that is away then (taken
// out, its driver gone) keeps the file, since it holds the only record of
// that battery's originals (the first's as any other): the others are put back all the same, the
// status and `--restore-firmware` say which one waits, and it is put back
// once it is there again (after its return, a wake or a start with
// automation off, or the next `--restore-firmware`).
//
// Where the driver applies the thresholds only under the charge type
// "Custom" (dell-laptop: its charge_types_store selects a type by itself,
// dell_battery_set_mode, and the custom start and end are kept whatever the
// type, dell_battery_set_custom_charge_start/_end), automation asks for
// Custom too, after the thresholds, and the type found is kept beside the
// originals and put back with them. A battery whose choice lacks Custom is
// shown as holding thresholds that do not hold; nothing is written to it.
//
// A difference found where the firmware held what Varnelle made of a wish
// that still stands is put back once and said: "... — the thresholds were
// reset to end 100 at the battery's return; put back" after the
// battery was registered again (returned(): asus-wmi writes 100 to the end
// at every battery add and shows only its own cache,
// asus_wmi_battery_add and charge_control_end_threshold_show), "... — the
// thresholds changed to ... under Varnelle; put back" otherwise (another
// program; a driver that re-added the battery between two looks). A
// difference seen while UPower's answer was awaited is put back once UPower
// says it does not keep the thresholds.
//
// Two things the read-back alone would get wrong:
//   - Apple-silicon firmware (macsmc-power in the Asahi tree) takes a start
//     threshold written and ignores it: the start reads back as end - 5, or
//     100 with no limit (macsmc_battery_set_property,
//     macsmc_battery_get_property). A start that did not take and reads as
//     that, before the write and after it, while it was written as
//     something else, is not the firmware's: `startIgnored`, and the status
//     says the start cannot be set.
//   - UPower (from 1.90) writes its own thresholds (75 and 80) at every
//     start of upowerd while its charge-threshold feature is on, and 0 and
//     100 when it is turned off, without reading back. While the feature is
//     on the thresholds are UPower's: nothing is written or put back, and
//     UPower's values are never kept as the originals. Asked at the first
//     look, every kUPowerAskSeconds after, and at once when the thresholds
//     changed under Varnelle. Only "nobody owns UPower's name" counts as no
//     UPower: a UPower that does not answer in time keeps the last answer,
//     and until a first answer (or while a change made under Varnelle is
//     unexplained) nothing is written, asked again every
//     kUPowerRetrySeconds. The status shows what the driver reads back,
//     never what UPower means to write.
//
// The kept file is read again only when it may have changed: after this
// Backstop wrote or removed it, or when its lstat (inode, size, mode, owner,
// links, modification and change times) differs from the last read's, so a
// person's edit, removal, chown or second link is seen at the next look
// without the file being read and parsed every second. File times move in
// the kernel's clock ticks (a few milliseconds), so an edit in place to the
// same size within the tick of the last read would not move the stamp: the
// file is also read again kKeptRereadSeconds after the last read.
//
// The Controller owns one and calls follow() once per control step, on its
// one thread; restoreThresholds() also serves `--restore-firmware`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "files/state_store.h"
#include "hardware/hardware.h"
#include "platform/upower.h"
#include "policy/clock.h"

namespace varnelle {

// What a StateStore's `thresholdsURL` holds.
struct KeptThresholds {
  enum class State {
    none,      // no file: nothing was changed, or all was put back
    kept,      // the originals, in `thresholds`
    unusable,  // a file that cannot be believed; why in `problem`
  };
  State state = State::none;
  ChargeThresholds thresholds;
  // Each other battery's own originals, where a machine has several whose
  // thresholds were kept (Hardware::thresholdsEach()): `thresholds` is the
  // first battery's, and `battery` its name ("" in a file kept where the
  // first was the only one).
  std::vector<BatteryThresholds> others;
  std::string battery;
  // "the originals kept in PATH cannot be used: it is empty" (or "... it is
  // owned by uid 1000, not root", "... it holds start 90 above end 80", ...)
  std::string problem;
};

class Backstop {
 public:
  // Keeps the originals in `store` and asks UPower again by `clock`; both
  // must outlive the Backstop.
  Backstop(const StateStore& store, const Clock& clock) : store_(store), clock_(clock) {}
  Backstop(const Backstop&) = delete;
  Backstop& operator=(const Backstop&) = delete;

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
  // The battery was registered again (its driver's module loaded again, or
  // the ACPI battery driver added it anew): as forget(), and what the
  // next look finds in place of Varnelle's thresholds is said to be the
  // return's.
  void returned() noexcept;

  // How to ask UPower about its charge threshold (upower.h); unset, it is
  // never asked (the Mac, tests that do not mean it). Must return within a
  // fraction of a second: it runs inside the control step.
  std::function<UPowerAnswer()> askUPower;

  // What the firmware holds, as last read; absent where the battery offers
  // no thresholds or they could not be read.
  std::optional<ChargeThresholds> held;
  // The firmware takes no start threshold: the start in `held` only mirrors
  // the end (see above) and is not the firmware's to go by.
  bool startIgnored = false;
  // Whether UPower keeps the thresholds itself; Varnelle then changes none.
  bool upowerManages = false;
  // The status line: "firmware holds 40–80 %", "managed by UPower (75–80 %)",
  // or why not.
  std::string text;

 private:
  const StateStore& store_;
  const Clock& clock_;
  std::optional<ChargeThresholds> asked_;   // what the driver was last asked for
  std::optional<ChargeThresholds> seen_;    // what it held at the last look
  std::optional<ChargeThresholds> made_;    // what it held after Varnelle's wish took
  std::optional<ChargeThresholds> madeOf_;  // that wish
  std::string putBack_;                     // what was last put back, for the status
  bool returned_ = false;                   // the battery came back since the last write
  std::string refusal_;                     // why the last write failed, or ""
  std::string told_;                        // the last text tellOnce() logged
  std::optional<double> upowerAskedAt_;     // when UPower was last asked
  std::optional<UPowerAnswer> upower_;      // its last answer: absent or answered
  bool upowerUnanswered_ = false;           // the last question had no answer
  bool upowerPending_ = false;              // a change seen under Varnelle, not yet explained
  // The other batteries' originals last put back with automation off, and
  // why they did not all go back ("" when they did).
  std::optional<std::vector<BatteryThresholds>> othersAsked_;
  std::string othersRefusal_;

  // Automation off where every battery's originals are kept by name: each
  // put back on its own battery, and the status and the log say which one
  // waits.
  void putBackEach(Hardware& hw, const KeptThresholds& kept);
  // Logs `text` when it is not the one logged last: a state that holds
  // (UPower's, a bad kept file, no answer yet) is told once, not every step.
  void tellOnce();
  // keptThresholds(store_), read again only when the file's stamp moved.
  KeptThresholds keptNow();
  struct FileStamp {
    bool exists = false;
    uint64_t device = 0, inode = 0, size = 0, links = 0;
    uint32_t mode = 0, owner = 0;
    int64_t modified = 0, changed = 0;  // nanoseconds
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<FileStamp> keptStamp_;  // of the last read; reset by a write or removal
  double keptReadAt_ = 0;               // when, by clock_
  KeptThresholds kept_;
};

// How often UPower is asked whether it keeps the thresholds; and again,
// sooner, after a question it did not answer.
inline constexpr double kUPowerAskSeconds = 30.0;
inline constexpr double kUPowerRetrySeconds = 5.0;
// The longest the kept file goes unread while its stamp stands still.
inline constexpr double kKeptRereadSeconds = 60.0;

// Whether the start in `held` is the one Apple-silicon firmware derives from
// the end: end - 5, or 100 when the end is 100.
bool startFollowsEnd(const ChargeThresholds& held);

// The thresholds automation asks of a battery that holds `now`: the upper
// limit as end and lower + 1 as start, each only where the battery has it,
// and the charge type Custom where the battery has a charge type.
ChargeThresholds thresholdsFor(const Settings& settings, const ChargeThresholds& now);

// "firmware holds 40–80 %" (start 41, end 80), "firmware stops charging at
// 80 %" (no start, or start 0, which drivers take as none), "firmware
// charges below 41 %" (no end); under a charge type other than Custom
// "firmware holds no limit: the charge type is Standard, and the thresholds
// hold only under Custom"; with no Custom offered "the thresholds do not
// hold: ...".
std::string holdsText(const ChargeThresholds& held);

// Reads the kept originals. Only a missing file is "none": any other file
// there is the record of something, and one that is not a kept pair of
// percentages (at least one of start and end, each 0..100, start not above
// end, and a charge type only as a plain word; or a charge type alone, the
// original of a battery that offers only charge types), for the first
// battery and for each other it names (a supply name, isSupplyNameWord(),
// once each), in a file of root's alone is unusable: never half-used. Throws nothing but
// std::bad_alloc.
KeptThresholds keptThresholds(const StateStore& store);

// Puts back the thresholds kept in `store.thresholdsURL` (and the charge
// type kept with them, after them; or the charge type alone, where that is
// all that was kept), then each other battery's own on it alone, and
// removes the file. A battery kept that is away is said ("BAT1 offers no
// charge thresholds now — the originals stay kept in PATH, ..."), the
// others put back all the same, and the file stays.
// Returns "" when there was nothing to put back or all went back; otherwise
// why not (the file then stays for the next attempt, or for a person when
// it cannot be used).
std::string restoreThresholds(Hardware& hw, const StateStore& store);

}  // namespace varnelle
