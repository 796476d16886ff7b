/*
 * Decodes a request, calls the matching machine method and encodes the answer, for the binary
 * platform calls and the JSON control commands alike. A platform reply is written once the
 * request's fields have been read, so a false return leaves the output untouched. Control replies
 * are built by controlFailure and controlSuccess; a command not known here yields nothing, and the
 * server then tries its own.
 */
#include "sim/requests.h"

#include <algorithm>

namespace sim {
namespace {

// Bounds the buffer a caller can make kCall allocate: asking for 1000000 bytes gets 4096, asking
// for 32 gets 32.
constexpr uint32_t kMaxCallOutput = 4096;

}  // namespace

bool answerPlatformRequest(Machine& machine, uint8_t op, pf::wire::Reader& in,
                           pf::wire::Writer& out, bool privileged) {
  switch (op) {
    case pf::wire::kService: {
      std::string name = in.bytes();
      if (!in.ok()) return false;
      out.u8(machine.serviceExists(name) ? 1 : 0);
      return true;
    }
    case pf::wire::kOpen: {
      std::string name = in.bytes();
      if (!in.ok()) return false;
      out.i32(machine.openService(name));
      return true;
    }
    case pf::wire::kCall: {
      uint32_t selector = in.u32();
      std::string input = in.bytes();
      uint32_t capacity = std::min(in.u32(), kMaxCallOutput);
      if (!in.ok()) return false;
      std::string output(capacity, '\0');
      size_t size = capacity;
      kern_return_t status =
          machine.smcCall(selector, input.data(), input.size(), output.data(), &size, privileged);
      // size went in as the room available and is read back after the call. On failure an empty
      // field is sent, so the reply keeps the same shape.
      out.i32(status).bytes(output.data(), status == kIOReturnSuccess ? size : 0);
      return true;
    }
    case pf::wire::kProperties: {
      std::string name = in.bytes();
      if (!in.ok()) return false;
      std::optional<PropertyValue> value;
      kern_return_t status = machine.copyProperties(name, &value);
      // Status and presence travel separately because success without a value is a possible
      // answer, as under the properties-null fault.
      out.i32(status).u8(value ? 1 : 0);
      if (value) out.value(*value);
      return true;
    }
    case pf::wire::kPowerSources: {
      std::optional<PropertyValue> value = machine.copyPowerSources();
      out.u8(value ? 1 : 0);
      if (value) out.value(*value);
      return true;
    }
    default:
      return false;
  }
}

nlohmann::json controlFailure(const std::string& text) {
  return {{"ok", false}, {"error", text}};
}

nlohmann::json controlSuccess(nlohmann::json result) {
  nlohmann::json r = {{"ok", true}};
  if (!result.is_null()) r["result"] = std::move(result);
  return r;
}

std::optional<nlohmann::json> runImmediateControl(Machine& machine, const nlohmann::json& request) {
  // Outside the try: the request must already be an object with a string command, which the server
  // checks before calling, or this throws to the caller.
  const std::string command = request.at("command").get<std::string>();
  try {
    if (command == "state") return controlSuccess(machine.state());
    if (command == "history") return controlSuccess(machine.history());
    if (command == "plug") {
      machine.plug();
      return controlSuccess();
    }
    if (command == "unplug") {
      machine.unplug();
      return controlSuccess();
    }
    if (command == "input") {
      machine.setInput(request.at("enabled").get<bool>());
      return controlSuccess();
    }
    if (command == "percent") {
      double p = request.at("value").get<double>();
      // Written as a negation so that NaN, which fails both comparisons, is refused too.
      if (!(p >= 0 && p <= 100)) return controlFailure("percent must be within 0 to 100");
      machine.setPercent(p);
      return controlSuccess();
    }
    if (command == "fault") {
      std::string error = machine.setFault(request.at("name").get<std::string>(),
                                           request.value("value", std::string()));
      return error.empty() ? controlSuccess() : controlFailure(error);
    }
    if (command == "clear-faults") {
      machine.clearFaults();
      return controlSuccess();
    }
  } catch (const nlohmann::json::exception&) {
    return controlFailure("malformed control request for " + command);
  }
  return std::nullopt;
}

}  // namespace sim
