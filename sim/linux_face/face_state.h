// The Linux face's state, shared by the files that do its jobs: what the
// tree shows and where (tree_render.cpp: the attribute tree, the device
// links, the extensions, the layouts), the writes taken from it
// (tree_writes.cpp: inotify, each write as the driver makes of it, slow
// writes, the second battery's refusal), the two packs
// (tree_render.cpp: how the firmware shares the model's charge between
// BAT0 and BAT1), and the face's start, end and sleep as logind
// (power_supply_face.cpp). The behaviour words and the driver families are
// pure, apart (behaviour_words.h, families.h). Private to the face; PowerSupplyFace
// (power_supply_face.h) is its one user. One thread: the server's, or a
// test's.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/logind_bus.h"
#include "sim/machine.h"
#include "sim/power_supply_face.h"

namespace sim {

struct PowerSupplyFace::Impl {
  Machine& machine;
  PowerSupplyOptions options;
  std::function<double()> clock;

  int inotify = -1;
  std::map<int, std::string> watched;              // watch descriptor -> battery
  std::map<std::string, std::string> shown;        // "SUPPLY/attribute" -> what the file holds
  std::map<std::string, std::string> cached;       // battery -> the driver's cached word
  std::map<std::string, int> slowWritten;          // attribute -> writes a slow controller let pass
  bool secondRefuses = false;                      // BAT1's driver turns every write down
  std::set<std::string> forced;                    // batteries showing force-discharge
  std::map<std::string, ChargeInhibit> inhibited;  // batteries showing an inhibit
  // Two batteries (--second-battery): each one's own charge, percent of its
  // own half of the model's capacity; the model's charge they last shared.
  std::map<std::string, double> pack;
  double shared = 0;
  double packWh = 0;          // each battery's capacity
  bool secondPresent = true;  // BAT1 in its bay (`second-battery remove|add`)
  // Two batteries: each one's own thresholds; the model holds their mean.
  std::map<std::string, FirmwareThresholds> own;
  bool hookAttached = true;       // charge_behaviour and thresholds shown
  FirmwareThresholds custom;      // dell: its custom start and end
  std::string chargeType;         // the charge type active
  std::vector<std::string> made;  // supply directories, removed at the end
  double nextRender = 0;
  std::string lastNote;

  // Sleep, with the face standing for logind as the model's power client.
  LogindBus bus;
  int client = -1;
  std::vector<uint64_t> toAcknowledge;  // can-sleep: logind has no say in it
  std::optional<uint64_t> holding;      // will-sleep, answered once no delay inhibitor is left
  double nextPoll = 0;
  std::vector<std::string> holders;  // who held it at the last look

  Impl(Machine& m, PowerSupplyOptions o, std::function<double()> c);

  // ---- The face's start, end and sleep (power_supply_face.cpp) -----------------
  // Reported once on standard error, unless it is "" or the last one.
  void note(const std::string& text);
  std::string open();
  void close();
  void onPower(uint32_t type, uint64_t id);
  // Lets the sleep go on once no delay inhibitor holds it.
  void holdSleep(double now);
  double tick();

  // ---- The tree and what it shows (tree_render.cpp) ---------------------------
  std::string supplyName() const;
  std::vector<std::string> batteries() const;
  std::vector<std::string> supplies() const;
  // The driver bound to the batteries' parent device: the ACPI battery
  // driver, whichever hook adds the switch.
  std::string driver() const;
  // The drivers that extend the batteries through the power-supply core.
  std::vector<std::string> extensions() const;
  // Where the supplies' parent devices are: hidden from a listing of the
  // supplies, as /sys/devices is outside /sys/class/power_supply.
  std::string devices() const;
  std::string path(const std::string& supply, const std::string& attribute = "") const;
  // The offered values with the battery's own state in brackets.
  std::string behaviour(const std::string& battery) const;
  // The thresholds `battery`'s files show: dell's custom ones, each
  // battery's own when there are two, else the model's.
  FirmwareThresholds shownThresholds(const std::string& battery = "BAT0") const;
  // The battery the firmware charges (current > 0) or drains (< 0) now,
  // or "": BAT0 charges first, BAT1 drains first.
  std::string flowingBattery(long milliamps) const;
  // Shares the model's change of charge since the last look between the
  // two packs, in the firmware's order.
  void sharePacks();
  // BAT1 taken out of its bay (false) or put back (true).
  std::string placeSecond(bool present);
  // The attributes a process may write, as this driver offers them.
  std::vector<std::string> writable() const;
  bool isWritable(const std::string& name) const;
  // Every file's value as the model stands now.
  std::map<std::string, std::string> values() const;
  // Renders what changed. "" or why a file could not be written.
  std::string render();
  // Every supply's `device` link to its parent and the parent's `driver`
  // link; each battery's extensions/ with a link per extension.
  std::string makeDevices();
  // The driver hook's module unloaded (false) or loaded again (true).
  std::string attachHook(bool attached);

  // ---- Writes (tree_writes.cpp) -----------------------------------------------
  // Each battery's charge_behaviour is its own, and the model's input is on
  // only while every battery holds auto.
  void follow();
  // The thresholds the charge type holds reach the model: dell's custom
  // ones only under Custom, a fixed limit under its limiting type.
  void applyChargeType(const std::string& by);
  // The model's thresholds from each battery's own.
  void applyOwn(const std::string& by);
  void takeThreshold(const std::string& battery, const std::string& attribute,
                     const std::string& content);
  void takeChargeType(const std::string& content);
  // A write to `attribute` of `battery` has been closed.
  void written(const std::string& battery, const std::string& attribute);
  // Takes the writes inotify reports.
  void readable();
};

}  // namespace sim
