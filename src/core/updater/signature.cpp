/*
 * Converts between hex text and the fixed-size key arrays used for release signatures.
 */
#include "core/updater/signature.h"

#include <sodium.h>

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/files.h"

namespace core::updater {

namespace {

template <size_t N>
base::Result<std::array<unsigned char, N>> ParseHexKey(std::string_view hex, std::string_view what) {
  hex = base::TrimSpace(hex);
  // Surrounding spaces are trimmed first, then exactly two digits per byte are required: a 32-byte
  // public key needs 64.
  if (hex.size() != 2 * N) return base::Errorf("%s must be %d hexadecimal digits", what, 2 * N);
  std::array<unsigned char, N> out{};
  for (size_t i = 0; i < N; ++i) {
    int hi = base::HexDigitValue(hex[2 * i]), lo = base::HexDigitValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Errorf("%s must be %d hexadecimal digits", what, 2 * N);
    // Each pair becomes one byte, high digit first: "a0" gives 10*16+0 = 160.
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

}  // namespace

base::Result<PublicKey> ParsePublicKey(std::string_view hex) { return ParseHexKey<32>(hex, "a public key"); }
base::Result<SecretKey> ParseSecretKey(std::string_view hex) { return ParseHexKey<64>(hex, "a secret key"); }

std::string ToHex(const unsigned char* data, size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // High nibble first, in lower case: byte 160 prints as "a0".
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

}  // namespace core::updater
