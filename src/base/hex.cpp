/*
 * Encoding appends two digits a byte through AppendHexByte; decoding pairs digits with
 * HexDigitValue and answers nullopt for odd length or any non-digit.
 */
#include "base/hex.h"

namespace base {

std::string HexEncode(std::span<const uint8_t> bytes, bool upper) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) AppendHexByte(out, b, upper);
  return out;
}

std::string HexEncode(std::string_view bytes, bool upper) {
  // Views the characters as bytes so both overloads share one loop.
  return HexEncode(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), upper);
}

std::optional<std::string> HexDecode(std::string_view text) {
  if (text.size() % 2) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexDigitValue(text[i]), lo = HexDigitValue(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace base
