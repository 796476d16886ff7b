/*
 * Walks a text one UTF-8 character at a time and reports the first control character or misplaced
 * byte with its offset.
 */
#include "tests/support/terminal_text.h"

namespace support {

std::string terminalTrouble(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f)
        return "control byte " + std::to_string(c) + " at " + std::to_string(i);
      ++i;
      continue;
    }
    // Bytes 0x80 to 0xc1 start no character: they are continuation bytes or overlong leads, so
    // length 0 marks them stray.
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return "stray byte at " + std::to_string(i);
    // U+009B, for one, is written c2 9b; from c2 a0 on the characters are no longer controls.
    if (c == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      return "C1 control at " + std::to_string(i);
    }
    i += length;
  }
  return "";
}

}  // namespace support
