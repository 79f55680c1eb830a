// Hexadecimal text of bytes (two digits a byte, lower case unless asked) and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/strings.h"  // HexDigitValue

namespace base {

// Appends the two digits of `b`.
inline void AppendHexByte(std::string& out, uint8_t b, bool upper = false) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  out += digits[b >> 4];
  out += digits[b & 15];
}

std::string HexEncode(std::span<const uint8_t> bytes, bool upper = false);
std::string HexEncode(std::string_view bytes, bool upper = false);

// The bytes of an even number of digits of either case; none for any other text.
std::optional<std::string> HexDecode(std::string_view text);

}  // namespace base
