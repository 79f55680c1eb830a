/*
 * Decodes and encodes base64 in the standard padded alphabet and the raw URL alphabet. Decoding
 * reads four-symbol quanta through a 256-entry map in which 0xFF marks bytes outside the alphabet,
 * and skips CR and LF anywhere. A short final quantum is accepted unpadded in the URL form, or
 * closed by "=" padding in the standard form. Encoding emits whole quanta, then two or three
 * symbols for the tail, plus padding in the standard form.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/format.h"

namespace base {

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<uint8_t, 256> DecodeMap(std::string_view alphabet) {
  std::array<uint8_t, 256> m{};
  for (auto& v : m) v = 0xFF;
  for (size_t i = 0; i < alphabet.size(); ++i) m[static_cast<uint8_t>(alphabet[i])] = static_cast<uint8_t>(i);
  return m;
}
constexpr auto kStdDecode = DecodeMap(kStdAlphabet);
constexpr auto kURLDecode = DecodeMap(kURLAlphabet);

Error IllegalAt(size_t pos) { return Errorf("illegal base64 data at input byte %d", pos); }

bool IsLineBreak(char c) { return c == '\n' || c == '\r'; }

}  // namespace

Result<std::string> DecodeBase64(std::string_view src, Base64 encoding) {
  const auto& map = encoding == Base64::kStd ? kStdDecode : kURLDecode;
  const bool padded = encoding == Base64::kStd;
  std::string out;
  out.reserve(src.size() * 3 / 4);
  size_t si = 0;
  while (true) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t have = 4;
    bool end = false;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // Input ended on a quantum boundary, so everything is decoded; an empty input gives an
        // empty string.
        if (j == 0) return out;
        // A single leftover symbol carries only 6 bits, never a whole byte; in the padded form any
        // short quantum must end with "=".
        if (j == 1 || padded) return IllegalAt(si - j);
        have = j;
        end = true;
        break;
      }
      auto in = static_cast<uint8_t>(src[si++]);
      if (uint8_t v = map[in]; v != 0xFF) {
        quantum[j] = v;
        continue;
      }
      if (IsLineBreak(static_cast<char>(in))) {
        // --j together with the loop's ++j retries the same slot, so line breaks never count as
        // symbols.
        --j;
        continue;
      }
      // "=" is legal only in the standard form and only in slot 2 or 3; e.g. "A===" fails at byte
      // 1.
      if (!padded || in != '=' || j < 2) return IllegalAt(si - 1);
      // Padding: "==" after two symbols, "=" after three, then nothing but line breaks.
      if (j == 2) {
        while (si < src.size() && IsLineBreak(src[si])) ++si;
        // "QQ=" stops after one "=" where a second one is needed, and is reported at the end
        // offset 3.
        if (si == src.size()) return IllegalAt(src.size());
        if (src[si] != '=') return IllegalAt(si - 1);
        ++si;
      }
      while (si < src.size() && IsLineBreak(src[si])) ++si;
      // Anything other than line breaks after the padding is an error; e.g. "QQ==QQ" fails at byte
      // 4.
      if (si < src.size()) return IllegalAt(si);
      have = j;
      end = true;
      break;
    }
    // Four 6-bit values form 24 bits. E.g. "QQ==": Q is 16, so v = 0x410000 and have = 2 yields
    // the single byte 0x41; leftover low bits are ignored.
    uint32_t v = uint32_t{quantum[0]} << 18 | uint32_t{quantum[1]} << 12 | uint32_t{quantum[2]} << 6 | quantum[3];
    out.push_back(static_cast<char>(v >> 16));
    if (have >= 3) out.push_back(static_cast<char>(v >> 8));
    if (have == 4) out.push_back(static_cast<char>(v));
    if (end) return out;
  }
}

std::string EncodeBase64(std::string_view data, Base64 encoding) {
  std::string_view alphabet = encoding == Base64::kStd ? kStdAlphabet : kURLAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16 | uint32_t{static_cast<uint8_t>(data[i + 1])} << 8 |
                 static_cast<uint8_t>(data[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[v >> shift & 0x3F]);
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One leftover byte yields two symbols and two yield three; e.g. "A" gives "QQ", plus "==" in
  // the standard form.
  uint32_t v = uint32_t{static_cast<uint8_t>(data[i])} << 16;
  if (rest == 2) v |= uint32_t{static_cast<uint8_t>(data[i + 1])} << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (encoding == Base64::kStd) out.append(rest == 2 ? "=" : "==");
  return out;
}

}  // namespace base
