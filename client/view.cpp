/*
 * Formats a decoded Status as text for a person: labelled rows, one plain line, a charge bar and a
 * sparkline. Free-form status texts go through printable() as they join the output, while numbers
 * and times go through small snprintf and strftime helpers. summary() and controlSummary() share
 * controlLine() and batteryRows(), so both describe a mode and several batteries alike.
 * printable() and jsonForTerminal() share one UTF-8 decoder and differ in the escapes they write.
 */
#include "client/view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "client/mode_choice.h"

namespace varnelle::client {
namespace {

// snprintf cuts the result at 255 bytes, so callers here pass numbers and short literals and
// append status texts outside it.
std::string format(const char* pattern, auto... values) {
  char buffer[256];
  std::snprintf(buffer, sizeof buffer, pattern, values...);
  return buffer;
}

std::string watts(int64_t milliwatts) {
  return format("%.1f W", milliwatts / 1000.0);
}

// A Linux power supply does not measure the charger's input: say so rather
// than show a number.
std::string inputPower(const Reading& r) {
  return r.inputMW ? watts(*r.inputMW) + " in" : "input power not measured";
}

// The plus flag keeps the direction of flow visible: 1200 gives "+1200 mA" and -900 gives "-900
// mA".
std::string milliamps(int64_t ma) {
  return format("%+lld mA", static_cast<long long>(ma));
}

std::string utc(double seconds, const char* pattern) {
  // The cast drops the fraction, so 86400 + 3723.9 shows as 01:02:03 on 2 January 1970.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, pattern, &tm);
  return text;
}

// "14:02:11Z, 3 min ago": how long before the status was built.
std::string switchedLine(const Status& status) {
  if (!status.inputSwitched) return "not since the helper started";
  // A switch time later than the status's own time counts as 0 s ago, not as a negative age.
  const double ago = std::max(0.0, status.updated - *status.inputSwitched);
  std::string when = utc(*status.inputSwitched, "%Y-%m-%d %H:%M:%SZ");
  // Each unit runs to twice the next one, so small counts keep their detail: 119 s stays in
  // seconds, 600 s reads "10 min" and 10800 s reads "3.0 h".
  if (ago < 120) return when + format(", %.0f s ago", ago);
  if (ago < 2 * 3600) return when + format(", %.0f min ago", ago / 60);
  return when + format(", %.1f h ago", ago / 3600);
}

std::string phaseLine(const Cycle& cycle) {
  std::string line(phaseText(cycle.phase));
  line += cycle.settings.enabled ? " (automation on" : " (automation off";
  if (cycle.sleeping) line += ", suspended for sleep";
  line += ")";
  return line;
}

// The length of the well-formed UTF-8 character at the start of `text` and
// its code point, or 0 when the first byte starts none.
size_t utf8Character(std::string_view text, char32_t* point) {
  // Reads the first byte without a check, so `text` must not be empty; both callers pass a
  // substring that starts inside their text.
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length;
  char32_t value;
  char32_t least;
  // Bytes 0x80 to 0xbf only continue a character, 0xc0 and 0xc1 could only start overlong forms,
  // and leads above 0xf4 would pass U+10FFFF, so none of them is accepted here.
  if (lead >= 0xc2 && lead <= 0xdf) {
    // `least` is the smallest code point that needs this many bytes; a smaller decoded value is an
    // overlong form.
    length = 2, value = lead & 0x1f, least = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, least = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  // A character cut off by the end of the text is rejected before the loop could read past it.
  if (text.size() < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[k]);
    if ((next & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: c2 9b starts as 0x02 and becomes 0x02 << 6 | 0x1b =
    // 0x9b, a C1 control.
    value = value << 6 | (next & 0x3f);
  }
  // No overlong forms, no surrogates, nothing above U+10FFFF.
  if (value < least || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
  *point = value;
  return length;
}

bool c1Control(char32_t point) {
  return point >= 0x80 && point <= 0x9f;
}

std::string hexEscape(const char* prefix, unsigned value) {
  return format("%s%02x", prefix, value);
}

// "Label    value\n": the label in a column of its own.
std::string row(const char* label, const std::string& value) {
  // The longest label used, "Backstop", has eight letters, so nine columns leave at least one
  // space before the value.
  return format("%-9s", label) + value + '\n';
}

// A "Battery" row each where the machine has several: name, charge and
// the modes it offers.
std::string batteryRows(const Status& status) {
  // A single battery gets no row, since the Charge row already gives its charge.
  if (status.batteries.size() < 2) return {};
  std::string rows;
  for (const BatteryRow& battery : status.batteries) {
    std::string value = printable(battery.name) + " ";
    value += battery.percent ? format("%lld%%", static_cast<long long>(*battery.percent))
                             : std::string("?%");
    const std::vector<std::string> modes = offeredWords(battery.capabilities);
    value += modes.empty() ? ", offers nothing Varnelle can use" : ", offers " + wordList(modes);
    rows += row("Battery", value);
  }
  return rows;
}

}  // namespace

// Works on whole characters because the bytes 0x80 to 0x9f also occur inside harmless ones: "—" is
// e2 80 94. Backslashes pass unchanged, so the result is for reading and cannot be turned back
// into the original text.
std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      out += hexEscape("\\x", byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    char32_t point = 0;
    const size_t length = utf8Character(text.substr(i), &point);
    // Only the one bad byte is consumed, so decoding resumes at the next: a trailing e2 80 becomes
    // \xe2\x80.
    if (length == 0) {
      out += hexEscape("\\x", byte);
      ++i;
    } else {
      if (c1Control(point)) {
        out += hexEscape("\\u00", static_cast<unsigned>(point));
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
  }
  return out;
}

std::string jsonForTerminal(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  for (size_t i = 0; i < line.size();) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte < 0x20) {
      // Valid JSON holds a raw control byte only as white space between tokens.
      out += ' ';
      ++i;
      continue;
    }
    if (byte == 0x7f) {
      out += "\\u007f";
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += line[i++];
      continue;
    }
    char32_t point = 0;
    const size_t length = utf8Character(line.substr(i), &point);
    if (length == 0) {
      // Not in valid JSON at all; never passed on raw.
      out += "\\ufffd";
      ++i;
    } else {
      if (c1Control(point)) {
        out += hexEscape("\\u00", static_cast<unsigned>(point));
      } else {
        out.append(line.substr(i, length));
      }
      i += length;
    }
  }
  return out;
}

bool recovered(const Status& status) {
  return recoveryFrom(status.message).has_value();
}

std::optional<std::string> nothingHolds(const Status& status) {
  if (!status.nothingToControl) return std::nullopt;
  return std::string(
      "this laptop offers no control Varnelle can use; the limits are kept and apply once a "
      "driver offers one");
}

std::string inputText(const Status& status) {
  if (!status.reading) return "unknown";
  return status.reading->adapterEnabled ? "on" : "off";
}

// The choice is shown only beside a mode in use; with a control but no mode, the control stands
// alone, and with neither the result is empty, which callers test for.
std::string controlLine(const Status& status) {
  std::string mode;
  if (!status.mode.empty()) {
    mode = "mode " + printable(status.mode);
    const std::optional<ControlMode>& chosen = status.cycle.settings.mode;
    if (!chosen) {
      mode += " (auto)";
    } else if (modeWord(*chosen) == status.mode) {
      mode += " (chosen)";
    } else {
      mode += " (" + std::string(modeWord(*chosen)) + " chosen, not offered here)";
    }
  }
  if (status.control.empty()) return mode;
  const std::string control = printable(status.control);
  return mode.empty() ? control : control + " — " + mode;
}

std::string controlSummary(const Status& status) {
  const std::string control = controlLine(status);
  std::string out =
      row("Control",
          control.empty() ? "not known yet (no battery found, or an older helper)" : control);
  out += batteryRows(status);
  if (!status.offered.empty()) {
    std::vector<std::string> offered;
    // These words come from the status, so each is escaped before offersText() joins them; the
    // words from controlWords() below are the program's own.
    for (const std::string& word : status.offered) offered.push_back(printable(word));
    out += offersText(offered) + ".\n";
  }
  out += "Choose one with: varnelle control " + wordList(controlWords()) + "\n";
  return out;
}

std::string summary(const Status& status) {
  const Cycle& cycle = status.cycle;
  std::string out;
  // Only the charge, charger and power rows depend on a reading; the rows below are built with or
  // without one.
  if (status.reading) {
    const Reading& r = *status.reading;
    out += row("Charge", format("%lld%%", static_cast<long long>(r.percent)));
    std::string charger = r.physical ? "connected" : "not connected";
    charger += ", input " + inputText(status);
    // An unset `inhibited` prints the same as false, so the row claims an inhibit only when the
    // reading reports one.
    if (r.inhibited.value_or(false)) charger += ", charging inhibited";
    out += row("Charger", charger);
    out += row("Power", inputPower(r) + ", battery " + milliamps(r.currentMA) +
                            (r.charging ? " (charging)" : ""));
  } else {
    out += row("Charge", "unknown (no reading)");
  }
  out += row("Phase", phaseLine(cycle));
  out += row("Limits",
             format("%lld%% – %lld%%%s", static_cast<long long>(cycle.settings.lower),
                    static_cast<long long>(cycle.settings.upper),
                    cycle.settings.resetOnReconnect ? ", new cycle when the charger returns" : ""));
  out += row("Status", printable(status.message));
  if (cycle.error) out += row("Error", printable(*cycle.error));
  if (!status.machine.empty()) out += row("Machine", printable(status.machine));
  const std::string control = controlLine(status);
  if (!control.empty()) out += row("Control", control);
  out += batteryRows(status);
  if (!status.backstop.empty()) out += row("Backstop", printable(status.backstop));
  out += row("Switched", "input " + inputText(status) + ", last switched " + switchedLine(status));
  return out;
}

std::string plainLine(const Status& status) {
  const std::string when = utc(status.updated, "%Y-%m-%dT%H:%M:%SZ");
  // Each piece is appended to the one line: prefixing a literal to a
  // temporary ("x" + std::string(...)) builds and copies a string per piece,
  // and g++ 12 misreads that insert at the front as an overlapping copy.
  std::string line = when;
  if (status.reading) {
    const Reading& r = *status.reading;
    // The percentage is padded to three places so that the columns line up between lines: 7 gives
    // "   7%".
    line += format(" %3lld%%", static_cast<long long>(r.percent));
    line += ' ';
    line += phaseText(status.cycle.phase);
    line += " input ";
    line += inputText(status);
    line += ' ';
    line += r.inputMW ? watts(*r.inputMW) : "? W";
    line += ' ';
    line += milliamps(r.currentMA);
  } else {
    // As wide as the padded percentage and its space, so the phase starts in the same column
    // without a reading.
    line += "    ? ";
    line += phaseText(status.cycle.phase);
    line += " input unknown";
  }
  line += " — ";
  line += printable(status.message);
  if (!status.backstop.empty()) {
    line += " — ";
    line += printable(status.backstop);
  }
  if (status.inputSwitched) {
    line += " — input switched ";
    line += utc(*status.inputSwitched, "%H:%M:%SZ");
  }
  return line;
}

std::string chargeBar(long percent, long lower, long upper, int width) {
  // Three cells are the least drawn, whatever width is asked for.
  if (width < 3) width = 3;
  auto cell = [width](long p) {
    p = std::clamp(p, 0L, 100L);
    // Maps 0 to the first cell and 100 to the last, rounding between: at width 10, 20 lands on
    // 1.8, so cell 2, and 80 on 7.2, so cell 7.
    return static_cast<int>(std::lround(p * (width - 1) / 100.0));
  };
  // The fill includes the charge's own cell, hence the + 1; 1 % at width 10 still fills one cell,
  // while 0 % is handled apart and fills none.
  int filled = percent <= 0 ? 0 : cell(percent) + 1;
  int lowerCell = cell(lower);
  int upperCell = cell(upper);
  std::string bar;
  for (int i = 0; i < width; ++i) {
    // Marks win over the fill, and limits that fall on the same cell share one mark.
    if (i == lowerCell || i == upperCell) {
      bar += "|";
    } else {
      bar += i < filled ? "█" : "·";
    }
  }
  return bar;
}

std::string sparkline(const std::deque<double>& samples, size_t width) {
  static const char* blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  std::string line;
  // The sizes are unsigned, so the comparison must come first: with fewer samples than `width` the
  // subtraction would wrap to a huge start.
  size_t start = samples.size() > width ? samples.size() - width : 0;
  for (size_t i = start; i < samples.size(); ++i) {
    double v = std::clamp(samples[i], 0.0, 100.0);
    // Eight equal steps: 50 gives index 4, "▅", while 100 would give 8, past the last block, and
    // is held at 7.
    line += blocks[std::min(7, static_cast<int>(v / 100.0 * 8))];
  }
  return line;
}

}  // namespace varnelle::client
