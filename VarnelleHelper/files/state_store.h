// StateStore: the state directory and the files the helper keeps in it, in
// one object. The daemon, the recovery watchdog and the one-shot commands
// build one for kStateDirectory; tests build theirs over a directory of
// their own, so nothing about where the files live is process-wide.
//
//   state.json       the daemon's charge cycle (Cycle as JSON), durable
//   lease            the daemon's time file: it is alive and in control
//   watchdog         the recovery watchdog's time file, its heartbeat
//   thresholds.json  the firmware's charge thresholds as the daemon found
//                    them before it first changed them (KeptOriginals as
//                    JSON: the first battery's, each other's beside), so
//                    that turning automation off, or removing
//                    Varnelle, can put them back; absent while nothing is
//                    changed
//   daemon.lock      the one-daemon lock (instance_lock.h)
//
// The file formats and every guarantee are files.h's: replaced whole and
// atomically, durable but for the time files, and only the process's own
// files believed. A StateStore creates nothing itself and holds no open
// file; copies name the same files.
#pragma once

#include <optional>
#include <string>

#include "files/files.h"
#include "policy/cycle.h"

namespace varnelle {

class StateStore {
 public:
  explicit StateStore(const std::string& directory = kStateDirectory);

  std::string directory;
  std::string stateURL;
  std::string leaseURL;
  std::string watchdogURL;
  std::string thresholdsURL;
  std::string lockURL;

  // checkStateDirectory() of `directory`: why its files must not be
  // trusted, or nullopt when they may be.
  std::optional<std::string> unsafe() const;

  // state.json as it is on disk; nullopt when it cannot be read (missing, a
  // directory or anything else that is not the process's own regular file,
  // a failing read) or does not decode. Never throws but std::bad_alloc.
  std::optional<Cycle> cycle() const;
  // The same, telling a state.json that is there but not this process's to
  // read (readOwnFile's refusal) from one that is missing or does not
  // decode: what a refused file holds is not known, so it must not be
  // replaced. Never throws but std::bad_alloc.
  struct CycleRead {
    std::optional<Cycle> cycle;
    // "State file not used: PATH is owned by uid 1000, not root"
    std::optional<std::string> refusal;
  };
  CycleRead readCycle() const;
  // Replaces state.json durably. Throws the encoding or file error.
  void save(const Cycle& cycle) const;

  // The time files: 0 for one that is missing or unreadable (always stale).
  // The writes throw the file error.
  double lease() const;
  void writeLease(double time) const;
  double heartbeat() const;
  void writeHeartbeat(double time) const;
};

}  // namespace varnelle
