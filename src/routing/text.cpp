/*
 * Trims ASCII whitespace and the multi-byte UTF-8 space characters from both ends of a string
 * view, without copying. The front loop checks the leading bytes, and the back loop tests the last
 * two, then the last three bytes as one complete space sequence.
 */
#include <cstdint>

#include "routing/internal.h"

namespace routing {
namespace {

// '\t' through '\r' covers tab, LF, VT, FF and CR.
bool AsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of the multi-byte UTF-8 space character at the start of `s`, or 0.
size_t UnicodeSpaceAt(std::string_view s) {
  auto b = [&s](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.size() >= 2 && b(0) == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
  if (s.size() < 3) return 0;
  if (b(0) == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
    return 3;                                                  // U+2000..U+200A, U+2028, U+2029, U+202F
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (b(0) == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.front());
    size_t n = c < 0x80 ? (AsciiSpace(c) ? 1 : 0) : UnicodeSpaceAt(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s.back());
    size_t n = 0;
    if (c < 0x80) n = AsciiSpace(c) ? 1 : 0;
    else if (s.size() >= 2 && UnicodeSpaceAt(s.substr(s.size() - 2)) == 2) n = 2;
    else if (s.size() >= 3 && UnicodeSpaceAt(s.substr(s.size() - 3)) == 3) n = 3;
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace routing
