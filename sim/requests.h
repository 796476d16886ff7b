// What the served machine answers, apart from the connections that carry it:
// the Mac face's platform requests (services, the SMC, registry properties,
// power sources) and the control commands that change the machine at once.
// The server (server.cpp) owns the connections, power clients and sleeps,
// and calls these on its one thread with the machine's lock taken by the
// machine itself.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "iokit/wire.h"
#include "sim/machine.h"

namespace sim {

// Answers one of the Mac face's requests `op` (kService, kOpen, kCall,
// kProperties, kPowerSources) read from `in` into `out`; `privileged`: the
// peer's effective uid is 0. False when `op` is not one of them or the
// request is malformed.
bool answerPlatformRequest(Machine& machine, uint8_t op, pf::wire::Reader& in,
                           pf::wire::Writer& out, bool privileged);

// The control replies: {"ok": false, "error": text} and {"ok": true} with
// the result when there is one.
nlohmann::json controlFailure(const std::string& text);
nlohmann::json controlSuccess(nlohmann::json result = nullptr);

// Carries out a control command that completes at once (state, history,
// plug, unplug, input, percent, fault, clear-faults) and returns its reply;
// nothing for any other command. A request whose fields are missing or of
// the wrong kind gets a failure naming the command.
std::optional<nlohmann::json> runImmediateControl(Machine& machine, const nlohmann::json& request);

}  // namespace sim
