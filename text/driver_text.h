// Driver text: what the kernel's power-supply attributes hold and what is
// written to them. The helper's power-supply backend reads it, the
// simulator's Linux face takes writes in it; both parse it here, so the two
// ends of a test agree on what a number is.
//
// A number as a driver writes one ("%d\n") or as `echo N >` writes it: an
// optional '-', decimal digits, and blanks (space, tab, CR, LF) around it;
// anything else (a '+', hex, a fraction, a second word, more than int64
// holds) is no number.
//
// Whatever a driver or a device wrote (a value, a supply's name, a driver's
// name) enters a message only through quoted(): one line of printable ASCII,
// cut short, so that it can reach the log and the user's terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace text {

// The text without the blanks around it.
std::string_view trimmed(std::string_view text);

// The blank-separated words of the text, in order.
std::vector<std::string> words(std::string_view text);

// The one word the text holds, blanks around it aside; "" when it holds
// none or several.
std::string oneWord(std::string_view text);

// The text as one decimal integer (above); nullopt for anything else.
std::optional<int64_t> integer(std::string_view text);

// How much of a driver's text a message quotes, escapes included: enough to
// recognise it, too little for a driver to write a story into the log. A
// value (a threshold, `online`) is one short word; a supply's or a driver's
// name, or a charge_behaviour list, gets room for the longest the kernel
// gives ("[auto] inhibit-charge inhibit-charge-awake force-discharge").
inline constexpr size_t kQuotedValueLimit = 32;
inline constexpr size_t kQuotedNameLimit = 64;

// The text on one line, printable ASCII only: anything else as \xNN and a
// backslash doubled, so that nothing in it can pass for a line of its own, a
// terminal's control sequence or a different character. Cut to `limit`
// bytes of the result, escapes whole, with "…" where it was cut; "\"\"" for
// an empty text.
std::string quoted(std::string_view text, size_t limit = kQuotedValueLimit);

}  // namespace text
