// What a person's terminal would act on in a text the helper or the client
// shows: the one check of the tests that hold driver and daemon texts to
// printable output.
#pragma once

#include <string>

namespace support {

// What a terminal would act on in `text`: a C0 control or DEL, a C1
// control (U+0080..U+009F as UTF-8), or a byte that is not UTF-8 (a lone
// 0x9b is CSI to an 8-bit terminal). Names the first offending byte; empty
// when there is none. A line break that ends a row is the caller's to strip.
std::string terminalTrouble(const std::string& text);

}  // namespace support
