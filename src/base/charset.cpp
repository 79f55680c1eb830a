/*
 * Converts text in a named character set to UTF-8. UTF-8 input is only validated. UTF-16 in either
 * byte order is decoded unit by unit, with surrogates paired, and re-encoded through AppendRune.
 * Every failure, including an unknown charset, yields nullopt rather than partial text.
 */
#include "base/charset.h"

#include <cstdint>

#include "base/strings.h"
#include "base/utf8.h"

namespace base {
namespace {

// UTF-8 encoding by range; e.g. U+00E9 gives 0xC3 0xA9, and U+1F600 takes four bytes. FromUTF16
// passes at most U+10FFFF and no lone surrogates.
void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::optional<std::string> FromUTF16(std::string_view text, bool big_endian) {
  // An odd byte count cannot hold whole 16-bit units.
  if (text.size() % 2 != 0) return std::nullopt;
  auto unit = [&](size_t i) -> uint32_t {
    auto hi = static_cast<uint8_t>(text[big_endian ? i : i + 1]);
    auto lo = static_cast<uint8_t>(text[big_endian ? i + 1 : i]);
    return static_cast<uint32_t>(hi) << 8 | lo;
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return std::nullopt;  // a low surrogate first
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate needs a following unit; a text ending right after one is truncated.
      if (i + 2 >= text.size()) return std::nullopt;
      uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Example: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low surrogate; the loop's own step skips the high one.
      i += 2;
    }
    AppendRune(out, u);
  }
  return out;
}

std::optional<std::string> CheckedUTF8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    int32_t rune = 0;
    size_t n = utf8::DecodeRune(text, i, rune);
    // A zero length from DecodeRune rejects the whole text; otherwise the text is returned
    // unchanged.
    if (n == 0) return std::nullopt;
    i += n;
  }
  return std::string(text);
}

}  // namespace

std::optional<std::string> ConvertToUTF8(std::string_view text, const char* charset) {
  // A null charset is treated as an empty name, which matches no known set.
  std::string_view name = charset ? charset : "";
  if (EqualFoldASCII(name, "UTF-8")) return CheckedUTF8(text);
  if (EqualFoldASCII(name, "UTF-16BE")) return FromUTF16(text, true);
  if (EqualFoldASCII(name, "UTF-16LE")) return FromUTF16(text, false);
  if (EqualFoldASCII(name, "UTF-16")) {
    // The byte-order mark is dropped only in the plain "UTF-16" form.
    if (text.starts_with("\xFF\xFE")) return FromUTF16(text.substr(2), false);
    if (text.starts_with("\xFE\xFF")) return FromUTF16(text.substr(2), true);
    return FromUTF16(text, false);
  }
  return std::nullopt;
}

}  // namespace base
