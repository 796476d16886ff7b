/*
 * Parses and escapes text exchanged with drivers. Trimming, splitting and the single-word check
 * share one set of blanks, and integer() trims before it parses. quoted() stands apart: it keeps
 * blanks and turns the text into bounded printable ASCII.
 */
#include "text/driver_text.h"

#include <charconv>
#include <cstdio>
#include <system_error>

namespace text {
namespace {

constexpr std::string_view kBlanks = " \t\r\n";

bool blank(char c) {
  return kBlanks.find(c) != std::string_view::npos;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(kBlanks);
  // Without this, a text of blanks only would reach substr with a start beyond its end, which
  // throws.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && blank(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    // Trailing blanks leave an empty last span, which is not a word.
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

std::string oneWord(std::string_view text) {
  const std::string_view word = trimmed(text);
  return word.find_first_of(kBlanks) == std::string_view::npos ? std::string(word) : "";
}

std::optional<int64_t> integer(std::string_view text) {
  const std::string_view number = trimmed(text);
  if (number.empty()) return std::nullopt;
  int64_t value = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, value);
  // from_chars takes no '+' and stops at the first character that does not fit: "1.5" parses as 1
  // with ".5" left over, so `stop` must be the end. Overflow comes back as an error.
  if (error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string quoted(std::string_view text, size_t limit) {
  if (text.empty()) return "\"\"";
  std::string out;
  for (const char c : text) {
    // Where char is signed, 0x9b would be negative and print as ffffff9b instead of 9b.
    const auto byte = static_cast<unsigned char>(c);
    // Room for the longest piece, \xNN, and its terminating zero.
    char piece[5] = {c, 0};
    if (byte == '\\') {
      std::snprintf(piece, sizeof piece, "\\\\");
    } else if (byte < 0x20 || byte >= 0x7f) {
      std::snprintf(piece, sizeof piece, "\\x%02x", byte);
    }
    // Checked for the whole piece before appending, so an escape goes in complete or not at all.
    // The mark comes on top of `limit`: its three UTF-8 bytes are not counted.
    if (out.size() + std::char_traits<char>::length(piece) > limit) {
      out += "\u2026";
      break;
    }
    out += piece;
  }
  return out;
}

}  // namespace text
