/*
 * Parses decimal integers. Digits accumulates unsigned digits against an all-ones ceiling of the
 * requested width. SignedDigits strips one sign and range-checks the magnitude against the signed
 * limit. The public functions only choose the width and the function name that NumError writes
 * into its message.
 */
#include "base/strconv.h"

#include <limits>
#include <string>

#include "base/format.h"

namespace base {

namespace {

enum class NumFailure { kNone, kSyntax, kRange };

Error NumError(std::string_view fn, std::string_view s, NumFailure f) {
  // Only kRange gets its own text; every other failure is reported as invalid syntax, and the
  // offending text is quoted whole, sign included.
  return Errorf("strconv.%s: parsing %s: %s", fn, Quote(s), f == NumFailure::kRange ? "value out of range" : "invalid syntax");
}

// Digits only; stops at the first overflow (a later non-digit is not looked at: out of range wins).
NumFailure Digits(std::string_view s, int bits, uint64_t& out) {
  if (s.empty()) return NumFailure::kSyntax;
  // The shift by 64 would be undefined, so widths of 64 or more take the full uint64_t maximum; 8
  // bits gives (1 << 8) - 1 = 255.
  uint64_t max = bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return NumFailure::kSyntax;
    auto d = static_cast<uint64_t>(c - '0');
    // Checks before multiplying: v * 10 + d exceeds max exactly when v > (max - d) / 10. For a max
    // of 255, "256" reaches v = 25, d = 6: (255 - 6) / 10 = 24 < 25, so it is out of range. "255"
    // gives (255 - 5) / 10 = 25, not below v, so it is kept.
    if (v > (max - d) / 10) return NumFailure::kRange;
    v = v * 10 + d;
  }
  out = v;
  return NumFailure::kNone;
}

Result<int64_t> SignedDigits(std::string_view fn, std::string_view s, int bits) {
  std::string_view d = s;
  bool neg = false;
  if (!d.empty() && (d[0] == '+' || d[0] == '-')) {
    neg = d[0] == '-';
    d.remove_prefix(1);
  }
  uint64_t v = 0;
  // The magnitude is read at the full 64 bits, so a too-large value in a narrower width is caught
  // by the cutoff test below with the same kRange message; a lone "+" or "-" leaves d empty and
  // fails as syntax.
  if (NumFailure f = Digits(d, 64, v); f != NumFailure::kNone) return NumError(fn, s, f);
  // The cutoff is 2^(bits-1): a positive value must stay below it and a negative one may equal it,
  // so 8 bits allows -128 through 127.
  uint64_t cutoff = uint64_t{1} << (bits - 1);
  if ((!neg && v >= cutoff) || (neg && v > cutoff)) return NumError(fn, s, NumFailure::kRange);
  // The negation is done on the unsigned magnitude, which wraps, so v = 2^63 yields INT64_MIN
  // without negating a signed value.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace

Result<uint64_t> ParseUint(std::string_view s, int bits) {
  uint64_t v = 0;
  if (NumFailure f = Digits(s, bits, v); f != NumFailure::kNone) return NumError("ParseUint", s, f);
  return v;
}

Result<int64_t> ParseInt(std::string_view s, int bits) { return SignedDigits("ParseInt", s, bits); }

Result<int64_t> Atoi(std::string_view s) { return SignedDigits("Atoi", s, 64); }

}  // namespace base
