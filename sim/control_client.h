// The control client: every `varnelle-sim` command but `serve` is one control
// request to whichever face of the machine is served (the Mac's socket, else
// the Linux face's control socket), over the simulator's wire.
#pragma once

#include <nlohmann/json.hpp>

namespace sim {

// Sends `request` and waits up to `replySeconds` for the answer. 0 when the
// simulator did it (its result printed on standard output as one JSON line
// when `printResult`); kRefused when there is no simulator, it did not
// answer or refused, said on standard error.
int sendControl(const nlohmann::json& request, bool printResult, double replySeconds);

}  // namespace sim
